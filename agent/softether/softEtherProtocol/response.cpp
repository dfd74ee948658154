/*
 * Assembles an HTTP-framed answer from chunks cut at arbitrary places. Feed passes bytes through
 * the line parser until the empty line after the headers, then moves what is left into the body
 * and counts up to the announced length. All progress lives in the members, so a response may be
 * spread over many calls.
 */
#include "softether/softEtherProtocol/response.h"

#include <cstdint>

#include "softether/connection/log.h"
#include "softether/softEtherProtocol/softEther.h"
#include "utils/format.h"
#include "utils/strconv.h"

namespace softEtherProtocol {

std::optional<std::string> lineParser::ReadLine() {
  while (pos < in.size()) {
    char c = in[pos++];
    if (cr) {
      cr = false;
      if (c == '\n') {
        std::string line = std::move(out);
        out.clear();
        in.erase(0, pos);
        pos = 0;
        return line;
      }
      // The held-back CR turned out to be data. The current byte is still examined below, so in CR
      // CR LF the second CR ends the line and the first stays in it.
      out.push_back('\r');
    }
    if (c == '\r') {
      cr = true;
    } else {
      out.push_back(c);
    }
  }
  // All input has moved into out by now; out and cr carry the unfinished line over to the next
  // call.
  in.clear();
  pos = 0;
  return std::nullopt;
}

std::string lineParser::TakeRest() {
  std::string rest = in.substr(pos);
  in.clear();
  pos = 0;
  return rest;
}

std::optional<utils::Expected<Pack>> responseAssembler::Feed(std::string_view chunk) {
  if (phase != body) {
    lines.Append(chunk);
    while (phase != body) {
      auto line = lines.ReadLine();
      if (!line) return std::nullopt;
      if (phase == statusLine) {
        if (line->find("200") == std::string::npos) return utils::Expected<Pack>(utils::Fail("response failed status is not 200"));
        phase = headers;
      } else if (line->empty()) {
        phase = body;
      } else if (line->find("Content-Length") != std::string::npos) {
        auto sep = line->find(": ");
        auto n = utils::ParseInt(sep == std::string::npos ? std::string_view{} : std::string_view(*line).substr(sep + 2),
                                 "strconv.Atoi");
        if (!n) return utils::Expected<Pack>(std::unexpected(n.error()));
        // Refused as soon as the header is read, before the body is gathered. The sign is tested
        // first because a negative number would become huge when cast.
        if (*n > 0 && static_cast<std::uint64_t>(*n) > maxResponseLength)
          return utils::Expected<Pack>(utils::Fail(utils::Sprintf("response too long: %d bytes", *n)));
        bodyLength = *n < 0 ? 0 : static_cast<std::size_t>(*n);
      }
      // Content-Type is noted by the bridge's peers, not used here.
    }
    // These bytes already went in through the line parser; left in place, they would be added to
    // the body twice.
    chunk = {};
    bodyBytes = lines.TakeRest();
  }
  // With 46 bytes announced and 40 held, a chunk of 10 gives 6. The inner min stops the
  // subtraction from wrapping when the rest taken from the headers is already longer than the
  // body.
  bodyBytes.append(chunk.substr(0, std::min(chunk.size(), bodyLength - std::min(bodyLength, bodyBytes.size()))));
  if (bodyBytes.size() < bodyLength) return std::nullopt;
  bodyBytes.resize(bodyLength);
  auto pack = deserializeData(bodyBytes);
  if (!pack) connection::Errorf("Failed to deserialize: %v", pack.error());
  return pack;
}

}  // namespace softEtherProtocol
