#include "files/outputs.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <array>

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

class zipOutput : public Output {
 public:
  explicit zipOutput(Sink& sink) : sink_(sink), a_(archive_write_new()) {}
  ~zipOutput() override {
    if (a_) archive_write_free(a_);
  }

  utils::Status Begin(const std::string& name, bool compressed) {
    if (!a_) return utils::Fail("zip: cannot make an archive writer");
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK) return Failure();
    if (archive_write_set_format_option(a_, "zip", "zip64", nullptr) < ARCHIVE_WARN) return Failure();
    int rc = compressed ? archive_write_zip_set_compression_deflate(a_) : archive_write_zip_set_compression_store(a_);
    if (rc != ARCHIVE_OK) return Failure();
    // Every byte goes to the sink as it is produced: no blocking, no padding.
    archive_write_set_bytes_per_block(a_, 0);
    archive_write_set_bytes_in_last_block(a_, 1);
    if (archive_write_open(a_, this, nullptr, &zipOutput::OnWrite, nullptr) != ARCHIVE_OK) return Failure();
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) return Failure();
    return {};
  }

  utils::Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      la_ssize_t n = archive_write_data(a_, bytes.data(), bytes.size());
      if (n < 0) return Failure();
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  utils::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    if (archive_write_close(a_) != ARCHIVE_OK) return Failure();
    return {};
  }

 private:
  static la_ssize_t OnWrite(struct archive* a, void* self, const void* buf, size_t n) {
    auto* z = static_cast<zipOutput*>(self);
    if (auto st = z->sink_.Write(std::string_view(static_cast<const char*>(buf), n)); !st) {
      z->sinkError_ = st.error();
      archive_set_error(a, EIO, "%s", st.error().message.c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  // The sink's own failure when there was one, else the archive's.
  utils::Status Failure() {
    if (sinkError_) return std::unexpected(*sinkError_);
    const char* text = a_ ? archive_error_string(a_) : nullptr;
    return utils::Fail(text ? text : "zip: archive writer failed");
  }

  Sink& sink_;
  struct archive* a_;
  bool closed_ = false;
  std::optional<utils::Error> sinkError_;
};

}  // namespace

std::unique_ptr<Output> NewRawOutput(Sink& sink) { return std::make_unique<rawOutput>(sink); }

std::unique_ptr<Output> NewGzipOutput(Sink& sink) { return std::make_unique<gzipOutput>(sink); }

utils::Expected<std::unique_ptr<Output>> NewZipOutput(Sink& sink, const std::string& name, bool compressed) {
  auto z = std::make_unique<zipOutput>(sink);
  if (auto st = z->Begin(name, compressed); !st) return std::unexpected(st.error());
  return std::unique_ptr<Output>(std::move(z));
}

}  // namespace files
