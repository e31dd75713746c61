// Index B+tree contexts: one ntfs_index_context per node of a descent path, linked in a
// circular list through up (toward the root) and down (toward the leaves). The look-up,
// insertion and deletion routines join this header with the index module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kpi/kernel.h"
#include "ntfs_attr.h"
#include "ntfs_layout.h"
#include "ntfs_types.h"

struct ntfs_inode;
struct upl_page_info;

struct ntfs_index_context {
	ntfs_index_context *up;   // toward the root; the root's up is the deepest context
	ntfs_index_context *down; // toward the leaves; the deepest's down is the root
	ntfs_inode *idx_ni;       // the index inode
	ntfs_inode *base_ni;      // the inode whose MFT record holds $INDEX_ROOT
	union {
		INDEX_ENTRY *entry;        // the match, the insertion position,
		INDEX_ENTRY *follow_entry; // or the entry whose child was descended into
	};
	u32 entry_nr; // position of entry in entries
	unsigned is_dirty : 1;         // the block's page must be written at unmap
	unsigned is_root : 1;          // the node is the index root
	unsigned is_locked : 1;        // the node is mapped
	unsigned is_match : 1;         // entry is a real entry found by the search
	unsigned promote_inserted : 1; // split: the entry being inserted is the median
	unsigned split_node : 1;       // this node is split by the current insertion
	unsigned right_is_locked : 1;  // the new right block's page is mapped separately
	unsigned insert_from_key : 1;  // the entry to insert is built from the caller's key
	unsigned bmp_is_locked : 1;    // the index $BITMAP inode is held by block allocation
	union {
		INDEX_ROOT *ir;  // root
		INDEX_BLOCK *ia; // block
	};
	VCN vcn;             // the block's VCN; 0 for the root
	INDEX_HEADER *index; // the node's header
	union {
		ntfs_attr_search_ctx *actx; // root: holds the mapped record, points at $INDEX_ROOT
		s64 upl_ofs;                // block: byte offset of the 4096-byte page holding it
	};
	upl_t upl;                 // the page list of that page while mapped
	struct upl_page_info *pl;  // its page information
	u8 *kaddr;                 // the page's mapped address
	u32 bytes_free;            // free bytes of the node
	INDEX_ENTRY **entries;     // max_entries slots: the node's entries in order, END last
	u32 nr_entries;            // END included
	u32 max_entries;
	ntfs_index_context *insert_ictx; // insertion: the context holding the entry to copy here
	u32 insert_entry_nr;
	u32 insert_entry_size;
	u32 promote_entry_nr;      // position of the median when this node is split
	VCN right_vcn;             // the block allocated for the right half of this node
	INDEX_BLOCK *right_ia;
	s64 right_upl_ofs;
	upl_t right_upl;
	struct upl_page_info *right_pl;
	u8 *right_kaddr;
};

// ---------------------------------------------------------------------------------------------
// Context set-up and release. None of these takes a lock; the caller holds the index inode's
// lock (exclusively when it will change the index) for as long as it keeps a path.

// A new context, initialised for idx_ni (alone, unlocked); NULL when memory is short.
ntfs_index_context *ntfs_index_ctx_get(ntfs_inode *idx_ni);
// An uninitialised context from the kernel allocator; NULL when memory is short.
ntfs_index_context *ntfs_index_ctx_alloc(void);
// Zeroes the context, links it to itself and sets idx_ni and base_ni (idx_ni's base inode
// when idx_ni is an attribute or index inode, else idx_ni itself).
void ntfs_index_ctx_init(ntfs_index_context *ictx, ntfs_inode *idx_ni);
// Unlocks the context when it has an entry and is locked, and frees its entries array; the
// context stays allocated and linked.
void ntfs_index_ctx_put_reuse_single(ntfs_index_context *ictx);
// Releases every other context of the path (walking up from the context's parent round to the
// context), then ntfs_index_ctx_put_reuse_single on the context itself.
void ntfs_index_ctx_put_reuse(ntfs_index_context *ictx);
// ntfs_index_ctx_put_reuse then ntfs_index_ctx_init: ready for a new look-up.
void ntfs_index_ctx_reinit(ntfs_index_context *ictx, ntfs_inode *idx_ni);
// Releases the whole path the context belongs to, the context included.
void ntfs_index_ctx_put(ntfs_index_context *ictx);
// Disconnects one context from its path, unlocks it, frees its entries and its memory.
void ntfs_index_ctx_put_single(ntfs_index_context *ictx);
// Links the context's up and down neighbours to each other; the context's own links are left.
void ntfs_index_ctx_disconnect(ntfs_index_context *ictx);
// Disconnects the context and links it to itself.
void ntfs_index_ctx_disconnect_reinit(ntfs_index_context *ictx);
// Returns the context's memory (nothing else is released).
void ntfs_index_ctx_free(ntfs_index_context *ictx);
// Disconnects the context and inserts it directly below dest (between dest and its old down).
void ntfs_index_ctx_move(ntfs_index_context *ictx, ntfs_index_context *dest);

