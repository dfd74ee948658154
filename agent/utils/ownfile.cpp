#include "utils/ownfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utils {
namespace {

// Why an opened entry is not the agent's own plain file; empty when it is.
std::string Foreign(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "a file that is not a plain file";
  if (st.st_nlink != 1) return "a hard link";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "a file of another user";
  return {};
}

}  // namespace

Expected<OwnFile> OpenOwnFile(const std::string& path, int access, mode_t mode) {
  OwnFile f;
  // Two rounds: someone may plant a new entry between our removal and creation.
  for (int round = 0; round < 2; ++round) {
    int fd = ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        Error err = SysError("stat", path);
        ::close(fd);
        return std::unexpected(err);
      }
      std::string why = Foreign(st);
      if (why.empty()) {
        // Plain files ignore O_NONBLOCK; it only kept a planted pipe from blocking the open.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        f.fd = fd;
        return f;
      }
      ::close(fd);
      f.replaced = why;
    } else if (errno == ELOOP) {
      f.replaced = "a symbolic link";
    } else if (errno == ENXIO) {
      f.replaced = "a pipe or socket";  // a pipe without a reader, or a socket
    } else if (errno != ENOENT) {
      return std::unexpected(SysError("open", path));
    }
    if (!f.replaced.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(SysError("remove", path));
    fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      f.fd = fd;
      return f;
    }
    if (errno != EEXIST) return std::unexpected(SysError("open", path));
  }
  return std::unexpected(SysError("open", path, EEXIST));
}

Expected<std::string> TouchOwnFile(const std::string& path, mode_t mode) {
  auto f = OpenOwnFile(path, O_WRONLY, mode);
  if (!f) return std::unexpected(f.error());
  Status st;
  // Truncating is safe now: the file is our own and has no other name.
  if (::ftruncate(f->fd, 0) != 0 || ::futimens(f->fd, nullptr) != 0) st = std::unexpected(SysError("touch", path));
  ::close(f->fd);
  if (!st) return std::unexpected(st.error());
  return f->replaced;
}

}  // namespace utils
