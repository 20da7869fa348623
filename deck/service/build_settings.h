// The settings fixed when the program is built: the service origin, the
// domain named in messages, the root certificates carried in the program and
// whether a test build may take the origin from the environment. Each
// program links exactly one set of them.
#pragma once

#include <cstddef>

namespace ferrolt::service::build {

extern const char kServiceUrl[];
extern const char kServiceDomain[];
extern const bool kServiceUrlFromEnv;
// PEM text of the only roots trusted for the service (and for a proxy spoken
// to over TLS).
extern const unsigned char kCarriedRoots[];
extern const std::size_t kCarriedRootsSize;

}  // namespace ferrolt::service::build
