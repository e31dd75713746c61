#!/usr/bin/env python3
"""Write benchmark through FUSE: kelvra (mount_kelvra -o nobrowse through the kernel host) beside
lowntfs-3g (default options), lowntfs-3g -o big_writes and ntfs-3g, on copies of one empty image
in the same run. As root.

  bench/fuse_write_bench.py [--build DIR] [--work DIR] [--rounds N] [--big-mib N]
                            [--creates N] [--create-bytes N] [--tree DIR] [--no-fsck]
                            [--only PHASE,...] [--sides SIDE,...]

Each round runs every side in turn, the order rotating from round to round; each side starts from
a fresh copy of the empty image and runs the phases one after another on it, each phase in a
mount of its own:
  seq_write  dd of --big-mib MiB (1 MiB requests) into a new file
  creates    --creates new files of --create-bytes bytes each in one new folder (python)
  untar      tar -x of a tarball of --tree (made once in the work folder; /usr/include)
  rm_rf      rm -rf of what untar made
A phase's time runs from its start until the data is on the image: the unmount, the file system
server's end (the peer's process ending; the kelvra host no longer listing the mount) and an
fsync of the image file are inside it, on every side alike. After each kelvra phase
../shared/tools/ntfs_fsck.py checks the image (outside the time) and its verdict is printed. The
kernel host's resident memory (VmRSS) is sampled every 20 ms while kelvra phases run. It prints
the median of each side, the ratios of each peer's times over kelvra's and the ratio of the
fastest peer's (above 1: kelvra is faster). --sides picks the sides (PROGRAM or PROGRAM:OPTIONS,
kelvra among them)."""
import argparse, os, statistics, subprocess, sys, threading, time

ap = argparse.ArgumentParser()
here = os.path.dirname(os.path.abspath(__file__))
ap.add_argument('--build', default=os.path.join(here, '..', 'build', 'default'))
ap.add_argument('--work', default=None)
ap.add_argument('--rounds', type=int, default=3)
ap.add_argument('--big-mib', type=int, default=1024)
ap.add_argument('--creates', type=int, default=10000)
ap.add_argument('--create-bytes', type=int, default=4096)
ap.add_argument('--tree', default='/usr/include')
ap.add_argument('--no-fsck', action='store_true')
ap.add_argument('--only', default='', help='comma-separated phases (default: all)')
ap.add_argument('--sides', default='kelvra,lowntfs-3g,lowntfs-3g:big_writes,ntfs-3g')
a = ap.parse_args()
build = os.path.abspath(a.build)
work = os.path.abspath(a.work or os.path.join(build, 'fuse-write-bench'))
os.makedirs(work, exist_ok=True)
size_mib = a.big_mib + 2048
pristine = os.path.join(work, 'empty-%d.img' % size_mib)
img = os.path.join(work, 'run.img')
tarball = os.path.join(work, 'tree.tar')
mnt = os.path.join(work, 'mnt')
os.makedirs(mnt, exist_ok=True)
sock = os.path.join(work, 'khost.sock')
env = dict(os.environ, KELVRA_SOCKET=sock)
host = os.path.join(build, 'khost', 'kelvra_khost')
mount_kelvra = os.path.join(build, 'mount', 'mount_kelvra')
fsck = os.path.join(here, '..', '..', 'shared', 'tools', 'ntfs_fsck.py')
if not os.path.exists(fsck):
    fsck = '/work/shared/tools/ntfs_fsck.py'

def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, env=env, **kw)

def mounted():
    with open('/proc/mounts') as f:
        return any(l.split()[1] == mnt for l in f)

def host_lists_mount():
    r = subprocess.run([host, '--status'], env=env, capture_output=True, text=True, timeout=30)
    return (' on %s' % mnt) in r.stdout

def host_pid():
    try:
        with open(sock + '.pid') as f:
            return int(f.read())
    except (OSError, ValueError):
        return None

phases = ['seq_write', 'creates', 'untar', 'rm_rf']
if a.only:
    phases = [p for p in phases if p in a.only.split(',')]
