// Kernel time: the wall clock (which the test controls can set or freeze) and uptime, counted
// from the first time any clock is read.
#include "kpi/time.h"

#include "host/host.h"
#include "sk/testctl.h"

#include <atomic>

namespace {

uint64_t boot_ns() {
  static const uint64_t boot = host::monotonic_ns();
  return boot;
}

// The wall clock override: off, frozen at wall_base, or running from wall_base since mono_base.
// The fields are written only by the test controls (between operations); the seqlock-free
// reads are made consistent by the mutex.
enum wall_mode : int { wall_host = 0, wall_frozen = 1, wall_running = 2 };
std::atomic<int> wall_state{wall_host};
host::mutex &wall_lock() {
  static host::mutex m;
  return m;
}
uint64_t wall_base = 0;
uint64_t mono_base = 0;

uint64_t wall_ns() {
  if (wall_state.load(std::memory_order_acquire) == wall_host) return host::realtime_ns();
  wall_lock().lock();
  uint64_t t;
  switch (wall_state.load(std::memory_order_relaxed)) {
  case wall_frozen: t = wall_base; break;
  case wall_running: t = wall_base + (host::monotonic_ns() - mono_base); break;
  default: t = host::realtime_ns(); break;
  }
  wall_lock().unlock();
  return t;
}

void to_timespec(uint64_t ns, struct timespec *ts) {
  ts->tv_sec = static_cast<time_t>(ns / 1000000000u);
  ts->tv_nsec = static_cast<long>(ns % 1000000000u);
}
void to_timeval(uint64_t ns, struct timeval *tv) {
  tv->tv_sec = static_cast<time_t>(ns / 1000000000u);
  tv->tv_usec = static_cast<suseconds_t>((ns % 1000000000u) / 1000u);
}

} // namespace

void nanotime(struct timespec *ts) { to_timespec(wall_ns(), ts); }
void microtime(struct timeval *tv) { to_timeval(wall_ns(), tv); }
// The boot time is fixed before the clock is read, so the first reading is never negative.
static uint64_t uptime_ns() {
  uint64_t boot = boot_ns();
  return host::monotonic_ns() - boot;
}

void nanouptime(struct timespec *ts) { to_timespec(uptime_ns(), ts); }
void microuptime(struct timeval *tv) { to_timeval(uptime_ns(), tv); }

namespace sk {

void clock_set_wall(const struct timespec &ts, bool frozen) {
  wall_lock().lock();
  wall_base = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  mono_base = host::monotonic_ns();
  wall_state.store(frozen ? wall_frozen : wall_running, std::memory_order_release);
  wall_lock().unlock();
}

void clock_advance_wall(uint64_t ns) {
  wall_lock().lock();
  if (wall_state.load(std::memory_order_relaxed) == wall_host) {
    // Advancing the host's clock: start running from now plus ns.
    wall_base = host::realtime_ns();
    mono_base = host::monotonic_ns();
    wall_state.store(wall_running, std::memory_order_release);
  }
  wall_base += ns;
  wall_lock().unlock();
}

void clock_release_wall() {
  wall_lock().lock();
  wall_state.store(wall_host, std::memory_order_release);
  wall_lock().unlock();
}

} // namespace sk
