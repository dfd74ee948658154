#pragma once
// The router configuration store.  Only the device's configuration tool reads
// and writes the settings files; the store runs it to dump and set the whole
// configuration, and watches the files' directory for changes made by
// anyone else.
#include <functional>
#include <memory>
#include <string>

#include "cfg/configMap.h"
#include "utils/error.h"

namespace cfg {

enum class FileEventType : int {
  FileModified = 0,
  FileCreated = 1,
  FileDeleted = 2,
  FileRenamed = 3,
};

std::string_view String(FileEventType t);

// Called on the watch task: lengthy work belongs on a task of its own.
using FileEventCallback = std::function<void(FileEventType)>;

class ConfigFile {
 public:
  virtual ~ConfigFile() = default;

  // Callbacks are called in registration order; one added while a change is
  // being reported is called from the next report on.
  virtual void AddEventHandler(FileEventCallback callback) = 0;
  virtual bool IsCloudConnectEnabled() const = 0;
  // The whole configuration: the public dump with the private dump merged
  // over it.
  virtual utils::Expected<ConfigMap> Read() = 0;
  virtual void SetCloudConnectStatus(bool enabled) = 0;
  // Starts watching the settings files' directory; changes are reported
  // after one quiet second.  Does nothing while a watch runs.
  virtual void StartWatch() = 0;
  // Ends the running watch; returns once it has ended (unless called from
  // the watch task itself).
  virtual void StopWatch() = 0;
  // Writes the whole configuration through the tool and makes it permanent.
  virtual utils::Status Write(const ConfigMap& config) = 0;
};

// Opens the store over the public settings file `path` and its companion
// "private.cfg" in the same directory; both must be readable ("Failed to
// read file %s" otherwise).
utils::Expected<std::shared_ptr<ConfigFile>> NewConfigFile(const std::string& path);

// The device's configuration tool, resolved under DEVICE_ROOT.
std::string CfgModifyProgram();

}  // namespace cfg
