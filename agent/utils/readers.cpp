#include "utils/readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace utils {

Status TryClose(Reader& r) {
  if (auto* c = dynamic_cast<Closer*>(&r)) return c->Close();
  return {};
}

namespace {
class FuncOpener : public Opener {
 public:
  explicit FuncOpener(std::function<Expected<std::unique_ptr<Reader>>()> f) : f_(std::move(f)) {}
  Expected<std::unique_ptr<Reader>> Open() override { return f_(); }

 private:
  std::function<Expected<std::unique_ptr<Reader>>()> f_;
};
}  // namespace

std::unique_ptr<Opener> MakeOpener(std::function<Expected<std::unique_ptr<Reader>>()> open) {
  return std::make_unique<FuncOpener>(std::move(open));
}

Concat::Concat(std::vector<std::unique_ptr<Reader>> readers) : readers_(std::move(readers)) {}

std::unique_ptr<Concat> NewConcat(std::vector<std::unique_ptr<Reader>> readers) {
  return std::make_unique<Concat>(std::move(readers));
}

ReadResult Concat::Read(std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    ReadResult r = ReadSome(buf.subspan(filled));
    filled += r.n;
    if (!r.ok()) {
      r.n = filled;
      return r;
    }
  }
  return ReadResult::Ok(filled);
}

ReadResult Concat::ReadSome(std::span<char> buf) {
  if (pos_ >= readers_.size()) return ReadResult::Eof();
  ReadResult r = readers_[pos_]->Read(buf);
  if (r.eof) {
    TryClose(*readers_[pos_]);
    pos_++;
    emptyReads_ = 0;
    return ReadResult::Ok(r.n);
  }
  if (r.ok() && r.n == 0) {
    if (++emptyReads_ >= kMaxEmptyReads) {
      emptyReads_ = 0;
      return ReadResult::Failed(0, Error(kNoProgress));
    }
  } else {
    emptyReads_ = 0;
  }
  return r;
}

Status Concat::Close() {
  for (; pos_ < readers_.size(); pos_++) TryClose(*readers_[pos_]);
  return {};
}

LazyReader::LazyReader(std::unique_ptr<Opener> opener) : opener_(std::move(opener)) {}

std::unique_ptr<LazyReader> NewLazyReader(std::unique_ptr<Opener> opener) {
  return std::make_unique<LazyReader>(std::move(opener));
}

ReadResult LazyReader::Read(std::span<char> buf) {
  if (state_ == State::New) {
    auto opened = opener_->Open();
    if (!opened) return ReadResult::Failed(0, opened.error());
    reader_ = std::move(*opened);
    state_ = State::Open;
  }
  if (state_ != State::Open) return ReadResult::Eof();
  ReadResult r = reader_->Read(buf);
  if (!r.eof) return r;
  Status closed = Close();
  if (!closed) return ReadResult::Failed(r.n, closed.error());
  return ReadResult::Ok(r.n);
}

Status LazyReader::Close() {
  State was = state_;
  state_ = State::Closed;
  if (was != State::Open) return {};
  Status st = TryClose(*reader_);
  reader_.reset();
  return st;
}

ReadResult StringReader::Read(std::span<char> buf) {
  if (off_ >= data_.size()) return ReadResult::Eof();
  size_t n = std::min(buf.size(), data_.size() - off_);
  std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += n;
  return ReadResult::Ok(n);
}

namespace {

// What keeps a file from being read to an end: a named pipe or a terminal
// waits for a writer that may never come, and opening a device can have
// effects of its own (a watchdog starts counting, a serial line drops).
const char* notAFile(mode_t mode) {
  if (S_ISFIFO(mode)) return "is a named pipe, not a file";
  if (S_ISSOCK(mode)) return "is a socket, not a file";
  if (S_ISCHR(mode)) return "is a character device, not a file";
  return nullptr;
}

std::string shownPath(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '\0' ? std::string("\\x00") : std::string(1, c);
  return out;
}

}  // namespace

Expected<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  // The name would be cut at the NUL byte: another file than the one asked.
  if (path.find('\0') != std::string::npos) return std::unexpected(SysError("open", shownPath(path), EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (const char* why = notAFile(st.st_mode)) return Fail("open " + path + ": " + why);
  }
  // Non-blocking and never the agent's controlling terminal, should the
  // path have been swapped for a device since it was looked at.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(SysError("open", path));
  if (::fstat(fd, &st) == 0) {
    if (const char* why = notAFile(st.st_mode)) {
      ::close(fd);
      return Fail("open " + path + ": " + why);
    }
  }
  return std::unique_ptr<FileReader>(new FileReader(fd, path));
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

ReadResult FileReader::Read(std::span<char> buf) {
  if (fd_ < 0) return ReadResult::Failed(0, Error("read " + path_ + ": file already closed"));
  if (buf.empty()) return ReadResult::Ok(0);
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return ReadResult::Ok(size_t(n));
    if (n == 0) return ReadResult::Eof();
    // A file that has nothing now (/proc/kmsg) has nothing more to give.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::Eof();
    if (errno != EINTR) return ReadResult::Failed(0, Error("read " + path_ + ": " + std::strerror(errno)));
  }
}

Status FileReader::Close() {
  if (fd_ < 0) return Fail("close " + path_ + ": file already closed");
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail("close " + path_ + ": " + std::strerror(errno));
  return {};
}

}  // namespace utils
