#pragma once
// The three forms a fetched file is delivered in: the bytes as they are, a
// gzip stream, or a ZIP archive with one entry.  Each writes into a Sink
// as the data passes, holding no more than its compressor's own buffers.
#include <memory>
#include <string>
#include <string_view>

#include "files/partWriter.h"
#include "utils/error.h"

namespace files {

class Output {
 public:
  virtual ~Output() = default;
  virtual utils::Status Write(std::string_view bytes) = 0;
  // Writes the trailing bytes (gzip trailer, ZIP central directory).
  virtual utils::Status Close() = 0;
};

std::unique_ptr<Output> NewRawOutput(Sink& sink);
// gzip at the default compression level.
std::unique_ptr<Output> NewGzipOutput(Sink& sink);
// A ZIP archive whose one entry `name` is deflated when `compressed`, else
// stored; its sizes follow the data.  Fails when the entry cannot be begun.
utils::Expected<std::unique_ptr<Output>> NewZipOutput(Sink& sink, const std::string& name, bool compressed);

}  // namespace files
