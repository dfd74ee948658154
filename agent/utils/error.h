#pragma once
#include <expected>
#include <string>
#include <utility>

namespace utils {

// A failure as a value: the text its callers log or send on.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& String() const { return message; }
  // "context: message", for adding where a failure happened.
  Error WithContext(const std::string& context) const { return Error(context + ": " + message); }
};

template <class T>
using Expected = std::expected<T, Error>;

// Expected<void> success value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

}  // namespace utils

#include <cerrno>
#include <cstring>

namespace utils {

// An operating-system failure in the usual form "open /path: no such file or directory".
inline Error SysError(const std::string& op, const std::string& path, int err = errno) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(op + " " + path + ": " + text);
}

}  // namespace utils
