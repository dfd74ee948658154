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
// and sizes, then the central directory; zip64 records where a size or the
// directory's offset reaches 4 GiB, a plain 2.0 archive otherwise.  The entry carries its name and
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
    const uint64_t dataSize = written_ - headerSize_;
    // Sizes that do not fit 32 bits go in zip64 form; the local header was
    // written before they were known, so it stays a plain one.
    const bool zip64 = size_ >= kMax32 || dataSize >= kMax32;
    std::string t;
    Put32(t, 0x08074b50);
    Put32(t, static_cast<uint32_t>(crc_));
    if (zip64) {
      Put64(t, dataSize);
      Put64(t, size_);
    } else {
      Put32(t, static_cast<uint32_t>(dataSize));
      Put32(t, static_cast<uint32_t>(size_));
    }
    const uint64_t cdOffset = written_ + t.size();
    const uint16_t version = zip64 ? kVersion64 : kVersion;
    std::string cd;
    Put32(cd, 0x02014b50);
    Put16(cd, version);  // made by
    Put16(cd, version);  // needed
    Put16(cd, Flags());
    Put16(cd, compressed_ ? 8 : 0);
    Put32(cd, 0);  // time and date
    Put32(cd, static_cast<uint32_t>(crc_));
    Put32(cd, zip64 ? kMax32 : static_cast<uint32_t>(dataSize));
    Put32(cd, zip64 ? kMax32 : static_cast<uint32_t>(size_));
    Put16(cd, static_cast<uint16_t>(name_.size()));
    Put16(cd, zip64 ? 20 : 0);  // extra
    Put16(cd, 0);  // comment
    Put16(cd, 0);  // disk
    Put16(cd, 0);  // internal attributes
    Put32(cd, 0);  // external attributes
    Put32(cd, 0);  // local header offset
    cd += name_;
    if (zip64) {
      Put16(cd, 0x0001);
      Put16(cd, 16);
      Put64(cd, size_);  // in the order the format fixes: original, then compressed
      Put64(cd, dataSize);
    }
    t += cd;
    const bool offset64 = cdOffset >= kMax32;
    if (offset64) {
      const uint64_t end64 = cdOffset + cd.size();
      Put32(t, 0x06064b50);
      Put64(t, 44);  // the record's size after this field
      Put16(t, kVersion64);
      Put16(t, kVersion64);
      Put32(t, 0);  // this disk
      Put32(t, 0);  // the directory's disk
      Put64(t, 1);
      Put64(t, 1);
      Put64(t, cd.size());
      Put64(t, cdOffset);
      Put32(t, 0x07064b50);
      Put32(t, 0);
      Put64(t, end64);
      Put32(t, 1);  // disks
    }
    Put32(t, 0x06054b50);
    Put16(t, 0);
    Put16(t, 0);
    Put16(t, 1);
    Put16(t, 1);
    Put32(t, static_cast<uint32_t>(cd.size()));
    Put32(t, offset64 ? kMax32 : static_cast<uint32_t>(cdOffset));
    Put16(t, 0);
    return Emit(t);
  }

 private:
  static constexpr uint16_t kVersion = 20;
  static constexpr uint16_t kVersion64 = 45;
  static constexpr uint32_t kMax32 = 0xffffffff;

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
  static void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v & 0xffffffff));
    Put32(s, static_cast<uint32_t>(v >> 32));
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
