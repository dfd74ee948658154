#pragma once
// apiConnect: the first step of the bridge operations.  The client it gives
// is closed when the holder goes, whatever the outcome.
#include <memory>

#include "softether/softEtherProtocol/softEther.h"
#include "tunnel/bridge.h"

namespace tunnel {

class apiClient {
 public:
  explicit apiClient(std::unique_ptr<softEtherProtocol::Api> api) : api_(std::move(api)) {}
  apiClient(apiClient&&) = default;
  ~apiClient() { Close(); }
  softEtherProtocol::Api* operator->() { return api_.get(); }
  softEtherProtocol::Api& operator*() { return *api_; }
  void Close() {
    if (api_) (void)api_->Close();
    api_.reset();
  }

 private:
  std::unique_ptr<softEtherProtocol::Api> api_;
};

// Starts the service (its failure shows as the login's) and logs in.
inline utils::Expected<apiClient> apiConnect(const Env& env) {
  (void)env.start();
  auto api = env.login();
  if (!api) return std::unexpected(api.error());
  return apiClient(std::move(*api));
}

}  // namespace tunnel
