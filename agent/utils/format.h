#pragma once
// Go-style text formatting for the system's log lines and error texts,
// so those texts can be written exactly as they stand:
//   %s text, %d decimal, %f six decimals, %x lower-case hex, %q quoted,
//   %v default form (maps as map[k:v ...] in key order, lists as [a b]),
//   %+v the same; flags '-', '0', '+', ' ', width and precision; %% a percent.
#include <concepts>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/error.h"

namespace utils {

// One argument of Sprintf, reduced to a JSON value; `text` marks arguments
// that were strings at the call site (Sprint puts no space next to them).
struct FmtArg {
  nlohmann::json value;
  bool text = false;

  FmtArg(const char* s) : value(s ? s : ""), text(true) {}
  FmtArg(std::string_view s) : value(std::string(s)), text(true) {}
  FmtArg(const std::string& s) : value(s), text(true) {}
  FmtArg(const Error& e) : value(e.message) {}
  FmtArg(const nlohmann::json& j) : value(j) {}
  FmtArg(bool b) : value(b) {}

  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  FmtArg(T n) : value(n) {}

  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    } && (!std::is_same_v<T, Error>)
  FmtArg(const T& t) : value(std::string(t.String())) {}

  template <class T>
    requires(!std::is_arithmetic_v<T> && !std::convertible_to<const T&, std::string_view> &&
             !requires(const T& t) { t.String(); } && std::is_constructible_v<nlohmann::json, const T&>)
  FmtArg(const T& t) : value(t) {}
};

std::string Vsprintf(std::string_view format, std::span<const FmtArg> args);
std::string Vsprint(std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Vsprintf(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return Vsprintf(format, list);
  }
}

// Joins its arguments; a space goes between two adjacent arguments only
// when neither of them is text.
template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return Vsprint(list);
  }
}

// The default text form of a value (what %v prints).
std::string FormatValue(const nlohmann::json& v);
// A float the way %v prints it: shortest digits, exponent form when the
// decimal exponent is below -4 or 6 and above (300 -> "300", 1e6 -> "1e+06").
std::string FormatFloat(double d);
// A double-quoted string with Go-style escapes (what %q prints).
std::string Quote(std::string_view s);

// The local time now, through strftime.
std::string LocalTime(const char* strftimeFormat);

}  // namespace utils
