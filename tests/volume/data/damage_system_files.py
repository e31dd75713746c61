#!/usr/bin/env python3
"""Damages the system files a mount reads first, one kind at a time (the shared ntfsimg.py module
does the reading and the multi-sector protection):

  damage_system_files.py IMG KIND

  mft-list          record 0 gets a resident $ATTRIBUTE_LIST naming each of its attributes
                    (valid: the volume still mounts)
  mft-list-short    the same with the first entry 24 bytes long (shorter than an entry's head)
  mft-list-name     the same with the first entry's name reaching past the entry
  mft-list-seq      the same with the $DATA entry carrying another sequence number
  mft-list-repeat   the list names the one $DATA extent twice, and $MFT/$DATA claims twice the
                    clusters its runs map (the second entry would send the walk back to the
                    first extent)
  mft-alloc-double  $MFT/$DATA claims twice the clusters its runs map
  attrdef-huge      $AttrDef's sizes become 1 GiB (its runs unchanged)
  objid-long        $Volume's $OBJECT_ID value length reaches past its attribute record
  objid-short       $Volume's $OBJECT_ID value is 8 bytes long (too short for a GUID)
The records changed in $MFT are copied to $MFTMirr, so only the named damage is there."""
import struct
import sys

sys.path.insert(0, sys.argv[3] if len(sys.argv) > 3 else '.')
import ntfsimg  # noqa: E402


def mirror(im, n):
    if n < 4:
        im.write(im.mirr_lcn * im.cs + n * im.rs, im.read(im.mft_off(n), im.rs))


def attribute_list(im, kind):
    r = im.rec(0)
    seq = struct.unpack_from('<H', r, 0x10)[0]
    entries = bytearray()
    attrs = list(im.attrs(r))
    for i, (p, a) in enumerate(attrs):
        t = struct.unpack_from('<I', a, 0)[0]
        inst = struct.unpack_from('<H', a, 0x0E)[0]
        e = bytearray(32)
        s = seq + 1 if (kind == 'mft-list-seq' and t == 0x80) else seq
        struct.pack_into('<IHBBqQH', e, 0, t, 32, 0, 26, 0, s << 48, inst)
        if i == 0 and kind == 'mft-list-short':
            e = e[:24]
            struct.pack_into('<H', e, 4, 24)
        if i == 0 and kind == 'mft-list-name':
            e[6] = 10  # 20 bytes of name from offset 26: past the 32-byte entry
        entries += e
        if kind == 'mft-list-repeat' and t == 0x80:
            entries += e
    inst = struct.unpack_from('<H', r, 0x28)[0]
    al = bytearray(24) + entries
    al += bytes((-len(al)) % 8)
    struct.pack_into('<IIBBHHHIHBB', al, 0, 0x20, len(al), 0, 0, 0x18, 0, inst, len(entries), 0x18, 0, 0)
    struct.pack_into('<H', r, 0x28, inst + 1)
    if kind == 'mft-list-repeat':
        p, a = im.find_attr(r, 0x80)
        alloc = struct.unpack_from('<q', r, p + 0x28)[0]
        struct.pack_into('<q', r, p + 0x28, 2 * alloc)
    # Insert after $STANDARD_INFORMATION, the first attribute.
    p1 = attrs[1][0]
    used = struct.unpack_from('<I', r, 0x18)[0]
    assert used + len(al) <= im.rs
    r[p1:used + len(al)] = al + r[p1:used]
    r = r[:im.rs]
    struct.pack_into('<I', r, 0x18, used + len(al))
    im.put_rec(0, r)
    mirror(im, 0)


def main():
    im = ntfsimg.Img(sys.argv[1])
    kind = sys.argv[2]
    if kind.startswith('mft-list'):
        attribute_list(im, kind)
    elif kind == 'mft-alloc-double':
        r = im.rec(0)
        p, a = im.find_attr(r, 0x80)
        alloc = struct.unpack_from('<q', r, p + 0x28)[0]
        struct.pack_into('<q', r, p + 0x28, 2 * alloc)
        im.put_rec(0, r)
        mirror(im, 0)
    elif kind == 'attrdef-huge':
        r = im.rec(4)
        p, a = im.find_attr(r, 0x80)
        struct.pack_into('<qqq', r, p + 0x28, 1 << 30, 1 << 30, 1 << 30)
        im.put_rec(4, r)
        mirror(im, 4)
    elif kind in ('objid-long', 'objid-short'):
        r = im.rec(3)
        p, a = im.find_attr(r, 0x40)
        struct.pack_into('<I', r, p + 0x10, 0x1000 if kind == 'objid-long' else 8)
        im.put_rec(3, r)
        mirror(im, 3)
    else:
        sys.exit('unknown kind ' + kind)


main()
