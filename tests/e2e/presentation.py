"""How kelvra presents an NTFS volume to the programs that use a mount, written from what the file
system promises (never from its code), for comparing The Sleuth Kit's reading of an image
(../shared/tools/tsk_manifest.py, which shows the volume as ntfs-3g would) with the manifest of
a mount (../shared/tools/manifest.py run on our FUSE mount).

What differs between the two readings, and how expected() turns one into the other:
- Names (of files and of named streams) reach programs in Unicode decomposed form, except the
  ranges U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF, which stay as stored; the
  private-use characters of the Services for Macintosh rules come back as the characters they
  stand for (U+F001-U+F01F the controls 0x01-0x1F, U+F020-U+F027 '"' '*' ':' '<' '>' '?' '\\'
  '|', U+F028 / U+F029 a space / a period when they end the name); a '/' that another system
  stored in a name is shown as '_'.
- Special files: Interix FIFOs, sockets and devices (system files with a resident value of 0
  or 1 bytes or a 24-byte "IntxCHR"/"IntxBLK" record) are shown as such by both; ntfs-3g's own
  symbolic links ("IntxLNK" files) are ordinary regular files here; a regular file of at most
  1024 bytes whose Finder information says type 'slnk' and creator 'rhap' is a symbolic link
  whose target is the file's data.
- Named streams are extended attributes: "AFP_AfpInfo" is shown as com.apple.FinderInfo (its
  32 bytes of Finder information, present when not all zero; a hidden file shows the Finder's
  invisible flag in it; a symbolic link shows its type and creator as zero), "AFP_Resource" as
  com.apple.ResourceFork (absent when empty), the other names that Services for Macintosh
  reserves ("AFP_DeskTop", "AFP_IdIndex", "Comments") are not shown, nor names the kernel keeps
  for itself ("com.apple.system." ...). Reserved names compare ignoring case unless the mount is
  case-sensitive (mount_kelvra -s).
- Linux itself refuses "user." attributes on anything but regular files and directories (getxattr
  answers ENODATA), which manifest.py records as an "xattr-error".

The Sleuth Kit's own limits (../shared/tools/README.md): fls lists names left behind in freed
index blocks as live and loses the names of some empty named streams, so on volumes that had
deletions or directory streams its reading can be wrong; the volumes compared here have neither
(a difference of that kind is checked with istat and ntfs_fsck.py before it is blamed on us).
"""
import contextlib
import hashlib
import io
import os
import runpy
import subprocess
import sys
import unicodedata

FILE_ATTR_HIDDEN = 0x2

# Normalisation: the ranges the platform's name convention leaves as they are.
_EXEMPT = ((0x2000, 0x2FFF), (0xF900, 0xFAFF), (0x2F800, 0x2FAFF))

# Services for Macintosh: private-use stand-ins of the characters NTFS names cannot hold.
_SFM_SPECIALS = '"*:<>?\\|'


def _exempt(c):
    o = ord(c)
    return any(lo <= o <= hi for lo, hi in _EXEMPT)


def decomposed(name):
    """The name in the platform's decomposed form (NFD but for the exempt ranges)."""
    out, run = [], []
    for c in name:
        if _exempt(c):
            out.append(unicodedata.normalize('NFD', ''.join(run)))
            run = []
            out.append(c)
        else:
            run.append(c)
    out.append(unicodedata.normalize('NFD', ''.join(run)))
    return ''.join(out)


def sfm_back(name):
    """The name with the Services for Macintosh stand-ins turned back into their characters."""
    out = []
    for k, c in enumerate(name):
        o = ord(c)
        if 0xF001 <= o <= 0xF01F:
            c = chr(o - 0xF000)
        elif 0xF020 <= o < 0xF020 + len(_SFM_SPECIALS):
            c = _SFM_SPECIALS[o - 0xF020]
        elif k + 1 == len(name) and o == 0xF028:
            c = ' '
        elif k + 1 == len(name) and o == 0xF029:
            c = '.'
        elif c == '/':
            c = '_'
        out.append(c)
    return ''.join(out)


def shown_name(stored):
    """A stored name (as The Sleuth Kit prints it, UTF-8) as programs see it on our mount."""
    return decomposed(sfm_back(stored))


def shown_path(path):
    return '/'.join(shown_name(c) for c in path.split('/'))


def _same_name(a, b, case_sensitive):
    if case_sensitive:
        return a == b
    # The reserved names are ASCII: a stored name equal to one ignoring case is ASCII too.
    return len(a) == len(b) and a.isascii() and a.upper() == b.upper()


