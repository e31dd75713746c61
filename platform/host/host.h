// The host layer: the only code of the stand-in that sees Linux. Everything above it (kern/,
// vfs/, dev/) calls these functions for files, threads, clocks and the process's end.
// The blocking primitives here are deliberately thin (no owner tracking, no checks): the kernel
// locks of kern/ build their semantics on top of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// Ends the process at once (a kernel panic with no test handler installed).
[[noreturn]] void abort_process();

// Writes len bytes to the process's standard error, whole (retrying short writes).
void log_write(const char *text, size_t len);

// Whether the environment variable name is set to something other than "" or "0".
bool env_flag(const char *name);

// Memory of the host, for the stand-in's allocators. alloc returns nullptr when memory is short.
void *mem_alloc(size_t size);
void mem_free(void *p);
// Page memory for the page cache: size bytes aligned to a host page, in large pages where the
// host offers them (streaming copies through a cache of a GiB then miss the TLB far less).
// Zero-filled. nullptr when memory is short; mem_free_pages takes the same size back.
void *mem_alloc_pages(size_t size);
void mem_free_pages(void *p, size_t size);

// A plain non-recursive mutex. Constructed unlocked; must be unlocked when destroyed.
class mutex {
public:
  mutex();
  ~mutex();
  mutex(const mutex &) = delete;
  mutex &operator=(const mutex &) = delete;
  void lock();
  void unlock();
  bool try_lock();

private:
  friend class condvar;
  alignas(8) unsigned char storage_[48];
};

// A condition variable used with host::mutex. wait_until takes an absolute deadline on the
// monotonic clock (monotonic_ns) and returns false when the deadline passed.
class condvar {
public:
  condvar();
  ~condvar();
  condvar(const condvar &) = delete;
  condvar &operator=(const condvar &) = delete;
  void wait(mutex &m);
  bool wait_until(mutex &m, uint64_t deadline_ns);
  void signal();
  void broadcast();

private:
  alignas(8) unsigned char storage_[48];
};

// Clocks, in nanoseconds: the wall clock (since 1970-01-01 UTC) and a monotonic clock.
uint64_t realtime_ns();
uint64_t monotonic_ns();

// Gives up the processor so that other runnable threads get to run.
void yield();
// Sleeps for at least ns nanoseconds.
void sleep_ns(uint64_t ns);

// Threads of the host. start returns nullptr when the host cannot create one; join waits for
// the thread's end and releases its handle.
struct thread;
thread *thread_start(void (*fn)(void *arg), void *arg);
void thread_join(thread *t);

} // namespace host
