#pragma once
// The configuration service's cloud-connect hook: set once at start-up,
// called by the activation handling after it changed agent/cloudmanaged.
#include <functional>

#include "utils/error.h"

namespace cfg {

extern std::function<utils::Status()> VerifyCloudConnect;

}  // namespace cfg
