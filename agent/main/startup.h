#pragma once
// Start-up of the agent: options, logging, settings file, checks, TLS, and
// the services built and started in their fixed order.
#include <memory>
#include <string>
#include <vector>

#include "ini/ini.h"
#include "main/options.h"
#include "utils/error.h"
#include "utils/tls.h"

namespace agentmain {

// The settings file, created with its default content when missing, empty
// or unparsable.  When there is no room to write it, the defaults are held
// in memory instead.
utils::Expected<std::shared_ptr<ini::IniFile>> readIniFile(const std::string& path);
// Replaces the settings file with the default one; the errno of a failure
// (logged), 0 once the file is in place.
int addDefaultIniFile(const std::string& path);

// The TLS client configuration and the raw content of the `cert` file.
struct TlsSetup {
  utils::TlsConfig config;
  std::string cert;
};
utils::Expected<TlsSetup> getTlsConfig(const std::string& certPath, bool insecure);

// The MAC address of eth0 as "aa:bb:..", or "" when there is none.
std::string getPrimaryMacAddress();

// The manager URL with its first "/manager" replaced by `path`; unchanged
// when it has none.
std::string DeriveEndpoint(const std::string& url, const std::string& path);

// Runs the agent; returns the process exit status when start-up stops.
int Run(const std::vector<std::string>& args);

}  // namespace agentmain
