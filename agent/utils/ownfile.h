#pragma once
// Files the agent keeps in world-writable directories (/tmp/...).  They are
// opened without following links: a symbolic or hard link, a pipe or another
// user's file planted at the name is removed and replaced by a fresh file of
// the agent's own, never written, truncated or read through.
#include <sys/types.h>

#include <string>

#include "utils/error.h"

namespace utils {

struct OwnFile {
  int fd = -1;          // the caller closes it
  std::string replaced;  // what was found at the name and replaced; empty when nothing was
};

// Opens the agent's own plain file at `path` with `access` (O_RDONLY,
// O_WRONLY or O_RDWR), creating it with `mode` (less the umask) when missing.
Expected<OwnFile> OpenOwnFile(const std::string& path, int access, mode_t mode);

// Marks `path` as touched now (an empty file whose modification time is the
// information).  Returns what was replaced, as OpenOwnFile.
Expected<std::string> TouchOwnFile(const std::string& path, mode_t mode);

}  // namespace utils
