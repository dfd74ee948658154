#include "version/version.h"

namespace version {

std::string VersionInfo::String() const {
  return "Version: " + Version + "\n" + "BuildId: " + BuildId + "\n" + "VcsId: " + VcsId + "\n" +
         "BuildTime: " + BuildTime + "\n";
}

VersionInfo Current() { return VersionInfo{Version, "", BuildId, VcsId, BuildTime}; }

}  // namespace version
