#include "utils/devpath.h"

#include <cstdlib>

namespace utils {

std::string DevicePath(std::string_view path) {
  const char* root = std::getenv("DEVICE_ROOT");
  if (root == nullptr || *root == '\0' || path.empty() || path.front() != '/') return std::string(path);
  if (path == "/bin/sh" || path == "/proc" || path.starts_with("/proc/")) return std::string(path);
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

}  // namespace utils
