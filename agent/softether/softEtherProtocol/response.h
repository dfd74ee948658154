#pragma once
// The HTTP-framed response of the bridge's opening exchanges, assembled from
// the chunks the connection hands over: a status line that must carry 200,
// header lines up to an empty line (Content-Length gives the body length),
// then the body, decoded as a pack.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "softether/softEtherProtocol/pack.h"
#include "utils/error.h"

namespace softEtherProtocol {

// Lines end with CR LF; a lone LF, or a CR before any other byte, belongs to
// the line.  Input may run dry mid-line: the partial line is kept.
class lineParser {
 public:
  void Append(std::string_view chunk) { in.append(chunk); }
  // The next whole line without its CR LF, or nullopt when the input ran dry.
  std::optional<std::string> ReadLine();
  // What has not been taken as lines yet.
  std::string TakeRest();

 private:
  std::string in;
  std::size_t pos = 0;
  std::string out;
  bool cr = false;
};

class responseAssembler {
 public:
  // Feeds the next chunk; the outcome once the response is complete (the
  // body's pack) or has failed.  Bytes past the body's length are dropped.
  std::optional<utils::Expected<Pack>> Feed(std::string_view chunk);

 private:
  enum { statusLine, headers, body } phase = statusLine;
  lineParser lines;
  std::size_t bodyLength = 0;
  std::string bodyBytes;
};

}  // namespace softEtherProtocol
