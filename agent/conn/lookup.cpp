#include "conn/lookup.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "utils/thread.h"

namespace conn {
namespace {

std::atomic<int> lookupsRunning{0};

}  // namespace

int LookupsRunning() { return lookupsRunning.load(); }

std::shared_ptr<PendingLookup> PendingLookup::Start(const Lookup& lookup, const std::string& host,
                                                    boost::asio::io_context& io, std::function<void(Result)> done,
                                                    utils::Status& started) {
  auto p = std::shared_ptr<PendingLookup>(new PendingLookup(io, std::move(done)));
  if (++lookupsRunning > maxLookups) {
    --lookupsRunning;
    started = utils::Fail("dial tcp: lookup " + host + ": too many lookups in progress");
    return nullptr;
  }
  started = utils::StartDetached("wss-lookup", [p, lookup, host] {
    Result r = lookup(host);
    --lookupsRunning;
    std::lock_guard lk(p->mu_);
    if (p->io_ == nullptr) return;
    boost::asio::post(*p->io_, [p, r = std::move(r)]() mutable { p->done_(std::move(r)); });
  });
  if (!started) {
    --lookupsRunning;
    started = utils::Fail("cannot start the connection's task: " + started.error().message);
    return nullptr;
  }
  return p;
}

void PendingLookup::Abandon() {
  std::lock_guard lk(mu_);
  io_ = nullptr;
}

}  // namespace conn
