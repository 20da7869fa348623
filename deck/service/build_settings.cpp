/*
 * Supplies the service's domain and base URL from build macros; where enabled, a set environment
 * variable overrides the URL.
 */
#include "service/build_settings.h"

#if FERROLT_SERVICE_URL_FROM_ENV
#include <cstdlib>
#endif

namespace ferrolt::service::build {

const char kServiceDomain[] = FERROLT_SERVICE_DOMAIN;

const char* service_url() {
#if FERROLT_SERVICE_URL_FROM_ENV
  if (const char* from_env = std::getenv("FERROLT_SERVICE_URL")) return from_env;
#endif
  return FERROLT_SERVICE_URL;
}

}  // namespace ferrolt::service::build
