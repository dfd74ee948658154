#pragma once
// Resources built into the program (the schema texts), each stored
// gzip-compressed and decompressed when read.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace avro {

struct AssetEntry {
  const char* name;
  const unsigned char* data;  // gzip-compressed content; null: cannot be produced
  std::size_t size;
};

// The content of `name` in `table`.  Back-slashes in the name count as
// forward slashes.  Fails with "Asset %s not found", "Asset %s can't read by
// error: %v" or, when the stored bytes do not decompress, "Read %q: %v".
utils::Expected<std::string> ReadAsset(std::span<const AssetEntry> table, std::string_view name);

// The names in `table`.
std::vector<std::string> AssetNames(std::span<const AssetEntry> table);

// The envelope's own resources ("Message.avsc").
std::span<const AssetEntry> AssetTable();
utils::Expected<std::string> Asset(std::string_view name);

}  // namespace avro
