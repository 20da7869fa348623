#include "plugin_state.h"

// libstdc++, when linked into this library, allocates an emergency exception
// pool at load; libc++abi keeps its pool in static storage, which leaves with
// the library.
#if defined(FERROLT_PLUGIN_SHARED) && defined(__GLIBCXX__)
#define FERROLT_FREE_RUNTIME_POOL 1
#endif

#ifdef FERROLT_FREE_RUNTIME_POOL
// Part of the C++ runtime linked into this library: frees the runtime's
// emergency exception pool.
namespace __gnu_cxx {
void __freeres();
}
#endif

namespace ferrolt::plugin {
namespace {

#ifdef FERROLT_FREE_RUNTIME_POOL
// The C++ runtime is linked into the library, so its emergency exception pool
// is ours and would stay behind in the game at every unload. Destroyed after
// `owner` (statics go in reverse order of definition), when nothing of the
// library runs any more.
struct RuntimeRelease {
  ~RuntimeRelease() { __gnu_cxx::__freeres(); }
} runtime_release;
#endif

// The one owner of the current state. As a static object of the library its
// destructor tears a remaining state down when the library is unloaded
// without a shutdown call.
std::unique_ptr<PluginState> owner;

}  // namespace

PluginState* current_state() noexcept {
  return owner.get();
}

void install_state(std::unique_ptr<PluginState> state) noexcept {
  // reset() stores the new pointer before it deletes the old state.
  owner.reset(state.release());
}

void destroy_state() noexcept {
  owner.reset();
}

void abandon_state() noexcept {
  [[maybe_unused]] PluginState* left = owner.release();
}

}  // namespace ferrolt::plugin
