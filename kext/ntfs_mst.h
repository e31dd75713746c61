// Multi-sector transfer protection: the update sequence array that lets a reader find a record
// whose write was torn between its 512-byte blocks. The three routines work in place on one
// record of a caller-owned buffer; they run only on the I/O path, so every cached copy of a
// record holds it in the clear.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_layout.h"

// Checks and removes the fixups of the record of size bytes at b, just read. 0 when the record
// is whole (fixups removed) or its header describes no valid array (left untouched: its reader
// judges the header); EIO when a block is torn: the magic becomes "BAAD" and nothing else has
// changed.
errno_t ntfs_mst_fixup_post_read(NTFS_RECORD *b, const u32 size);

// Stamps the record of size bytes at b, in the clear, for writing: a fresh update sequence
// number in every block's last two bytes, the displaced words saved in the array. EINVAL, with
// the record untouched, for NULL, a "BAAD" or "HOLE" record, a header that describes no
// valid array, or an array that covers the last two bytes of a block.
errno_t ntfs_mst_fixup_pre_write(NTFS_RECORD *b, const u32 size);

// Puts back the words that ntfs_mst_fixup_pre_write displaced, once the record was written.
// Only for a record that the pre-write accepted: nothing is checked.
void ntfs_mst_fixup_post_write(NTFS_RECORD *b);
