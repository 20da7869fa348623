#include "plugin_state.h"

#ifdef FERROLT_PLUGIN_SHARED
// Part of the C++ runtime linked into this library: frees the runtime's
// emergency exception pool.
namespace __gnu_cxx {
void __freeres();
}
#endif

namespace ferrolt::plugin {
namespace {

#ifdef FERROLT_PLUGIN_SHARED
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
