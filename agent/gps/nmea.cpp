#include "gps/nmea.h"

#include <charconv>
#include <cmath>

#include "utils/format.h"
#include "utils/strconv.h"

namespace gps {
namespace {

const utils::Error oob("out of bounds");
const utils::Error noParse("no parse");

utils::Expected<std::string_view> field(const Fields& f, size_t i) {
  if (i >= f.size()) return std::unexpected(oob);
  return f[i];
}

utils::Expected<int> atoi(std::string_view text) {
  auto v = utils::ParseInt(text, "strconv.Atoi");
  if (!v) return std::unexpected(v.error());
  return static_cast<int>(*v);  // at most two digits here
}

utils::Expected<double> parseFloat(std::string_view text) {
  auto fail = [&](const char* reason) {
    return utils::Fail("strconv.ParseFloat: parsing " + utils::Quote(text) + ": " + reason);
  };
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && text[0] == '+')) return fail("invalid syntax");
  double v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ptr != digits.data() + digits.size()) return fail("invalid syntax");
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc()) return fail("invalid syntax");
  return v;
}

Fields split(std::string_view s) {
  Fields out;
  for (;;) {
    const auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

Sentence ofType(const char* type) {
  Sentence s;
  s.type = type;
  return s;
}

utils::Expected<Sentence> gga(const Fields& f) {
  Sentence s = ofType("GGA");
  auto quality = intField(f, 6);
  if (!quality) return utils::Fail(utils::Sprintf("unable to parse fix quality: %v", quality.error()));
  if (*quality != 1 && *quality != 2) return ofType("GGA");
  auto hdop = floatField(f, 8);
  if (!hdop) return utils::Fail(utils::Sprintf("unable to parse HDOP: %v", hdop.error()));
  if (*hdop > 15.0) return ofType("GGA");

  auto ns = field(f, 3);
  if (!ns) return utils::Fail(utils::Sprintf("unable to parse latitude hemisphere: %v", ns.error()));
  if (*ns != "N" && *ns != "S") return utils::Fail(utils::Sprintf("unable to parse north/south: %s", *ns));
  auto lat = coordField(f, 2, false, *ns == "S");
  if (!lat) return utils::Fail(utils::Sprintf("unable to parse latitude: %s", lat.error()));

  auto ew = field(f, 5);
  if (!ew) return utils::Fail(utils::Sprintf("unable to parse longitude hemisphere: %v", ew.error()));
  if (*ew != "E" && *ew != "W") return utils::Fail(utils::Sprintf("unable to parse east/west: %s", *ew));
  auto lon = coordField(f, 4, true, *ew == "W");
  if (!lon) return utils::Fail(utils::Sprintf("unable to parse longitude: %s", lon.error()));

  auto time = timeField(f, 1);
  if (!time) return utils::Fail(utils::Sprintf("unable to parse time: %v", time.error()));
  s.fix = Fix{*lat, *lon};
  s.time = *time;
  return s;
}

utils::Expected<Sentence> rmc(const Fields& f) {
  Sentence s = ofType("RMC");
  auto status = field(f, 2);
  if (!status) return utils::Fail(utils::Sprintf("unable to parse status: %v", status.error()));
  if (*status == "V") return s;
  if (*status != "A") return utils::Fail(utils::Sprintf("unknown status: %s", *status));
  auto time = timeField(f, 1);
  if (!time) return utils::Fail(utils::Sprintf("unable to parse time: %v", time.error()));
  auto date = dateField(f, 9);
  if (!date) return utils::Fail(utils::Sprintf("unable to parse date: %v", date.error()));
  s.time = *time;
  s.date = *date;
  return s;
}

}  // namespace

bool operator==(const Fix& a, const Fix& b) { return a.Latitude == b.Latitude && a.Longitude == b.Longitude; }
bool operator==(const Time& a, const Time& b) { return a.Hour == b.Hour && a.Min == b.Min && a.Sec == b.Sec; }
bool operator==(const Date& a, const Date& b) { return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day; }

utils::Expected<long long> intField(const Fields& f, size_t i) {
  auto s = field(f, i);
  if (!s) return std::unexpected(s.error());
  auto v = utils::ParseInt(*s, "strconv.Atoi");
  if (!v) return std::unexpected(v.error());
  return *v;
}

utils::Expected<double> floatField(const Fields& f, size_t i) {
  auto s = field(f, i);
  if (!s) return std::unexpected(s.error());
  return parseFloat(*s);
}

utils::Expected<double> coordField(const Fields& f, size_t i, bool isLon, bool neg) {
  auto s = field(f, i);
  if (!s) return std::unexpected(s.error());
  const size_t d = isLon ? 3 : 2;
  if (s->size() < d) return std::unexpected(noParse);
  auto degrees = parseFloat(s->substr(0, d));
  if (!degrees) return std::unexpected(degrees.error());
  auto minutes = parseFloat(s->substr(d));
  if (!minutes) return std::unexpected(minutes.error());
  const double v = *degrees + *minutes / 60;
  return neg ? -v : v;
}

utils::Expected<Time> timeField(const Fields& f, size_t i) {
  auto s = field(f, i);
  if (!s) return std::unexpected(s.error());
  if (s->size() < 6) return std::unexpected(noParse);
  auto h = atoi(s->substr(0, 2));
  if (!h) return std::unexpected(h.error());
  auto m = atoi(s->substr(2, 2));
  if (!m) return std::unexpected(m.error());
  auto sec = atoi(s->substr(4, 2));
  if (!sec) return std::unexpected(sec.error());
  return Time{*h, *m, *sec};
}

utils::Expected<Date> dateField(const Fields& f, size_t i) {
  auto s = field(f, i);
  if (!s) return std::unexpected(s.error());
  if (s->size() < 6) return std::unexpected(noParse);
  auto day = atoi(s->substr(0, 2));
  if (!day) return std::unexpected(day.error());
  auto month = atoi(s->substr(2, 2));
  if (!month) return std::unexpected(month.error());
  auto year = atoi(s->substr(4, 2));
  if (!year) return std::unexpected(year.error());
  return Date{2000 + *year, *month, *day};
}

utils::Expected<Sentence> parseSentence(std::string_view line) {
  if (!line.starts_with('$')) return Sentence{};
  line.remove_prefix(1);
  if (auto star = line.rfind('*'); star != std::string_view::npos) line = line.substr(0, star);
  if (!line.starts_with("GP")) return Sentence{};
  line.remove_prefix(2);
  const Fields f = split(line);
  utils::Expected<Sentence> s = Sentence{};
  if (f[0] == "GGA") s = gga(f);
  if (f[0] == "RMC") s = rmc(f);
  if (!s) return utils::Fail(utils::Sprintf("unable to parse %s sentence: %v", f[0], s.error()));
  return s;
}

}  // namespace gps
