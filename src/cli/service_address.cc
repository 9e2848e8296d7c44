#include "cli/service_address.h"

#include "base/log.h"
#include "cli/console.h"
#include "cli/i18n.h"
#include "util/http/http_client.h"

namespace kx::cli {

bool CheckServiceAddress(const std::string& url) {
  if (http::IsHttpsURL(url)) return true;
  LogWarn("[main] {} is not an HTTPS address, not used", url);
  Red(T("[!] %v is not an HTTPS address: kx sends nothing to it in this run"), url);
  return false;
}

}  // namespace kx::cli
