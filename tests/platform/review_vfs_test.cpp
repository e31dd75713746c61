// Second-look tests of the VFS core's vnode interfaces: the write accounting that buffer writes
// and file systems wait on (vnode_startwrite, vnode_writedone, vnode_waitforwrites), which must
// wake a waiter as soon as the count of writes in progress reaches its target, whatever it is.
#include "vfs_probe.h"

#include <chrono>
#include <future>

using namespace vfstest;

namespace {

struct wait_case {
  int outstanding; // writes started before the wait
  int target;      // the waiter's output target
};

// A waiter for a target above one used to sleep on until the count fell to one, so it hung
// while the remaining writes were still in flight. The deadline below only bounds a hang.
TEST(ReviewVfsWrites, WaiterWakesWhenTheCountReachesItsTarget) {
  const wait_case cases[] = {{1, 0}, {3, 1}, {3, 2}, {5, 3}, {8, 6}};
  for (const wait_case &c : cases) {
    SCOPED_TRACE("outstanding " + std::to_string(c.outstanding) + ", target " +
                 std::to_string(c.target));
    probe_node n("w"); // outlives the mount, whose flush reclaims the vnode
    probe_mount m;
    vnode_t vp = make_vnode(m.mp(), &n);
    ASSERT_NE(nullptr, vp);
    for (int i = 0; i < c.outstanding; i++) vnode_startwrite(vp);

    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [vp, &c, &started] {
      started.set_value();
      return vnode_waitforwrites(vp, c.target, 0, 0, "review_vfs");
    });
    // Let the waiter go to sleep first (were it late, it would find the count at its target and
    // the case would pass without showing anything, never fail wrongly).
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Complete exactly the writes above the target; the rest stay in flight.
    for (int i = c.target; i < c.outstanding; i++) vnode_writedone(vp);
    bool woke = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(woke) << "vnode_waitforwrites still waits with the count at its target";
    // Finish the remaining writes (this also frees a waiter that did not wake).
    for (int i = 0; i < c.target; i++) vnode_writedone(vp);
    EXPECT_EQ(0, waiter.get());
    vnode_put(vp);
  }
}

// Already at or below the target: no wait at all.
TEST(ReviewVfsWrites, NoWaitWhenAlreadyAtTheTarget) {
  probe_node n("x");
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n);
  ASSERT_NE(nullptr, vp);
  EXPECT_EQ(0, vnode_waitforwrites(vp, 0, 0, 0, "review_vfs"));
  vnode_startwrite(vp);
  vnode_startwrite(vp);
  EXPECT_EQ(0, vnode_waitforwrites(vp, 2, 0, 0, "review_vfs"));
  vnode_writedone(vp);
  vnode_writedone(vp);
  EXPECT_EQ(0, vnode_waitforwrites(vp, 0, 0, 0, "review_vfs"));
  vnode_put(vp);
}

} // namespace
