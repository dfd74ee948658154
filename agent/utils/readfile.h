#pragma once
// Whole-file reads with the usual error texts ("open /p: no such file or
// directory", "read /p: is a directory").
#include <string>

#include "utils/error.h"

namespace utils {

Expected<std::string> ReadWholeFile(const std::string& path);

}  // namespace utils
