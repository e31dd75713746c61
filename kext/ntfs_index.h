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
