#!/usr/bin/env python3
"""End-to-end reading through the kernel host, as root with /dev/fuse (exit 77, skipped,
otherwise). Volumes are mounted with mount_kelvra (which starts the host and loads the
extension) and used by ordinary Linux programs.

  fuse_read_e2e.py FuseRead BUILD_DIR SHARED_DIR
    populated.img of the standard fixture set and the three Windows-made volumes: the manifest
    of each mount (manifest.py) equals The Sleuth Kit's reading of the image (tsk_manifest.py)
    translated into this system's presentation (presentation.py); on populated.img also the
    compressed files read at any offset, links, Interix special files, case-insensitive look-up
    and the case-sensitive mount (-s), and the 3000-entry directory listed by ls -l, by
    getdents64 with small buffers and by a listing that goes back and forth with
    telldir/seekdir: every name once.
  fuse_read_e2e.py FuseDamaged BUILD_DIR SHARED_DIR
    every damaged volume of the fixture set mounted read-only (and those the mount itself
    refuses to write, read-write) and the Windows volume with 2 MiB clusters: the extension's
    messages in the host's log, mount_kelvra's exit status and message, a walk over what
    mounted that ends, the mount point never left hung, the image unchanged, and the same host
    serving the next mount.

Nothing is left behind: every mount, loop device and the host go in the cleanup, even when a
check fails or the test is interrupted; every program runs with a deadline."""
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import presentation  # noqa: E402

MODE, BUILD, SHARED = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
TOOLS = os.path.join(SHARED, 'tools')
WINDOWS = os.path.join(SHARED, 'fixtures', 'windows')
MOUNT = os.path.join(BUILD, 'mount', 'mount_kelvra')
HOST = os.path.join(BUILD, 'khost', 'kelvra_khost')
DIRWALK = os.path.join(BUILD, 'tests', 'e2e_dirwalk')

if os.geteuid() != 0 or not os.path.exists('/dev/fuse'):
    print('skipped: needs root and /dev/fuse')
    sys.exit(77)

# The host that mount_kelvra starts runs with glibc's heap checks where the system has them, so
# that a write into freed memory stops it at once rather than some mounts later (or never).
# (A host built with AddressSanitizer has its own checks and must not load the library.)
def _sanitized(path):
    try:
        with open(path, 'rb') as f:
            return b'__asan_init' in f.read()
    except OSError:
        return False


HEAP_CHECK = {}
for lib in ('/lib/x86_64-linux-gnu/libc_malloc_debug.so.0', '/usr/lib64/libc_malloc_debug.so.0'):
    if os.path.exists(lib) and not _sanitized(HOST):
        HEAP_CHECK = {'GLIBC_TUNABLES': 'glibc.malloc.check=3', 'LD_PRELOAD': lib}
        break

fails = 0


def ok(what):
    print('ok: ' + what, flush=True)


def bad(what, detail=''):
    global fails
    fails += 1
    print('FAIL: ' + what + (': ' + detail if detail else ''), flush=True)


def check(cond, what, detail=''):
    if cond:
        ok(what)
    else:
        bad(what, detail)
    return cond


def same(got, want, what):
    return check(got == want, what, '%r != %r' % (got, want))


