#pragma once
// Byte readers: a small Reader interface and the chained (Concat) and lazily
// opened (LazyReader) readers built on it.
//
// A Read returns how many bytes it placed in buf and how the stream stands:
// ok (more may follow), end of stream (after those bytes), or a failure
// (after those bytes). `eof` and `err` are never both set.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/error.h"

namespace utils {

struct ReadResult {
  size_t n = 0;
  bool eof = false;
  std::optional<Error> err;

  static ReadResult Ok(size_t n) { return {n, false, std::nullopt}; }
  static ReadResult Eof(size_t n = 0) { return {n, true, std::nullopt}; }
  static ReadResult Failed(size_t n, Error e) { return {n, false, std::move(e)}; }
  bool ok() const { return !eof && !err; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
};

// Implemented by readers that hold something to release.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

// Closes r if it can be closed; otherwise does nothing and succeeds.
Status TryClose(Reader& r);

// Opens a reader when it is first needed.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Expected<std::unique_ptr<Reader>> Open() = 0;
};

// An Opener from a function.
std::unique_ptr<Opener> MakeOpener(std::function<Expected<std::unique_ptr<Reader>>()> open);

// The members one after the other, as one stream. Each member is closed as
// soon as it ends; only the end of the last member is reported as the end.
class Concat : public Reader, public Closer {
 public:
  explicit Concat(std::vector<std::unique_ptr<Reader>> readers);
  // Fills buf completely unless the stream ends or fails first.
  ReadResult Read(std::span<char> buf) override;
  // Closes the members not yet used up; never fails.
  Status Close() override;

  // A member returning no bytes, no end and no failure this many times in a
  // row fails the read with kNoProgress instead of spinning forever.
  static constexpr int kMaxEmptyReads = 100;
  static constexpr const char* kNoProgress = "multiple Read calls return no data or error";

 private:
  ReadResult ReadSome(std::span<char> buf);

  std::vector<std::unique_ptr<Reader>> readers_;
  size_t pos_ = 0;
  int emptyReads_ = 0;
};

std::unique_ptr<Concat> NewConcat(std::vector<std::unique_ptr<Reader>> readers);

// Opens its reader on the first Read. A failed open is returned and retried on
// the next Read. At the end of the stream the reader is closed: that Read
// returns its bytes with the result of closing, and the next Read the end.
class LazyReader : public Reader, public Closer {
 public:
  explicit LazyReader(std::unique_ptr<Opener> opener);
  ReadResult Read(std::span<char> buf) override;
  // Never opens; closes the reader if it was opened.
  Status Close() override;

 private:
  enum class State { New, Open, Closed };
  State state_ = State::New;
  std::unique_ptr<Opener> opener_;
  std::unique_ptr<Reader> reader_;
};

std::unique_ptr<LazyReader> NewLazyReader(std::unique_ptr<Opener> opener);

// Reads from a string held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t off_ = 0;
};

// Reads a file; Close releases the descriptor.  Named pipes, sockets and
// character devices are refused, as is a path holding a NUL byte; a read
// that finds nothing available now is the end of the file.
class FileReader : public Reader, public Closer {
 public:
  static Expected<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  ReadResult Read(std::span<char> buf) override;
  Status Close() override;

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace utils
