#include "files/outputs.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace files {
namespace {

class rawOutput : public Output {
 public:
  explicit rawOutput(Sink& sink) : sink_(sink) {}
  utils::Status Write(std::string_view bytes) override { return sink_.Write(bytes); }
  utils::Status Close() override { return {}; }

 private:
  Sink& sink_;
};

class gzipOutput : public Output {
 public:
  explicit gzipOutput(Sink& sink) : sink_(sink) {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~gzipOutput() override {
    if (ok_) deflateEnd(&z_);
  }

  utils::Status Write(std::string_view bytes) override { return Deflate(bytes, Z_NO_FLUSH); }
  utils::Status Close() override {
    if (finished_) return {};
    finished_ = true;
    return Deflate({}, Z_FINISH);
  }

 private:
  utils::Status Deflate(std::string_view in, int flush) {
    if (!ok_) return utils::Fail("gzip: cannot start compression");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return utils::Fail("gzip: compression failed");
      size_t n = out_.size() - z_.avail_out;
      if (n > 0) {
        if (auto st = sink_.Write(std::string_view(out_.data(), n)); !st) return st;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }

  Sink& sink_;
  z_stream z_{};
  bool ok_ = false;
  bool finished_ = false;
  std::array<char, 16384> out_{};
};

// A ZIP archive with one entry, written in passing: the local header with
// no sizes, the data (deflated or stored), a data descriptor with the CRC
// and sizes, then the central directory.  The entry carries its name and
// method only: zero time fields, no extra fields, no attributes.
class zipOutput : public Output {
 public:
  zipOutput(Sink& sink, std::string name, bool compressed)
      : sink_(sink), name_(std::move(name)), compressed_(compressed) {}
  ~zipOutput() override {
    if (deflating_) deflateEnd(&z_);
  }

  utils::Status Begin() {
    if (compressed_) {
      if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return utils::Fail("zip: cannot start compression");
      deflating_ = true;
    }
    if (name_.size() > 0xffff) return utils::Fail("zip: file name too long");
    std::string h;
    Put32(h, 0x04034b50);
    Put16(h, kVersion);
    Put16(h, Flags());
    Put16(h, compressed_ ? 8 : 0);
    Put32(h, 0);  // time and date
    Put32(h, 0);  // CRC, sizes: in the data descriptor
    Put32(h, 0);
    Put32(h, 0);
    Put16(h, static_cast<uint16_t>(name_.size()));
    Put16(h, 0);
    h += name_;
    headerSize_ = h.size();
    return Emit(h);
  }

  utils::Status Write(std::string_view bytes) override {
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    size_ += bytes.size();
    if (!compressed_) return Emit(bytes);
    return Deflate(bytes, Z_NO_FLUSH);
  }

  utils::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    if (compressed_) {
      if (auto st = Deflate({}, Z_FINISH); !st) return st;
    }
    if (size_ > 0xffffffffULL || written_ > 0xffffffffULL) return utils::Fail("zip: file too large");
    const uint64_t dataSize = written_ - headerSize_;
    std::string t;
    Put32(t, 0x08074b50);
    Put32(t, static_cast<uint32_t>(crc_));
    Put32(t, static_cast<uint32_t>(dataSize));
    Put32(t, static_cast<uint32_t>(size_));
    const uint64_t cdOffset = written_ + t.size();
    std::string cd;
    Put32(cd, 0x02014b50);
    Put16(cd, kVersion);  // made by
    Put16(cd, kVersion);  // needed
    Put16(cd, Flags());
    Put16(cd, compressed_ ? 8 : 0);
    Put32(cd, 0);  // time and date
    Put32(cd, static_cast<uint32_t>(crc_));
    Put32(cd, static_cast<uint32_t>(dataSize));
    Put32(cd, static_cast<uint32_t>(size_));
    Put16(cd, static_cast<uint16_t>(name_.size()));
    Put16(cd, 0);  // extra
    Put16(cd, 0);  // comment
    Put16(cd, 0);  // disk
    Put16(cd, 0);  // internal attributes
    Put32(cd, 0);  // external attributes
    Put32(cd, 0);  // local header offset
    cd += name_;
    t += cd;
    Put32(t, 0x06054b50);
    Put16(t, 0);
    Put16(t, 0);
    Put16(t, 1);
    Put16(t, 1);
    Put32(t, static_cast<uint32_t>(cd.size()));
    Put32(t, static_cast<uint32_t>(cdOffset));
    Put16(t, 0);
    return Emit(t);
  }

 private:
  static constexpr uint16_t kVersion = 20;

  // Bit 3: sizes follow the data; bit 11: the name is UTF-8 beyond ASCII.
  uint16_t Flags() const {
    bool ascii = std::all_of(name_.begin(), name_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return static_cast<uint16_t>(0x8 | (ascii ? 0 : 0x800));
  }

  static void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  static void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v & 0xffff));
    Put16(s, static_cast<uint16_t>(v >> 16));
  }

  utils::Status Emit(std::string_view bytes) {
    written_ += bytes.size();
    return sink_.Write(bytes);
  }

  utils::Status Deflate(std::string_view in, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return utils::Fail("zip: compression failed");
      size_t n = out_.size() - z_.avail_out;
      if (n > 0) {
        if (auto st = Emit(std::string_view(out_.data(), n)); !st) return st;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }

  Sink& sink_;
  std::string name_;
  bool compressed_;
  z_stream z_{};
  bool deflating_ = false;
  bool closed_ = false;
  uLong crc_ = crc32(0L, Z_NULL, 0);
  uint64_t size_ = 0;     // bytes in
  uint64_t written_ = 0;  // bytes out
  size_t headerSize_ = 0;
  std::array<char, 16384> out_{};
};

}  // namespace

std::unique_ptr<Output> NewRawOutput(Sink& sink) { return std::make_unique<rawOutput>(sink); }

std::unique_ptr<Output> NewGzipOutput(Sink& sink) { return std::make_unique<gzipOutput>(sink); }

utils::Expected<std::unique_ptr<Output>> NewZipOutput(Sink& sink, const std::string& name, bool compressed) {
  auto z = std::make_unique<zipOutput>(sink, name, compressed);
  if (auto st = z->Begin(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Output>(std::move(z));
}

}  // namespace files