// ---------------------------------------------------------------------------------------------
// Locking of nodes. A locked root holds its MFT record mapped through actx; a locked block
// holds its page mapped (upl, pl, kaddr).

// Unmaps the node: the root's search context and MFT record, or the block's page (written
// when is_dirty); clears is_locked. Stops the kernel for a NULL or unlocked context.
void ntfs_index_ctx_unlock(ntfs_index_context *ictx);
// Maps the unlocked node again and rebases every pointer into it (entry, entries, ir/ia,
// index) by one delta. Returns 0 or the error of the mapping or look-up (the context is then
// left unlocked with no mapping).
errno_t ntfs_index_ctx_relock(ntfs_index_context *ictx);
// Locks the unlocked b, and a when it is not locked yet, in the lock order (index pages in
// ascending page offset, the root's MFT record last; one page mapped once). Returns 0 or the
// first relock error (contexts locked before it stay locked).
errno_t ntfs_index_ctx_lock_two(ntfs_index_context *a, ntfs_index_context *b);
// Rebases the pointers of the unlocked block context old, whose block lies in the page that the
// locked block context new has mapped.
void ntfs_index_ctx_revalidate(ntfs_index_context *new_ictx, ntfs_index_context *old);
// Unlocks every locked context of the path, starting at the context and following up.
void ntfs_index_ctx_path_unlock(ntfs_index_context *ictx);
// Marks the node holding the context's entry as changed (the root's MFT record, or the
// block's page, is written when unmapped). The context must be locked.
void ntfs_index_entry_mark_dirty(ntfs_index_context *ictx);

// ---------------------------------------------------------------------------------------------
// Node loading and validation

// Builds entries and nr_entries (END included) for the locked node under index. Returns 0,
// ENOMEM, or EIO for a corrupt node (reported with "Run chkdsk.", NVolErrors set): an invalid
// entry before the END entry, more entries than max_entries, an entry whose length or offset is
// not a multiple of 8, a node entry without room for its child VCN, an $I30 key shorter than
// a FILENAME_ATTR or whose name runs past the key, a view key that the index's collation
// cannot compare, inconsistent view data fields, or a leaf block holding only its END entry.
errno_t ntfs_index_get_entries(ntfs_index_context *ictx);
// True when the entry lies inside the used part of the node (from ih up to end) and its
// lengths are consistent: at or after the header, length at least 16, entry + length <= end,
// key_length + 16 <= length. Never reads past end.
bool ntfs_is_index_entry_valid(const INDEX_ENTRY *ie, const INDEX_HEADER *ih, const u8 *end);
// The checks of a node's header before its entries are walked: entries_offset a multiple of 8
// with room for an END entry before index_length, index_length within size (the bytes of the
// node from the header on) and, in a block, allocated_size within size. True when sound.
bool ntfs_index_header_is_valid(const INDEX_HEADER *ih, u32 size, bool is_root);

// ---------------------------------------------------------------------------------------------
// Look-up and iteration. Each answers 0 (found, the context on the entry, is_match set),
// ENOENT (not found) or an error; on return *ictx holds the deepest context reached, locked
// when the call succeeded, and the caller releases the path with ntfs_index_ctx_put in every
// case.

// Finds the entry whose key equals key (key_len bytes: a whole FILENAME_ATTR for $I30, the view
// key otherwise) in the index of the freshly initialised *ictx. ENOENT leaves the context on
// the leaf where the key belongs, entry on the first entry that collates after it (possibly
// the END entry). A match in an internal node ends the search there.
errno_t ntfs_index_lookup(const void *key, const int key_len, ntfs_index_context **ictx);
// Puts the freshly initialised *ictx on the entry at position pos (0 = first in collation
// order, entries of internal nodes in their in-order places); key_len only sizes the entry
// arrays (0 for directories). ENOENT when the index holds fewer entries.
errno_t ntfs_index_lookup_by_position(const s64 pos, const int key_len,
				      ntfs_index_context **ictx);
// Moves the context, which stands on an entry, to the next entry in collation order. ENOENT at
// the end of the index, with *ictx on the root context.
errno_t ntfs_index_lookup_next(ntfs_index_context **ictx);
// For a deepest context on an entry with INDEX_ENTRY_NODE: descends to the leaf holding the
// last entry of that entry's left subtree and returns its context through pred_ictx, on that
// entry with is_match set. Returns 0 or an error.
errno_t ntfs_index_lookup_predecessor(ntfs_index_context *ictx, ntfs_index_context **pred_ictx);

