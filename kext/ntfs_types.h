// Small types shared by every module of the extension: UTF-16 name units, MFT references and
// their helpers, cluster numbers, and the shared static names (the unnamed attribute, $I30).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kpi/sync.h"
#include "ntfs_endian.h"

// On-disk structures are packed: their layout is the format's, checked by static_asserts.
// Records holding UTF-16 names are also 2-aligned (they always lie at even offsets), so their
// name arrays can be used as ntfschar pointers.
#define NTFS_PACKED __attribute__((__packed__))
#define NTFS_PACKED_NAMES __attribute__((__packed__, __aligned__(2)))

// One little-endian UTF-16 code unit of an NTFS name. Names are counted in units (at most
// NTFS_MAX_NAME_LEN) and are not NUL-terminated on disk.
typedef le16 ntfschar;
constexpr unsigned NTFS_MAX_NAME_LEN = 255;

// Virtual and logical cluster numbers (CPU order) and their on-disk forms.
typedef s64 VCN;
typedef s64 LCN;
typedef sle64 leVCN;
typedef sle64 leLCN;
// Log sequence numbers of $LogFile.
typedef s64 LSN;
typedef sle64 leLSN;

// A reference to an MFT record: bits 0-47 the record number, bits 48-63 the sequence number
// that the record must carry (0: not checked). MFT_REF is the CPU-order value, leMFT_REF the
// on-disk one.
typedef u64 MFT_REF;
typedef le64 leMFT_REF;

constexpr u64 MFT_REF_MASK = 0x0000FFFFFFFFFFFFull;

constexpr u64 MREF(MFT_REF r) { return r & MFT_REF_MASK; }
constexpr u16 MSEQNO(MFT_REF r) { return (u16)(r >> 48); }
constexpr MFT_REF MK_MREF(u64 mft_no, u16 seq_no)
{
	return ((MFT_REF)seq_no << 48) | (mft_no & MFT_REF_MASK);
}
constexpr u64 MREF_LE(leMFT_REF r) { return MREF(le64_to_cpu(r)); }
constexpr u16 MSEQNO_LE(leMFT_REF r) { return MSEQNO(le64_to_cpu(r)); }
constexpr leMFT_REF MK_LE_MREF(u64 mft_no, u16 seq_no)
{
	return cpu_to_le64(MK_MREF(mft_no, seq_no));
}

static_assert(MREF(MK_MREF(0x123456789ABCull, 0xDEF0)) == 0x123456789ABCull);
static_assert(MSEQNO(MK_MREF(5, 7)) == 7);
static_assert(MK_MREF(5, 5) == 0x0005000000000005ull);

// Attribute type values (CPU order; the constants are in ntfs_layout.h).
typedef u32 ATTR_TYPE;

// The unnamed attribute: an empty name recognised by its address. Passing AT_UNNAMED asks for
// the unnamed attribute only; passing NULL accepts any name.
inline ntfschar AT_UNNAMED[1] = {0};

// "$I30", the name of directory indexes; inodes keep it by address, never copied.
inline ntfschar I30[5] = {cpu_to_le16('$'), cpu_to_le16('I'), cpu_to_le16('3'), cpu_to_le16('0'), 0};
constexpr u32 I30_LEN = 4;

// Intrusive lists over the extension's own records, in the BSD kernel's style: a list link
// holds the next element and the address of the previous element's next pointer, so an
// element is removed without knowing its list. A tail queue head also holds the address of the
// last element's next pointer, so elements can be appended.
template <typename T> struct ntfs_list_link {
	T *le_next;
	T **le_prev;
};
template <typename T> struct ntfs_list_head {
	T *lh_first;
};

template <typename T>
inline void ntfs_list_insert_head(ntfs_list_head<T> *head, T *elm, ntfs_list_link<T> T::*field)
{
	ntfs_list_link<T> &link = elm->*field;
	link.le_next = head->lh_first;
	if (link.le_next)
		(link.le_next->*field).le_prev = &link.le_next;
	head->lh_first = elm;
	link.le_prev = &head->lh_first;
}

template <typename T> inline void ntfs_list_remove(T *elm, ntfs_list_link<T> T::*field)
{
	ntfs_list_link<T> &link = elm->*field;
	if (link.le_next)
		(link.le_next->*field).le_prev = link.le_prev;
	*link.le_prev = link.le_next;
	link.le_next = nullptr;
	link.le_prev = nullptr;
}

template <typename T> struct ntfs_tailq_head {
	T *tqh_first;
	T **tqh_last;
};

template <typename T> inline void ntfs_tailq_init(ntfs_tailq_head<T> *head)
{
	head->tqh_first = nullptr;
	head->tqh_last = &head->tqh_first;
}

template <typename T>
inline void ntfs_tailq_insert_head(ntfs_tailq_head<T> *head, T *elm, ntfs_list_link<T> T::*field)
{
	ntfs_list_link<T> &link = elm->*field;
	link.le_next = head->tqh_first;
	if (link.le_next)
		(link.le_next->*field).le_prev = &link.le_next;
	else
		head->tqh_last = &link.le_next;
	head->tqh_first = elm;
	link.le_prev = &head->tqh_first;
}

template <typename T>
inline void ntfs_tailq_insert_tail(ntfs_tailq_head<T> *head, T *elm, ntfs_list_link<T> T::*field)
{
	ntfs_list_link<T> &link = elm->*field;
	link.le_next = nullptr;
	link.le_prev = head->tqh_last;
	*head->tqh_last = elm;
	head->tqh_last = &link.le_next;
}

template <typename T>
inline void ntfs_tailq_remove(ntfs_tailq_head<T> *head, T *elm, ntfs_list_link<T> T::*field)
{
	ntfs_list_link<T> &link = elm->*field;
	if (link.le_next)
		(link.le_next->*field).le_prev = link.le_prev;
	else
		head->tqh_last = link.le_prev;
	*link.le_prev = link.le_next;
	link.le_next = nullptr;
	link.le_prev = nullptr;
}

// State words of flag bits (inodes, volumes): changed only by atomic OR and AND-NOT, read
// with a single load.
inline bool ntfs_state_test(const u32 *state, u32 mask)
{
	return (__atomic_load_n(state, __ATOMIC_RELAXED) & mask) != 0;
}
inline void ntfs_state_set(u32 *state, u32 mask) { (void)OSBitOrAtomic(mask, state); }
inline void ntfs_state_clear(u32 *state, u32 mask) { (void)OSBitAndAtomic(~mask, state); }
// Clears the bits and tells whether any of them was set before.
inline bool ntfs_state_test_clear(u32 *state, u32 mask)
{
	return (OSBitAndAtomic(~mask, state) & mask) != 0;
}

// The name of a directory entry exactly as stored in the index, handed back by directory
// look-up (allocated from the extension's memory tag, freed by the caller with its size).
struct ntfs_found_name {
	MFT_REF mref;       // the entry's file, in CPU order
	u8 filename_type;   // FILENAME_* name space of the entry
	u8 name_len;        // in units
	ntfschar name[NTFS_MAX_NAME_LEN];
};
static_assert(sizeof(ntfs_found_name) == 520);
