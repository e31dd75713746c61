// Raw NTFS image reader for tests: geometry, MFT records, attributes and their values, read by
// byte offsets with its own fixup removal and mapping pairs decoding.
#include "support/rawvol.h"

#include "support/fixtures.h"

#include <algorithm>
#include <stdexcept>

namespace kt {

// Reads an NTFS image straight from its bytes and turns it into geometry, records, attributes and
// values, reporting unusable data by exceptions. The constructor parses the boot sector and then
// record 0 of $MFT, whose runs become mft_runs_; from then on a record number is turned into bytes
// through read_runs. A record has to pass unfix before attributes parses it, because until then
// the last two bytes of each 512-byte block hold a stamp and not the record's data. Fixed-width
// fields go through the little-endian readers, so one that runs past its buffer throws.
uint16_t get_le16(const std::vector<uint8_t> &b, size_t off) {
  if (off + 2 > b.size()) throw std::out_of_range("get_le16");
  return (uint16_t)(b[off] | (b[off + 1] << 8));
}

uint32_t get_le32(const std::vector<uint8_t> &b, size_t off) {
  if (off + 4 > b.size()) throw std::out_of_range("get_le32");
  // The low half comes first: bytes 78 56 34 12 give 0x5678 | 0x1234 << 16 = 0x12345678.
  return (uint32_t)get_le16(b, off) | ((uint32_t)get_le16(b, off + 2) << 16);
}

uint64_t get_le64(const std::vector<uint8_t> &b, size_t off) {
  if (off + 8 > b.size()) throw std::out_of_range("get_le64");
  return (uint64_t)get_le32(b, off) | ((uint64_t)get_le32(b, off + 4) << 32);
}

// Record and index block sizes: positive = clusters, else 2^-v bytes.
static uint32_t decode_size(int8_t v, uint32_t cluster_size) {
  // With 4096-byte clusters 1 gives 4096, while -10 (stored as 0xF6) gives 1 << 10 = 1024, a size
  // below one cluster.
  if (v > 0) return (uint32_t)v * cluster_size;
  return 1u << (-v);
}

RawVolume::RawVolume(const std::string &path) : path_(path) {
  std::vector<uint8_t> bs = boot_sector();
  if (get_le64(bs, 3) != 0x202020205346544Eull) throw std::runtime_error("not an NTFS boot sector");
  sector_size = get_le16(bs, 0x0B);
  cluster_size = sector_size * bs[0x0D];
  total_sectors = (int64_t)get_le64(bs, 0x28);
  mft_lcn = (int64_t)get_le64(bs, 0x30);
  mftmirr_lcn = (int64_t)get_le64(bs, 0x38);
  mft_record_size = decode_size((int8_t)bs[0x40], cluster_size);
  index_block_size = decode_size((int8_t)bs[0x44], cluster_size);
  serial = get_le64(bs, 0x48);
  // Cluster and record size are divisors in read_runs and mft_record_count, so a zero must stop
  // here.
  if (!sector_size || !cluster_size || mft_record_size < 512) throw std::runtime_error("bad geometry");

  // $MFT's own record, at the start of its first cluster, tells where the rest lies.
  std::vector<uint8_t> rec0 = read((uint64_t)mft_lcn * cluster_size, mft_record_size);
  if (!unfix(rec0)) throw std::runtime_error("torn $MFT record 0");
  for (const RawAttr &a : attributes(rec0)) {
    if (a.type != 0x80 || !a.name.empty() || !a.non_resident) continue;
    // Only the piece that starts at VCN 0 supplies the size of the whole attribute; further pieces
    // just add runs.
    if (a.lowest_vcn == 0) mft_data_size_ = a.data_size;
    mft_runs_.insert(mft_runs_.end(), a.runs.begin(), a.runs.end());
  }
  if (mft_runs_.empty()) throw std::runtime_error("$MFT has no $DATA runs");
  std::sort(mft_runs_.begin(), mft_runs_.end(),
            [](const RawRun &x, const RawRun &y) { return x.vcn < y.vcn; });
}

std::vector<uint8_t> RawVolume::read(uint64_t off, size_t len) const {
  return read_file_range(path_, off, len);
}

// Integer division leaves out an incomplete record at the end.
uint64_t RawVolume::mft_record_count() const { return (uint64_t)mft_data_size_ / mft_record_size; }

std::vector<uint8_t> RawVolume::read_runs(const std::vector<RawRun> &runs, uint64_t off,
                                          size_t len) const {
  std::vector<uint8_t> out(len, 0);
  size_t done = 0;
  // Each pass finds the run holding the position and goes to the end of that run or of the
  // request, whichever is nearer. With 4096-byte clusters and runs {vcn 0, lcn 100, length 2} and
  // {2, -1, 3}, reading 4096 bytes at 6144 copies 2048 bytes from 100 * 4096 + 6144 = 415744, then
  // takes 2048 from the hole.
  while (done < len) {
    uint64_t pos = off + done;
    int64_t vcn = (int64_t)(pos / cluster_size);
    const RawRun *r = nullptr;
    for (const RawRun &x : runs)
      if (vcn >= x.vcn && vcn < x.vcn + x.length) r = &x;
    if (!r) throw std::runtime_error("offset beyond the runs");
    uint64_t run_end = (uint64_t)(r->vcn + r->length) * cluster_size;
    size_t n = (size_t)std::min<uint64_t>(len - done, run_end - pos);
    // Nothing is read for a hole, since out started as zeroes.
    if (r->lcn >= 0) {
      uint64_t dev = (uint64_t)r->lcn * cluster_size + (pos - (uint64_t)r->vcn * cluster_size);
      std::vector<uint8_t> part = read(dev, n);
      std::copy(part.begin(), part.end(), out.begin() + (ptrdiff_t)done);
    }
    done += n;
  }
  return out;
}

std::vector<uint8_t> RawVolume::mft_record_raw(uint64_t n) const {
  if (n >= mft_record_count()) throw std::out_of_range("MFT record beyond $MFT");
  return read_runs(mft_runs_, n * mft_record_size, mft_record_size);
}

std::vector<uint8_t> RawVolume::mft_record(uint64_t n) const {
  std::vector<uint8_t> rec = mft_record_raw(n);
  if (!unfix(rec)) throw std::runtime_error("torn MFT record " + std::to_string(n));
  return rec;
}

bool RawVolume::unfix(std::vector<uint8_t> &rec) {
  uint16_t usa_ofs = get_le16(rec, 4), usa_count = get_le16(rec, 6);
  // The count covers the stamp itself and one saved word for each 512-byte block, so a 1024-byte
  // record needs 3.
  if (usa_count == 0 || (size_t)(usa_count - 1) * 512 != rec.size()) return false;
  if ((size_t)usa_ofs + 2u * usa_count > rec.size()) return false;
  uint16_t usn = get_le16(rec, usa_ofs);
  for (size_t i = 1; i < usa_count; i++) {
    size_t end = i * 512 - 2;
    // In a 1024-byte record the stamp is compared at 510 and 1022, and the saved word then
    // replaces it. A mismatch returns with earlier blocks already restored, so the caller must
    // drop the record.
    if (get_le16(rec, end) != usn) return false;
    rec[end] = rec[usa_ofs + 2 * i];
    rec[end + 1] = rec[usa_ofs + 2 * i + 1];
  }
  return true;
}

std::vector<RawRun> RawVolume::decode_runs(const std::vector<uint8_t> &buf, size_t off, size_t end,
                                           int64_t lowest_vcn) {
  std::vector<RawRun> runs;
  int64_t vcn = lowest_vcn, lcn = 0;
  // The low half of a header byte gives the size of the length field, the high half that of the
  // LCN delta. From VCN 0, bytes 11 04 64, 11 02 F6, 01 03, 00 decode to {0, 100, 4}, {4, 90, 2}
  // and the hole {6, -1, 3}.
  while (off < end && buf.at(off) != 0) {
    unsigned len_bytes = buf[off] & 0xF, ofs_bytes = buf[off] >> 4;
    off++;
    if (len_bytes == 0 || len_bytes > 8 || ofs_bytes > 8 || off + len_bytes + ofs_bytes > end)
      throw std::runtime_error("bad mapping pairs");
    int64_t length = 0;
    for (unsigned i = 0; i < len_bytes; i++) length |= (int64_t)buf[off + i] << (8 * i);
    off += len_bytes;
    RawRun r{vcn, -1, length};
    // A hole leaves lcn alone, so the next delta counts from the last run that had clusters.
    if (ofs_bytes) {
      int64_t delta = 0;
      for (unsigned i = 0; i < ofs_bytes; i++) delta |= (int64_t)((uint64_t)buf[off + i] << (8 * i));
      // The top bit of the last byte makes the delta negative: F6 is 246 - 256 = -10. Eight bytes
      // fill the value already, and a shift by 64 would be undefined.
      if (buf[off + ofs_bytes - 1] & 0x80 && ofs_bytes < 8) delta -= (int64_t)1 << (8 * ofs_bytes);
      lcn += delta;
      r.lcn = lcn;
    }
    off += ofs_bytes;
    runs.push_back(r);
    vcn += length;
  }
  return runs;
}

std::vector<RawAttr> RawVolume::attributes(const std::vector<uint8_t> &rec) {
  std::vector<RawAttr> out;
  uint32_t pos = get_le16(rec, 0x14), used = get_le32(rec, 0x18);
  if (used > rec.size()) throw std::runtime_error("bytes_in_use beyond the record");
  while (pos + 8 <= used) {
    RawAttr a;
    a.type = get_le32(rec, pos);
    if (a.type == 0xFFFFFFFF) break;
    a.offset = pos;
    a.length = get_le32(rec, pos + 4);
    // The lower bound also keeps the walk moving, since a length of 0 would never advance pos.
    if (a.length < 16 || pos + a.length > used) throw std::runtime_error("bad attribute length");
    a.non_resident = rec[pos + 8] != 0;
    unsigned name_len = rec[pos + 9];
    uint16_t name_off = get_le16(rec, pos + 10);
    // The name length counts 16-bit units, hence the step of two bytes.
    for (unsigned i = 0; i < name_len; i++) a.name.push_back((char16_t)get_le16(rec, pos + name_off + 2 * i));
    a.flags = get_le16(rec, pos + 12);
    if (!a.non_resident) {
      a.value_length = get_le32(rec, pos + 16);
      // The stored offset is relative to the attribute; with pos added it indexes rec, as
      // attr_value needs.
      a.value_offset = pos + get_le16(rec, pos + 20);
      if (a.value_offset + a.value_length > pos + a.length) throw std::runtime_error("bad value");
    } else {
      a.lowest_vcn = (int64_t)get_le64(rec, pos + 16);
      a.highest_vcn = (int64_t)get_le64(rec, pos + 24);
      uint16_t mp = get_le16(rec, pos + 32);
      a.allocated_size = (int64_t)get_le64(rec, pos + 40);
      a.data_size = (int64_t)get_le64(rec, pos + 48);
      a.initialized_size = (int64_t)get_le64(rec, pos + 56);
      a.runs = decode_runs(rec, pos + mp, pos + a.length, a.lowest_vcn);
    }
    out.push_back(a);
    pos += a.length;
  }
  return out;
}

RawAttr RawVolume::find_attr(uint64_t n, uint32_t type, const std::u16string &name) const {
  for (const RawAttr &a : attributes(mft_record(n)))
    if (a.type == type && a.name == name) return a;
  throw std::runtime_error("no such attribute in record " + std::to_string(n));
}

std::vector<uint8_t> RawVolume::attr_value(uint64_t n, uint32_t type, const std::u16string &name) const {
  std::vector<uint8_t> rec = mft_record(n);
  std::vector<RawRun> runs;
  int64_t size = -1;
  // A resident match returns at once, while non-resident pieces in this record are joined. If none
  // of them starts at VCN 0, size stays -1 and the attribute counts as missing.
  for (const RawAttr &a : attributes(rec)) {
    if (a.type != type || a.name != name) continue;
    if (!a.non_resident)
      return std::vector<uint8_t>(rec.begin() + a.value_offset,
                                  rec.begin() + a.value_offset + a.value_length);
    if (a.lowest_vcn == 0) size = a.data_size;
    runs.insert(runs.end(), a.runs.begin(), a.runs.end());
  }
  if (size < 0) throw std::runtime_error("no such attribute in record " + std::to_string(n));
  return read_runs(runs, 0, (size_t)size);
}

} // namespace kt
