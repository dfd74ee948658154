#include "utils/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace utils {

Expected<std::vector<std::string>> LookUpHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it ignores loopback, so with loopback alone (a
  // router's uplink down, a namespace of its own) "localhost" had no
  // address.
  hints.ai_flags = 0;
  addrinfo* found = nullptr;
  errno = 0;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    // glibc answers "name not known" when it could not open the hosts file
    // or a socket for want of a descriptor: the cause is told, not a
    // missing host.
    int err = errno;
    if (rc == EAI_SYSTEM || err == EMFILE || err == ENFILE) {
      std::string why = std::strerror(err != 0 ? err : EIO);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return Fail("dial tcp: lookup " + host + ": " + why);
    }
    return Fail("dial tcp: lookup " + host + ": no such host");
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        a->ai_family == AF_INET    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
        : a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                   : nullptr;
    if (bytes != nullptr && inet_ntop(a->ai_family, bytes, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace utils
