#pragma once
#include <map>
#include <string>

namespace cfg {

// The router configuration: section name -> key -> value, all text.  A
// setting is named "section/key".
using ConfigSection = std::map<std::string, std::string>;
using ConfigMap = std::map<std::string, ConfigSection>;

}  // namespace cfg
