#pragma once
// The agent's settings file: an INI file that is loaded once, watched for
// changes and re-loaded, with callbacks run after every re-load.
#include <functional>
#include <memory>
#include <string>

#include "utils/error.h"

namespace ini {

using updateFunc = std::function<void()>;

class IniFile {
 public:
  virtual ~IniFile() = default;
  // The value of `key` in `section`, or `defaultVal` when empty or absent.
  virtual std::string ReadKey(const std::string& section, const std::string& key,
                              const std::string& defaultVal) const = 0;
  // Adds a callback run after every re-load caused by a change of the file.
  virtual void Register(updateFunc f) = 0;
};

// The IniFile already opened for `fileName`, or a newly loaded one; fails
// with "Unable to load the file %s" when the file is missing, empty or
// unparsable.
utils::Expected<std::shared_ptr<IniFile>> NewIniFile(const std::string& fileName);

// The settings of `content`, held in memory as those of `fileName` (which
// is neither read nor watched): for when the file cannot be written.
std::shared_ptr<IniFile> HeldIniFile(const std::string& fileName, const std::string& content);

// Forgets every opened file and stops their watches; for tests.
void ResetForTest();

}  // namespace ini
