// The extension's on-disk structures read against real volumes made by mkntfs and ntfs-3g: the
// fields seen through the packed structures must agree with the independent raw reader
// (tests/support/rawvol) and with what The Sleuth Kit and ntfsinfo report. Also the NTFS time
// conversions, the endian converters, the state-bit accessors and the intrusive lists.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ntfs_attr.h"
#include "ntfs_endian.h"
#include "ntfs_index.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_time.h"
#include "ntfs_types.h"
#include "ntfs_volume.h"
#include "support/fixtures.h"
#include "support/rawvol.h"

namespace {

// Drops the tool's stderr so that warnings cannot mix with the text the tests parse. A nonzero
// exit is a non-fatal failure: the output read so far is still returned, and the caller goes on
// with it.
std::string tool(const std::string &cmd) {
  std::string out;
  int rc = kt::run(cmd + " 2>/dev/null", &out);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

// The value after "key:" on the first line that has it (trimmed), or "".
std::string field(const std::string &text, const std::string &key, size_t from = 0) {
  // The colon is part of the search, so "First Cluster of MFT" does not stop at the "First Cluster
  // of MFT Mirror:" line. The match may begin anywhere in a line; from lets a caller skip earlier
  // sections that use the same labels.
  size_t p = text.find(key + ":", from);
  if (p == std::string::npos) return "";
  p += key.size() + 1;
  // When the last line has no newline, e is npos and e - p is a huge count, which substr cuts to
  // the end of the text.
  size_t e = text.find('\n', p);
  std::string v = text.substr(p, e - p);
  size_t b = v.find_first_not_of(" \t");
  size_t z = v.find_last_not_of(" \t");
  // A value of blanks alone gives "". Blanks and tabs inside the value are kept, and the
  // comparisons of two numbers printed on one line rely on that.
  return b == std::string::npos ? "" : v.substr(b, z - b + 1);
}

// stoull stops at the first character that is not a digit, so the newline after ifind's number
// does no harm. Output that does not start with a number makes it throw, which ends the test.
uint64_t inode_of(const std::string &img, const std::string &path) {
  return std::stoull(tool("ifind -n " + kt::shq(path) + " " + kt::shq(img)));
}

// Keeps the low byte of each UTF-16 unit, so the result is right for ASCII names alone; two units
// that differ in the high byte would come out the same.
std::string ascii(const ntfschar *name, unsigned len) {
  std::string s;
  for (unsigned i = 0; i < len; i++) s += (char)le16_to_cpu(name[i]);
  return s;
}

// Widens char by char, the reverse of ascii(), and valid for ASCII text alone.
std::u16string to_u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// A record read raw by the test reader, viewed through the extension's structures.
struct Record {
  // Owns the storage that m(), attrs(), find() and value() point into, so the Record must outlive
  // the pointers taken from it.
  std::vector<uint8_t> bytes;
  const MFT_RECORD *m() const { return (const MFT_RECORD *)bytes.data(); }
  // Attribute records walked with ATTR_RECORD only, bounds-checked against the record.
  std::vector<const ATTR_RECORD *> attrs() const {
    std::vector<const ATTR_RECORD *> v;
    // bytes_in_use bounds the walk, not the size of the buffer, so stale bytes behind the end
    // marker are never taken for attributes.
    size_t pos = le16_to_cpu(m()->attrs_offset), end = le32_to_cpu(m()->bytes_in_use);
    // Eight bytes are enough to read type and length, and the end marker takes up exactly eight,
    // so the condition still holds when pos reaches a marker at the very end of the used bytes.
    while (pos + 8 <= end) {
      const ATTR_RECORD *a = (const ATTR_RECORD *)(bytes.data() + pos);
      if (le32_to_cpu(a->type) == AT_END) break;
      size_t len = le32_to_cpu(a->length);
      // A length below the header size covers zero, which would keep pos in place forever; a
      // length past end would lead outside the record. Either way the attributes found so far are
      // returned and the test is marked as failed.
      if (len < ATTR_RECORD_HEADER_SIZE || pos + len > end) {
        ADD_FAILURE() << "attribute record overruns the record";
        break;
      }
      v.push_back(a);
      pos += len;
    }
    return v;
  }
  // Returns the first match in record order, or nullptr. An unnamed attribute has name_length 0,
  // which reads as "" and so matches the default name. A file with several names gives its first
  // AT_FILENAME record.
  const ATTR_RECORD *find(ATTR_TYPE type, const std::string &name = "") const {
    for (const ATTR_RECORD *a : attrs())
      if (le32_to_cpu(a->type) == type &&
          ascii((const ntfschar *)((const u8 *)a + le16_to_cpu(a->name_offset)), a->name_length) == name)
        return a;
    return nullptr;
  }
  // The attribute must be resident, since value_offset has a meaning there alone, and a must not
  // be null. The checks are non-fatal, so the pointer comes back even when they fail. min lets a
  // caller accept a value shorter than T, as with the older form of the standard information.
  template <typename T> const T *value(const ATTR_RECORD *a, size_t min = sizeof(T)) const {
    EXPECT_FALSE(a->non_resident);
    EXPECT_GE(le32_to_cpu(a->value_length), min);
    return (const T *)((const u8 *)a + le16_to_cpu(a->value_offset));
  }
};

// Shared ground for the tests on the populated image. The image path is fetched once for the
// suite, while the raw reader is built anew for each test, so no reader state passes between
// tests.
class Layout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { img_ = kt::fixture("populated.img"); }
  static std::string img_;
  // Initialised from img_ when the fixture object is built. GoogleTest runs SetUpTestSuite before
  // it builds the first such object, so the path is already set.
  kt::RawVolume vol{img_};
  Record rec(uint64_t n) { return Record{vol.mft_record(n)}; }
  std::string istat(uint64_t n) { return tool("istat " + kt::shq(img_) + " " + std::to_string(n)); }
};
std::string Layout::img_;

// ---------------------------------------------------------------------------------------------
// Boot sector

TEST(LayoutBoot, BootSectorFieldsMatchFsstatOnEveryGeometry) {
  for (const char *name : {"populated.img", "empty-c512.img", "empty-c65536.img",
                           "empty-c4096-s4096.img", "v12.img"}) {
    SCOPED_TRACE(name);
    std::string img = kt::fixture(name);
    std::vector<uint8_t> raw = kt::read_file_range(img, 0, 512);
    const NTFS_BOOT_SECTOR *bs = (const NTFS_BOOT_SECTOR *)raw.data();
    std::string fs = tool("fsstat " + kt::shq(img));

    EXPECT_EQ(le64_to_cpu(bs->oem_id), NTFS_SB_MAGIC);
    EXPECT_EQ(le16_to_cpu(bs->end_of_sector_marker), NTFS_BOOT_SECTOR_END_MARKER);
    u32 sector = le16_to_cpu(bs->bytes_per_sector);
    u32 cluster = sector * bs->sectors_per_cluster;
    EXPECT_EQ(std::to_string(sector), field(fs, "Sector Size"));
    EXPECT_EQ(std::to_string(cluster), field(fs, "Cluster Size"));
    EXPECT_EQ(std::to_string(sle64_to_cpu(bs->mft_lcn)), field(fs, "First Cluster of MFT"));
    EXPECT_EQ(std::to_string(sle64_to_cpu(bs->mftmirr_lcn)), field(fs, "First Cluster of MFT Mirror"));
    // A positive value counts clusters; otherwise the negated value is a power of two in bytes,
    // which is how sizes below one cluster are stored. With 4096-byte clusters, 1 gives 4096,
    // while -10 gives 1 << 10 = 1024.
    auto size_of = [&](s8 v) { return v > 0 ? (u32)v * cluster : 1u << -v; };
    EXPECT_EQ(std::to_string(size_of(bs->clusters_per_mft_record)) + " bytes", field(fs, "Size of MFT Entries"));
    EXPECT_EQ(std::to_string(size_of(bs->clusters_per_index_block)) + " bytes", field(fs, "Size of Index Records"));
    // The range fsstat prints starts at 0 and includes its last sector, hence the minus one.
    EXPECT_EQ("0 - " + std::to_string(sle64_to_cpu(bs->number_of_sectors) - 1), field(fs, "Total Sector Range"));
    char serial[32];
    // Sixteen upper-case digits with leading zeros, because the comparison is one of text and not
    // of numbers.
    snprintf(serial, sizeof serial, "%016llX", (unsigned long long)le64_to_cpu(bs->volume_serial_number));
    EXPECT_EQ(serial, field(fs, "Volume Serial Number"));
    // The fields an NTFS boot sector must leave zero.
    EXPECT_EQ(le16_to_cpu(bs->reserved_sectors), 0);
    EXPECT_EQ(bs->fats, 0);
    EXPECT_EQ(le16_to_cpu(bs->root_entries), 0);
    EXPECT_EQ(le16_to_cpu(bs->sectors), 0);
    EXPECT_EQ(le16_to_cpu(bs->sectors_per_fat), 0);
    EXPECT_EQ(le32_to_cpu(bs->large_sectors), 0u);

    // The raw reader, which reads byte offsets of its own, sees the same geometry.
    kt::RawVolume rv(img);
    EXPECT_EQ(rv.sector_size, sector);
    EXPECT_EQ(rv.cluster_size, cluster);
    EXPECT_EQ(rv.mft_record_size, size_of(bs->clusters_per_mft_record));
    EXPECT_EQ(rv.index_block_size, size_of(bs->clusters_per_index_block));
  }
}

// ---------------------------------------------------------------------------------------------
// MFT records and attribute records

TEST_F(Layout, MftRecordHeadersMatchIstat) {
  // System records at their fixed numbers, joined below by files and a directory looked up by
  // path, so that the directory flag is tested both set and clear.
  std::vector<uint64_t> recs = {SYSFILE_MFT, SYSFILE_MFTMIRR, SYSFILE_LOGFILE, SYSFILE_VOLUME,
                                SYSFILE_ATTRDEF, SYSFILE_ROOT, SYSFILE_BITMAP, SYSFILE_BOOT,
                                SYSFILE_BADCLUS, SYSFILE_SECURE, SYSFILE_UPCASE, SYSFILE_EXTEND};
  for (const char *p : {"/size_100.bin", "/dir_3000", "/linked.txt", "/finder.txt"})
    recs.push_back(inode_of(img_, p));
  for (uint64_t n : recs) {
    SCOPED_TRACE("record " + std::to_string(n));
    Record r = rec(n);
    const MFT_RECORD *m = r.m();
    std::string is = istat(n);
    EXPECT_TRUE(ntfs_is_file_record(m->magic));
    // The update sequence array holds the sequence number itself plus one saved value per block: a
    // 1024-byte record with 512-byte blocks has 1024 / 512 + 1 = 3 entries.
    EXPECT_EQ(le16_to_cpu(m->usa_count), vol.mft_record_size / NTFS_BLOCK_SIZE + 1);
    EXPECT_EQ(le32_to_cpu(m->bytes_allocated), vol.mft_record_size);
    EXPECT_EQ(le16_to_cpu(m->attrs_offset) % 8, 0);
    EXPECT_LE(le32_to_cpu(m->bytes_in_use), le32_to_cpu(m->bytes_allocated));
    EXPECT_EQ(le32_to_cpu(m->mft_record_number), n); // a version 3.1 volume
    EXPECT_EQ(std::to_string(le16_to_cpu(m->sequence_number)), field(is, "Sequence"));
    EXPECT_EQ(std::to_string(le16_to_cpu(m->link_count)), field(is, "Links"));
    // Zero marks a base record. An extent record holds a reference to its base here, which the
    // attribute list test checks.
    EXPECT_EQ(le64_to_cpu(m->base_mft_record), 0u);
    u16 flags = le16_to_cpu(m->flags);
    EXPECT_TRUE(flags & MFT_RECORD_IN_USE);
    EXPECT_EQ((flags & MFT_RECORD_IS_DIRECTORY) != 0, is.find("Allocated Directory") != std::string::npos);
    // The end marker sits where bytes_in_use says, and next_attr_instance is above every
    // instance in use.
    std::vector<const ATTR_RECORD *> as = r.attrs();
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(as.empty());
    const ATTR_RECORD *last = as.back();
    // Offset of the first byte after the last attribute, which is where the end marker must begin.
    size_t end = (const u8 *)last - r.bytes.data() + le32_to_cpu(last->length);
    // attrs() also stops when it runs out of room, so the marker itself has to be checked here.
    EXPECT_EQ(le32_to_cpup(r.bytes.data() + end), AT_END);
    // The marker's eight bytes count as used: a last attribute that ends at 408 gives a
    // bytes_in_use of 416.
    EXPECT_EQ(end + 8, le32_to_cpu(m->bytes_in_use));
    for (const ATTR_RECORD *a : as) EXPECT_LT(le16_to_cpu(a->instance), le16_to_cpu(m->next_attr_instance));
  }
}

// istat's attribute lines: "Type: $DATA (128-2)   Name: N/A   Resident   size: 9" or
// "... Non-Resident, Sparse   size: 22020096  init_size: 19927040".
struct IstatAttr {
  // instance is the second number in istat's "128-2", the attribute's id within its record.
  uint32_t type, instance;
  std::string name, form;
  // init_size is -1 where istat prints none, as it does for resident attributes.
  int64_t size, init_size;
};

std::vector<IstatAttr> istat_attrs(const std::string &text) {
  std::vector<IstatAttr> v;
  // The name is matched lazily, so it ends at the blanks before the form even if it has blanks
  // itself. The form takes in the comma and one following word, as in "Non-Resident, Sparse". Text
  // that does not fit is skipped without an error here, so callers have to compare the result with
  // the attributes they read themselves.
  std::regex re(R"(Type: \S+ \((\d+)-(\d+)\)\s+Name: (.*?)\s+(Resident|Non-Resident[^ ]*(?: \w+)?)\s+size: (\d+)(?:\s+init_size: (\d+))?)");
  for (std::sregex_iterator it(text.begin(), text.end(), re), e; it != e; ++it) {
    const std::smatch &m = *it;
    // istat shows "N/A" for an unnamed attribute; it becomes "" so that it compares equal to what
    // ascii() gives for a name of length zero.
    v.push_back({(uint32_t)std::stoul(m[1]), (uint32_t)std::stoul(m[2]), m[3] == "N/A" ? "" : m[3].str(),
                 m[4], std::stoll(m[5]), m[6].matched ? std::stoll(m[6]) : -1});
  }
  return v;
}

TEST_F(Layout, AttributeRecordsMatchIstatAndTheRawReader) {
  for (const char *p : {"/", "/size_100.bin", "/size_65536.bin", "/names/lower.txt", "/finder.txt",
                        "/sparse.bin", "/comp/text.txt", "/dir_3000"}) {
    SCOPED_TRACE(p);
    // The root has a fixed record number and needs no look-up.
    uint64_t n = std::string(p) == "/" ? SYSFILE_ROOT : inode_of(img_, p);
    Record r = rec(n);
    std::vector<const ATTR_RECORD *> as = r.attrs();
    std::vector<IstatAttr> want = istat_attrs(istat(n));
    // Parses the same bytes as r, so offsets within the record can be compared directly further
    // down.
    std::vector<kt::RawAttr> raw = kt::RawVolume::attributes(r.bytes);
    // The two size checks are fatal because the loop uses one index for all three vectors.
    ASSERT_EQ(as.size(), want.size());
    ASSERT_EQ(as.size(), raw.size());
    ATTR_TYPE prev = 0;
    for (size_t i = 0; i < as.size(); i++) {
      const ATTR_RECORD *a = as[i];
      const IstatAttr &w = want[i];
      SCOPED_TRACE("attribute " + std::to_string(i));
      EXPECT_EQ(le32_to_cpu(a->type), w.type);
      EXPECT_GE(le32_to_cpu(a->type), prev); // records are in ascending type order
      prev = le32_to_cpu(a->type);
      EXPECT_EQ(le16_to_cpu(a->instance), w.instance);
      EXPECT_EQ(le32_to_cpu(a->length) % 8, 0u);
      EXPECT_EQ(ascii((const ntfschar *)((const u8 *)a + le16_to_cpu(a->name_offset)), a->name_length), w.name);
      EXPECT_EQ(to_u16(w.name), raw[i].name);
      u16 flags = le16_to_cpu(a->flags);
      EXPECT_EQ((flags & ATTR_IS_SPARSE) != 0, w.form.find("Sparse") != std::string::npos);
      // The compression bits form a field that holds a method, so the masked value is compared as
      // a whole instead of being tested for nonzero.
      EXPECT_EQ((flags & ATTR_COMPRESSION_MASK) == ATTR_IS_COMPRESSED, w.form.find("Compressed") != std::string::npos);
      if (!a->non_resident) {
        EXPECT_EQ(w.form, "Resident");
        EXPECT_EQ(le32_to_cpu(a->value_length), (u32)w.size);
        EXPECT_EQ(le16_to_cpu(a->value_offset) % 8, 0);
        // The structure counts from the start of the attribute, the raw reader from the start of
        // the record: an attribute at 56 with a value offset of 24 has its value at 80.
        EXPECT_EQ((u32)((const u8 *)a - r.bytes.data()) + le16_to_cpu(a->value_offset), raw[i].value_offset);
        if (le32_to_cpu(a->type) == AT_FILENAME) {
          // File names are indexed in the parent directory, and the resident form carries a flag
          // that says so.
          EXPECT_EQ(a->resident_flags, RESIDENT_ATTR_IS_INDEXED);
        }
        // Resident and non-resident attributes use the same bytes after the common header for
        // different fields, so the checks below must not see a resident one.
        continue;
      }
      // rfind with position 0 looks at the start of the string alone, which makes this a prefix
      // test; words such as ", Sparse" may follow.
      EXPECT_EQ(w.form.rfind("Non-Resident", 0), 0u);
      EXPECT_EQ(sle64_to_cpu(a->data_size), w.size);
      EXPECT_EQ(sle64_to_cpu(a->initialized_size), w.init_size);
      EXPECT_EQ(sle64_to_cpu(a->lowest_vcn), raw[i].lowest_vcn);
      EXPECT_EQ(sle64_to_cpu(a->highest_vcn), raw[i].highest_vcn);
      EXPECT_EQ(sle64_to_cpu(a->allocated_size), raw[i].allocated_size);
      EXPECT_EQ(sle64_to_cpu(a->allocated_size) % vol.cluster_size, 0);
      // clusters counts holes as well, real leaves them out; the raw reader marks a hole with a
      // negative lcn.
      int64_t clusters = 0, real = 0;
      for (const kt::RawRun &run : raw[i].runs) {
        clusters += run.length;
        if (run.lcn >= 0) real += run.length;
      }
      // highest_vcn is inclusive, and the sum fits because these attribute records start at VCN 0.
      // A run of 16 clusters and a hole of 16 give a highest_vcn of 31, with real at 16.
      EXPECT_EQ(sle64_to_cpu(a->highest_vcn) + 1, clusters);
      // Sparse and compressed attributes have a longer header, since compressed_size is added at
      // its end. Reading that field from the shorter form would read the name or the mapping
      // pairs.
      u32 header = (flags & (ATTR_IS_SPARSE | ATTR_COMPRESSION_MASK)) ? ATTR_RECORD_COMPRESSED_SIZE
                                                                       : ATTR_RECORD_NON_RESIDENT_SIZE;
      // The mapping pairs follow the name, rounded up to 8. With a 64-byte header, a
      // four-character name gives (64 + 8 + 7) & ~7 = 72, and no name gives 64.
      EXPECT_EQ(le16_to_cpu(a->mapping_pairs_offset), (header + 2 * a->name_length + 7) & ~7u);
      if (header == ATTR_RECORD_COMPRESSED_SIZE) {
        // The compressed size counts the clusters that are really allocated.
        EXPECT_EQ(sle64_to_cpu(a->compressed_size), real * vol.cluster_size);
        if (flags & ATTR_IS_COMPRESSED) {
          // The unit is a power of two in clusters, so 4 stands for 16 clusters.
          EXPECT_EQ(a->compression_unit, 4);
        }
      }
    }
  }
}

// TSK's names of the file attribute bits it prints.
u32 tsk_flags(const std::string &line) {
  // TSK's "Directory" stands for the bit that marks an $I30 index. A flag added here must be added
  // to TSK_SHOWN too, or the comparisons would mask it off on one side alone.
  static const std::map<std::string, u32> names = {
      {"Read Only", FILE_ATTR_READONLY}, {"Hidden", FILE_ATTR_HIDDEN}, {"System", FILE_ATTR_SYSTEM},
      {"Archive", FILE_ATTR_ARCHIVE}, {"Sparse", FILE_ATTR_SPARSE}, {"Compressed", FILE_ATTR_COMPRESSED},
      {"Directory", FILE_ATTR_I30_INDEX_PRESENT}, {"Encrypted", FILE_ATTR_ENCRYPTED},
      {"Not Content Indexed", FILE_ATTR_NOT_CONTENT_INDEXED}, {"Offline", FILE_ATTR_OFFLINE},
      {"Reparse Point", FILE_ATTR_REPARSE_POINT}, {"Temporary", FILE_ATTR_TEMPORARY}};
  u32 bits = 0;
  std::stringstream ss(line);
  std::string word;
  while (std::getline(ss, word, ',')) {
    // Removes the blank after the comma, so "Archive, Sparse" splits into the two names used as
    // keys. An empty line yields no bits.
    word.erase(0, word.find_first_not_of(' '));
    if (word.empty()) continue;
    auto it = names.find(word);
    // A word missing from the table fails the test but does not end the loop, so the remaining
    // flags are still collected; the second look at the iterator keeps end() from being
    // dereferenced.
    EXPECT_NE(it, names.end()) << "unknown flag " << word;
    if (it != names.end()) bits |= it->second;
  }
  return bits;
}

// The same instant as istat prints it: "2020-01-01 00:00:00.000000000 (UTC)"; istat shows the
// Unix epoch itself (what mkntfs -T stores) as zeroes.
std::string tsk_time(sle64 t) {
  struct timespec ts = ntfs2utc(t);
  if (ts.tv_sec == 0 && ts.tv_nsec == 0) return "0000-00-00 00:00:00 (UTC)";
  time_t s = ts.tv_sec;
  struct tm tm;
  // gmtime_r ignores the local time zone, so the text is the same on any machine; the "(UTC)"
  // below depends on it.
  gmtime_r(&s, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[96];
  // Nine digits with leading zeros: 100 ns must print as .000000100 to match.
  snprintf(out, sizeof out, "%s.%09ld (UTC)", buf, (long)ts.tv_nsec);
  return out;
}

// The bits that tsk_flags can produce. The stored attributes are masked with it before the
// comparison, as a bit outside the set has no name in the table and would look like a mismatch.
constexpr u32 TSK_SHOWN = FILE_ATTR_READONLY | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM | FILE_ATTR_ARCHIVE |
                          FILE_ATTR_SPARSE | FILE_ATTR_COMPRESSED | FILE_ATTR_I30_INDEX_PRESENT |
                          FILE_ATTR_ENCRYPTED | FILE_ATTR_NOT_CONTENT_INDEXED | FILE_ATTR_OFFLINE |
                          FILE_ATTR_REPARSE_POINT | FILE_ATTR_TEMPORARY;

TEST_F(Layout, StandardInformationAndFileNameMatchIstat) {
  for (const char *p : {"/", "/size_65536.bin", "/names/lower.txt", "/chr", "/comp", "/sparse.bin"}) {
    SCOPED_TRACE(p);
    uint64_t n = std::string(p) == "/" ? SYSFILE_ROOT : inode_of(img_, p);
    Record r = rec(n);
    std::string is = istat(n);
    // Both sections of istat's output use labels such as "Flags" and "Created", so the section
    // offsets are passed to field() to pick the right one.
    size_t si_at = is.find("$STANDARD_INFORMATION Attribute Values:");
    size_t fn_at = is.find("$FILE_NAME Attribute Values:");
    ASSERT_NE(si_at, std::string::npos);
    ASSERT_NE(fn_at, std::string::npos);

    const ATTR_RECORD *sa = r.find(AT_STANDARD_INFORMATION);
    ASSERT_NE(sa, nullptr);
    u32 si_len = le32_to_cpu(sa->value_length);
    EXPECT_TRUE(si_len == STANDARD_INFORMATION_V1_SIZE || si_len == STANDARD_INFORMATION_V3_SIZE);
    // The actual length is passed as the minimum, since the V1 form is shorter than the structure;
    // the fields read before the length test below exist in both forms.
    const STANDARD_INFORMATION *si = r.value<STANDARD_INFORMATION>(sa, si_len);
    EXPECT_EQ(le32_to_cpu(si->file_attributes) & TSK_SHOWN, tsk_flags(field(is, "Flags", si_at)));
    EXPECT_EQ(tsk_time(si->creation_time), field(is, "Created", si_at));
    EXPECT_EQ(tsk_time(si->last_data_change_time), field(is, "File Modified", si_at));
    EXPECT_EQ(tsk_time(si->last_mft_change_time), field(is, "MFT Modified", si_at));
    EXPECT_EQ(tsk_time(si->last_access_time), field(is, "Accessed", si_at));
    // security_id lies in the part that V1 lacks, and reading it there would go past the value.
    if (si_len == STANDARD_INFORMATION_V3_SIZE) {
      std::string sid = field(is, "Security ID", si_at);
      // Takes the number before the first blank; without a blank, find gives npos and the whole
      // string is kept.
      EXPECT_EQ(std::to_string(le32_to_cpu(si->security_id)), sid.substr(0, sid.find(' ')));
    }

    const ATTR_RECORD *fa = r.find(AT_FILENAME);
    ASSERT_NE(fa, nullptr);
    const FILENAME_ATTR *fn = r.value<FILENAME_ATTR>(fa);
    // The name has no terminator: its length is the fixed part plus two bytes per character.
    // "lower.txt" with its 9 characters makes 66 + 18 = 84.
    EXPECT_EQ(le32_to_cpu(fa->value_length), sizeof(FILENAME_ATTR) + 2u * fn->file_name_length);
    EXPECT_EQ(ascii(fn->file_name, fn->file_name_length), field(is, "Name", fn_at));
    std::string parent = field(is, "Parent MFT Entry", fn_at);
    // istat prints both parts of the reference on one line. field() returns the rest of that line
    // with its inner tab, so a single comparison covers record number and sequence number.
    EXPECT_EQ(std::to_string(MREF_LE(fn->parent_directory)) + " \tSequence: " +
                  std::to_string(MSEQNO_LE(fn->parent_directory)),
              parent);
    // Again two values on one line, with istat's own spacing between them.
    EXPECT_EQ(std::to_string(sle64_to_cpu(fn->allocated_size)) + "   \tActual Size: " +
                  std::to_string(sle64_to_cpu(fn->data_size)),
              field(is, "Allocated Size", fn_at));
    EXPECT_EQ(le32_to_cpu(fn->file_attributes) & TSK_SHOWN, tsk_flags(field(is, "Flags", fn_at)));
    EXPECT_EQ(tsk_time(fn->creation_time), field(is, "Created", fn_at));
    EXPECT_EQ(tsk_time(fn->last_access_time), field(is, "Accessed", fn_at));
    EXPECT_LE(fn->filename_type, FILENAME_WIN32_AND_DOS);
    if (n == SYSFILE_ROOT) {
      // The root's name is "." in the root itself.
      EXPECT_EQ(MREF_LE(fn->parent_directory), SYSFILE_ROOT);
      EXPECT_EQ(ascii(fn->file_name, fn->file_name_length), ".");
      EXPECT_TRUE(le32_to_cpu(fn->file_attributes) & FILE_ATTR_I30_INDEX_PRESENT);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Indexes

TEST_F(Layout, DirectoryIndexEntriesListWhatFlsLists) {
  uint64_t dir = inode_of(img_, "/dir_3000");
  Record r = rec(dir);
  const ATTR_RECORD *ra = r.find(AT_INDEX_ROOT, "$I30");
  ASSERT_NE(ra, nullptr);
  const INDEX_ROOT *ir = r.value<INDEX_ROOT>(ra);
  EXPECT_EQ(le32_to_cpu(ir->type), AT_FILENAME);
  EXPECT_EQ(le32_to_cpu(ir->collation_rule), COLLATION_FILENAME);
  EXPECT_EQ(le32_to_cpu(ir->index_block_size), vol.index_block_size);
  // index_length counts from the index header, which begins 16 bytes into INDEX_ROOT.
  EXPECT_EQ(le32_to_cpu(ra->value_length), 16 + le32_to_cpu(ir->index.index_length));
  EXPECT_EQ(ir->index.flags & INDEX_NODE, INDEX_NODE); // 3000 names need blocks

  std::map<std::string, uint64_t> seen;
  // VCNs of child blocks gathered from the root and the blocks, checked against the size of the
  // allocation once the walk is done.
  std::set<VCN> children;
  // Walks the entries of one node, checking each against the node's bounds.
  auto walk = [&](const INDEX_HEADER *ih, size_t room, bool node) {
    size_t pos = le32_to_cpu(ih->entries_offset), end = le32_to_cpu(ih->index_length);
    ASSERT_LE(end, room);
    for (;;) {
      // The fixed part of the entry must fit before its length and flags are read.
      ASSERT_LE(pos + sizeof(INDEX_ENTRY), end);
      const INDEX_ENTRY *ie = (const INDEX_ENTRY *)((const u8 *)ih + pos);
      u16 len = le16_to_cpu(ie->length), flags = le16_to_cpu(ie->flags);
      ASSERT_EQ(len % 8, 0);
      ASSERT_LE(pos + len, end);
      // Within one node either all entries lead to a child or none does, the end entry included.
      EXPECT_EQ((flags & INDEX_ENTRY_NODE) != 0, node);
      if (flags & INDEX_ENTRY_NODE) children.insert(ntfs_ie_sub_node_vcn(ie));
      if (flags & INDEX_ENTRY_END) {
        // The end entry has no key: 16 bytes of header, plus 8 for the child's VCN in a node that
        // has children.
        EXPECT_EQ(len, node ? 24 : 16);
        break;
      }
      const FILENAME_ATTR *fn = ntfs_ie_filename(ie);
      EXPECT_EQ(le16_to_cpu(ie->key_length), sizeof(FILENAME_ATTR) + 2u * fn->file_name_length);
      // Header and key are rounded up to 8, then the child's VCN is added. A 9-character name has
      // a key of 84 bytes, so the entry takes (16 + 84 + 7) & ~7 = 104 bytes, or 112 with a child.
      EXPECT_EQ(len, ((16 + le16_to_cpu(ie->key_length) + 7) & ~7) + (node ? 8 : 0));
      EXPECT_EQ(MREF_LE(fn->parent_directory), dir);
      seen[ascii(fn->file_name, fn->file_name_length)] = MREF_LE(ie->indexed_file);
      pos += len;
    }
  };
  // The root is walked with its own allocated_size as the limit, and its entries must have
  // children because the INDEX_NODE flag was expected above.
  walk(&ir->index, le32_to_cpu(ir->index.allocated_size), true);

  // Every index block of $INDEX_ALLOCATION in use, read by its runs and freed of its fixups.
  kt::RawAttr alloc = vol.find_attr(dir, AT_INDEX_ALLOCATION, u"$I30");
  std::vector<uint8_t> bitmap = vol.attr_value(dir, AT_BITMAP, u"$I30");
  u32 bs = vol.index_block_size;
  size_t blocks = 0;
  for (uint64_t b = 0; b * bs < (uint64_t)alloc.data_size; b++) {
    // One bit per index block, lowest bit first: block 10 is bit 2 of byte 1. Blocks not in use
    // may hold old entries and must not be walked. at() throws if the bitmap is too short for the
    // allocation.
    if (!(bitmap.at(b / 8) & (1 << (b % 8)))) continue;
    SCOPED_TRACE("block " + std::to_string(b));
    std::vector<uint8_t> blk = vol.read_runs(alloc.runs, b * bs, bs);
    // Must come before any field is read: until then the last two bytes of each 512-byte block
    // hold the update sequence number in place of the data, and an entry lying across them would
    // read wrong.
    ASSERT_TRUE(kt::RawVolume::unfix(blk));
    const INDEX_BLOCK *ia = (const INDEX_BLOCK *)blk.data();
    EXPECT_TRUE(ntfs_is_indx_record(ia->magic));
    EXPECT_EQ(le16_to_cpu(ia->usa_ofs), INDEX_BLOCK_USA_OFS);
    EXPECT_EQ(le16_to_cpu(ia->usa_count), bs / NTFS_BLOCK_SIZE + 1);
    // Blocks of at least a cluster are numbered in clusters.
    EXPECT_EQ(sle64_to_cpu(ia->index_block_vcn), (VCN)(b * bs / vol.cluster_size));
    // Sizes in the index header count from the header itself, which lies 24 bytes into the block:
    // 4096 - 24 = 4072.
    EXPECT_EQ(le32_to_cpu(ia->index.allocated_size), bs - 24);
    // The entries follow the update sequence array, 8-aligned.
    EXPECT_EQ(le32_to_cpu(ia->index.entries_offset), (2u * le16_to_cpu(ia->usa_count) + 23) & ~7u);
    walk(&ia->index, bs - 24, ia->index.flags & INDEX_NODE);
    blocks++;
  }
  EXPECT_GT(blocks, 1u);
  // A child's VCN is in clusters here, as are the block numbers above, so it is scaled by the
  // cluster size before it is compared with the allocation.
  for (VCN c : children) EXPECT_LT((uint64_t)c * vol.cluster_size, (uint64_t)alloc.data_size);

  // fls lists the same names with the same record numbers.
  std::string listing = tool("fls " + kt::shq(img_) + " " + std::to_string(dir));
  std::map<std::string, uint64_t> want;
  // Takes the record number and the name from lines for regular files; the attribute type and id
  // after the number are matched but not kept.
  std::regex re(R"(r/r (\d+)-\d+-\d+:\t(.*))");
  for (std::sregex_iterator it(listing.begin(), listing.end(), re), e; it != e; ++it)
    want[(*it)[2]] = std::stoull((*it)[1]);
  EXPECT_EQ(want.size(), 3000u);
  // Compares record numbers along with the names, so an entry that points to the wrong file fails
  // as well.
  EXPECT_EQ(seen, want);
}

// ---------------------------------------------------------------------------------------------
// Attribute lists, $Volume, $AttrDef, Finder information, device files

TEST_F(Layout, AttributeListEntriesNameEveryAttributeOfTheFile) {
  uint64_t n = inode_of(img_, "/linked.txt");
  std::vector<uint8_t> list = vol.attr_value(n, AT_ATTRIBUTE_LIST);
  std::vector<IstatAttr> want = istat_attrs(istat(n));
  size_t pos = 0, fn_count = 0;
  ATTR_TYPE prev = 0;
  // istat lists the attributes the list leads to, the base record's first (its ids for those in
  // extent records are its own): compare the types, and the instances in the base record.
  std::multiset<u32> listed, shown;
  std::multiset<std::pair<u32, u32>> base_listed, base_shown;
  // The attribute list has no entry for itself, so its type is left out here and in the set taken
  // from the base record.
  for (const IstatAttr &w : want)
    if (w.type != AT_ATTRIBUTE_LIST) shown.insert(w.type);
  Record base = rec(n);
  for (const ATTR_RECORD *a : base.attrs())
    if (le32_to_cpu(a->type) != AT_ATTRIBUTE_LIST) base_shown.insert({le32_to_cpu(a->type), le16_to_cpu(a->instance)});
  while (pos < list.size()) {
    SCOPED_TRACE("entry at " + std::to_string(pos));
    ASSERT_LE(pos + sizeof(ATTR_LIST_ENTRY), list.size());
    const ATTR_LIST_ENTRY *al = (const ATTR_LIST_ENTRY *)(list.data() + pos);
    u16 len = le16_to_cpu(al->length);
    // The fixed 26 bytes plus the name, rounded up to 8: 32 without a name, 40 with four
    // characters. The check is fatal because pos moves on by len; a length that passes is never
    // zero, so the loop always advances.
    ASSERT_EQ(len, (sizeof(ATTR_LIST_ENTRY) + 2u * al->name_length + 7) & ~7u);
    ASSERT_LE(pos + len, list.size());
    EXPECT_EQ(al->name_offset, sizeof(ATTR_LIST_ENTRY));
    ATTR_TYPE type = le32_to_cpu(al->type);
    EXPECT_GE(type, prev);
    prev = type;
    if (type == AT_FILENAME) fn_count++;
    // Zero means that the entry describes the start of an attribute and not a later piece of one
    // split over several records.
    EXPECT_EQ(sle64_to_cpu(al->lowest_vcn), 0);
    // The entry names a record that holds an attribute record with its type and instance.
    uint64_t where = MREF_LE(al->mft_reference);
    Record r = rec(where);
    // A record's sequence number changes when the record is reused, so equal numbers show that the
    // reference is not stale.
    EXPECT_EQ(MSEQNO_LE(al->mft_reference), le16_to_cpu(r.m()->sequence_number));
    if (where != n) {
      // An extent record must lead back to the base record whose list names it.
      EXPECT_EQ(MREF_LE(r.m()->base_mft_record), n);
    }
    bool found = false;
    // Type and instance together identify an attribute within a record. Both instances are stored
    // little-endian, so they can be compared without conversion.
    for (const ATTR_RECORD *a : r.attrs())
      found |= le32_to_cpu(a->type) == type && a->instance == al->instance;
    EXPECT_TRUE(found);
    listed.insert(type);
    if (where == n) base_listed.insert({type, le16_to_cpu(al->instance)});
    pos += len;
  }
  EXPECT_EQ(listed, shown);
  EXPECT_EQ(base_listed, base_shown);
  // Each listed file name counts as one hard link, so their number must equal the link count istat
  // shows.
  EXPECT_EQ(std::to_string(fn_count), field(istat(n), "Links"));
}

TEST(LayoutVolume, VolumeInformationMatchesNtfsinfo) {
  struct Case {
    const char *img;
    u8 major, minor;
  } cases[] = {{"populated.img", 3, 1}, {"v12.img", 1, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.img);
    kt::RawVolume vol(kt::fixture(c.img));
    Record r{vol.mft_record(SYSFILE_VOLUME)};
    const VOLUME_INFORMATION *vi = r.value<VOLUME_INFORMATION>(r.find(AT_VOLUME_INFORMATION));
    EXPECT_EQ(vi->major_ver, c.major);
    EXPECT_EQ(vi->minor_ver, c.minor);
    // ntfsinfo is consulted for the version 3 volume alone; the older one is checked against the
    // numbers in the table.
    if (c.major == 3) {
      std::string info = tool("ntfsinfo -m " + kt::shq(vol.path()));
      EXPECT_EQ(std::to_string(vi->major_ver) + "." + std::to_string(vi->minor_ver), field(info, "Volume Version"));
      char flags[16];
      // Four digits with leading zeros, to match ntfsinfo's text.
      snprintf(flags, sizeof flags, "0x%04x", le16_to_cpu(vi->flags));
      EXPECT_EQ(flags, field(info, "Volume Flags"));
    }
    EXPECT_EQ(le16_to_cpu(vi->flags) & VOLUME_FLAGS_UNSUPPORTED, 0);
  }
}

TEST_F(Layout, AttrDefEntriesMatchFsstat) {
  std::vector<uint8_t> table = vol.attr_value(SYSFILE_ATTRDEF, AT_DATA);
  ASSERT_EQ(table.size() % sizeof(ATTR_DEF), 0u);
  std::string fs = tool("fsstat " + kt::shq(img_));
  std::regex re(R"((\$\w+) \((\d+)\)\s+Size: (\d+-\d+|No Limit)\s+Flags: (.*))");
  // The stored matches hold iterators into fs, so fs must stay alive and unchanged while lines is
  // in use.
  std::vector<std::smatch> lines;
  for (std::sregex_iterator it(fs.begin(), fs.end(), re), e; it != e; ++it) lines.push_back(*it);
  const ATTR_DEF *ad = (const ATTR_DEF *)table.data();
  size_t count = 0;
  ATTR_TYPE prev = 0;
  // An entry of type zero ends the table; the size test stops the loop when there is none.
  for (; count < table.size() / sizeof(ATTR_DEF) && le32_to_cpu(ad[count].type); count++) {
    const ATTR_DEF &d = ad[count];
    SCOPED_TRACE(count);
    // Fatal, because lines is indexed with count just below.
    ASSERT_LT(count, lines.size());
    // The name field is 64 units wide and padded with zeros; a name that fills it has no
    // terminator, hence the limit.
    unsigned len = 0;
    while (len < 64 && d.name[len]) len++;
    EXPECT_EQ(ascii(d.name, len), lines[count][1]);
    EXPECT_EQ(le32_to_cpu(d.type), std::stoul(lines[count][2]));
    EXPECT_GT(le32_to_cpu(d.type), prev); // sorted by type
    prev = le32_to_cpu(d.type);
    std::string size = lines[count][3];
    if (size == "No Limit") {
      EXPECT_EQ(sle64_to_cpu(d.max_size), -1);
    } else {
      EXPECT_EQ(std::to_string(sle64_to_cpu(d.min_size)) + "-" + std::to_string(sle64_to_cpu(d.max_size)), size);
    }
    std::string flags = lines[count][4];
    // A plain search for "Resident" could also hit the word inside a longer flag name such as
    // "Non-Resident", so it must stand at the start or directly after a comma.
    EXPECT_EQ((le32_to_cpu(d.flags) & ATTR_DEF_RESIDENT) != 0, flags.find("Resident") == 0 || flags.find(",Resident") != std::string::npos);
    EXPECT_EQ((le32_to_cpu(d.flags) & ATTR_DEF_INDEXABLE) != 0, flags.find("Index") != std::string::npos);
  }
  // Catches lines from fsstat that are left over when the table on disk ends early.
  EXPECT_EQ(count, lines.size());
  EXPECT_EQ(le32_to_cpu(ad[0].type), AT_STANDARD_INFORMATION);
}

TEST_F(Layout, FinderInfoAndDeviceValuesAsWrittenByNtfs3g) {
  std::vector<uint8_t> afp = vol.attr_value(inode_of(img_, "/finder.txt"), AT_DATA, u"AFP_AfpInfo");
  ASSERT_EQ(afp.size(), sizeof(AFPINFO));
  const AFPINFO *ai = (const AFPINFO *)afp.data();
  EXPECT_EQ(le32_to_cpu(ai->signature), AFPINFO_SIGNATURE);
  EXPECT_EQ(le32_to_cpu(ai->version), AFPINFO_VERSION);
  EXPECT_EQ(sle32_to_cpu(ai->backup_time), AFPINFO_BACKUP_TIME_NEVER);
  // Finder information begins with a four-character type and a four-character creator, here TEXT
  // and ttxt. The length is given because the bytes have no terminator.
  EXPECT_EQ(std::string((const char *)ai->finder_info, 8), "TEXTttxt");

  struct Dev {
    const char *path;
    const u8 *magic;
    u64 major, minor;
  } devs[] = {{"/chr", NTFS_INTX_CHR_MAGIC, 1, 3}, {"/blk", NTFS_INTX_BLK_MAGIC, 8, 1}};
  for (const Dev &d : devs) {
    SCOPED_TRACE(d.path);
    std::vector<uint8_t> v = vol.attr_value(inode_of(img_, d.path), AT_DATA);
    ASSERT_EQ(v.size(), sizeof(DEVICE_FILE_VALUE));
    const DEVICE_FILE_VALUE *dv = (const DEVICE_FILE_VALUE *)v.data();
    // The magic is eight raw bytes, not a number, so it is compared without conversion.
    EXPECT_EQ(memcmp(dv->magic, d.magic, 8), 0);
    EXPECT_EQ(le64_to_cpu(dv->major), d.major);
    EXPECT_EQ(le64_to_cpu(dv->minor), d.minor);
  }
}

TEST_F(Layout, UpcaseTableReadByItsRuns) {
  std::vector<uint8_t> up = vol.attr_value(SYSFILE_UPCASE, AT_DATA);
  // One 16-bit entry for each possible UTF-16 unit, 131072 bytes in all. Fatal, so that the
  // look-ups below stay inside the table.
  ASSERT_EQ(up.size(), 65536u * sizeof(ntfschar));
  const ntfschar *t = (const ntfschar *)up.data();
  // The table is indexed by the character and yields its upper-case form; characters without one,
  // such as '0' below, yield themselves.
  EXPECT_EQ(le16_to_cpu(t[(u8)'a']), 'A');
  EXPECT_EQ(le16_to_cpu(t[(u8)'A']), 'A');
  EXPECT_EQ(le16_to_cpu(t[0x3C9]), 0x3A9); // omega
  EXPECT_EQ(le16_to_cpu(t[(u8)'0']), '0');
}

// ---------------------------------------------------------------------------------------------
// NTFS time

TEST(LayoutTime, ConversionsTable) {
  // NTFS counts units of 100 ns from 1601, so one second is 10000000 units, and NTFS_TIME_OFFSET
  // is the value for 1970. For 2020-01-01 that is (1577836800 + 11644473600) * 10000000 =
  // 132223104000000000.
  struct Case {
    s64 sec;
    long nsec;
    s64 ntfs;
  } cases[] = {
      {0, 0, NTFS_TIME_OFFSET},
      {1, 0, NTFS_TIME_OFFSET + 10000000},
      {1577836800, 0, 132223104000000000},          // 2020-01-01
      {1577836800, 123456700, 132223104001234567},
      {-1, 0, NTFS_TIME_OFFSET - 10000000},
      {-11644473600, 0, 0},                         // 1601-01-01
      {0, -100, NTFS_TIME_OFFSET - 1},              // just before 1970
      {-2, -500000000, NTFS_TIME_OFFSET - 25000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ntfs);
    EXPECT_EQ(sle64_to_cpu(utc2ntfs({c.sec, c.nsec})), c.ntfs);
    // Each row is also converted back, so its nanoseconds must be a multiple of 100 and must not
    // differ in sign from its seconds; otherwise the round trip would not give the same pair.
    struct timespec back = ntfs2utc(cpu_to_sle64(c.ntfs));
    EXPECT_EQ(back.tv_sec, c.sec);
    EXPECT_EQ(back.tv_nsec, c.nsec);
  }
}

TEST(LayoutTime, TruncationTowardZero) {
  struct Case {
    s64 ntfs;
    s64 sec;
    long nsec;
  } from_ntfs[] = {
      {NTFS_TIME_OFFSET + 15, 0, 1500},
      {NTFS_TIME_OFFSET - 15, 0, -1500},          // negative difference: both parts toward zero
      {NTFS_TIME_OFFSET - 10000015, -1, -1500},
      {NTFS_TIME_OFFSET + 19999999, 1, 999999900},
      {1, -11644473599, -999999900},              // one unit after 1601
  };
  for (const Case &c : from_ntfs) {
    SCOPED_TRACE(c.ntfs);
    // A difference of -10000015 units divides into -1 second with a remainder of -15 units, that
    // is -1500 ns; the remainder keeps the sign of the difference, as C division does.
    struct timespec ts = ntfs2utc(cpu_to_sle64(c.ntfs));
    EXPECT_EQ(ts.tv_sec, c.sec);
    EXPECT_EQ(ts.tv_nsec, c.nsec);
  }
  // Nanoseconds below 100 are dropped, toward zero on either side of 1970.
  EXPECT_EQ(sle64_to_cpu(utc2ntfs({0, 199})), NTFS_TIME_OFFSET + 1);
  EXPECT_EQ(sle64_to_cpu(utc2ntfs({0, -199})), NTFS_TIME_OFFSET - 1);
  // 99 ns is less than one unit and vanishes, which leaves 5 * 10000000.
  EXPECT_EQ(sle64_to_cpu(utc2ntfs({5, 99})), NTFS_TIME_OFFSET + 50000000);
}

TEST(LayoutTime, ExtremeValuesNeitherOverflowNorWrap) {
  // Every stored value converts; the extremes land about 29000 years either side.
  struct timespec lo = ntfs2utc(cpu_to_sle64(INT64_MIN));
  struct timespec hi = ntfs2utc(cpu_to_sle64(INT64_MAX));
  // INT64_MIN units are -922337203685.4775808 s; taking off the 11644473600 s between 1601 and
  // 1970 gives -933981677285 s and -477580800 ns. Subtracting the offset first in 64 bits would
  // overflow.
  EXPECT_EQ(lo.tv_sec, -933981677285);
  EXPECT_EQ(lo.tv_nsec, -477580800);
  EXPECT_EQ(hi.tv_sec, 910692730085);
  EXPECT_EQ(hi.tv_nsec, 477580700);
  // and back, exactly.
  EXPECT_EQ(sle64_to_cpu(utc2ntfs(hi)), INT64_MAX);
  EXPECT_EQ(sle64_to_cpu(utc2ntfs(lo)), INT64_MIN);
  // Times beyond NTFS's range clamp instead of wrapping into another date.
  EXPECT_EQ(sle64_to_cpu(utc2ntfs({INT64_MAX, 0})), INT64_MAX);
  EXPECT_EQ(sle64_to_cpu(utc2ntfs({INT64_MIN, 0})), INT64_MIN);
  // 10^12 seconds are 10^19 units, beyond the 64-bit limit of about 9.22 * 10^18, so the
  // multiplication alone would wrap if it were done unchecked in 64 bits.
  EXPECT_EQ(sle64_to_cpu(utc2ntfs({1000000000000, 0})), INT64_MAX);
}

TEST(LayoutTime, CurrentTimeIsTheKernelClockAtNtfsResolution) {
  struct timespec before, after;
  // The two readings enclose the calls under test, so the results can be bounded without knowing
  // the exact time.
  nanotime(&before);
  struct timespec now = ntfs_utc_current_time();
  s64 ntfs_now = sle64_to_cpu(ntfs_current_time());
  nanotime(&after);
  EXPECT_EQ(now.tv_nsec % 100, 0);
  auto ns = [](const struct timespec &t) { return (__int128)t.tv_sec * 1000000000 + t.tv_nsec; };
  // Rounding down to 100 ns can put now up to 99 ns before the first reading.
  EXPECT_LE(ns(before) - 99, ns(now));
  EXPECT_LE(ns(now), ns(after));
  // No slack is needed here, because utc2ntfs cuts the reading to the same unit.
  EXPECT_GE(ntfs_now, sle64_to_cpu(utc2ntfs(before)));
  EXPECT_LE(ntfs_now, sle64_to_cpu(utc2ntfs(after)));
}

// ---------------------------------------------------------------------------------------------
// Endian converters and MFT references

TEST(LayoutEndian, ConvertersReadLittleEndianBytes) {
  // The top byte 0x88 has its highest bit set, so the same eight bytes read as a negative number
  // in the signed conversion. The other bytes all differ, which exposes any wrong order.
  const u8 bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  le16 a;
  le32 b;
  le64 c;
  memcpy(&a, bytes, 2);
  memcpy(&b, bytes, 4);
  memcpy(&c, bytes, 8);
  EXPECT_EQ(le16_to_cpu(a), 0x0201);
  EXPECT_EQ(le32_to_cpu(b), 0x04030201u);
  EXPECT_EQ(le64_to_cpu(c), 0x8807060504030201ull);
  EXPECT_EQ(sle64_to_cpu(c), (s64)0x8807060504030201ull);
  EXPECT_LT(sle64_to_cpu(c), 0);
  // The pointer readers are also given odd addresses, as fields of packed structures may lie at
  // them.
  EXPECT_EQ(le16_to_cpup(bytes + 1), 0x0302);
  EXPECT_EQ(le32_to_cpup(bytes + 3), 0x07060504u);
  EXPECT_EQ(le64_to_cpup(bytes), 0x8807060504030201ull);
  u8 out[8] = {};
  cpu_to_le64p(out, 0x8807060504030201ull);
  EXPECT_EQ(memcmp(out, bytes, 8), 0);
  // Written at an odd address as well; the lowest byte, 0xDD, comes first in memory.
  cpu_to_le32p(out + 1, 0xAABBCCDDu);
  EXPECT_EQ(out[1], 0xDD);
  EXPECT_EQ(out[4], 0xAA);
  cpu_to_le16p(out, 0x1234);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  // Once converted, the magic must have the bytes of its name in reading order, as they lie on
  // disk.
  le32 stored = cpu_to_le32(MAGIC_FILE);
  EXPECT_EQ(memcmp(&stored, "FILE", 4), 0);
  stored = cpu_to_le32(MAGIC_INDX);
  EXPECT_EQ(memcmp(&stored, "INDX", 4), 0);
  EXPECT_EQ(sle16_to_cpu(cpu_to_sle16(-5)), -5);
  EXPECT_EQ(sle32_to_cpu(cpu_to_sle32(INT32_MIN)), INT32_MIN);
}

TEST(LayoutEndian, MagicsSpellTheirNames) {
  struct Case {
    u32 magic;
    const char *text;
  } cases[] = {{MAGIC_FILE, "FILE"}, {MAGIC_INDX, "INDX"}, {MAGIC_BAAD, "BAAD"}, {MAGIC_HOLE, "HOLE"},
               {MAGIC_RSTR, "RSTR"}, {MAGIC_RCRD, "RCRD"}, {MAGIC_CHKD, "CHKD"}};
  for (const Case &c : cases) {
    EXPECT_EQ(le32_to_cpup(c.text), c.magic) << c.text;
    EXPECT_TRUE(__ntfs_is_magicp((const le32 *)c.text, c.magic));
  }
  le64 oem;
  // The four blanks belong to the id and fill it up to eight bytes; the string's terminator is not
  // copied.
  memcpy(&oem, "NTFS    ", 8);
  EXPECT_EQ(le64_to_cpu(oem), NTFS_SB_MAGIC);
}

TEST(LayoutTypes, MftReferences) {
  // The sequence number takes the upper 16 bits, the record number the lower 48.
  MFT_REF r = MK_MREF(0x0000123456789ABCull, 0xFEDC);
  EXPECT_EQ(r, 0xFEDC123456789ABCull);
  EXPECT_EQ(MREF(r), 0x123456789ABCull);
  EXPECT_EQ(MSEQNO(r), 0xFEDC);
  // A record number above 48 bits cannot leak into the sequence number.
  EXPECT_EQ(MSEQNO(MK_MREF(0xFFFF000000000005ull, 1)), 1);
  leMFT_REF le = MK_LE_MREF(5, 5);
  EXPECT_EQ(MREF_LE(le), 5u);
  EXPECT_EQ(MSEQNO_LE(le), 5);
  u8 bytes[8];
  memcpy(bytes, &le, 8);
  // Little-endian order puts the record number in bytes 0 to 5 and the sequence number in bytes 6
  // and 7.
  EXPECT_EQ(bytes[0], 5);
  EXPECT_EQ(bytes[6], 5);
  EXPECT_EQ(le16_to_cpu(AT_UNNAMED[0]), 0);
  EXPECT_EQ(ascii(I30, I30_LEN), "$I30");
  // I30_LEN does not count the terminating zero, which is nevertheless present in the array.
  EXPECT_EQ(I30[I30_LEN], 0);
}

// ---------------------------------------------------------------------------------------------
// State bits

TEST(LayoutState, InodeBitsHaveTheirNumbersAndChangeAlone) {
  // The accessors are used through pointers, so they have to remain functions with these
  // signatures.
  struct Bit {
    void (*set)(ntfs_inode *);
    bool (*test)(const ntfs_inode *);
    u32 mask;
  } bits[] = {
      {NInoSetDeleted, NInoDeleted, 0x4},          {NInoSetReclaim, NInoReclaim, 0x8},
      {NInoSetAttrList, NInoAttrList, 0x10},       {NInoSetAttr, NInoAttr, 0x40},
      {NInoSetMstProtected, NInoMstProtected, 0x80}, {NInoSetNonResident, NInoNonResident, 0x100},
      {NInoSetCompressed, NInoCompressed, 0x200},  {NInoSetEncrypted, NInoEncrypted, 0x400},
      {NInoSetSparse, NInoSparse, 0x800},          {NInoSetSparseDisabled, NInoSparseDisabled, 0x1000},
      {NInoSetRaw, NInoRaw, 0x8000},               {NInoSetValidBackupTime, NInoValidBackupTime, 0x100000},
      {NInoSetValidFinderInfo, NInoValidFinderInfo, 0x400000},
  };
  for (const Bit &b : bits) {
    ntfs_inode ni{};
    b.set(&ni);
    // Compares the whole state word, so a setter that touches another bit fails too.
    EXPECT_EQ(ni.state, b.mask);
    EXPECT_TRUE(b.test(&ni));
    b.set(&ni); // setting twice changes nothing
    EXPECT_EQ(ni.state, b.mask);
    EXPECT_FALSE(NInoDirty(&ni));
  }
  struct Dirty {
    void (*set)(ntfs_inode *);
    bool (*test_clear)(ntfs_inode *);
    // mask is the one bit that set must add and test_clear must take away again.
    u32 mask;
  } dirty[] = {
      {NInoSetMrecNeedsDirtying, NInoTestClearMrecNeedsDirtying, 0x4000},
      {NInoSetDirtyTimes, NInoTestClearDirtyTimes, 0x10000},
      {NInoSetDirtyFileAttributes, NInoTestClearDirtyFileAttributes, 0x20000},
      {NInoSetDirtySizes, NInoTestClearDirtySizes, 0x40000},
      {NInoSetDirtySetFileBits, NInoTestClearDirtySetFileBits, 0x80000},
      {NInoSetDirtyBackupTime, NInoTestClearDirtyBackupTime, 0x200000},
      {NInoSetDirtyFinderInfo, NInoTestClearDirtyFinderInfo, 0x800000},
  };
  for (const Dirty &d : dirty) {
    ntfs_inode ni{};
    ni.state = 0x3; // Locked and Alloc stay untouched
    d.set(&ni);
    EXPECT_EQ(ni.state, 0x3 | d.mask);
    // 0x4000 is the exception in this table: it asks for the record to be dirtied and does not
    // count as dirty itself.
    EXPECT_EQ(NInoDirty(&ni), d.mask != 0x4000);
    // The first call reports that the bit was set and clears it; the second finds it clear and
    // returns false.
    EXPECT_TRUE(d.test_clear(&ni));
    EXPECT_FALSE(d.test_clear(&ni));
    EXPECT_EQ(ni.state, 0x3u);
  }
  ntfs_inode ni{};
  ni.state = 0x3;
  EXPECT_TRUE(NInoLocked(&ni));
  EXPECT_TRUE(NInoAlloc(&ni));
  NInoSetAttrList(&ni);
  NInoSetIndexAllocPresent(&ni);
  EXPECT_TRUE(NInoNonResident(&ni)); // one bit, two names
  NInoClearIndexAllocPresent(&ni);
  EXPECT_FALSE(NInoNonResident(&ni));
  // Clears both low bits in one call and leaves the attribute list bit: 0x13 becomes 0x10.
  NInoClearAllocLocked(&ni);
  EXPECT_EQ(ni.state, 0x10u);
  NInoClearAttrList(&ni);
  NInoSetSparse(&ni);
  NInoClearSparse(&ni);
  NInoSetDirtyBackupTime(&ni);
  NInoClearDirtyBackupTime(&ni);
  NInoSetDirtyFinderInfo(&ni);
  NInoClearDirtyFinderInfo(&ni);
  NInoSetAttrListNonResident(&ni);
  // Every bit set since then was cleared again, so the 0x20 set last must stand alone.
  EXPECT_EQ(ni.state, 0x20u);
}

TEST(LayoutState, VolumeBitsHaveTheirNumbers) {
  struct Bit {
    void (*set)(ntfs_volume *);
    bool (*test)(const ntfs_volume *);
    u32 mask;
  } bits[] = {
      {NVolSetErrors, NVolErrors, 0x1},
      {NVolSetCaseSensitive, NVolCaseSensitive, 0x2},
      {NVolSetLogFileEmpty, NVolLogFileEmpty, 0x4},
      {NVolSetQuotaOutOfDate, NVolQuotaOutOfDate, 0x8},
      {NVolSetUsnJrnlStamped, NVolUsnJrnlStamped, 0x10},
      {NVolSetCompressionEnabled, NVolCompressionEnabled, 0x40},
      {NVolSetReadOnly, NVolReadOnly, 0x80},
      {NVolSetUseSDAttr, NVolUseSDAttr, 0x100},
      {NVolSetPostponedRelease, NVolPostponedRelease, 0x200},
      {NVolSetHasGUID, NVolHasGUID, 0x400},
  };
  for (const Bit &b : bits) {
    ntfs_volume vol{};
    b.set(&vol);
    EXPECT_EQ(vol.state, b.mask);
    EXPECT_TRUE(b.test(&vol));
    // This is bit 0x20, which is missing from the table above; none of the other bits may make it
    // read as set. It is tested by itself at the end.
    EXPECT_FALSE(NVolSparseEnabled(&vol));
  }
  ntfs_volume vol{};
  vol.state = 0x200 | 0x1;
  NVolClearPostponedRelease(&vol);
  EXPECT_EQ(vol.state, 0x1u);
  // Clearing a bit that is already clear must change nothing, and bit 0x1 must survive both calls.
  NVolClearPostponedRelease(&vol);
  EXPECT_EQ(vol.state, 0x1u);
  vol.state = 0x20;
  EXPECT_TRUE(NVolSparseEnabled(&vol));
}

TEST(LayoutState, ConcurrentChangesOfDifferentBitsAllTakeEffect) {
  ntfs_inode ni{};
  ntfs_volume vol{};
  constexpr int rounds = 20000;
  // Both threads change the same two state words. If the accessors did a plain read, change and
  // write, one thread could write back an old value and undo the other's bit; they have to be
  // atomic.
  std::thread t1([&] {
    for (int i = 0; i < rounds; i++) {
      NInoSetDirtyTimes(&ni);
      (void)NInoTestClearDirtyTimes(&ni);
      NVolSetPostponedRelease(&vol);
      NVolClearPostponedRelease(&vol);
    }
  });
  std::thread t2([&] {
    for (int i = 0; i < rounds; i++) {
      NInoSetDirtySizes(&ni);
      NVolSetErrors(&vol);
    }
    // Set once, after the loop, so a loss could not be covered up by a later round.
    NInoSetValidFinderInfo(&ni);
  });
  t1.join();
  t2.join();
  // The first thread ends each round with its bits cleared, so what remains is what the second one
  // set: 0x40000 and 0x400000 in the inode, 0x1 in the volume.
  EXPECT_EQ(ni.state, 0x40000u | 0x400000u);
  EXPECT_EQ(vol.state, 0x1u);
}

TEST(LayoutState, SearchContextFlagByte) {
  // The single-bit fields share storage with flags, and the checks fix their order from the lowest
  // bit up.
  ntfs_attr_search_ctx ctx{};
  ctx.is_first = 1;
  EXPECT_EQ(ctx.flags, 0x1);
  ctx.is_iteration = 1;
  EXPECT_EQ(ctx.flags, 0x3);
  ctx.is_error = 1;
  EXPECT_EQ(ctx.flags, 0x7);
  ctx.is_mft_locked = 1;
  EXPECT_EQ(ctx.flags, 0xF);
  ctx.error = 28;
  // The mask limits the comparison to the low 32 bits, which are the ones the error occupies.
  EXPECT_EQ((uintptr_t)ctx.m & 0xFFFFFFFFu, 28u); // the error shares the record pointer's slot
}

// ---------------------------------------------------------------------------------------------
// Intrusive lists

struct Item {
  int v;
  // The link is part of the element, so the lists allocate nothing; they are told which member to
  // use through &Item::link.
  ntfs_list_link<Item> link;
};

std::vector<int> values(ntfs_list_head<Item> &h) {
  std::vector<int> v;
  // Follows the forward links alone. The backward ones are tested through the removals.
  for (Item *i = h.lh_first; i; i = i->link.le_next) v.push_back(i->v);
  return v;
}
// The tail queue uses the same link type as the list, so one Item can serve both.
std::vector<int> values(ntfs_tailq_head<Item> &h) {
  std::vector<int> v;
  for (Item *i = h.tqh_first; i; i = i->link.le_next) v.push_back(i->v);
  return v;
}

TEST(LayoutLists, ListInsertAndRemoveAnywhere) {
  Item a{1, {}}, b{2, {}}, c{3, {}};
  ntfs_list_head<Item> h{};
  // Inserting at the head reverses the order, hence 3, 2, 1.
  for (Item *i : {&a, &b, &c}) ntfs_list_insert_head(&h, i, &Item::link);
  EXPECT_EQ(values(h), (std::vector<int>{3, 2, 1}));
  // The call gets no list head, so the link itself has to lead back to the pointer that refers to
  // the element; for the first element that pointer is lh_first.
  ntfs_list_remove(&b, &Item::link); // middle
  EXPECT_EQ(values(h), (std::vector<int>{3, 1}));
  ntfs_list_remove(&c, &Item::link); // head
  EXPECT_EQ(values(h), (std::vector<int>{1}));
  ntfs_list_remove(&a, &Item::link); // last
  EXPECT_EQ(h.lh_first, nullptr);
}

TEST(LayoutLists, TailQueueKeepsItsTail) {
  Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}};
  ntfs_tailq_head<Item> h;
  // Needed before any insertion: the tail pointer of an empty queue refers to the queue's own
  // tqh_first, so a head with unset or zero fields would not do.
  ntfs_tailq_init(&h);
  // Insertion at the head of an empty queue must move the tail pointer as well, or the later
  // append of c would not end up behind b.
  ntfs_tailq_insert_head(&h, &b, &Item::link);
  ntfs_tailq_insert_head(&h, &a, &Item::link);
  ntfs_tailq_insert_tail(&h, &c, &Item::link);
  EXPECT_EQ(values(h), (std::vector<int>{1, 2, 3}));
  ntfs_tailq_remove(&h, &c, &Item::link); // the tail: the next append goes after b
  ntfs_tailq_insert_tail(&h, &d, &Item::link);
  EXPECT_EQ(values(h), (std::vector<int>{1, 2, 4}));
  ntfs_tailq_remove(&h, &a, &Item::link);
  ntfs_tailq_remove(&h, &b, &Item::link);
  ntfs_tailq_remove(&h, &d, &Item::link);
  EXPECT_EQ(h.tqh_first, nullptr);
  // After the last removal the tail pointer must be back at the head's own slot; the append that
  // follows writes through it.
  EXPECT_EQ(h.tqh_last, &h.tqh_first);
  ntfs_tailq_insert_tail(&h, &c, &Item::link);
  EXPECT_EQ(values(h), (std::vector<int>{3}));
}

} // namespace
