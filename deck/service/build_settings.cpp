#include "service/build_settings.h"

namespace ferrolt::service::build {

const char kServiceUrl[] = FERROLT_SERVICE_URL;
const char kServiceDomain[] = FERROLT_SERVICE_DOMAIN;
#if FERROLT_SERVICE_URL_FROM_ENV
const bool kServiceUrlFromEnv = true;
#else
const bool kServiceUrlFromEnv = false;
#endif

}  // namespace ferrolt::service::build
