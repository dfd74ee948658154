#include "schema/stream/stream.h"

namespace stream {

utils::Expected<std::string> Asset(std::string_view name) { return avro::ReadAsset(AssetTable(), name); }

std::vector<std::string> AssetNames() { return avro::AssetNames(AssetTable()); }

}  // namespace stream
