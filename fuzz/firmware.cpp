// A firmware update's outside inputs: the image URL the manager sends (its
// file name, the version in that name, whether wget may be given it) and
// the running system's os-release.  Input: the URL, then (after a NUL) the
// os-release text.
#include <string>

#include "fuzz/fuzz.h"
#include "sys/fwUpgradeUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const auto nul = in.find('\0');
  const std::string url(in.substr(0, nul));
  const std::string osRelease = nul == std::string_view::npos ? "" : std::string(in.substr(nul + 1));
  auto name = sys::getFileName(url);
  if (name) {
    if (name->find('/') != std::string::npos) fuzz::Fail("file name holds a directory: " + *name);
    const sys::FirmwareVersion target = sys::parseTargetVersionFromFilename(*name);
    if (!target.Text.empty() && name->find(target.Text) == std::string::npos)
      fuzz::Fail("version not taken from the name: " + target.Text);
    bool found = false;
    const sys::FirmwareVersion running = sys::parseOsReleaseVersion(osRelease, found);
    (void)sys::isForbiddenDowngrade(running, target);
  }
  if (sys::isDownloadUrl(url) && (url.empty() || url[0] == '-' || url.find("://") == std::string::npos))
    fuzz::Fail("wget would take this as an option or a file: " + url);
  return 0;
}
