#include "avro/assets.h"

#include <zlib.h>

#include <algorithm>

#include "utils/format.h"

namespace avro {
namespace {

// gzip-decompresses `in`; the error reads like the platform's ("gzip:
// invalid header", "unexpected EOF").
utils::Expected<std::string> Gunzip(const unsigned char* in, std::size_t size) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return utils::Fail("gzip: cannot start decompression");
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = static_cast<uInt>(size);
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<unsigned char*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_DATA_ERROR && out.empty() && z.total_in < 10) return utils::Fail("gzip: invalid header");
  if (rc == Z_DATA_ERROR) return utils::Fail("flate: corrupt input");
  return utils::Fail("unexpected EOF");
}

}  // namespace

utils::Expected<std::string> ReadAsset(std::span<const AssetEntry> table, std::string_view name) {
  std::string canonical(name);
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  auto it = std::find_if(table.begin(), table.end(), [&](const AssetEntry& e) { return canonical == e.name; });
  if (it == table.end()) return utils::Fail(utils::Sprintf("Asset %s not found", canonical));
  if (it->data == nullptr)
    return utils::Fail(utils::Sprintf("Asset %s can't read by error: %v", canonical, "resource unavailable"));
  auto content = Gunzip(it->data, it->size);
  if (!content) return utils::Fail(utils::Sprintf("Read %q: %v", canonical, content.error()));
  return content;
}

std::vector<std::string> AssetNames(std::span<const AssetEntry> table) {
  std::vector<std::string> names;
  for (const auto& e : table) names.emplace_back(e.name);
  return names;
}

utils::Expected<std::string> Asset(std::string_view name) { return ReadAsset(AssetTable(), name); }

}  // namespace avro
