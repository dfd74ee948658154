#include "cfg/cloudHook.h"

namespace cfg {

std::function<utils::Status()> VerifyCloudConnect;

}  // namespace cfg