def _md5(b):
    return hashlib.md5(b).hexdigest()


def finder_info(afp):
    """The 32 bytes of Finder information an AFP_AfpInfo value holds, or zeros when the value is
    not a valid record: the signature "AFP\\0", version 0x00010000, and at least 60 bytes (the
    record Services for Macintosh writes; this system writes 64)."""
    if (afp is None or len(afp) < 60 or afp[0:4] != b'AFP\0' or
            afp[4:8] != (0x00010000).to_bytes(4, 'little')):
        return bytearray(32)
    return bytearray(afp[16:48])


class Reading:
    """The Sleuth Kit's reading of one image (tsk_manifest.py run in this process, so that its
    tables of entries, streams and file attribute flags can be used too)."""

    def __init__(self, tools, image):
        self.image = image
        argv = sys.argv
        sys.argv = ['tsk_manifest.py', image]
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                g = runpy.run_path(os.path.join(tools, 'tsk_manifest.py'), run_name='tsk')
        finally:
            sys.argv = argv
        self.rows = g['rows']        # [path, type, size, names, md5, stream=size:md5 ...]
        self.ents = g['ents']        # path -> (type, inode, data address, size)
        self.streams = g['streams']  # path -> [(stream name, address, size)]
        self.flags = g['flags']      # inode -> $STANDARD_INFORMATION file attributes

    def content(self, addr):
        return subprocess.run(['icat', self.image, addr], capture_output=True,
                              check=True).stdout


def expected(reading, case_sensitive=False):
    """The manifest lines (as manifest.py prints them) that a mount of the image must show."""
    rows = []
    for cols in reading.rows:
        path, t, size, names, h = cols[:5]
        kind, inode, addr, _ = reading.ents[path]
        attrs = reading.flags.get(inode, 0)
        if t.startswith('l('):
            # An ntfs-3g symbolic link: a regular file holding its Interix record.
            data = reading.content(addr)
            t, size, h = 'f', str(len(data)), _md5(data)
        told = dict(c.rpartition('=')[::2] for c in cols[5:])  # stream -> "size:md5"
        afp = None
        shown = []
        for sname, saddr, ssize in sorted(reading.streams.get(path, [])):
            if _same_name(sname, 'AFP_AfpInfo', case_sensitive):
                afp = reading.content(saddr) if ssize else b''
                continue
            if _same_name(sname, 'AFP_Resource', case_sensitive):
                if ssize:
                    shown.append(('com.apple.ResourceFork', told[sname]))
                continue
            if any(_same_name(sname, r, case_sensitive)
                   for r in ('AFP_DeskTop', 'AFP_IdIndex', 'Comments')):
                continue
            xname = shown_name(sname)
            if xname.startswith('com.apple.system.'):
                continue
            shown.append((xname, told[sname]))
        fi = finder_info(afp)
        if attrs & FILE_ATTR_HIDDEN:
            fi[8] |= 0x40  # the Finder's invisible flag stands for the hidden attribute
        if t == 'f' and int(size) <= 1024 and fi[0:8] == b'slnkrhap':
            target = reading.content(addr) if addr and int(size) else b''
            t, size, h = 'l(%s)' % target.decode('utf-8', 'surrogateescape'), '0', '-'
            fi[0:8] = bytes(8)  # a link's type and creator are not shown
        if any(fi):
            shown.append(('com.apple.FinderInfo', '32:' + _md5(bytes(fi))))
        xattrs = ['%s=%s' % s for s in sorted(shown, key=lambda s: 'user.' + s[0])]
        if xattrs and t != 'd' and t != 'f':
            xattrs = ['xattr-error:No data available']  # Linux: no user.* on special files
        rows.append([shown_path(path), t, size, names, h] + xattrs)
    return sorted('\t'.join(r) for r in rows)


def manifest(tools, root, timeout=600):
    """manifest.py's lines for a mounted tree."""
    out = subprocess.run([sys.executable, os.path.join(tools, 'manifest.py'), root],
                         capture_output=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError('manifest.py failed: ' + out.stderr.decode(errors='replace')[-2000:])
    return out.stdout.decode('utf-8', 'surrogateescape').splitlines()


def differences(want, got, limit=20):
    """Lines missing from got and lines got has in excess, at most limit of each."""
    w, g = set(want), set(got)
    missing = sorted(w - g)[:limit]
    extra = sorted(g - w)[:limit]
    dup = len(got) - len(g)
    return ['missing: ' + l[:300] for l in missing] + ['unexpected: ' + l[:300] for l in extra] + \
        (['%d repeated line(s)' % dup] if dup else [])
