#pragma once
// The Avro side of a file stream connection: a registry whose one handler
// serves GetFile requests.
#include <functional>
#include <memory>
#include <string>

#include "avro/registry.h"
#include "utils/error.h"
#include "utils/readers.h"

namespace files {

inline constexpr const char* kGetFile = "com.velmora.avro.GetFile";

// The name (no directory) of the latest packet-capture file; empty before
// the first capture; an error while that file cannot be fetched (its
// capture is still writing it).
using CaptureName = std::function<utils::Expected<std::string>()>;

// What a GetFile handler needs from its session.
struct GetFileEnv {
  std::function<void()> onGetFile;  // a GetFile request arrived
  CaptureName captureName;
};

struct Handler {
  std::unique_ptr<avro::Registry> registry;
};

// A registry whose source is the serial number, with handleGetFile bound to
// com.velmora.avro.GetFile.
std::unique_ptr<Handler> NewHandler(const std::string& serialNumber, GetFileEnv env);

// Serves one GetFile request to its end.
void handleGetFile(avro::MessageContext& ctx, const GetFileEnv& env);

// The device log stream: the log script's output, then every listed log
// file that can be opened, oldest first.
utils::Expected<std::unique_ptr<utils::Reader>> logsReader();

}  // namespace files
