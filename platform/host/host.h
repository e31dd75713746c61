// The host layer: the only code of the stand-in that sees Linux. Everything above it (kern/,
// vfs/, dev/) calls these functions for files, threads, clocks and the process's end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// Ends the process at once (a kernel panic with no test handler installed).
[[noreturn]] void abort_process();

} // namespace host
