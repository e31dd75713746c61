// Private helpers shared by the stand-in's core services: thread identity, the calling thread's
// held-lock record, the fault decisions of the test controls and the raw log sink.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sk {

// A number that names the calling thread, unique for the life of the process (never reused,
// never 0).
uint64_t thread_token();

// The kinds of hold a thread records for each kernel lock it holds.
enum hold_kind : uint8_t { hold_rw_shared = 1, hold_rw_exclusive = 2, hold_mtx = 3, hold_spin = 4 };

// The calling thread's holds, newest last. Small: a thread holds a handful of locks at a time.
void hold_push(const void *lck, hold_kind kind);
// Removes the hold of lck; returns its kind, or 0 when the thread did not hold it.
uint8_t hold_pop(const void *lck);
// Kind of the calling thread's hold of lck, or 0.
uint8_t hold_find(const void *lck);
// Changes the kind of an existing hold (upgrade, downgrade).
void hold_change(const void *lck, hold_kind kind);
unsigned hold_count();
unsigned spin_hold_count();

// Fault decisions, each one relaxed atomic load when the control is off.
extern std::atomic<bool> alloc_injection_on;
bool alloc_should_fail_slow();
inline bool alloc_should_fail() {
  return alloc_injection_on.load(std::memory_order_relaxed) && alloc_should_fail_slow();
}
extern std::atomic<bool> upgrade_injection_on;
bool upgrade_should_fail_slow();
inline bool upgrade_should_fail() {
  return upgrade_injection_on.load(std::memory_order_relaxed) && upgrade_should_fail_slow();
}

// A seeded decision stream: the k-th draw depends only on the seed and k.
uint64_t mix64(uint64_t x);

// Appends one whole line (without newline) to the kernel log.
void log_append_line(const char *text, size_t len);

} // namespace sk
