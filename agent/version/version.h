#pragma once
#include <string>

namespace version {

// Stamped in by the build.
extern const std::string Version;
extern const std::string BuildId;
extern const std::string VcsId;
extern const std::string BuildTime;

// The build identity of the agent.
struct VersionInfo {
  std::string Version;
  std::string ProtocolVersion;  // kept in the record, never printed
  std::string BuildId;
  std::string VcsId;
  std::string BuildTime;

  // The four-line text form: Version, BuildId, VcsId, BuildTime.
  std::string String() const;
};

// The identity of this build.
VersionInfo Current();

}  // namespace version
