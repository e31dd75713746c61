// Test controls of the kernel stand-in: the captured kernel log, panics made visible, memory tag
// accounting and transient allocation failures, forced lock-upgrade failures, lock-held queries,
// the wall clock and the calling thread's process and credential. Everything here is off by
// default and costs one relaxed atomic load on the paths it watches when off. Random choices are
// seeded and replayable: the same seed and the same sequence of calls give the same failures.
// Only the stand-in and tests include this header; the extension never does.
#pragma once

#include "kpi/types.h"
#include "kpi/locks.h"
#include "kpi/malloc.h"

#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sk {

// ---------------------------------------------------------------------------------------------
// Panic. By default panic() writes "panic: <text>" to the log and to standard error and aborts
// the process (usable in a gtest death test). In throw mode it logs the line and throws
// sk::kernel_panic instead; what() is the formatted text exactly as panic() formatted it.
// Locks the panicking thread held stay held: a test that continues must not touch them.
struct kernel_panic : std::runtime_error {
  explicit kernel_panic(const std::string &text) : std::runtime_error(text) {}
  std::string message() const { return what(); }
};

enum class panic_mode { abort, throw_exception };
// Process-wide; returns the previous mode.
panic_mode set_panic_mode(panic_mode mode);
panic_mode get_panic_mode();
// Panics since start (either mode) and the text of the last one ("" when none).
uint64_t panic_count();
std::string last_panic_text();

// Makes panics throw for the life of the object (restores the previous mode).
class panic_throws {
public:
  panic_throws() : old_(set_panic_mode(panic_mode::throw_exception)) {}
  ~panic_throws() { set_panic_mode(old_); }
  panic_throws(const panic_throws &) = delete;
  panic_throws &operator=(const panic_throws &) = delete;

private:
  panic_mode old_;
};

// ---------------------------------------------------------------------------------------------
// Kernel log. Each entry is one whole line without its trailing newline. Text printed without
// a newline waits in a per-thread buffer until the thread completes the line, so lines of
// concurrent threads never mix. Panics appear as "panic: <text>".
std::vector<std::string> log_lines();
// Returns the lines and empties the log in one step.
std::vector<std::string> log_take();
void log_clear();
// Whether some line contains needle.
bool log_contains(std::string_view needle);
// Echo every completed line to standard error as well (off by default, on when the environment
// has KELVRA_LOG_ECHO=1). Returns the old value.
bool log_set_echo(bool on);

// ---------------------------------------------------------------------------------------------
// Memory tags. Live allocations (count and bytes) of one tag, of every tag, and a tag by name
// (nullptr when no live tag has that name; the first one made when several do).
uint64_t tag_live_count(OSMallocTag tag);
uint64_t tag_live_bytes(OSMallocTag tag);
uint64_t malloc_live_count();
OSMallocTag tag_find(const char *name);

// Transient allocation failures. They apply to OSMalloc, OSMalloc_noblock, OSMalloc_Tagalloc
// and the lock group, lock attribute and lock allocations (lck_*_alloc_init). Each setting
// replaces the previous one and resets the counters below.
// The n-th next allocation (1 = the very next) fails, once; then injection is off again.
void alloc_fail_nth(uint64_t n);
// Every allocation fails with probability 1/n, decided by a generator seeded with seed
// (n = 1 fails every allocation; n = 0 is off).
void alloc_fail_one_in(uint64_t n, uint64_t seed);
void alloc_fail_off();
// Allocations that consulted the injector, and those it failed, since the last setting.
uint64_t alloc_attempts();
uint64_t alloc_failures_injected();

// Turns allocation failures off when it goes out of scope.
struct alloc_fail_scope {
  alloc_fail_scope() = default;
  ~alloc_fail_scope() { alloc_fail_off(); }
  alloc_fail_scope(const alloc_fail_scope &) = delete;
  alloc_fail_scope &operator=(const alloc_fail_scope &) = delete;
};

// ---------------------------------------------------------------------------------------------
// Read-write lock upgrades (lck_rw_lock_shared_to_exclusive): make them fail as if another
// thread had upgraded first (the lock is dropped and false returned), always or one in n with a
// seed. Each setting resets the counter.
void upgrade_fail_always();
void upgrade_fail_one_in(uint64_t n, uint64_t seed);
void upgrade_fail_off();
uint64_t upgrade_failures_injected();

// Whether the calling thread holds the lock in the given way, and how many kernel locks of
// every kind (read-write, mutex, spin) it holds now.
bool rw_held_shared(lck_rw_t *lck);
bool rw_held_exclusive(lck_rw_t *lck);
bool mtx_owned(lck_mtx_t *lck);
bool spin_owned(lck_spin_t *lck);
unsigned locks_held();
// Threads waiting for lck now (readers, writers and an upgrader), and the number
// of shared holders, for tests that must wait until another thread blocks on the lock.
unsigned rw_waiters(lck_rw_t *lck);
unsigned rw_readers(lck_rw_t *lck);

// Threads sleeping in msleep on chan now (for tests that must wait until a thread sleeps).
unsigned sleepers(const void *chan);

// ---------------------------------------------------------------------------------------------
// Wall clock (nanotime, microtime). Set it to ts; frozen, it stays there until advanced or set
// again, otherwise it runs on from ts. Release returns it to the host's clock. Uptime is never
// changed.
void clock_set_wall(const struct timespec &ts, bool frozen = true);
void clock_advance_wall(uint64_t ns);
void clock_release_wall();

// ---------------------------------------------------------------------------------------------
// Processes and credentials. Every thread has a current process, at first the kernel process
// (pid 0, uid 0, gid 0); proc_selfpid, kauth_cred_get and vfs_context_current follow it.
proc_t proc_kernel();
// A new process with its own credential; free it with proc_destroy when no thread uses it.
proc_t proc_create(pid_t pid, uid_t uid, gid_t gid, const char *name);
void proc_destroy(proc_t p);
// Sets the supplementary groups of p's credential (at most 16 are kept).
void proc_set_groups(proc_t p, const gid_t *groups, int ngroups);
// A context naming p and its credential, valid while p lives, without making p current.
vfs_context_t proc_context(proc_t p);
// A pointer-sized slot of the system-call layer in every process (its descriptor table), and
// the hook proc_destroy calls before freeing a process whose slot is set.
void **proc_fd_slot(proc_t p);
void proc_set_exit_hook(void (*hook)(proc_t));
// Makes p the calling thread's process (nullptr: the kernel process); returns the previous one.
proc_t set_current_proc(proc_t p);

// Runs the calling thread as a process with the given ids for the life of the object.
class as_user {
public:
  as_user(uid_t uid, gid_t gid, pid_t pid = 100)
      : proc_(proc_create(pid, uid, gid, "user")), old_(set_current_proc(proc_)) {}
  ~as_user() {
    set_current_proc(old_);
    proc_destroy(proc_);
  }
  as_user(const as_user &) = delete;
  as_user &operator=(const as_user &) = delete;
  proc_t proc() const { return proc_; }

private:
  proc_t proc_;
  proc_t old_;
};

// Runs f() as the given user and returns its result.
template <class F> auto run_as(uid_t uid, gid_t gid, F &&f) {
  as_user u(uid, gid);
  return std::forward<F>(f)();
}

// ---------------------------------------------------------------------------------------------
// Every control back to its default: injections off, panics abort, log emptied, echo as the
// environment says, wall clock released. Memory accounting and processes are left as they are.
void reset_controls();

} // namespace sk
