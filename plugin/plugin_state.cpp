#include "plugin_state.h"

namespace ferrolt::plugin {
namespace {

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

}  // namespace ferrolt::plugin
