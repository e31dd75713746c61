// Page lists over tinyfs: what each commit and abort flag combination leaves of a page that was
// absent, valid and clean, or valid and dirty; the page information snapshot; freeing when
// empty; busy pages that make other lists (and cluster reads) sleep until released; lists
// restricted to dirty or absent pages; mappings of adjacent and scattered pages; the first page
// of an empty file; argument checks and the self-deadlock panic.
#include "ubc_testing.h"

#include <thread>

using namespace kt_ubc;

namespace {

class Upl : public UbcTest {};

enum initial { absent, clean, dirty };

// Puts page index of vp into the given state with known contents (the disk's, or 0x5A bytes
// for a dirty page).
void prepare(vnode_t vp, int index, initial st) {
  // An absent page needs no work, so the caller must pass an index that nothing has read or listed
  // yet; prepare does not evict a page that is already cached. It returns void because the gtest
  // ASSERT macros leave a function with a plain return, and a failed one ends only prepare, not
  // the test that called it.
  if (st == absent) return;
  std::vector<uint8_t> got;
  // Read-ahead is switched off so that only this page becomes resident. Otherwise neighbouring
  // pages could come in too, and a later case that expects an absent page would find a valid one.
  ASSERT_EQ(read_at(vp, index * PG, PG, &got, -1, IO_RAOFF), 0);
  if (st == dirty) {
    upl_t upl;
    upl_page_info_t *pl;
    ASSERT_EQ(ubc_create_upl(vp, index * PG, PG, &upl, &pl, UPL_SET_LITE), KERN_SUCCESS);
    vm_offset_t addr;
    ASSERT_EQ(ubc_upl_map(upl, &addr), KERN_SUCCESS);
    memset(reinterpret_cast<void *>(addr), 0x5A, PG);
    ASSERT_EQ(ubc_upl_unmap(upl), KERN_SUCCESS);
    // Writing through the mapping is not enough to mark the page: a commit without flags leaves a
    // clean page clean. UPL_COMMIT_SET_DIRTY is what makes the 0x5A bytes count as a change that
    // the disk does not have.
    ASSERT_EQ(ubc_upl_commit_range(upl, 0, PG, UPL_COMMIT_SET_DIRTY | UPL_COMMIT_FREE_ON_EMPTY),
              KERN_SUCCESS);
  }
}

struct flag_case {
  const char *name;
  initial start;
  // Chooses between ubc_upl_commit_range and ubc_upl_abort_range, and so decides whether flags
  // holds UPL_COMMIT_ or UPL_ABORT_ bits.
  bool commit;
  int flags;
  // The state expected after the release, not the one the page starts in.
  bool resident, valid, dirty;
};

// Some rules the rows pin down: committing an absent page makes its zeroes valid, while aborting
// it drops the page. Set-dirty wins when given together with clear-dirty. Inactivating keeps a
// dirty page dirty. An abort without the dump flag leaves a valid page as it was, dirty or not,
// and the dump flag discards even dirty data.
const flag_case kCases[] = {
    {"absent commit", absent, true, 0, true, true, false},
    {"absent commit clear-dirty", absent, true, UPL_COMMIT_CLEAR_DIRTY, true, true, false},
    {"absent commit set-dirty", absent, true, UPL_COMMIT_SET_DIRTY, true, true, true},
    {"absent commit inactivate", absent, true, UPL_COMMIT_INACTIVATE, true, true, false},
    {"absent abort", absent, false, 0, false, false, false},
    {"absent abort error", absent, false, UPL_ABORT_ERROR, false, false, false},
    {"absent abort dump", absent, false, UPL_ABORT_DUMP_PAGES, false, false, false},
    {"clean commit", clean, true, 0, true, true, false},
    {"clean commit clear-dirty", clean, true, UPL_COMMIT_CLEAR_DIRTY, true, true, false},
    {"clean commit set-dirty", clean, true, UPL_COMMIT_SET_DIRTY, true, true, true},
    {"clean commit set+clear", clean, true, UPL_COMMIT_SET_DIRTY | UPL_COMMIT_CLEAR_DIRTY, true,
     true, true},
    {"clean abort", clean, false, 0, true, true, false},
    {"clean abort error", clean, false, UPL_ABORT_ERROR, true, true, false},
    {"clean abort dump", clean, false, UPL_ABORT_DUMP_PAGES, false, false, false},
    {"dirty commit", dirty, true, 0, true, true, true},
    {"dirty commit clear-dirty", dirty, true, UPL_COMMIT_CLEAR_DIRTY, true, true, false},
    {"dirty commit set-dirty", dirty, true, UPL_COMMIT_SET_DIRTY, true, true, true},
    {"dirty commit inactivate", dirty, true, UPL_COMMIT_INACTIVATE, true, true, true},
    {"dirty abort", dirty, false, 0, true, true, true},
    {"dirty abort error", dirty, false, UPL_ABORT_ERROR, true, true, true},
    {"dirty abort dump", dirty, false, UPL_ABORT_DUMP_PAGES, false, false, false},
    {"dirty abort error+dump", dirty, false, UPL_ABORT_ERROR | UPL_ABORT_DUMP_PAGES, false, false,
     false},
};

TEST_F(Upl, CommitAndAbortFlagsDecideWhatTheCacheKeeps) {
  volume v(64 * PG, 1);
  vnode_t vp = v.vp();
  // Each row works on a page of its own, so no row inherits the state an earlier one left behind.
  // The 22 rows fit in the 64 pages of the file; a longer table would need a larger volume.
  int index = 0;
  for (const flag_case &c : kCases) {
    SCOPED_TRACE(c.name);
    prepare(vp, index, c.start);
    upl_t upl;
    upl_page_info_t *pl;
    ASSERT_EQ(ubc_create_upl(vp, index * PG, PG, &upl, &pl, UPL_SET_LITE), KERN_SUCCESS);
    // The snapshot says what the page was; while listed it is busy.
    EXPECT_EQ(upl_valid_page(pl, 0), c.start != absent);
    EXPECT_EQ(upl_dirty_page(pl, 0), c.start == dirty);
    EXPECT_TRUE(sk::ubc_page(vp, index * PG).busy);
    vm_offset_t addr;
    ASSERT_EQ(ubc_upl_map(upl, &addr), KERN_SUCCESS);
    // The bytes are copied out because the mapping ends before the release, and they are needed
    // again afterwards to compare with what the cache kept.
    std::vector<uint8_t> seen(reinterpret_cast<uint8_t *>(addr),
                              reinterpret_cast<uint8_t *>(addr) + PG);
    // For a dirty page the disk still has the original contents, so finding 0x5A shows that the
    // list exposes the cached bytes and not a fresh read.
    std::vector<uint8_t> want = c.start == absent  ? std::vector<uint8_t>(PG, 0)
                                : c.start == clean ? v.original(0, index * PG, PG)
                                                   : std::vector<uint8_t>(PG, 0x5A);
    EXPECT_EQ(seen, want) << "a new page is zeroed, a resident one holds its bytes";
    ASSERT_EQ(ubc_upl_unmap(upl), KERN_SUCCESS);
    if (c.commit)
      ASSERT_EQ(ubc_upl_commit_range(upl, 0, PG, c.flags | UPL_COMMIT_FREE_ON_EMPTY),
                KERN_SUCCESS);
    else
      ASSERT_EQ(ubc_upl_abort_range(upl, 0, PG, c.flags | UPL_ABORT_FREE_ON_EMPTY),
                KERN_SUCCESS);
    sk::ubc_page_state st = sk::ubc_page(vp, index * PG);
    EXPECT_EQ(st.resident, c.resident);
    EXPECT_EQ(st.valid, c.valid);
    EXPECT_EQ(st.dirty, c.dirty);
    EXPECT_FALSE(st.busy);
    if (st.resident) {
      // What stays cached still holds what it held.
      std::vector<uint8_t> got;
      // For the rows that commit an absent page this must return the committed zeroes instead of
      // the file's data on disk. Read-ahead stays off here as well, to keep the next row's page
      // absent.
      ASSERT_EQ(read_at(vp, index * PG, PG, &got, -1, IO_RAOFF), 0);
      EXPECT_EQ(got, seen);
    }
    EXPECT_EQ(sk::ubc_get_stats().upls, 0u) << "freed when empty";
    index++;
  }
}

TEST_F(Upl, FreedWhenEmptyOnlyOnceEveryPageIsReleased) {
  volume v(64 * PG, 1);
  vnode_t vp = v.vp();
  upl_t upl;
  ASSERT_EQ(ubc_create_upl(vp, 0, 4 * PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  EXPECT_EQ(sk::ubc_get_stats().upls, 1u);
  EXPECT_EQ(ubc_upl_commit_range(upl, 0, PG, UPL_COMMIT_FREE_ON_EMPTY), KERN_SUCCESS);
  EXPECT_EQ(ubc_upl_abort_range(upl, PG, PG, UPL_ABORT_FREE_ON_EMPTY), KERN_SUCCESS);
  // Two of the four pages are released, one by commit and one by abort. Both calls carried the
  // free-on-empty flag, but pages 2 and 3 are still listed, so the list lives on.
  EXPECT_EQ(sk::ubc_get_stats().upls, 1u);
  // Committing a range already released changes nothing.
  EXPECT_EQ(ubc_upl_commit_range(upl, 0, PG, UPL_COMMIT_SET_DIRTY), KERN_SUCCESS);
  EXPECT_FALSE(sk::ubc_page(vp, 0).dirty);
  // This releases the last two pages, so the call also frees the list; upl must not be used again
  // until another creation fills it in.
  EXPECT_EQ(ubc_upl_commit_range(upl, 2 * PG, 2 * PG, UPL_COMMIT_FREE_ON_EMPTY), KERN_SUCCESS);
  EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
  EXPECT_TRUE(sk::ubc_page(vp, 0).valid);
  // Page 1 was absent when it was listed, so its abort dropped it, while its committed neighbours
  // stayed valid.
  EXPECT_FALSE(sk::ubc_page(vp, PG).resident);
  EXPECT_TRUE(sk::ubc_page(vp, 3 * PG).valid);

  // Without the flag an empty list stays until it is committed or aborted whole.
  ASSERT_EQ(ubc_create_upl(vp, 8 * PG, 2 * PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  EXPECT_EQ(ubc_upl_commit_range(upl, 0, 2 * PG, 0), KERN_SUCCESS);
  // Both pages are released, yet the caller still owns the list and owes it a final commit or
  // abort.
  EXPECT_EQ(sk::ubc_get_stats().upls, 1u);
  EXPECT_EQ(ubc_upl_abort(upl, UPL_ABORT_DUMP_PAGES), KERN_SUCCESS);
  EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
  EXPECT_TRUE(sk::ubc_page(vp, 8 * PG).valid) << "abort of an empty list touches nothing";

  // Whole-list commit and abort release what is left.
  ASSERT_EQ(ubc_create_upl(vp, 16 * PG, 3 * PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  EXPECT_EQ(ubc_upl_commit(upl), KERN_SUCCESS);
  EXPECT_TRUE(sk::ubc_page(vp, 18 * PG).valid);
  // The same pages are listed again, this time valid from the commit just before. Page 17 being
  // gone afterwards is therefore the work of the dump flag, not of a page that was never cached.
  ASSERT_EQ(ubc_create_upl(vp, 16 * PG, 3 * PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  EXPECT_EQ(ubc_upl_abort(upl, UPL_ABORT_DUMP_PAGES), KERN_SUCCESS);
  EXPECT_FALSE(sk::ubc_page(vp, 17 * PG).resident);
  EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
  EXPECT_EQ(sk::ubc_get_stats().busy, 0u);
}

TEST_F(Upl, InactivatedPagesAreEvictedFirst) {
  // The limit equals the size of the first file, so reading that file whole fills the cache
  // exactly and the next page in has to push one out.
  sk::ubc_set_limit(1 << 20); // 256 pages
  volume v(256 * PG, 2);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(v.vp(0), 0, 256 * PG, &got), 0);
  EXPECT_EQ(sk::ubc_resident_pages(v.vp(0)), 256u);
  upl_t upl;
  // Page 100 lies in the middle of the range, so it would not be the first choice by age. It is
  // committed without a dirty flag, so dropping it loses no changes.
  ASSERT_EQ(ubc_create_upl(v.vp(0), 100 * PG, PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  ASSERT_EQ(ubc_upl_commit_range(upl, 0, PG, UPL_COMMIT_INACTIVATE | UPL_COMMIT_FREE_ON_EMPTY),
            KERN_SUCCESS);
  // One more page in: the inactivated page makes room, not the oldest.
  ASSERT_EQ(read_at(v.vp(1), 0, PG, &got, -1, IO_RAOFF), 0);
  EXPECT_FALSE(sk::ubc_page(v.vp(0), 100 * PG).resident);
  EXPECT_TRUE(sk::ubc_page(v.vp(0), 0).resident);
  // Exactly one eviction is expected because the second file was read with read-ahead off, which
  // brings in a single page.
  EXPECT_EQ(sk::ubc_get_stats().evicted, 1u);
}

TEST_F(Upl, BusyPagesMakeOthersSleepUntilReleased) {
  volume v(64 * PG, 1);
  vnode_t vp = v.vp();
  upl_t upl;
  ASSERT_EQ(ubc_create_upl(vp, 2 * PG, 2 * PG, &upl, nullptr, UPL_SET_LITE | UPL_WILL_MODIFY),
            KERN_SUCCESS);
  vm_offset_t addr;
  ASSERT_EQ(ubc_upl_map(upl, &addr), KERN_SUCCESS);
  memset(reinterpret_cast<void *>(addr), 0xC3, 2 * PG);

  std::atomic<int> done{0};
  std::vector<uint8_t> seen_by_reader, seen_by_list;
  // The read covers pages 0 and 1, which nobody holds, and pages 2 and 3, which the list keeps
  // busy. It has to run on another thread: waiting on the thread that holds the pages would panic
  // instead of sleeping.
  std::thread reader([&] {
    read_at(vp, 0, 4 * PG, &seen_by_reader);
    done++;
  });
  std::thread lister([&] {
    upl_t other;
    upl_page_info_t *pl;
    EXPECT_EQ(ubc_create_upl(vp, 3 * PG, PG, &other, &pl, UPL_SET_LITE), KERN_SUCCESS);
    // Page 3 was absent when the first list took it and becomes valid and dirty only through that
    // list's commit. Seeing both here proves that this snapshot was taken after the sleep.
    EXPECT_TRUE(upl_valid_page(pl, 0));
    EXPECT_TRUE(upl_dirty_page(pl, 0));
    vm_offset_t a;
    EXPECT_EQ(ubc_upl_map(other, &a), KERN_SUCCESS);
    seen_by_list.assign(reinterpret_cast<uint8_t *>(a), reinterpret_cast<uint8_t *>(a) + PG);
    ubc_upl_unmap(other);
    // A plain abort leaves the page valid and dirty, which the dirty count at the end of the test
    // depends on.
    ubc_upl_abort(other, 0);
    done++;
  });
  // Waiting for two sleepers makes the next check meaningful. Without it, done could be 0 merely
  // because the threads had not started yet.
  kt_dev::wait_for([] { return sk::ubc_get_stats().sleepers == 2; });
  EXPECT_EQ(done.load(), 0);
  ASSERT_EQ(ubc_upl_unmap(upl), KERN_SUCCESS);
  ASSERT_EQ(ubc_upl_commit_range(upl, 0, 2 * PG, UPL_COMMIT_SET_DIRTY | UPL_COMMIT_FREE_ON_EMPTY),
            KERN_SUCCESS);
  // Both threads write to vectors captured by reference, so they must have ended before the
  // results are compared.
  reader.join();
  lister.join();
  EXPECT_EQ(done.load(), 2);
  // Both saw the committed bytes, never the state before.
  std::vector<uint8_t> want = v.original(0, 0, 2 * PG);
  // The first two pages are the file's own data; resize then appends pages 2 and 3 filled with
  // 0xC3.
  want.resize(4 * PG, 0xC3);
  EXPECT_EQ(seen_by_reader, want);
  EXPECT_EQ(seen_by_list, std::vector<uint8_t>(PG, 0xC3));
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 2u);
}

TEST_F(Upl, RestrictedListsLeaveOtherPagesOut) {
  volume v(64 * PG, 1);
  vnode_t vp = v.vp();
  // Pages 0 and 4 stay absent, 1 and 3 are dirty and 2 is clean, so each kind of restriction has
  // pages to take and pages to leave out.
  prepare(vp, 1, dirty);
  prepare(vp, 2, clean);
  prepare(vp, 3, dirty);
  struct list_case {
    const char *name;
    int flags;
    std::vector<bool> present;
  } cases[] = {
      {"all", UPL_SET_LITE, {true, true, true, true, true}},
      {"dirty only", UPL_UBC_PAGEOUT, {false, true, false, true, false}},
      {"absent only", UPL_UBC_PAGEIN, {true, false, false, false, true}},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.name);
    upl_t upl;
    upl_page_info_t *pl;
    ASSERT_EQ(ubc_create_upl(vp, 0, 5 * PG, &upl, &pl, c.flags), KERN_SUCCESS);
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(upl_page_present(pl, i), c.present[i]) << i;
      // A page that is left out must not be made busy either, so others can go on using it while
      // the list exists.
      EXPECT_EQ(sk::ubc_page(vp, i * PG).busy, c.present[i]) << i;
    }
    // Left-out slots map as zeroes; the mapping of scattered pages is a copy.
    vm_offset_t addr;
    ASSERT_EQ(ubc_upl_map(upl, &addr), KERN_SUCCESS);
    const uint8_t *m = reinterpret_cast<const uint8_t *>(addr);
    for (int i = 0; i < 5; i++) {
      if (!c.present[i]) {
        EXPECT_EQ(std::vector<uint8_t>(m + i * PG, m + (i + 1) * PG), std::vector<uint8_t>(PG, 0));
      }
    }
    // With "absent only", slot 1 is left out and reads as zeroes although the cached page holds
    // 0x5A. In the other two cases the dirty bytes must show through.
    if (c.present[1]) {
      EXPECT_EQ(std::vector<uint8_t>(m + PG, m + 2 * PG), std::vector<uint8_t>(PG, 0x5A));
    }
    ASSERT_EQ(ubc_upl_unmap(upl), KERN_SUCCESS);
    // The cases share the same five pages, so each must restore the starting state. A plain abort
    // keeps pages 1 to 3 as they were and drops pages 0 and 4 if they were listed.
    ASSERT_EQ(ubc_upl_abort(upl, 0), KERN_SUCCESS);
    EXPECT_EQ(sk::ubc_resident_pages(vp), 3u);
    EXPECT_EQ(sk::ubc_dirty_pages(vp), 2u);
  }
}

TEST_F(Upl, NoBlockListsLeaveBusyPagesOut) {
  volume v(64 * PG, 1);
  vnode_t vp = v.vp();
  upl_t first, second;
  upl_page_info_t *pl;
  ASSERT_EQ(ubc_create_upl(vp, PG, PG, &first, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  // Page 1 is held by this very thread, so without UPL_NOBLOCK this creation would panic over a
  // self-deadlock.
  ASSERT_EQ(ubc_create_upl(vp, 0, 3 * PG, &second, &pl, UPL_SET_LITE | UPL_NOBLOCK),
            KERN_SUCCESS);
  EXPECT_TRUE(upl_page_present(pl, 0));
  EXPECT_FALSE(upl_page_present(pl, 1));
  EXPECT_TRUE(upl_page_present(pl, 2));
  EXPECT_EQ(ubc_upl_abort(second, 0), KERN_SUCCESS);
  EXPECT_EQ(ubc_upl_commit(first), KERN_SUCCESS);
  // The abort dropped pages 0 and 2, which had been absent; only page 1, committed through the
  // first list, remains.
  EXPECT_EQ(sk::ubc_resident_pages(vp), 1u);
}

TEST_F(Upl, ChangesThroughAScatteredMappingReachThePages) {
  volume v(64 * PG, 1);
  vnode_t vp = v.vp();
  // Pages 0 and 2 first, page 1 later: their memory is not adjacent.
  prepare(vp, 0, clean);
  prepare(vp, 2, clean);
  upl_t upl;
  ASSERT_EQ(ubc_create_upl(vp, PG, PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  ASSERT_EQ(ubc_upl_commit(upl), KERN_SUCCESS);
  uint64_t bounced = sk::ubc_get_stats().bounced;
  upl_page_info_t *pl;
  ASSERT_EQ(ubc_create_upl(vp, 0, 3 * PG, &upl, &pl, UPL_SET_LITE | UPL_WILL_MODIFY),
            KERN_SUCCESS);
  vm_offset_t addr;
  ASSERT_EQ(ubc_upl_map(upl, &addr), KERN_SUCCESS);
  // The refused call is handed the same addr, and m is built from it just below, so the test
  // relies on a failed map leaving it unchanged.
  EXPECT_EQ(ubc_upl_map(upl, &addr), KERN_FAILURE) << "mapped twice";
  EXPECT_GT(sk::ubc_get_stats().bounced, bounced);
  auto *m = reinterpret_cast<uint8_t *>(addr);
  std::vector<uint8_t> want(m, m + 3 * PG);
  // The range runs from the last 8 bytes of page 0 through all of page 1 to the first 8 bytes of
  // page 2. With 4096-byte pages that is offsets 4088 to 8199, so the writes cross both page
  // boundaries.
  for (size_t i = PG - 8; i < 2 * PG + 8; i++) m[i] = want[i] = static_cast<uint8_t>(i * 7);
  // Committed while still mapped: the bytes are taken over all the same.
  ASSERT_EQ(ubc_upl_commit_range(upl, 0, PG, UPL_COMMIT_SET_DIRTY), KERN_SUCCESS);
  ASSERT_EQ(ubc_upl_unmap(upl), KERN_SUCCESS);
  EXPECT_EQ(ubc_upl_unmap(upl), KERN_FAILURE) << "not mapped";
  // Pages 1 and 2 are committed after the unmap, unlike page 0, so the final read checks both ways
  // for changes to get from the copy into the pages.
  ASSERT_EQ(ubc_upl_commit_range(upl, PG, 2 * PG, UPL_COMMIT_SET_DIRTY | UPL_COMMIT_FREE_ON_EMPTY),
            KERN_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, 0, 3 * PG, &got), 0);
  EXPECT_EQ(got, want);
}

TEST_F(Upl, FirstPageOfAnEmptyFileCanBeListedAndFilled) {
  volume v(64 * PG, 1);
  vnode_t vp = v.vp();
  // ubc_setsize reports success with a nonzero value, the opposite of the KERN_SUCCESS calls
  // around it.
  ASSERT_NE(ubc_setsize(vp, 0), 0);
  EXPECT_EQ(ubc_getsize(vp), 0);
  upl_t upl;
  upl_page_info_t *pl;
  ASSERT_EQ(ubc_create_upl(vp, 0, PG, &upl, &pl, UPL_SET_LITE | UPL_WILL_MODIFY), KERN_SUCCESS);
  EXPECT_FALSE(upl_valid_page(pl, 0));
  vm_offset_t addr;
  ASSERT_EQ(ubc_upl_map(upl, &addr), KERN_SUCCESS);
  memcpy(reinterpret_cast<void *>(addr), "hello", 5);
  ubc_upl_unmap(upl);
  ASSERT_EQ(ubc_upl_commit_range(upl, 0, PG, UPL_COMMIT_SET_DIRTY | UPL_COMMIT_FREE_ON_EMPTY),
            KERN_SUCCESS);
  // The size must grow before the read, since reads stop at the end of the file. With a size of 5,
  // a request for 100 bytes gives back just "hello".
  ASSERT_NE(ubc_setsize(vp, 5), 0);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, 0, 100, &got), 0);
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
}

TEST_F(Upl, BadArgumentsAreRefused) {
  volume v(64 * PG, 1);
  vnode_t vp = v.vp();
  // Both pointers start out non-null without naming a real list, so the checks after the first
  // refusal show that the call itself cleared them.
  upl_t upl = reinterpret_cast<upl_t>(1);
  upl_page_info_t *pl = reinterpret_cast<upl_page_info_t *>(1);
  struct bad {
    const char *name;
    vnode_t vp;
    off_t off;
    int size;
  } cases[] = {
      {"misaligned offset", vp, 100, PG},
      {"negative offset", vp, -static_cast<off_t>(PG), PG},
      {"empty", vp, 0, 0},
      {"past the largest list", vp, 0, static_cast<int>(ubc_upl_maxbufsize() + PG)},
      {"no page cache", v.fs->devvp(), 0, PG},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(ubc_create_upl(c.vp, c.off, c.size, &upl, &pl, UPL_SET_LITE), KERN_SUCCESS);
    EXPECT_EQ(upl, nullptr);
    EXPECT_EQ(pl, nullptr);
  }
  EXPECT_EQ(ubc_create_upl(vp, 0, PG, nullptr, nullptr, 0), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(ubc_upl_maxbufsize(), 1u << 20);
  ASSERT_EQ(ubc_create_upl(vp, 0, 2 * PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  // The range starts at one page and spans two, so it would end at three pages in a list of two.
  // The refusal leaves the list alive, and the abort that follows has to free it.
  EXPECT_EQ(ubc_upl_commit_range(upl, PG, 2 * PG, 0), KERN_INVALID_ARGUMENT) << "past the list";
  EXPECT_EQ(ubc_upl_abort(upl, 0), KERN_SUCCESS);
  EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
}

TEST_F(Upl, WaitingForAPageTheThreadHoldsPanics) {
  volume v(64 * PG, 1);
  vnode_t vp = v.vp();
  upl_t upl, other;
  ASSERT_EQ(ubc_create_upl(vp, 0, PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  // In this test environment a panic arrives as a C++ exception, so the failure line is reached
  // only if the creation returns.
  try {
    ubc_create_upl(vp, 0, PG, &other, nullptr, UPL_SET_LITE);
    ADD_FAILURE() << "no panic";
  } catch (const sk::kernel_panic &p) {
    EXPECT_NE(p.message().find("already busy on the calling thread"), std::string::npos);
  }
  // The panic did not disturb the first list, which still holds its page and must be released.
  EXPECT_EQ(ubc_upl_abort(upl, 0), KERN_SUCCESS);
}

} // namespace

namespace {

TEST_F(Upl, AnInjectedShortageFailsOneCreationAndHoldsNothing) {
  volume v;
  vnode_t vp = v.vp();
  // Creations are counted from here: the first succeeds, the second fails and the third succeeds
  // again.
  sk::ubc_create_fail_nth(2);
  upl_t upl = reinterpret_cast<upl_t>(1);
  upl_page_info_t *pl = nullptr;
  ASSERT_EQ(KERN_SUCCESS, ubc_create_upl(vp, 0, PG, &upl, &pl, UPL_SET_LITE));
  ASSERT_EQ(KERN_SUCCESS, ubc_upl_abort(upl, UPL_ABORT_DUMP_PAGES));
  // Here upl still has the value left from the first, already freed list, so the nullptr check
  // shows that a failed creation resets it.
  EXPECT_EQ(KERN_RESOURCE_SHORTAGE, ubc_create_upl(vp, 0, PG, &upl, &pl, UPL_SET_LITE));
  EXPECT_EQ(nullptr, upl);
  EXPECT_EQ(nullptr, pl);
  EXPECT_EQ(0u, sk::ubc_get_stats().upls);
  // The first list dumped its page, so any page found here would have been left behind by the
  // failed creation.
  EXPECT_EQ(0u, sk::ubc_resident_pages(vp));
  // Once only: the next creation works.
  ASSERT_EQ(KERN_SUCCESS, ubc_create_upl(vp, 0, PG, &upl, &pl, UPL_SET_LITE));
  ASSERT_EQ(KERN_SUCCESS, ubc_upl_abort(upl, UPL_ABORT_DUMP_PAGES));
}

} // namespace
