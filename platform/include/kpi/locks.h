// Kernel locks: lock groups and attributes, read-write locks, mutexes and spin locks.
// None of them is recursive. Every lock records its owner(s), so tests and assertions can ask
// whether the calling thread holds it (sk/testctl.h). The lock structures are embedded by value
// in the file system's own records, as the kernel's are.
#pragma once

#include "kpi/types.h"

typedef struct lck_grp_attr lck_grp_attr_t;
typedef struct lck_grp lck_grp_t;
typedef struct lck_attr lck_attr_t;

struct lck_grp_attr { uint32_t grp_attr_val; };
struct lck_grp { char grp_name[64]; uint64_t grp_refcnt; };
struct lck_attr { uint32_t lck_attr_val; };

// Returns a new object or NULL (memory short or failure injected).
lck_grp_attr_t *lck_grp_attr_alloc_init(void);
void lck_grp_attr_free(lck_grp_attr_t *attr);
lck_grp_t *lck_grp_alloc_init(const char *grp_name, lck_grp_attr_t *attr);
// Panics if locks initialised in the group have not been destroyed.
void lck_grp_free(lck_grp_t *grp);
lck_attr_t *lck_attr_alloc_init(void);
void lck_attr_free(lck_attr_t *attr);

// The lock bodies are opaque storage for the stand-in's implementation; sized generously so
// that the host's primitives and the owner tracking fit.
struct lck_rw_t { alignas(16) unsigned char opaque[192]; };
struct lck_mtx_t { alignas(16) unsigned char opaque[96]; };
struct lck_spin_t { alignas(16) unsigned char opaque[96]; };

typedef unsigned int lck_rw_type_t;
#define LCK_RW_TYPE_SHARED 0x01
#define LCK_RW_TYPE_EXCLUSIVE 0x02

// Read-write locks. Shared holders may be many, an exclusive holder is alone; a thread that
// holds the lock in any mode and asks for it again deadlocks (the stand-in panics instead).
void lck_rw_init(lck_rw_t *lck, lck_grp_t *grp, lck_attr_t *attr);
void lck_rw_destroy(lck_rw_t *lck, lck_grp_t *grp);
void lck_rw_lock_shared(lck_rw_t *lck);
void lck_rw_lock_exclusive(lck_rw_t *lck);
void lck_rw_unlock_shared(lck_rw_t *lck);
void lck_rw_unlock_exclusive(lck_rw_t *lck);
// Releases whichever mode the caller holds; returns the type it released.
lck_rw_type_t lck_rw_done(lck_rw_t *lck);
// Upgrade: true with the lock held exclusive; false having DROPPED the lock entirely (another
// thread upgraded first, or the stress mode of the test controls made it fail).
boolean_t lck_rw_lock_shared_to_exclusive(lck_rw_t *lck);
// Atomic downgrade: no other writer can get in between.
void lck_rw_lock_exclusive_to_shared(lck_rw_t *lck);
// Never waits: true with the lock held in the given type, false otherwise.
boolean_t lck_rw_try_lock(lck_rw_t *lck, lck_rw_type_t type);

// Mutexes. lck_mtx_sleep-style waiting is msleep (kpi/sync.h).
void lck_mtx_init(lck_mtx_t *lck, lck_grp_t *grp, lck_attr_t *attr);
void lck_mtx_destroy(lck_mtx_t *lck, lck_grp_t *grp);
void lck_mtx_lock(lck_mtx_t *lck);
void lck_mtx_unlock(lck_mtx_t *lck);
boolean_t lck_mtx_try_lock(lck_mtx_t *lck);
// Allocating forms, used by the stand-in itself.
lck_mtx_t *lck_mtx_alloc_init(lck_grp_t *grp, lck_attr_t *attr);
void lck_mtx_free(lck_mtx_t *lck, lck_grp_t *grp);

// Spin locks: never sleep while holding one.
void lck_spin_init(lck_spin_t *lck, lck_grp_t *grp, lck_attr_t *attr);
void lck_spin_destroy(lck_spin_t *lck, lck_grp_t *grp);
void lck_spin_lock(lck_spin_t *lck);
void lck_spin_unlock(lck_spin_t *lck);
boolean_t lck_spin_try_lock(lck_spin_t *lck);

// Assertions, as the kernel offers them.
#define LCK_RW_ASSERT_SHARED 0x01
#define LCK_RW_ASSERT_EXCLUSIVE 0x02
#define LCK_RW_ASSERT_HELD 0x03
#define LCK_RW_ASSERT_NOTHELD 0x04
#define LCK_MTX_ASSERT_OWNED 0x01
#define LCK_MTX_ASSERT_NOTOWNED 0x02
// Panic when the calling thread's hold does not match.
void lck_rw_assert(lck_rw_t *lck, unsigned int type);
void lck_mtx_assert(lck_mtx_t *lck, unsigned int type);
