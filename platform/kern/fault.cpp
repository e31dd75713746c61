// Fault injection of the test controls: transient allocation failures and forced lock-upgrade
// failures. Off, each costs the caller one relaxed atomic load. The one-in-N modes draw from a
// counter-based generator (draw k = mix(seed, k)), so a run with the same seed and the same order
// of calls fails the same calls, whichever threads make them.
#include "host/host.h"
#include "kern/kern_internal.h"
#include "sk/testctl.h"

namespace sk {

uint64_t mix64(uint64_t x) {
  // splitmix64's finaliser.
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

namespace {

enum mode : int { mode_off = 0, mode_nth = 1, mode_one_in = 2, mode_always = 3 };

// One injector. Settings are made by tests between operations; the counters are atomics so the
// decisions of concurrent callers are each made once.
struct injector {
  std::atomic<int> mode{mode_off};
  std::atomic<uint64_t> n{0};
  std::atomic<uint64_t> seed{0};
  std::atomic<uint64_t> draws{0};
  std::atomic<uint64_t> failures{0};

  void set(std::atomic<bool> &on, int m, uint64_t nv, uint64_t sv) {
    on.store(false, std::memory_order_seq_cst);
    n.store(nv);
    seed.store(sv);
    draws.store(0);
    failures.store(0);
    mode.store(m);
    on.store(m != mode_off, std::memory_order_seq_cst);
  }

  bool decide(std::atomic<bool> &on) {
    uint64_t k = draws.fetch_add(1) + 1; // this caller's draw, 1-based
    bool fail = false;
    switch (mode.load()) {
    case mode_nth:
      if (k == n.load()) {
        fail = true;
        on.store(false);
        mode.store(mode_off);
      }
      break;
    case mode_one_in: {
      uint64_t nv = n.load();
      fail = nv != 0 && mix64(seed.load() ^ mix64(k)) % nv == 0;
      break;
    }
    case mode_always:
      fail = true;
      break;
    default:
      break;
    }
    if (fail) failures.fetch_add(1);
    return fail;
  }
};

injector alloc_inj;
injector upgrade_inj;

} // namespace

std::atomic<bool> alloc_injection_on{false};
std::atomic<bool> upgrade_injection_on{false};

bool alloc_should_fail_slow() { return alloc_inj.decide(alloc_injection_on); }
bool upgrade_should_fail_slow() { return upgrade_inj.decide(upgrade_injection_on); }

void alloc_fail_nth(uint64_t n) {
  alloc_inj.set(alloc_injection_on, n == 0 ? mode_off : mode_nth, n, 0);
}
void alloc_fail_one_in(uint64_t n, uint64_t seed) {
  alloc_inj.set(alloc_injection_on, n == 0 ? mode_off : mode_one_in, n, seed);
}
void alloc_fail_off() { alloc_inj.set(alloc_injection_on, mode_off, 0, 0); }
uint64_t alloc_attempts() { return alloc_inj.draws.load(); }
uint64_t alloc_failures_injected() { return alloc_inj.failures.load(); }

void upgrade_fail_always() { upgrade_inj.set(upgrade_injection_on, mode_always, 0, 0); }
void upgrade_fail_one_in(uint64_t n, uint64_t seed) {
  upgrade_inj.set(upgrade_injection_on, n == 0 ? mode_off : mode_one_in, n, seed);
}
void upgrade_fail_off() { upgrade_inj.set(upgrade_injection_on, mode_off, 0, 0); }
uint64_t upgrade_failures_injected() { return upgrade_inj.failures.load(); }

void reset_controls() {
  alloc_fail_off();
  upgrade_fail_off();
  set_panic_mode(panic_mode::abort);
  log_set_echo(host::env_flag("KELVRA_LOG_ECHO"));
  log_clear();
  clock_release_wall();
}

} // namespace sk
