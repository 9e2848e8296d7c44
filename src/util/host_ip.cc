#include "util/host_ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kx {

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

Result<std::string> GetHostIP() {
  char name[256];
  if (::gethostname(name, sizeof(name)) != 0) {
    int e = errno;
    return {{}, Errorf("hostname: {}", std::strerror(e))};
  }
  name[sizeof(name) - 1] = '\0';

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one record per address
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (rc != 0) {
    return {{}, Errorf("lookup {}: {}", name, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc))};
  }

  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (!chosen && a->ai_family == AF_INET6) chosen = a;
  }
  if (!chosen) return {{}, Errorf("lookup {}: no address", name)};

  char text[INET6_ADDRSTRLEN];
  const void* addr = chosen->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
  if (!::inet_ntop(chosen->ai_family, addr, text, sizeof(text))) {
    int e = errno;
    return {{}, Errorf("lookup {}: {}", name, std::strerror(e))};
  }
  return {text, {}};
}

}  // namespace kx
