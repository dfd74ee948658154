#pragma once
// The one name lookup of every dial the agent makes (the manager session,
// file streams, terminals, the VPN bridge's peer), so that a name one of
// them reaches, every one reaches.
#include <string>
#include <vector>

#include "utils/error.h"

namespace utils {

// The addresses of `host` as numeric texts, in the resolver's order, or
// "dial tcp: lookup <host>: no such host" (or why the resolver could not
// look: out of descriptors, for one).  Blocks for as long as the resolver
// takes.  Loopback counts as a configured address: a router whose uplink
// is down, or a namespace with nothing but loopback, still reaches
// "localhost".
Expected<std::vector<std::string>> LookUpHost(const std::string& host);

}  // namespace utils