def run(args, timeout=120, **kw):
    """Runs a program with a deadline; a program that overruns it counts as failed (rc None)."""
    try:
        return subprocess.run(args, capture_output=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(args, None, e.stdout or b'', e.stderr or b'')


class Session:
    """The work folder, the host with its private socket, and what was mounted or attached."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix='e2e-read.', dir=BUILD)
        self.sock = os.path.join(self.work, 'khost.sock')
        os.environ['KELVRA_SOCKET'] = self.sock
        self.mounts = set()
        self.loops = []
        self.n = 0

    def folder(self, name):
        self.n += 1
        p = os.path.join(self.work, '%s.%d' % (name, self.n))
        os.mkdir(p)
        return p

    # --- the host
    def host_pid(self):
        try:
            with open(self.sock + '.pid') as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def status(self):
        r = run([HOST, '--status'], timeout=30)
        return None if r.returncode != 0 else r.stdout.decode()

    def log(self):
        try:
            with open(self.sock + '.log', 'rb') as f:
                return f.read().decode('utf-8', 'replace')
        except OSError:
            return ''

    # --- mounts
    def mount(self, dev, mnt, opts=()):
        r = run([MOUNT] + list(opts) + [dev, mnt], timeout=120,
                env=dict(os.environ, KELVRA_SOCKET=self.sock, **HEAP_CHECK))
        self.mounts.add(mnt)
        return r

    def umount(self, mnt):
        r = run(['umount', mnt], timeout=60)
        if r.returncode == 0:
            self.mounts.discard(mnt)
        # The host unmounts its side once the FUSE session has ended.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and mnt in (self.status() or ''):
            time.sleep(0.05)
        return r.returncode == 0 and mnt not in (self.status() or '')

    @staticmethod
    def fuse_connection(mnt):
        """The FUSE connection number of the mount at mnt, from mountinfo (never touching the
        mount point itself, which may not answer)."""
        with open('/proc/self/mountinfo') as f:
            for line in f:
                fields = line.split()
                if len(fields) > 4 and fields[4] == mnt and ' - fuse' in line:
                    return int(fields[2].split(':')[1])
        return None

    def loop(self, image, offset, size):
        """A read-only loop device over size bytes of image from offset (None without loop
        devices)."""
        r = run(['losetup', '-f', '--show', '-r', '-o', str(offset), '--sizelimit', str(size),
                 image], timeout=60)
        if r.returncode != 0:
            return None
        dev = r.stdout.decode().strip()
        self.loops.append(dev)
        return dev

    def cleanup(self):
        for mnt in list(self.mounts):
            conn = self.fuse_connection(mnt)
            if conn is not None:
                try:
                    with open('/sys/fs/fuse/connections/%d/abort' % conn, 'w') as f:
                        f.write('1')
                except OSError:
                    pass
            run(['umount', '-l', mnt], timeout=30)
        if os.path.exists(self.sock):
            run([HOST, '--stop'], timeout=60)
        pid = self.host_pid()
        if pid:
            for _ in range(100):
                if not alive(pid):
                    break
                time.sleep(0.1)
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for dev in self.loops:
            run(['losetup', '-d', dev], timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)


def alive(pid):
    """Whether process pid still runs (a zombie waiting for its reaper does not count)."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().split(')')[-1].split()[0] != 'Z'
    except OSError:
        return False


def md5_file(path):
    h = hashlib.md5()
    with open(path, 'rb') as f:
        for c in iter(lambda: f.read(1 << 20), b''):
            h.update(c)
    return h.hexdigest()


def fixture_dir():
    r = run([os.path.join(BUILD, 'tests', 'e2e_fixture_dir')], timeout=600)
    if r.returncode != 0:
        raise RuntimeError('the fixture set cannot be made: ' + r.stdout.decode() +
                           r.stderr.decode())
    return r.stdout.decode().strip()


def windows_volume(s, gz, start, count):
    """The partition of a Windows-made disk image: a read-only loop device over the unpacked
    disk, or (without loop devices) a sparse copy of the partition."""
    disk = os.path.join(s.work, gz.split('.')[0] + '.disk')
    if gz.endswith('.tgz'):
        r = run(['tar', 'xzf', os.path.join(WINDOWS, gz), '-C', s.work], timeout=300)
        disk = os.path.join(s.work, 'ntfs.raw')
    else:
        r = run(['sh', '-c', 'zcat "$1" | dd of="$2" bs=1M conv=sparse status=none', 'sh',
                 os.path.join(WINDOWS, gz), disk], timeout=300)
    if r.returncode != 0:
        raise RuntimeError('cannot unpack ' + gz)
    dev = s.loop(disk, start * 512, count * 512)
    if dev:
        return dev
    part = disk + '.part'
    with open(disk, 'rb') as fi, open(part, 'wb') as fo:
        fo.truncate(count * 512)
        p, end = start * 512, (start + count) * 512
        while p < end:
            try:
                d = os.lseek(fi.fileno(), p, os.SEEK_DATA)
            except OSError:
                break
            if d >= end:
                break
            h = min(os.lseek(fi.fileno(), d, os.SEEK_HOLE), end)
            while d < h:
                k = min(h - d, 1 << 20)
                os.pwrite(fo.fileno(), os.pread(fi.fileno(), k, d), d - start * 512)
                d += k
            p = h
    os.unlink(disk)
    return part


# ---------------------------------------------------------------------------------------------
# Reading.

def compare_manifest(s, label, dev, opts=(), case_sensitive=False, reading=None):
    """Mounts dev and compares its manifest with The Sleuth Kit's reading (made here unless
    given). The mount point (None when it did not mount) and the reading."""
    reading = reading or presentation.Reading(TOOLS, dev)
    want = presentation.expected(reading, case_sensitive)
    mnt = s.folder('mnt')
    r = s.mount(dev, mnt, opts)
    if not check(r.returncode == 0, '%s: mount_kelvra %s mounts' % (label, ' '.join(opts)),
                 r.stderr.decode(errors='replace')):
        return None, reading
    try:
        got = presentation.manifest(TOOLS, mnt)
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        bad('%s: manifest.py reads the mount' % label, str(e))
        return mnt, reading
    diff = presentation.differences(want, got)
    check(not diff and len(want) > 0,
          '%s: the manifest (%d lines) equals The Sleuth Kit\'s reading' % (label, len(want)),
          '\n  ' + '\n  '.join(diff))
    return mnt, reading


def read_at_offsets(path, data, what):
    """Reads of the file at many offsets and lengths (page and compression-block boundaries,
    odd sizes) give the bytes at those offsets."""
    n = len(data)
    points = sorted({0, 1, 4095, 4096, 4097, 65535, 65536, 65537, n // 3, n // 2, n - 1,
                     n - 4096, n - 65536} & set(range(max(n, 1))))
    lengths = (1, 17, 4096, 65536 + 3, 300000)
    wrong = []
    try:
        with open(path, 'rb', buffering=0) as f:
            for off in points:
                for ln in lengths:
                    got = os.pread(f.fileno(), ln, off)
                    if got != data[off:off + ln]:
                        wrong.append('%d+%d' % (off, ln))
            if os.pread(f.fileno(), 10, n + 5) != b'':
                wrong.append('past the end')
    except OSError as e:
        wrong.append(str(e))
    check(not wrong, what, 'wrong at ' + ', '.join(wrong[:10]))


def listing_checks(s, dev, names_3000):
    """The 3000-entry directory listed by real programs: every name exactly once, and a listing
    resumed after many entries (small getdents64 buffers, telldir/seekdir back and forth) misses
    and repeats nothing. Each lister runs on a new mount, so the extension answers it (not the
    Linux kernel's cache of an earlier listing)."""
    want = sorted(names_3000)
    listers = [
        ('ls -l', lambda d: [l.split()[-1] for l in run(['ls', '-l', d]).stdout.decode()
                              .splitlines() if not l.startswith('total')]),
        ('getdents64 with a 64-byte buffer', lambda d: dirwalk('getdents', d, 64)),
        ('getdents64 with a 1000-byte buffer', lambda d: dirwalk('getdents', d, 1000)),
        ('telldir/seekdir every 7 entries', lambda d: dirwalk('seekdir', d, 7)),
        ('telldir/seekdir every 1000 entries', lambda d: dirwalk('seekdir', d, 1000)),
    ]
    first = None
    for what, lister in listers:
        mnt = s.folder('mnt')
        r = s.mount(dev, mnt)
        if not check(r.returncode == 0, 'mount for ' + what, r.stderr.decode(errors='replace')):
            continue
        try:
            got = lister(os.path.join(mnt, 'dir_3000'))
        except RuntimeError as e:
            bad(what + ' of dir_3000', str(e))
            got = None
        s.umount(mnt)
        if got is None:
            continue
        dup = len(got) - len(set(got))
        check(sorted(got) == want, '%s of dir_3000 lists every name once' % what,
              '%d names, %d repeated, missing %s, unexpected %s' % (
                  len(got), dup, sorted(set(want) - set(got))[:5],
                  sorted(set(got) - set(want))[:5]))
        if first is None:
            first = got
        elif sorted(got) == want:
            same(got == first, True, '%s lists in the same order as ls -l' % what)


def dirwalk(mode, d, n):
    r = run([DIRWALK, mode, d, str(n)], timeout=120)
    if r.returncode != 0:
        raise RuntimeError('e2e_dirwalk %s %s (%s): %s' % (mode, n, r.returncode,
                                                         r.stderr.decode(errors='replace')))
    return r.stdout.decode('utf-8', 'surrogateescape').splitlines()


def program(args, timeout=60):
    r = run(args, timeout=timeout)
    return r.returncode, r.stdout


def private_copy(s, image):
    """A copy of a shared fixture in the run's work folder. ntfs-3g's tools refuse an image that
    another program holds open, and the unit tests read the shared fixtures with them meanwhile."""
    copy = os.path.join(s.work, 'ro-' + os.path.basename(image))
    run(['cp', '--sparse=always', image, copy], timeout=120)
    return copy


def fuse_read(s):
    fixtures = fixture_dir()
    populated = private_copy(s, os.path.join(fixtures, 'populated.img'))
    before = md5_file(populated)
    reading = presentation.Reading(TOOLS, populated)

    # --- populated.img: the manifest, then what programs see of its parts.
    mnt, _ = compare_manifest(s, 'populated.img', populated, reading=reading)
    host = s.host_pid()
    if mnt:
        check(host is not None and alive(host), 'mount_kelvra started the host')
        # Compressed files (made by ntfs-3g) read byte-exact at any offset.
        for f in ('comp/text.txt', 'comp/random.bin', 'comp/zeros.bin', 'comp/mixed.bin',
                  'sparse.bin', 'fragmented.bin'):
            data = reading.content(reading.ents[f][2])
            read_at_offsets(os.path.join(mnt, f), data, f + ' reads byte-exact at any offset')
        # Symbolic links of this system; ntfs-3g's are regular files; Interix special files.
        link = os.path.join(mnt, 'maclink')
        check(os.path.islink(link), "the 'slnk' file is a symbolic link")
        same(program(['readlink', link])[1], b'size_100.bin\n', 'readlink gives its target')
        same(program(['cat', link])[1], reading.content(reading.ents['size_100.bin'][2]),
             'cat follows it')
        same(program(['stat', '-c', '%F %s', os.path.join(mnt, 'intx_symlink')])[1],
             b'regular file 32\n', "ntfs-3g's symbolic link is a regular file")
        for f, kind, dev in (('chr', 'character special file', '1,3'),
                             ('blk', 'block special file', '8,1'), ('fifo', 'fifo', '0,0'),
                             ('sock', 'socket', '0,0')):
            same(program(['stat', '-c', '%F %t,%T', os.path.join(mnt, f)])[1],
                 ('%s %s\n' % (kind, dev)).encode(), 'the Interix file %s is a %s' % (f, kind))
        # Named streams through getfattr.
        rc, out = program(['getfattr', '--absolute-names', '--only-values', '-n',
                           'user.com.apple.ResourceFork', os.path.join(mnt, 'finder.txt')])
        same(hashlib.md5(out).hexdigest() if rc == 0 else rc,
             hashlib.md5(reading.content(dict((n, a) for n, a, _ in
                                              reading.streams['finder.txt'])['AFP_Resource']))
             .hexdigest(), 'getfattr reads the whole resource fork')
        # Look-up ignores case; the names the kernel shows are the stored ones.
        for typed, stored in (('names/LOWER.TXT', 'names/lower.txt'),
                              ('NAMES/mixedcase.txt', 'names/MixedCase.TXT'),
                              ('COMP/Text.TXT', 'comp/text.txt')):
            rc, out = program(['cat', os.path.join(mnt, typed)])
            same((rc, out), (0, reading.content(reading.ents[stored][2])),
                 'cat %s finds %s' % (typed, stored))
        for n in ('CaseDup', 'casedup', 'CASEDUP'):
            same(program(['cat', os.path.join(mnt, 'names', n)])[1], n.encode(),
                 'names/%s (equal but for case to two others) is itself' % n)
        check(s.umount(mnt), 'umount unmounts populated.img')

    # --- The case-sensitive mount: the same manifest; names differing in case are not found.
    mnt, _ = compare_manifest(s, 'populated.img (-s)', populated, ('-s',), True, reading)
    if mnt:
        same(program(['cat', os.path.join(mnt, 'names', 'lower.txt')])[1], b'lower.txt',
             '-s: the exact name is found')
        rc, out = program(['stat', os.path.join(mnt, 'names', 'LOWER.TXT')])
        check(rc != 0, '-s: names/LOWER.TXT is not found')
        for n in ('CaseDup', 'casedup', 'CASEDUP'):
            same(program(['cat', os.path.join(mnt, 'names', n)])[1], n.encode(),
                 '-s: names/%s is itself' % n)
        check(s.umount(mnt), 'umount unmounts the case-sensitive mount')

    # Many short listings, each of a directory Linux has not cached yet: every directory is
    # opened, listed and closed again at once, mount after mount (a closed directory's handle
    # must not be touched by the listing that answered just before the close).
    small = sorted(p for p, e in reading.ents.items()
                   if e[0] == 'd' and p != 'dir_3000' and '/' not in p)
    wrong = []
    for i in range(40):
        mnt = s.folder('mnt')
        if s.mount(populated, mnt).returncode != 0:
            wrong.append('mount %d failed' % i)
            break
        for d in [''] + small:
            r = run(['ls', '-l', os.path.join(mnt, d)], timeout=60)
            if r.returncode != 0:
                wrong.append('ls -l %s: %s' % (d, r.stderr.decode(errors='replace')[:200]))
        if not s.umount(mnt):
            wrong.append('umount %d failed' % i)
        if wrong:
            break
    check(not wrong, '40 mounts of populated.img, each directory listed once', '; '.join(wrong))
    same(s.host_pid(), host, 'the same host served them all')

    names_3000 = [p.split('/', 1)[1] for p in reading.ents if p.startswith('dir_3000/')]
    same(len(names_3000), 3000, 'The Sleuth Kit lists 3000 names in dir_3000')
    listing_checks(s, populated, names_3000)
    same(md5_file(populated), before, 'the read-only mounts left populated.img as it was')

    # --- The Windows-made volumes (one of them with files Windows compressed).
    for gz, start, count in (('ntfs-lastaccess.raw.gz', 128, 518144),
                             ('ntfs-ramslack.raw.gz', 128, 2091008),
                             ('ntfs.tgz', 2048, 134211584)):
        dev = windows_volume(s, gz, start, count)
        mnt, win = compare_manifest(s, gz, dev)
        if mnt:
            if gz == 'ntfs-ramslack.raw.gz':
                addr = win.ents['1.txt'][2]
                r = run(['istat', dev, addr.split('-')[0]], timeout=60)
                check(b'Non-Resident, Compressed' in r.stdout, '1.txt is compressed by Windows')
                read_at_offsets(os.path.join(mnt, '1.txt'), win.content(addr),
                                'the file Windows compressed reads byte-exact at any offset')
            check(s.umount(mnt), 'umount unmounts ' + gz)
        for d in s.loops:
            run(['losetup', '-d', d], timeout=30)
        s.loops = []
        for f in os.listdir(s.work):
            if f.endswith('.disk') or f.endswith('.raw') or f.endswith('.part'):
                os.unlink(os.path.join(s.work, f))


# ---------------------------------------------------------------------------------------------
# Damaged volumes.

# What a mount of each damaged fixture reports: the read-only mount's line in the extension's
# log (None: the damage lies in ordinary files, which the mount does not read, so it reports
# nothing), and for the volumes a read-write mount refuses or treats specially, that mount's
# exit status and line.
DAMAGES = [
    ('bad-mirr-stale.img',
     '$MFTMirr does not match $MFT.  Will not be able to remount read-write.  Run ntfsfix '
     'and/or chkdsk.',
     (71, 'Input/output error', '$MFTMirr does not match $MFT.  Run ntfsfix and/or chkdsk.')),
    ('bad-dirty.img', 'NTFS volume is dirty.  You should unmount it and run chkdsk.',
     (0, None, 'Volume has errors.  Leaving volume marked dirty.  Run chkdsk.')),
    ('bad-logfile-rstr.img',
     '$LogFile is not clean.  Will not be able to remount read-write.  Mount in Windows.',
     (71, 'Read-only file system', '$LogFile is not clean.  Mount in Windows.')),
] + [('bad-%s.img' % k, None, None) for k in (
    'attr-len', 'backup-boot', 'bitmap-clear', 'bitmap-set', 'dangling', 'fn-parent',
    'idx-order', 'idx-usa', 'init-gt-size', 'link-count', 'mft-magic', 'mftbmp-clear',
    'not-in-use', 'rec-usa', 'res-len', 'root-order', 'run-beyond', 'run-overlap', 'seq-no',
    'size-gt-alloc', 'upcase')]

WALK = r'''
import json, os, stat, sys
root = sys.argv[1]; seen = 0; errors = {}
def note(e): errors[e.strerror] = errors.get(e.strerror, 0) + 1
for d, dirs, files in os.walk(root, onerror=note):
    for n in dirs + files:
        p = os.path.join(d, n); seen += 1
        try:
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode): os.readlink(p)
            elif stat.S_ISREG(st.st_mode):
                with open(p, 'rb') as f:
                    while f.read(1 << 20): pass
            if stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode):
                for x in os.listxattr(p, follow_symlinks=False):
                    os.getxattr(p, x, follow_symlinks=False)
        except OSError as e: note(e)
print(json.dumps({'seen': seen, 'errors': errors}))
'''


def mount_line(log, line):
    """Whether the log holds the extension's message line ending in line."""
    return any(l.endswith('): ' + line) for l in log.splitlines())


def fuse_damaged(s):
    fixtures = fixture_dir()
    host = None
    for name, ro_line, rw in DAMAGES:
        image = private_copy(s, os.path.join(fixtures, name))
        before = md5_file(image)
        mnt = s.folder('mnt')
        at = len(s.log())
        r = s.mount(image, mnt)
        logged = s.log()[at:]
        if not check(r.returncode == 0, '%s mounts read-only' % name,
                     '%s %s' % (r.returncode, r.stderr.decode(errors='replace'))):
            continue
        if host is None:
            host = s.host_pid()
        if ro_line:
            check(mount_line(logged, ro_line), '%s: the mount says "%s"' % (name, ro_line),
                  logged)
        else:
            check('NTFS-fs' not in logged, '%s: the mount reports nothing' % name, logged)
        at = len(s.log())
        w = run([sys.executable, '-c', WALK, mnt], timeout=300)
        walked = json.loads(w.stdout) if w.returncode == 0 else None
        if check(walked is not None and walked['seen'] > 0,
                 '%s: a walk reading every file ends (%s)' % (name, walked),
                 'exit %s %s' % (w.returncode, w.stderr.decode(errors='replace')[-500:])):
            # Damage met on the way fails the call that met it, as an I/O error that the
            # extension reports in its log, or as a name that leads nowhere.
            errs = set(walked['errors'])
            check(errs <= {'Input/output error', 'No such file or directory'},
                  '%s: the walk meets only I/O errors and missing names' % name, str(errs))
            if 'Input/output error' in errs:
                check('NTFS-fs error' in s.log()[at:], '%s: the I/O errors are reported' % name,
                      s.log()[at:][-1000:])
        check(run(['stat', mnt], timeout=30).returncode == 0,
              '%s: the mount point still answers' % name)
        check(s.umount(mnt), '%s: umount unmounts' % name)
        check(not os.path.ismount(mnt) and os.listdir(mnt) == [],
              '%s: the mount point is an empty folder again' % name)
        same(md5_file(image), before, '%s: the read-only mount left the image as it was' % name)
        if rw:
            want_rc, want_err, rw_line = rw
            copy = os.path.join(s.work, name)
            run(['cp', '--sparse=always', image, copy], timeout=60)
            mnt = s.folder('mnt')
            at = len(s.log())
            r = s.mount(copy, mnt, ('-o', 'nobrowse'))
            err = r.stderr.decode(errors='replace')
            same(r.returncode, want_rc, '%s: the read-write mount exits %d' % (name, want_rc))
            if want_err:
                same(err.strip(), 'mount_kelvra: %s on %s: %s' % (copy, mnt, want_err),
                     '%s: mount_kelvra says why' % name)
                check(not os.path.ismount(mnt) and os.listdir(mnt) == [],
                      '%s: nothing is left mounted' % name)
            elif r.returncode == 0:
                check(s.umount(mnt), '%s: umount unmounts the read-write mount' % name)
            check(mount_line(s.log()[at:], rw_line), '%s: the read-write mount says "%s"' %
                  (name, rw_line), s.log()[at:])
            os.unlink(copy)
        same(s.host_pid(), host, '%s: the same host still serves' % name)
        check(host is not None and alive(host), '%s: the host runs' % name)
        os.unlink(image)

    # A volume with 2 MiB clusters, which the extension refuses.
    dev = windows_volume(s, 'ntfs-2m.raw.gz', 128, 2091008)
    mnt = s.folder('mnt')
    at = len(s.log())
    r = s.mount(dev, mnt)
    logged = s.log()[at:]
    same(r.returncode, 71, 'ntfs-2m: mount_kelvra exits 71')
    same(r.stderr.decode(errors='replace').strip(),
         'mount_kelvra: %s on %s: Input/output error' % (dev, mnt),
         'ntfs-2m: mount_kelvra says why')
    for line in ('Primary boot sector is invalid.',
                 'Mount option errors=recover not used.  Aborting without trying to recover.'):
        check(mount_line(logged, line), 'ntfs-2m: the extension says "%s"' % line, logged)
    check(not os.path.ismount(mnt) and os.listdir(mnt) == [], 'ntfs-2m: nothing is mounted')

    # The host serves the next mount as if nothing had happened.
    populated = private_copy(s, os.path.join(fixtures, 'populated.img'))
    mnt = s.folder('mnt')
    r = s.mount(populated, mnt)
    if check(r.returncode == 0, 'populated.img mounts after the damaged volumes'):
        same(program(['cat', os.path.join(mnt, 'streams.txt')])[1], b'main data\n',
             'and reads')
        check(s.umount(mnt), 'and unmounts')
    same(s.host_pid(), host, 'one host served every mount')
    same(s.status(), '', 'the host serves nothing more')


def main():
    s = Session()
    # An interrupted run (ctest's deadline) still cleans up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    try:
        {'FuseRead': fuse_read, 'FuseDamaged': fuse_damaged}[MODE](s)
    except Exception as e:  # a broken step is a failure, and the cleanup still runs
        import traceback
        traceback.print_exc()
        bad('the run ended early', str(e))
    finally:
        s.cleanup()
    print('%d check(s) failed' % fails)
    return 1 if fails else 0


if __name__ == '__main__':
    sys.exit(main())
