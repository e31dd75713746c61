// Host services over Linux.
#include "host/host.h"

#include <cstdlib>

namespace host {

void abort_process() { std::abort(); }

} // namespace host
