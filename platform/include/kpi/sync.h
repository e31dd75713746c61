// Sleep and wake-up on wait channels (any address), atomics and the scheduler's yield.
#pragma once

#include "kpi/types.h"
#include "kpi/locks.h"
#include <ctime>

// Priorities and flags of msleep.
#define PRIBIO 16
#define PINOD 24
#define PVFS 20
#define PCATCH 0x100
#define PDROP 0x400
#define PSPIN 0x800

// Sleeps on chan until wakeup(chan) (or until ts, a relative timeout, when not NULL; then
// returns EWOULDBLOCK). mtx, when not NULL, is held on entry and dropped atomically with going
// to sleep; it is taken again before returning unless pri has PDROP. Returns 0 when woken.
// Spurious wake-ups are allowed: callers check their condition again.
int msleep(void *chan, lck_mtx_t *mtx, int pri, const char *wmesg, struct timespec *ts);
// Wakes every thread sleeping on chan.
void wakeup(void *chan);
// Wakes one thread sleeping on chan.
void wakeup_one(caddr_t chan);

typedef void (*thread_continue_t)(void *param, int wresult);
#define THREAD_CONTINUE_NULL ((thread_continue_t)0)
// Yields the processor; the stand-in returns after other threads had a chance to run.
int thread_block(thread_continue_t continuation);

// Atomics on 32-bit words; each returns the value before the operation.
uint32_t OSBitOrAtomic(uint32_t mask, volatile uint32_t *address);
uint32_t OSBitAndAtomic(uint32_t mask, volatile uint32_t *address);
int32_t OSIncrementAtomic(volatile int32_t *address);
int32_t OSDecrementAtomic(volatile int32_t *address);
int32_t OSAddAtomic(int32_t amount, volatile int32_t *address);
int64_t OSAddAtomic64(int64_t amount, volatile int64_t *address);
int64_t OSIncrementAtomic64(volatile int64_t *address);
int64_t OSDecrementAtomic64(volatile int64_t *address);
boolean_t OSCompareAndSwap(uint32_t oldv, uint32_t newv, volatile uint32_t *address);
