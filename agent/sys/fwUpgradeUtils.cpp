#include "sys/fwUpgradeUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/format.h"
#include "utils/process.h"
#include "utils/readfile.h"
#include "utils/strconv.h"

namespace sys {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The text after the first double quote up to the next one (or the end).
bool quoted(std::string_view line, std::string& out) {
  auto open = line.find('"');
  if (open == std::string_view::npos) return false;
  line.remove_prefix(open + 1);
  out = std::string(line.substr(0, line.find('"')));
  return true;
}

std::int64_t number(const std::string& text) { return utils::ParseInt(text).value_or(0); }

// What tells that a download goes on: its file's size and modification
// time (all zero while there is no file).
struct FileMark {
  std::int64_t size = -1;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark markOf(const std::string& path) {
  struct stat64 st {};
  if (::stat64(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string shownDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

utils::Status syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fd < 0) return std::unexpected(utils::SysError("open", path));
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(utils::SysError("sync", path, err));
  return {};
}

// Copies `source` to `tmp` (created anew, with the source's permission
// bits) and syncs it.
utils::Status copySynced(const std::string& source, const std::string& tmp) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (in < 0) return std::unexpected(utils::SysError("open", source));
  struct stat64 st {};
  const mode_t mode = ::fstat64(in, &st) == 0 ? (st.st_mode & 0777) : 0644;
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_LARGEFILE, mode);
  if (out < 0) {
    auto err = utils::SysError("open", tmp);
    ::close(in);
    return std::unexpected(err);
  }
  std::unique_ptr<char[]> buf(new char[65536]);
  utils::Status result;
  while (result) {
    const ssize_t n = ::read(in, buf.get(), 65536);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(utils::SysError("read", source));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = std::unexpected(utils::SysError("write", tmp));
        break;
      }
      done += w;
    }
  }
  if (result && ::fsync(out) != 0) result = std::unexpected(utils::SysError("sync", tmp));
  if (::close(out) != 0 && result) result = std::unexpected(utils::SysError("close", tmp));
  ::close(in);
  return result;
}

}  // namespace

utils::Expected<std::vector<std::string>> getExistingFwFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    auto err = utils::SysError("open", dir);
    syslogger::Error("Failed to read from:", dir);
    return std::unexpected(err);
  }
  std::vector<std::string> files;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (name.ends_with(".img") && !(::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      files.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    syslogger::Error("Failed to read from:", dir);
    return std::unexpected(utils::SysError("readdirent", dir, err));
  }
  std::sort(files.begin(), files.end());
  syslogger::Info("Got the fileList as: ", nlohmann::json(files));
  return files;
}

utils::Status removeOldFirmwareImage(const std::string& dir) {
  auto files = getExistingFwFiles(dir);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) {
    syslogger::Info("old File doesn't exist");
    return {};
  }
  for (const auto& name : *files) {
    syslogger::Info("removed file:", name);
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0) {
      auto err = utils::SysError("remove", path);
      syslogger::Error("Failed to remove file:", err);
      return std::unexpected(err);
    }
    syslogger::Info("Successfully removed old file:", name);
  }
  return {};
}

utils::Expected<std::string> getFileName(const std::string& url) {
  if (url.empty()) return utils::Fail("URL link for the image location is empty");
  return url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
}

FirmwareVersion parseOsReleaseVersion(const std::string& content, bool& found) {
  FirmwareVersion v;
  std::string major, minor;
  found = false;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("VERSION=")) {
      if (quoted(line, v.Text)) found = true;
    } else if (line.starts_with("MAJOR_VER=")) {
      quoted(line, major);
    } else if (line.starts_with("MINOR_VER=")) {
      quoted(line, minor);
    }
  }
  v.Major = number(major);
  v.Minor = number(minor);
  return v;
}

utils::Expected<FirmwareVersion> readCurrentFirmwareVersion() {
  const std::string path = utils::DevicePath("/etc/os-release");
  auto content = utils::ReadWholeFile(path);
  if (!content) return utils::Fail(utils::Sprintf("failed to read /etc/os-release: %v", content.error()));
  bool found = false;
  FirmwareVersion v = parseOsReleaseVersion(*content, found);
  if (!found) return utils::Fail("VERSION not found in /etc/os-release");
  return v;
}

