#pragma once
// Name lookups for dials running on an I/O context: the lookup runs on a
// task of its own (the system's resolver blocks), its answer is posted to
// the dial's context, and a dial that reaches its limit does not wait for it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/error.h"

namespace boost::asio {
class io_context;
}

namespace conn {

// The addresses of a host name (numeric texts), or why there are none.
using Lookup = std::function<utils::Expected<std::vector<std::string>>(const std::string& host)>;

// Host-name lookups running now, including those whose dials gave up
// waiting; with maxLookups running a dial that needs one more fails at once
// (a resolver that never answers must not gather tasks without end).
int LookupsRunning();
inline constexpr int maxLookups = 8;

class PendingLookup {
 public:
  using Result = utils::Expected<std::vector<std::string>>;

  // Starts `lookup` of `host`; `done` runs on `io` with its answer.  Null,
  // with `started` telling why, when no lookup could start.
  static std::shared_ptr<PendingLookup> Start(const Lookup& lookup, const std::string& host,
                                              boost::asio::io_context& io, std::function<void(Result)> done,
                                              utils::Status& started);

  // After this no answer reaches the I/O context.
  void Abandon();

 private:
  PendingLookup(boost::asio::io_context& io, std::function<void(Result)> done) : io_(&io), done_(std::move(done)) {}
  std::mutex mu_;
  boost::asio::io_context* io_;
  std::function<void(Result)> done_;
};

}  // namespace conn
