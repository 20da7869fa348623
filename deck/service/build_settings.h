// The settings fixed when the program is built: the service origin, the
// domain named in messages, the root certificates carried in the program and
// whether a test build may take the origin from the environment. Each
// program links exactly one set of them.
#pragma once

#include <cstddef>

namespace ferrolt::service::build {

// The base URL; a test build takes it from FERROLT_SERVICE_URL when that is
// set, any other build never reads that variable.
const char* service_url();
extern const char kServiceDomain[];
// PEM text of the only roots trusted for the service (and for a proxy spoken
// to over TLS).
extern const unsigned char kCarriedRoots[];
extern const std::size_t kCarriedRootsSize;

}  // namespace ferrolt::service::build
