// Dispatch of the buffer operations, VNOP_STRATEGY and VNOP_BWRITE: through the vector of the
// buffer's vnode. Kept apart from the other calls because it needs the buffer cache's accessors.
// A buffer of a dead vnode fails with EIO and is finished (buf_biodone), as a strategy must.
#include "vfs/vfs_internal.h"

errno_t VNOP_STRATEGY(struct buf *bp) {
  vnode_t vp = buf_vnode(bp);
  if (!vp || vp->v_op == sk::vfs::dead_vector()) {
    buf_seterror(bp, EIO);
    buf_biodone(bp);
    return EIO;
  }
  struct vnop_strategy_args a = {&vnop_strategy_desc, bp};
  return sk::vfs::call_strategy(vp, &a);
}

errno_t VNOP_BWRITE(buf_t bp) {
  vnode_t vp = buf_vnode(bp);
  if (!vp || vp->v_op == sk::vfs::dead_vector()) {
    buf_seterror(bp, EIO);
    buf_brelse(bp);
    return EIO;
  }
  struct vnop_bwrite_args a = {&vnop_bwrite_desc, bp};
  return sk::vfs::call_bwrite(vp, &a);
}
