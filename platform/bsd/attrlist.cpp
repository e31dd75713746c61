// getattrlist(2) and getdirentriesattr(2): attributes packed as the platform packs them.
#include "bsd_internal.h"

namespace sk {

// Packing is not built yet: the calls answer ENOTSUP, as a file system without them does.
int sys_getattrlist(user_addr_t, user_addr_t, user_addr_t, user_size_t, uint32_t) {
  return ENOTSUP;
}
int sys_fgetattrlist(int, user_addr_t, user_addr_t, user_size_t, uint32_t) { return ENOTSUP; }
int sys_getdirentriesattr(int, user_addr_t, user_addr_t, user_size_t, user_addr_t, user_addr_t,
                          user_addr_t, uint32_t, int *eof) {
  *eof = 0;
  return ENOTSUP;
}

} // namespace sk
