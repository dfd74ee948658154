/*
 * Turns dump text into a ConfigMap, stopping at the first bad line. Parse cuts the text at line
 * feeds, trims each line, hands it to parseLine and stores the result by section and key.
 */
#include "cfg/parser.h"

#include "syslogger/syslogger.h"
#include "utils/format.h"

namespace cfg {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // A non-space character exists here, so the backward search cannot fail.
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

utils::Expected<lineData> parseLine(std::string_view line, int lineNumber) {
  const auto slash = line.find('/');
  if (slash == std::string_view::npos)
    return utils::Fail(utils::Sprintf("Expected '/': failed to parse line %d: %s", lineNumber, line));
  const std::string_view rest = line.substr(slash + 1);
  const auto eq = rest.find('=');
  if (eq == std::string_view::npos)
    return utils::Fail(utils::Sprintf("Expected '=': Failed to parse line %d: %s", lineNumber, line));
  return lineData{std::string(line.substr(0, slash)), std::string(Trim(rest.substr(0, eq))),
                  std::string(Trim(rest.substr(eq + 1)))};
}

utils::Expected<ConfigMap> Parse(std::string_view output) {
  ConfigMap config;
  int lineNumber = 0;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view raw = output.substr(0, end);
    // A last line without a line feed empties the view and ends the loop.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // Measured before trimming, so surrounding blanks and a carriage return count.
    if (raw.size() > maxLineLength) return utils::Fail("token too long");
    ++lineNumber;
    const std::string_view line = Trim(raw);
    if (line.empty()) continue;
    auto parsed = parseLine(line, lineNumber);
    // One bad line fails the whole parse; the settings read so far are discarded.
    if (!parsed) return std::unexpected(parsed.error());
    config[parsed->name][parsed->key] = std::move(parsed->value);
  }
  syslogger::Infof("Parsed data with %d lines", lineNumber);
  return config;
}

}  // namespace cfg
