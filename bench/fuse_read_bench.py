#!/usr/bin/env python3
"""Read benchmark through FUSE: kelvra (mount_kelvra through the kernel host) beside lowntfs-3g
and ntfs-3g, on the same image in the same run. As root.

  bench/fuse_read_bench.py [--build DIR] [--work DIR] [--rounds N] [--big-mib N]
                           [--small N] [--entries N] [--populated IMG]

The image (made once in the work folder and kept for later runs) holds a file of --big-mib MiB,
--small files of 4 KiB in one folder and --entries empty files in another, all written by
ntfs-3g. Each round mounts every side in turn (read-only, one at a time: ntfs-3g refuses an
image another program holds), the order rotating from round to round, and times on each:
  seq_read   cold sequential read of the big file (dd, 1 MiB requests)
  small      cold read of every small file (cat)
  ls_l       cold `ls -l` of the big folder
  find_stat  cold `find -exec stat` style walk of the whole tree (find -printf with sizes)
  find_pop   the same walk over populated.img of the shared tools' make_fixtures.sh (made once
             in the work folder unless --populated names one), mounted on its own
The host's page cache is dropped before every figure (and every mount starts with an empty
stand-in cache). It prints the median of each side and the ratio of kelvra against the faster of
the two peers (above 1: kelvra is faster)."""
import argparse, os, statistics, subprocess, sys, time

ap = argparse.ArgumentParser()
here = os.path.dirname(os.path.abspath(__file__))
ap.add_argument('--build', default=os.path.join(here, '..', 'build', 'default'))
ap.add_argument('--work', default=None)
ap.add_argument('--rounds', type=int, default=3)
ap.add_argument('--big-mib', type=int, default=1024)
ap.add_argument('--small', type=int, default=2000)
ap.add_argument('--entries', type=int, default=100000)
ap.add_argument('--populated', default=None)
a = ap.parse_args()
build = os.path.abspath(a.build)
work = os.path.abspath(a.work or os.path.join(build, 'fuse-bench'))
os.makedirs(work, exist_ok=True)
img = os.path.join(work, 'bench-%d-%d-%d.img' % (a.big_mib, a.small, a.entries))
mnt = os.path.join(work, 'mnt')
os.makedirs(mnt, exist_ok=True)
sock = os.path.join(work, 'khost.sock')
env = dict(os.environ, KELVRA_SOCKET=sock)
host = os.path.join(build, 'khost', 'kelvra_khost')
mount_kelvra = os.path.join(build, 'mount', 'mount_kelvra')

def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, env=env, **kw)

def mounted():
    with open('/proc/mounts') as f:
        return any(l.split()[1] == mnt for l in f)

def wait_unmounted():
    for _ in range(600):
        if not mounted():
            return
        time.sleep(0.05)
    raise SystemExit('the mount at %s did not go' % mnt)

