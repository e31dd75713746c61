#!/usr/bin/env python3
"""journal_tool.py - edits and cuts of test volumes for the journal and system-file tests, on top
of the shared image inspector (ntfsimg.py, found through NTFSIMG_DIR).

usage: journal_tool.py cut SRC DST START COUNT   # copy sectors START.. of a sparse disk, holes kept
       journal_tool.py quota IMG FLAGS [VERSION]  # set the quota defaults entry's flags (and version)
       journal_tool.py sii-cycle IMG              # $Secure/$SII's first block names itself as child
       journal_tool.py mirror-flip IMG REC        # change a byte of $MFTMirr's copy of record REC
       journal_tool.py max-set IMG OFS VALUE      # set the 64-bit field at OFS of $UsnJrnl's $Max
       journal_tool.py max-len IMG LEN            # make $UsnJrnl's resident $Max LEN bytes long
       journal_tool.py vol-flags IMG FLAGS        # set bits in $Volume's volume flags
"""
import os, struct, sys

sys.path.insert(0, os.environ.get('NTFSIMG_DIR', os.path.dirname(__file__)))
from ntfsimg import Img  # noqa: E402


def cut(src, dst, start, count):
    fi = os.open(src, os.O_RDONLY)
    fo = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    s, n = start * 512, count * 512
    e = s + n
    os.ftruncate(fo, n)
    p = s
    while p < e:
        try:
            d = os.lseek(fi, p, os.SEEK_DATA)
        except OSError:
            break
        if d >= e:
            break
        h = min(os.lseek(fi, d, os.SEEK_HOLE), e)
        while d < h:
            k = min(h - d, 1 << 20)
            os.pwrite(fo, os.pread(fi, k, d), d - s)
            d += k
        p = h


def extend_record(im, name):
    return im.dir_entries(11)[name]


def quota(img, flags, version=None):
    im = Img(img)
    n = extend_record(im, '$Quota')
    r = im.rec(n)
    p, a = im.find_attr(r, 0x90, '$Q')
    vo = struct.unpack_from('<H', a, 0x14)[0]
    base = p + vo + 16  # the index header
    eo, used = struct.unpack_from('<II', r, base)
    e = base + eo
    while e < base + used:
        do, dl = struct.unpack_from('<HH', r, e)
        ln, kl, fl = struct.unpack_from('<HHH', r, e + 8)
        if fl & 2:
            break
        if kl == 4 and struct.unpack_from('<I', r, e + 16)[0] == 1:
            if version is not None:
                struct.pack_into('<I', r, e + do, version)
            struct.pack_into('<I', r, e + do + 4, flags)
            im.put_rec(n, r)
            return
        e += ln
    raise SystemExit('no quota defaults entry')


def sii_cycle(img):
    im = Img(img)
    runs = im.attr_runs(9, 0xA0, '$SII')
    off = runs[0][1] * im.cs
    b = im.fixup(im.read(off, im.ibs))
    assert b[:4] == b'INDX'
    eo, used, alloc = struct.unpack_from('<III', b, 24)
    e = 24 + eo
    while True:
        ln, kl, fl = struct.unpack_from('<HHH', b, e + 8)
        if fl & 2:
            break
        e += ln
    # The END entry becomes a node entry whose child is the block itself (VCN 0).
    struct.pack_into('<HH', b, e + 8, 24, 0)
    struct.pack_into('<H', b, e + 12, 3)
    struct.pack_into('<q', b, e + 16, 0)
    struct.pack_into('<I', b, 28, e + 24 - 24)
    b[36] |= 1
    im.write(off, im.unfix(b))


def mirror_flip(img, rec):
    im = Img(img)
    off = im.mirr_lcn * im.cs + rec * im.rs
    b = im.read(off, im.rs)
    ao = struct.unpack_from('<H', b, 0x14)[0]
    b[ao + 0x0C] ^= 0x40  # a flag byte of the first attribute, well inside bytes in use
    im.write(off, b)


def resident_value(im, n, typ, name):
    """The record n (fixed up), and the offsets of the resident attribute and its value."""
    r = im.rec(n)
    p, a = im.find_attr(r, typ, name)
    assert a[8] == 0, 'not resident'
    return r, p, p + struct.unpack_from('<H', a, 0x14)[0]


def max_set(img, ofs, value):
    im = Img(img)
    n = extend_record(im, '$UsnJrnl')
    r, p, v = resident_value(im, n, 0x80, '$Max')
    struct.pack_into('<q', r, v + ofs, value)
    im.put_rec(n, r)


def max_len(img, length):
    im = Img(img)
    n = extend_record(im, '$UsnJrnl')
    r, p, v = resident_value(im, n, 0x80, '$Max')
    struct.pack_into('<I', r, p + 0x10, length)
    im.put_rec(n, r)


def vol_flags(img, flags):
    im = Img(img)
    r, p, v = resident_value(im, 3, 0x70, '')
    f = struct.unpack_from('<H', r, v + 10)[0]
    struct.pack_into('<H', r, v + 10, f | flags)
    im.put_rec(3, r)
    # $Volume is one of the records $MFTMirr holds.
    im.write(im.mirr_lcn * im.cs + 3 * im.rs, im.read(im.mft_off(3), im.rs))


def main(argv):
    cmd = argv[1]
    if cmd == 'cut':
        cut(argv[2], argv[3], int(argv[4]), int(argv[5]))
    elif cmd == 'quota':
        quota(argv[2], int(argv[3], 0), int(argv[4], 0) if len(argv) > 4 else None)
    elif cmd == 'sii-cycle':
        sii_cycle(argv[2])
    elif cmd == 'mirror-flip':
        mirror_flip(argv[2], int(argv[3]))
    elif cmd == 'max-set':
        max_set(argv[2], int(argv[3], 0), int(argv[4], 0))
    elif cmd == 'max-len':
        max_len(argv[2], int(argv[3], 0))
    elif cmd == 'vol-flags':
        vol_flags(argv[2], int(argv[3], 0))
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
