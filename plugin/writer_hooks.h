// Points where a test build of the writers lets a test hold a writer thread
// up or watch what it writes. Compiled only with FERROLT_PLUGIN_TEST_HOOKS,
// which the shipped library never defines. Set them before starting a writer.
#pragma once

#include <functional>
#include <string_view>

namespace ferrolt::plugin::writer_hooks {

// The event-log thread calls this before it takes each line.
inline std::function<void()> before_take_line;
// stop() on the event-log writer calls this once the stop flag is set, before
// it waits for the thread.
inline std::function<void()> stop_requested;
// The live thread calls this before it looks for a pending snapshot.
inline std::function<void()> before_take_snapshot;
// The live thread calls this with each snapshot it has replaced the file with.
inline std::function<void(std::string_view)> snapshot_written;

}  // namespace ferrolt::plugin::writer_hooks
