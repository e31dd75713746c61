// The inode cache: one hash of every live ntfs_inode of every mounted volume, keyed by
// ntfs_inode_key and the volume, under one mutex. A new inode is inserted in the state Locked
// and Alloc, visible at once, and every look-up that meets it (or an inode being reclaimed)
// sleeps on the inode's address until it is published or gone.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_inode.h"
#include "ntfs_types.h"
#include "ntfs_volume.h"

// The bucket heads (made by hashinit for desiredvnodes elements), the bucket count minus one,
// and the mutex that guards every chain and the Locked, Alloc, Reclaim and Deleted transitions
// of reclaim. The mutex is never held across a sleep or a blocking call, and is taken before a
// volume's inodes_lock, never inside it.
extern ntfs_list_head<ntfs_inode> *ntfs_inode_hash_table;
extern u_long ntfs_inode_hash_mask;
extern lck_mtx_t ntfs_inode_hash_lock;

// Makes the table and the mutex (module start). 0 or ENOMEM, with a message.
errno_t ntfs_inode_hash_init(void);
// Destroys the mutex and frees the table (module stop).
void ntfs_inode_hash_deinit(void);

// The bucket of record mft_no of vol: (mft_no + the sign-extended device number) & mask.
inline u_long ntfs_inode_hash(const ntfs_volume *vol, const u64 mft_no)
{
	return (u_long)(mft_no + (u64)(s64)vol->dev) & ntfs_inode_hash_mask;
}
inline ntfs_list_head<ntfs_inode> *ntfs_inode_hash_list(const ntfs_volume *vol, const u64 mft_no)
{
	return &ntfs_inode_hash_table[ntfs_inode_hash(vol, mft_no)];
}

// Whether ni matches key: same record; for attribute inodes the same type and a name equal
// under the volume's upcase table (exactly on case-sensitive volumes), for the others a key
// type of 0; and the same raw flag. The volume is compared by the caller.
bool ntfs_inode_test(ntfs_inode *ni, const ntfs_inode_key *key);

// The first inode of vol in the chain matching key, or NULL. Caller holds ntfs_inode_hash_lock;
// it is held again on return, but it is dropped while waiting for a match that is being created
// or reclaimed, after which the search starts again from the chain head.
ntfs_inode *ntfs_inode_hash_list_find_nolock(ntfs_volume *vol, ntfs_list_head<ntfs_inode> *list,
		const ntfs_inode_key *key);
// The same taking the mutex itself; a returned inode that has a vnode comes with an iocount on
// it (the caller drops it with vnode_put). A match whose vnode is being recycled is skipped by
// searching again.
ntfs_inode *ntfs_inode_hash_list_find(ntfs_volume *vol, ntfs_list_head<ntfs_inode> *list,
		const ntfs_inode_key *key);
// Finds only, never creates: the cached inode with an iocount on its vnode, or NULL.
ntfs_inode *ntfs_inode_hash_lookup(ntfs_volume *vol, const ntfs_inode_key *key);
// The cached inode (with an iocount on its vnode) or a new one in the state Locked and Alloc,
// already in the hash and in the volume's inode list, without a vnode. NULL only when memory is
// short (with a message).
ntfs_inode *ntfs_inode_hash_get(ntfs_volume *vol, const ntfs_inode_key *key);
// What a look-up of a record key (type 0) accepts: base and extent inodes share that key space
// (one inode per record), so the kind is checked on the match rather than keyed.
enum ntfs_inode_kind {
	NTFS_INODE_ANY,    // whatever is cached
	NTFS_INODE_BASE,   // a base inode: a cached extent inode is refused
	NTFS_INODE_EXTENT, // an extent inode of extent_base: a base inode, or another's extent, is refused
};
// Whether ni is an extent inode (not an attribute inode, nr_extents -1).
bool ntfs_inode_is_extent(const ntfs_inode *ni);
// ntfs_inode_hash_get with the kind of a record key checked under the hash mutex: 0 with *nni
// the cached inode (with an iocount on its vnode) or a new one (Locked and Alloc); EIO when the
// record is cached as an inode of another kind (nothing taken, nothing reported: the caller
// reports the damage); ENOMEM (reported). Keys with a type have one kind and are not checked.
errno_t ntfs_inode_hash_get_kind(ntfs_volume *vol, const ntfs_inode_key *key,
		const ntfs_inode_kind kind, const ntfs_inode *extent_base, ntfs_inode **nni);
// Unlinks ni from its chain. Caller holds ntfs_inode_hash_lock and has set Deleted; ni must be
// in the hash.
void ntfs_inode_hash_rm_nolock(ntfs_inode *ni);

// Gives ni its initial values (zeroes, the volume's owner and block size, compressed_size -1,
// its locks and runlists created). ni's state is not touched.
void __ntfs_inode_init(ntfs_volume *vol, ntfs_inode *ni);
// Sets ni up from key: Locked and Alloc, record number, type, name (a private copy of name_len
// + 1 units unless it is one of the shared static names), Attr, MstProtected and Raw as the key
// asks, then the initial values. 0 or ENOMEM (no copy of the name; the locks exist and the
// caller releases them).
errno_t ntfs_inode_init(ntfs_volume *vol, ntfs_inode *ni, const ntfs_inode_key *key);
// Whether ni's name is a private copy (freed with (name_len + 1) units when the inode goes).
bool ntfs_inode_name_is_private(const ntfs_inode *ni);

// Publishes a new inode: clears Locked and Alloc in one atomic step (under the hash mutex, so
// a look-up about to sleep on the inode cannot miss it) and wakes every thread sleeping on it.
void ntfs_inode_unlock_alloc(ntfs_inode *ni);
// Wakes every thread sleeping on ni.
void ntfs_inode_wakeup(ntfs_inode *ni);
// Releases an inode that is neither hashed nor on its volume's list (one never published, or one
// already taken out): its private name copy, its locks, its memory.
void ntfs_inode_discard(ntfs_inode *ni);
