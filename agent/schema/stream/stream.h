#pragma once
// The stream schemas built into the program: DataLoggerNotify.avsc,
// GetFile.avsc, GetFileResponse.avsc, TerminalData.avsc and
// TerminalSessionStoppedNotification.avsc.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "avro/assets.h"

namespace stream {

std::span<const avro::AssetEntry> AssetTable();
// The schema text of a resource (errors as avro::ReadAsset).
utils::Expected<std::string> Asset(std::string_view name);
std::vector<std::string> AssetNames();

}  // namespace stream