FirmwareVersion parseTargetVersionFromFilename(const std::string& name) {
  // The whole match and its first two numbers.
  static const RE2 pattern(R"(((\d+)\.(\d+)\.\d+))");
  std::string whole, major, minor;
  FirmwareVersion v;
  if (!RE2::PartialMatch(name, pattern, &whole, &major, &minor)) return v;
  v.Text = whole;
  v.Major = number(major);
  v.Minor = number(minor);
  return v;
}

bool isForbiddenDowngrade(const FirmwareVersion& running, const FirmwareVersion& target) {
  return running.Major == 1 && running.Minor >= 14 && target.Major == 1 && target.Minor <= 13;
}

bool isDownloadUrl(const std::string& url) {
  auto lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("ftp://");
}

utils::Expected<std::string> fileMd5(const std::string& path) {
  // O_LARGEFILE: images of 2 GiB and more also on 32-bit systems.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fd < 0) return std::unexpected(utils::SysError("open", path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = utils::SysError("read", path);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

DownloadLimits downloadLimits(const char* stallMs) {
  DownloadLimits limits;
  if (stallMs != nullptr && *stallMs != '\0') {
    char* end = nullptr;
    const long long v = std::strtoll(stallMs, &end, 10);
    if (*end == '\0' && v > 0 && std::chrono::milliseconds(v) < limits.stall)
      limits.stall = std::chrono::milliseconds(v);
  }
  return limits;
}

utils::Status runDownload(const std::vector<std::string>& argv, const std::string& file, const DownloadLimits& limits) {
  using Clock = std::chrono::steady_clock;
  utils::Process::Options options;
  // A wrapper script's own download program is ended with it.
  options.ownProcessGroup = true;
  auto p = utils::Process::Start(argv, options);
  if (!p) return std::unexpected(p.error());
  // Looked at often enough that a stall is seen within a few percent of
  // its limit, and at most once a second.
  const auto step =
      std::clamp<std::chrono::milliseconds>(limits.stall / 20, std::chrono::milliseconds(10), std::chrono::seconds(1));
  FileMark last = markOf(file);
  auto lastProgress = Clock::now();
  while (true) {
    auto ended = p->WaitUntil(std::min(Clock::now() + step, lastProgress + limits.stall));
    if (ended || ended.error().message != "timed out") return ended;
    const FileMark now = markOf(file);
    if (now != last) {
      last = now;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress >= limits.stall) {
      break;
    }
  }
  const pid_t group = p->Pid();
  p->Signal(SIGTERM);
  auto ended = p->WaitUntil(Clock::now() + limits.grace);
  // What is left of its group then, the program itself or what it started
  // and that outlived it, is killed.  (The group's number stays taken while
  // any of it is left.)
  ::kill(-group, SIGKILL);
  if (!ended && ended.error().message == "timed out") (void)p->Wait();
  return utils::Fail("download made no progress for " + shownDuration(limits.stall));
}

utils::Status installImage(const std::string& source, const std::string& destination) {
  // One an earlier copy left when the power went.
  const std::string tmp = destination + ".tmp";
  ::unlink(tmp.c_str());
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    if (errno != EXDEV) return std::unexpected(utils::SysError("rename " + source, destination));
    // The working directory and the image's place are on different file
    // systems: a copy, put in place whole by a rename on the destination's.
    auto copied = copySynced(source, tmp);
    if (copied && ::rename(tmp.c_str(), destination.c_str()) != 0)
      copied = std::unexpected(utils::SysError("rename " + tmp, destination));
    if (!copied) {
      ::unlink(tmp.c_str());
      return copied;
    }
    if (::unlink(source.c_str()) != 0) syslogger::Error("Failed to remove file:", utils::SysError("remove", source));
  }
  auto synced = syncPath(destination, 0);
  if (synced) synced = syncPath(parentOf(destination), O_DIRECTORY);
  if (!synced) ::unlink(destination.c_str());
  return synced;
}

}  // namespace sys