// ---------------------------------------------------------------------------------------------
// Internal steps of the look-ups, declared for the directory code and the tests.

// Whether an entry that passed ntfs_is_index_entry_valid has sound contents: an END entry with
// a child has room for its VCN; any other entry has room for its VCN after the key when it has
// a child, a whole FILENAME_ATTR with its name inside the key in an $I30 index (is_i30) or
// under COLLATION_FILENAME, a key of a multiple of 4 bytes under the u32-array rules, and, in a
// view index, its data between the key and the entry's end.
bool ntfs_index_entry_is_sound(const INDEX_ENTRY *ie, bool is_i30, u32 collation_rule);
// The bound on the entries of any node of the index (END included) for a look-up of key_len
// bytes, attrs_offset being the offset of the first attribute of the MFT record holding the root.
u32 ntfs_index_max_entries(ntfs_inode *idx_ni, u32 attrs_offset, int key_len);
// Locks the root of the fresh context ictx (maps the base MFT record, finds $INDEX_ROOT, checks
// the value and its header) and loads its entries. 0, EOPNOTSUPP (unsupported collation rule),
// EIO (corruption), ENOMEM, or the mapping's error; on failure nothing stays mapped.
errno_t ntfs_index_lookup_init(ntfs_index_context *ictx, const int key_len);
// Binary search of the locked node for key; exact_key/exact_len is the part that decides an
// exact match without collation. 0 with entry on the match and is_match set, or ENOENT with
// entry on the first entry that collates after the key.
errno_t ntfs_index_lookup_in_node(ntfs_index_context *ictx, const void *exact_key,
				  const u32 exact_len, const void *key, const int key_len);
// Adds a locked context below *index_ctx for the child of its current entry (which has
// INDEX_ENTRY_NODE) and returns it through index_ctx; the child block is checked first. 0, EIO
// (corruption, NVolErrors), ENOMEM or the page mapping's error.
errno_t ntfs_index_descend_into_child_node(ntfs_index_context **index_ctx);
// The checks of the index block of VCN vcn that lies bofs bytes into its 4096-byte page, before
// any of its entries is read: its header inside the page, the "INDX" magic, its own VCN, its
// size equal to the index's block size, the block inside the page, its used part inside the
// block and a sound header. 0, or EIO reported with "Run chkdsk." and NVolErrors.
errno_t ntfs_index_block_check(ntfs_inode *idx_ni, const INDEX_BLOCK *ia, const VCN vcn,
			       const u32 bofs);

// ---------------------------------------------------------------------------------------------
// Insertion and node split. The caller holds the index inode's lock exclusive; afterwards the
// path is only released (the entries arrays of split nodes are stale).

// Inserts the entry built from key (key_len bytes) and data (for $I30 the 8-byte MFT_REF that
// becomes indexed_file, data_len 0; for a view index the data_len data bytes) at the entry of the
// locked deepest context that a failed look-up (ENOENT) left, splitting full nodes on the way up
// and moving a full root into an index block. With split_only, key and data are unused and the
// call only makes at least entry_size bytes free in the context's node by splitting it (and its
// ancestors as needed); without it entry_size is ignored (computed from key_len and data_len).
// 0; ENAMETOOLONG (an $I30 entry) or ENOSPC (a view entry) when the entry cannot fit even an
// empty index block; ENOMEM, ENOSPC or an I/O error from block allocation or the root move (no
// existing node is changed then, apart from a root already moved); EIO with "Leaving corrupt
// index." and NVolErrors when a node cannot be mapped again half way.
errno_t ntfs_index_entry_add_or_node_split(ntfs_index_context *ictx, const bool split_only,
		u32 entry_size, const void *key, const u32 key_len, const void *data,
		const u32 data_len);
// Inserts an entry from key and data at the context's insertion position.
inline errno_t ntfs_index_entry_add(ntfs_index_context *ictx, const void *key, const u32 key_len,
		const void *data, const u32 data_len)
{
	return ntfs_index_entry_add_or_node_split(ictx, false, 0, key, key_len, data, data_len);
}
// Splits the context's node (and its ancestors as needed) so that entry_size bytes are free.
inline errno_t ntfs_index_node_split(ntfs_index_context *ictx, u32 entry_size)
{
	return ntfs_index_entry_add_or_node_split(ictx, true, entry_size, NULL, 0, NULL, 0);
}
// Opens a gap of size bytes at the locked context's entry: in the root by growing the
// $INDEX_ROOT value inside its MFT record (record bytes_in_use, attribute length and value
// length, index_length and allocated_size all grow), in a block inside its allocated size.
// bytes_free is not updated. 0 or ENOSPC (nothing changed).
errno_t ntfs_index_node_make_space(ntfs_index_context *ictx, const u32 size);
errno_t ntfs_index_root_make_space(ntfs_index_context *ictx, const u32 size);
errno_t ntfs_index_block_make_space(ntfs_index_context *ictx, const u32 size);

