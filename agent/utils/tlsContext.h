#pragma once
// The client TLS context of the current TLS configuration, shared by every
// dial made with it (the manager session, terminals, file streams).  A
// context costs about 100 KiB once built (cipher and group tables, the
// trust store); one per dial doubled that while a terminal was open.
//
// The cache holds the context of the last configuration asked for: a dial
// with other roots or another verification mode builds a fresh one and the
// old one lives on in the connections that still use it.  Safe to call from
// any thread.
#include "utils/error.h"
#include "utils/tls.h"

namespace utils {

// A new reference to the shared context for `tls` (the caller releases it
// with SSL_CTX_free, or hands it to an owner that does).  The context
// carries the roots and verification mode only: host names are set per
// connection (TlsConfig::ApplyHost).
Expected<SSL_CTX*> SharedClientContext(const TlsConfig& tls);

// How many contexts SharedClientContext has built since start.
int ClientContextsBuilt();

}  // namespace utils