cmds = {
    'seq_write': 'dd if=/dev/zero of=%s/big.bin bs=1M count=%d status=none' % (mnt, a.big_mib),
    'creates': '''python3 -c "
import os
d = '%s/many'
os.mkdir(d)
data = b'x' * %d
for i in range(%d):
    with open('%%s/f%%06d' %% (d, i), 'wb') as f:
        f.write(data)
"''' % (mnt, a.create_bytes, a.creates),
    'untar': 'tar -C %s -xf %s' % (mnt, tarball),
    'rm_rf': 'rm -rf %s/%s' % (mnt, os.path.basename(a.tree.rstrip('/'))),
}

class Side:
    def __init__(self, spec):
        self.name = spec
        self.prog, _, self.opts = spec.partition(':')
        self.proc = None

    def mount(self):
        if self.prog == 'kelvra':
            sh('%s -o nobrowse %s %s' % (mount_kelvra, img, mnt))
            return
        self.proc = subprocess.Popen([self.prog, '-o', 'no_detach' + (',' + self.opts if self.opts
                                      else ''), img, mnt],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not mounted():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.proc.kill()
                raise SystemExit('%s did not mount' % self.name)
            time.sleep(0.02)

    def unmount(self):
        """Unmounts and returns once the server has written everything and ended."""
        sh('umount %s' % mnt)
        deadline = time.monotonic() + 600
        if self.prog == 'kelvra':
            while host_lists_mount():
                if time.monotonic() > deadline:
                    raise SystemExit('the kelvra host kept the mount')
                time.sleep(0.02)
        else:
            self.proc.wait(timeout=600)
            self.proc = None
        while mounted():
            if time.monotonic() > deadline:
                raise SystemExit('the mount at %s did not go' % mnt)
            time.sleep(0.02)

    def abandon(self):
        """After a failure: whatever is left of the mount and its server goes."""
        if mounted():
            subprocess.run(['umount', '-l', mnt])
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
        if self.prog == 'kelvra':
            subprocess.run([host, '--stop'], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)
            pid = host_pid()
            if pid and not os.path.exists('/proc/%d' % pid):
                os.unlink(sock + '.pid')

def fsync_image():
    fd = os.open(img, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)

class RssSampler:
    def __init__(self):
        self.peak = 0
        self.samples = []
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop.wait(0.02):
            pid = host_pid()
            if not pid:
                continue
            try:
                with open('/proc/%d/status' % pid) as f:
                    for l in f:
                        if l.startswith('VmRSS:'):
                            kb = int(l.split()[1])
                            self.peak = max(self.peak, kb)
                            self.samples.append(kb)
            except OSError:
                pass

    def end(self):
        self.stop.set()
        self.t.join()
        return self.peak

def make_inputs():
    if not os.path.exists(pristine):
        print('making %s (once)...' % pristine, flush=True)
        sh('truncate -s %dM %s.tmp && mkntfs -F -Q -q %s.tmp >/dev/null 2>&1' %
           (size_mib, pristine, pristine))
        os.rename(pristine + '.tmp', pristine)
    if 'untar' in phases and not os.path.exists(tarball):
        parent, base = os.path.split(a.tree.rstrip('/'))
        sh('tar -C %s -cf %s.tmp %s' % (parent, tarball, base))
        os.rename(tarball + '.tmp', tarball)

fsck_notes = []
rss_peaks = {}

def run_side(side, rnd):
    sh('cp --sparse=always %s %s' % (pristine, img))
    out = {}
    for ph in phases:
        if ph == 'rm_rf' and 'untar' not in phases:
            continue
        # Inputs in the page cache, the image's earlier writes on disk: only the phase is timed.
        if ph == 'untar':
            sh('cat %s > /dev/null' % tarball)
        sh('sync')
        side.mount()
        rss = RssSampler() if side.prog == 'kelvra' else None
        t0 = time.monotonic()
        try:
            sh(cmds[ph])
            t1 = time.monotonic()
        except subprocess.CalledProcessError as e:
            # A failed phase is reported, not timed; the side's later phases are skipped.
            note = 'round %d %s on %s FAILED (%s)' % (rnd + 1, ph, side.name, e.returncode)
            print('  ' + note, flush=True)
            fsck_notes.append(note)
            if rss:
                rss.end()
            side.abandon()
            return out
        finally:
            if mounted() and (side.prog != 'kelvra' or host_pid()):
                side.unmount()
        fsync_image()
        t2 = time.monotonic()
        if rss:
            peak = rss.end()
            rss_peaks.setdefault(ph, []).append(peak)
        out[ph] = (t2 - t0, t1 - t0)
        print('  round %d %-24s %-9s %8.3f s (%.3f before the unmount)%s' %
              (rnd + 1, side.name, ph, t2 - t0, t1 - t0,
               ', host VmRSS peak %d KiB' % rss.peak if rss else ''), flush=True)
        if side.prog == 'kelvra' and not a.no_fsck:
            r = subprocess.run([sys.executable, fsck, img], capture_output=True, text=True)
            errs = [l for l in r.stdout.splitlines() if 'ERROR' in l]
            verdict = 'clean' if r.returncode == 0 else '%d ERROR lines, e.g. %s' % (
                len(errs), '; '.join(errs[:3])[:300])
            fsck_notes.append('round %d %s: ntfs_fsck.py %s' % (rnd + 1, ph, verdict))
            print('  ' + fsck_notes[-1], flush=True)
    return out

if os.geteuid() != 0:
    raise SystemExit('run it as root (it mounts)')
if mounted():
    raise SystemExit('%s is mounted already' % mnt)
make_inputs()
sides = [Side(s) for s in a.sides.split(',')]
res = {s.name: {p: [] for p in phases} for s in sides}
host_rss_idle = None
try:
    for r in range(a.rounds):
        n = len(sides)
        order = sides[r % n:] + sides[:r % n]
        for s in order:
            for p, v in run_side(s, r).items():
                res[s.name][p].append(v)
            if s.prog == 'kelvra' and host_rss_idle is None:
                pid = host_pid()
                if pid:
                    with open('/proc/%d/status' % pid) as f:
                        host_rss_idle = next((int(l.split()[1]) for l in f
                                              if l.startswith('VmRSS:')), None)
        print('round %d done (%s)' % (r + 1, ', '.join(s.name for s in order)), flush=True)
finally:
    if mounted():
        subprocess.run(['umount', '-l', mnt])
    for s in sides:
        if s.proc:
            s.proc.kill()
            s.proc.wait()
    subprocess.run([host, '--stop'], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    if os.path.exists(img):
        os.unlink(img)

names = [s.name for s in sides]
print('\nseconds to the data on the image (median of %d rounds; in parentheses: before the '
      'unmount)' % a.rounds)
print('%-10s' % 'phase' + ''.join('%26s' % n for n in names))
for p in phases:
    if not any(res[n][p] for n in names):
        continue
    row = '%-10s' % p
    for n in names:
        if not res[n][p]:
            row += '%26s' % 'failed'
            continue
        tot = statistics.median(v[0] for v in res[n][p])
        op = statistics.median(v[1] for v in res[n][p])
        row += '%26s' % ('%.3f (%.3f) n=%d' % (tot, op, len(res[n][p])))
    print(row)
if 'kelvra' in names:
    print('\nratios (the peer\'s median time over kelvra\'s; above 1: kelvra is faster)')
    peers = [n for n in names if n != 'kelvra']
    print('%-10s' % 'phase' + ''.join('%26s' % n for n in peers) + '%26s' % 'fastest peer')
    for p in phases:
        if not res['kelvra'][p]:
            print('%-10s kelvra failed' % p)
            continue
        k = statistics.median(v[0] for v in res['kelvra'][p])
        times = [statistics.median(v[0] for v in res[n][p]) for n in peers if res[n][p]]
        print('%-10s' % p + ''.join(('%25.2fx' % (statistics.median(v[0] for v in res[n][p]) / k))
                                    if res[n][p] else '%26s' % '-' for n in peers) +
              ('%25.2fx' % (min(times) / k) if times else '%26s' % '-'))
    if a.big_mib and res['kelvra'].get('seq_write'):
        k = statistics.median(v[0] for v in res['kelvra']['seq_write'])
        print('\nseq_write: kelvra %.0f MiB/s' % (a.big_mib / k))
    print('\nkelvra_khost VmRSS peak per phase (KiB, each round): ' +
          '; '.join('%s %s' % (p, rss_peaks[p]) for p in phases if p in rss_peaks))
    if host_rss_idle:
        print('kelvra_khost VmRSS after the first round\'s last unmount: %d KiB' % host_rss_idle)
    for l in fsck_notes:
        print(l)