def n3g_mount(prog, opts, image=None):
    p = subprocess.Popen([prog, '-o', 'no_detach,' + opts, image or img, mnt],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if mounted():
            return p
        time.sleep(0.05)
    p.kill()
    raise SystemExit('%s did not mount' % prog)

def make_image():
    if os.path.exists(img):
        return
    print('making %s (once)...' % img, flush=True)
    size = a.big_mib + 256 + (a.entries // 1000) * 2
    sh('truncate -s %dM %s.tmp && mkntfs -F -Q -q %s.tmp >/dev/null 2>&1' % (size, img, img))
    os.rename(img + '.tmp', img)
    p = n3g_mount('ntfs-3g', 'big_writes')
    try:
        sh('dd if=/dev/urandom of=%s/big.bin bs=1M count=%d status=none' % (mnt, a.big_mib))
        sh('''python3 -c "
import os
os.mkdir('%(m)s/small'); os.mkdir('%(m)s/entries')
for i in range(%(s)d):
    open('%(m)s/small/f%%06d' %% i, 'wb').write(os.urandom(4096))
for i in range(%(e)d):
    open('%(m)s/entries/entry_%%06d' %% i, 'w').close()
"''' % {'m': mnt, 's': a.small, 'e': a.entries})
    finally:
        sh('umount %s' % mnt)
        p.wait()

def make_populated():
    if a.populated:
        return os.path.abspath(a.populated)
    out = os.path.join(work, 'fixtures')
    pop = os.path.join(out, 'populated.img')
    if not os.path.exists(pop):
        print('making %s (once)...' % pop, flush=True)
        # The shared tools sit next to the source tree, or next to its parent for a worktree.
        tools = os.path.join(here, '..', '..', 'shared', 'tools')
        if not os.path.isdir(tools):
            tools = os.path.join(here, '..', '..', '..', 'shared', 'tools')
        sh('bash %s/make_fixtures.sh %s >/dev/null' % (tools, out))
    return pop

def drop():
    sh('sync; echo 3 > /proc/sys/vm/drop_caches')

def timed(cmd):
    drop()
    t = time.monotonic()
    sh(cmd, stdout=subprocess.DEVNULL)
    return time.monotonic() - t

tests = {
    'seq_read': 'dd if=%s/big.bin of=/dev/null bs=1M status=none' % mnt,
    'small': 'cat %s/small/* > /dev/null' % mnt,
    'ls_l': 'ls -l %s/entries > /dev/null' % mnt,
    'find_stat': 'find %s -printf "%%s %%m %%p\\n" > /dev/null' % mnt,
}
# On kelvra a stored name ending in a period is listed as such but looks up as its Services for
# Macintosh form (populated.img has one): find reports it and fails, which is not the benchmark's
# concern.
pop_tests = {'find_pop': tests['find_stat'] + ' 2>/dev/null || true'}

def run_side(side):
    r = run_image(side, img, tests)
    r.update(run_image(side, pop, pop_tests))
    return r

def run_image(side, image, tests):
    if side == 'kelvra':
        sh('%s -o ro %s %s' % (mount_kelvra, image, mnt))
        p = None
    else:
        p = n3g_mount(side, 'ro', image)
    try:
        return {t: timed(c) for t, c in tests.items()}
    finally:
        sh('umount %s' % mnt)
        if p:
            p.wait()
        wait_unmounted()

if os.geteuid() != 0:
    raise SystemExit('run it as root (it drops the page cache and mounts)')
if mounted():
    raise SystemExit('%s is mounted already' % mnt)
make_image()
pop = make_populated()
sides = ['kelvra', 'lowntfs-3g', 'ntfs-3g']
names = list(tests) + list(pop_tests)
res = {s: {t: [] for t in names} for s in sides}
try:
    for r in range(a.rounds):
        order = sides[r % 3:] + sides[:r % 3]
        for s in order:
            for t, v in run_side(s).items():
                res[s][t].append(v)
        print('round %d done (%s)' % (r + 1, ', '.join(order)), flush=True)
finally:
    if mounted():
        subprocess.run(['umount', '-l', mnt])
    subprocess.run([host, '--stop'], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

print('\n%-10s %12s %12s %12s %10s' % ('test', 'kelvra s', 'lowntfs-3g s', 'ntfs-3g s',
                                       'ratio'))
for t in names:
    m = {s: statistics.median(res[s][t]) for s in sides}
    best_peer = min(m['lowntfs-3g'], m['ntfs-3g'])
    print('%-10s %12.3f %12.3f %12.3f %9.2fx' % (t, m['kelvra'], m['lowntfs-3g'], m['ntfs-3g'],
                                               best_peer / m['kelvra']))
print('(ratio: the faster peer\'s time over kelvra\'s; %d rounds, medians, cold caches)' % a.rounds)
print('\nevery round (s):')
for t in names:
    print('%-10s %s' % (t, '   '.join('%s %s' % (s, '/'.join('%.3f' % v for v in res[s][t]))
                                       for s in sides)))
