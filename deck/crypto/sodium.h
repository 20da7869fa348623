// Internal to the crypto module: libsodium set up once per process.
#pragma once

namespace ferrolt::crypto {

// Runs sodium_init once, after routing libsodium's own generator through the
// system random source (see random.cpp). Cheap after the first call.
void ensure_sodium();

}  // namespace ferrolt::crypto
