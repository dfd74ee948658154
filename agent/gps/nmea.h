#pragma once
// NMEA 0183 sentences of the GPS receiver: the position, time and date
// parts of GGA and RMC sentences of the "GP" talker.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace gps {

struct Fix {
  double Latitude = 0;   // decimal degrees, north positive
  double Longitude = 0;  // decimal degrees, east positive
};

struct Time {
  int Hour = 0, Min = 0, Sec = 0;  // UTC
};

struct Date {
  int Year = 0, Month = 0, Day = 0;
};

bool operator==(const Fix&, const Fix&);
bool operator==(const Time&, const Time&);
bool operator==(const Date&, const Date&);

// What one sentence yields, handed on in this order: fix, time, date.
// Empty for a sentence that is ignored.
struct Sentence {
  std::string type;
  std::optional<Fix> fix;
  std::optional<Time> time;
  std::optional<Date> date;
};

// Parses one line (without its line feed).  Lines that are not "$GP"
// sentences, types other than GGA and RMC, invalid fixes (quality other
// than 1 or 2, HDOP above 15) and RMC status "V" give an empty result; a
// malformed GGA or RMC gives its error, such as "unable to parse GGA
// sentence: unable to parse HDOP: ...".  The checksum is not verified.
utils::Expected<Sentence> parseSentence(std::string_view line);

// Field parsers over the fields of a sentence (field 0 is its type).
// "out of bounds" for a missing field, "no parse" for one too short.
using Fields = std::vector<std::string_view>;
utils::Expected<long long> intField(const Fields& f, size_t i);
utils::Expected<double> floatField(const Fields& f, size_t i);
utils::Expected<double> coordField(const Fields& f, size_t i, bool isLon, bool neg);
utils::Expected<Time> timeField(const Fields& f, size_t i);
utils::Expected<Date> dateField(const Fields& f, size_t i);

}  // namespace gps
