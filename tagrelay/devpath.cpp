#include "devpath.h"

#include <cstdlib>

namespace tagrelay {

std::string DevicePath(std::string_view path) {
  const char* root = std::getenv("DEVICE_ROOT");
  if (root == nullptr || *root == '\0') return std::string(path);
  if (path == "/proc" || path.starts_with("/proc/") || path == "/bin/sh") return std::string(path);
  return std::string(root) + std::string(path);
}

}  // namespace tagrelay
