// Host services over Linux: process end, the standard-error sink, memory, pthread mutexes and
// condition variables, clocks, yield and threads.
#include "host/host.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace host {

// Raises SIGABRT, so no destructors or atexit handlers run; mutex::lock and mutex::unlock also end
// here when pthread reports an error.
void abort_process() { std::abort(); }

void log_write(const char *text, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(2, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the text silently; the caller gets no result.
      return;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

bool env_flag(const char *name) {
  const char *v = std::getenv(name);
  // Only the exact string "0" counts as off: "00" and "false" both give true.
  return v != nullptr && v[0] != '\0' && !(v[0] == '0' && v[1] == '\0');
}

// malloc(0) may return null, which a caller would take for exhausted memory, so zero asks for one
// byte.
void *mem_alloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }
void mem_free(void *p) { std::free(p); }

namespace {
constexpr size_t large_page = size_t(2) << 20;
// Rounds up to a multiple of 2 MiB; the mask works because large_page is a power of two. 1 byte
// gives 2 MiB, 2 MiB stays, one byte more gives 4 MiB.
size_t large_round(size_t size) { return (size + large_page - 1) & ~(large_page - 1); }
} // namespace

void *mem_alloc_pages(size_t size) {
  size_t len = large_round(size == 0 ? 1 : size);
  // Mapped one large page more than asked, then trimmed to a large-page boundary, so that the
  // host can back the whole region with large pages.
  void *raw = ::mmap(nullptr, len + large_page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uintptr_t r = reinterpret_cast<uintptr_t>(raw);
  // With len 2 MiB and r at 5 MiB, the mapping ends at 9 MiB and a is 6 MiB: 5 to 6 and 8 to 9 are
  // unmapped, 6 to 8 stays.
  uintptr_t a = (r + large_page - 1) & ~uintptr_t(large_page - 1);
  if (a > r) ::munmap(raw, a - r);
  if (r + large_page > a) ::munmap(reinterpret_cast<void *>(a + len), r + large_page - a);
  void *p = reinterpret_cast<void *>(a);
  (void)::madvise(p, len, MADV_HUGEPAGE); // advice only: small pages serve as well
  return p;
}

void mem_free_pages(void *p, size_t size) {
  // Repeats the rounding of mem_alloc_pages, so the length covers exactly what that call left
  // mapped.
  if (p) ::munmap(p, large_round(size == 0 ? 1 : size));
}

// The pthread objects are built inside storage_, so the build must stop if they outgrow its 48
// bytes or 8-byte alignment.
static_assert(sizeof(pthread_mutex_t) <= 48 && alignof(pthread_mutex_t) <= 8);
static_assert(sizeof(pthread_cond_t) <= 48 && alignof(pthread_cond_t) <= 8);

static pthread_mutex_t *pm(unsigned char *s) { return reinterpret_cast<pthread_mutex_t *>(s); }
static pthread_cond_t *pc(unsigned char *s) { return reinterpret_cast<pthread_cond_t *>(s); }

mutex::mutex() {
  new (storage_) pthread_mutex_t;
  pthread_mutex_init(pm(storage_), nullptr);
}
mutex::~mutex() { pthread_mutex_destroy(pm(storage_)); }
void mutex::lock() {
  if (pthread_mutex_lock(pm(storage_)) != 0) abort_process();
}
void mutex::unlock() {
  if (pthread_mutex_unlock(pm(storage_)) != 0) abort_process();
}
bool mutex::try_lock() { return pthread_mutex_trylock(pm(storage_)) == 0; }

condvar::condvar() {
  new (storage_) pthread_cond_t;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits default to the realtime clock, against which a monotonic_ns deadline would be
  // meaningless.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(pc(storage_), &attr);
  pthread_condattr_destroy(&attr);
}
condvar::~condvar() { pthread_cond_destroy(pc(storage_)); }
// The caller holds m; it is released during the sleep and held again on return. Wakeups can be
// spurious, so callers recheck their condition in a loop.
void condvar::wait(mutex &m) { pthread_cond_wait(pc(storage_), pm(m.storage_)); }
bool condvar::wait_until(mutex &m, uint64_t deadline_ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000u);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000u);
  int rc = pthread_cond_timedwait(pc(storage_), pm(m.storage_), &ts);
  // True means only that the deadline was not reported, so a spurious wakeup gives true as well.
  return rc != ETIMEDOUT;
}
void condvar::signal() { pthread_cond_signal(pc(storage_)); }
void condvar::broadcast() { pthread_cond_broadcast(pc(storage_)); }

static uint64_t clock_ns(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
uint64_t realtime_ns() { return clock_ns(CLOCK_REALTIME); }
uint64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

void yield() { sched_yield(); }

void sleep_ns(uint64_t ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
  ts.tv_nsec = static_cast<long>(ns % 1000000000u);
  // An interrupted nanosleep stores the time left in ts, so each retry sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

struct thread {
  pthread_t tid;
  void (*fn)(void *);
  void *arg;
};

static void *thread_trampoline(void *p) {
  thread *t = static_cast<thread *>(p);
  t->fn(t->arg);
  return nullptr;
}

thread *thread_start(void (*fn)(void *arg), void *arg) {
  thread *t = new (std::nothrow) thread{};
  if (t == nullptr) return nullptr;
  t->fn = fn;
  t->arg = arg;
  // fn and arg must be set before this call, as the new thread may read them at once.
  if (pthread_create(&t->tid, nullptr, thread_trampoline, t) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

void thread_join(thread *t) {
  // The trampoline reads t, so it is freed only after the thread ends; join each handle once.
  pthread_join(t->tid, nullptr);
  delete t;
}

} // namespace host