// ---------------------------------------------------------------------------------------------
// Root move and index block allocation (the caller holds the index inode's lock exclusive)

// Lays out an empty index block of idx_ni's block size at ia for vcn: zeroed, "INDX", the update
// sequence array at 40 with update sequence number 1, its header and one 16-byte END entry.
void ntfs_index_block_lay_out(ntfs_inode *idx_ni, VCN vcn, INDEX_BLOCK *ia);
// Allocates a free index block through the index's $BITMAP (taken exclusive unless
// ictx->bmp_is_locked, growing it by 8 bytes when full), makes $INDEX_ALLOCATION cover and
// initialise it, maps its page for writing and lays it out empty. On 0 the block's VCN, address
// and page (offset, page list, page info, address) are handed back mapped; the caller unmaps
// the page. ENOMEM, ENOSPC or an I/O error otherwise (the bit is clear again).
errno_t ntfs_index_block_alloc(ntfs_index_context *ictx, VCN *dst_vcn, INDEX_BLOCK **dst_ia,
		s64 *dst_upl_ofs, upl_t *dst_upl, upl_page_info_t **dst_pl, u8 **dst_addr);
// Frees the block of the unlocked block context ictx (its vcn) in the index's $BITMAP and, when
// it was the highest block in use, shrinks $INDEX_ALLOCATION (and a non-resident bitmap) to the
// new highest block; the shrink is skipped when the bitmap cannot be read whole. 0 or the error
// of getting the bitmap inode or clearing the bit.
errno_t ntfs_index_block_free(ntfs_index_context *ictx);
// Moves every entry of the locked root context ictx into an index block (the first one creates
// $INDEX_ALLOCATION and $BITMAP), leaving one END entry with that block as its child in the
// root. On 0 ictx is the locked context of the new block (entry and entries moved along) and a
// new, unlocked root context is linked directly above it. ENOSPC when the root's entries do not
// fit one index block; ENOMEM, ENOSPC or an I/O error; on failure the root is restored as far as
// it can be (failures of the restore are reported with "Leaving inconsistent metadata." and set
// NVolErrors) and ictx is the locked root context again.
errno_t ntfs_index_move_root_to_allocation_block(ntfs_index_context *ictx);
// Inserts the non-resident $INDEX_ALLOCATION record of idx_ni (sizes and runlist from idx_ni) at
// the insertion point that a failed ntfs_attr_lookup left in actx on base_ni's records, adding an
// attribute list or an extent record when the record is full. 0 or an error, with the records
// as they were.
errno_t ntfs_insert_index_allocation_attribute(ntfs_inode *base_ni, ntfs_attr_search_ctx *actx,
		ntfs_inode *idx_ni);

// ---------------------------------------------------------------------------------------------
// Deletion (the caller holds the index inode's lock exclusive)

// Removes the entry (not an END entry) on which a successful look-up left the locked context,
// replacing an internal entry by its predecessor, freeing emptied leaf blocks and their emptied
// ancestors after moving a neighbouring separator down, and emptying the whole index when the
// last entry goes. 0; -35 (-EAGAIN: a node had to be split first; reinitialise the context,
// look the key up again and delete again); or an error with nothing deleted. The caller
// releases its context afterwards in every case (or reinitialises it for the retry).
errno_t ntfs_index_entry_delete(ntfs_index_context *ictx);
// Replaces the internal entry of ictx by a copy of the leaf entry of new_ictx, keeping ictx's
// child VCN. Both are locked matches. 0 or ENOSPC (nothing changed).
errno_t ntfs_index_entry_replace(ntfs_index_context *ictx, ntfs_index_context *new_ictx);
// Makes the entry of the locked context occupy new_ie_size bytes with its child VCN kept at its
// end (the rest of the node moved accordingly): in the root inside the MFT record, in a block
// inside its allocated size. 0 or ENOSPC (nothing changed).
errno_t ntfs_index_root_prepare_replace(ntfs_index_context *ictx, const u32 new_ie_size);
errno_t ntfs_index_block_prepare_replace(ntfs_index_context *ictx, const u32 new_ie_size);
// Turns the index whose every block context (and the root context) is in the list of the
// unlocked context ictx into an empty leaf root: the bitmap is zeroed, the root keeps a 16-byte
// END entry without INDEX_NODE, and $INDEX_ALLOCATION (and a non-resident bitmap) shrink to
// nothing but stay. 0 or an error with the bitmap bits of the list's blocks set again.
errno_t ntfs_index_make_empty(ntfs_index_context *ictx);
