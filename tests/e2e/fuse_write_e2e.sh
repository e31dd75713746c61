#!/bin/bash
# End-to-end writing through the kernel host: ordinary Linux programs change volumes mounted
# read-write with mount_kelvra, and after unmount the independent checkers and readers agree
# with what the mount showed.
#   1. A source tree (a tarball of /usr/include) untarred on a case-sensitive mount and compared
#      with `diff -r`; copied with `cp -a` and `rsync -aX`, moved across directories with `mv`,
#      most of it removed with `rm -rf`; the image then checks clean (our checker, ntfsfix,
#      ntfsresize, ntfsclone) and ntfs-3g reads what the mount showed.
#   2. A small tree of every kind of change (hard and symbolic links, FIFO, devices, a socket,
#      Finder information, a resource fork and other extended attributes, truncate, touch -d,
#      chmod, writes through a mapping, renames, removals) on a case-insensitive mount; the
#      image passes ntfs_check.sh, and the manifests read by ntfs-3g and by The Sleuth Kit, put
#      into this system's presentation, equal the manifest taken while it was mounted.
# Nothing is left behind, even when a check fails.
#   fuse_write_e2e.sh BUILD_DIR SHARED_TOOLS_DIR
set -u
BUILD=$(cd "$1" && pwd)
TOOLS=$2
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
# The host's log on failure.
trap 'if [ $fails -gt 0 ] && [ -f "$KELVRA_SOCKET.log" ]; then tail -30 "$KELVRA_SOCKET.log"; fi; e2e_cleanup' EXIT

# slow DESCRIPTION COMMAND...: check with a longer deadline, the output shown only on failure.
slow() {
	local d=$1 out
	shift
	if out=$(timeout 300 "$@" 2>&1); then ok "$d"; else bad "$d"; printf '%s\n' "$out" | tail -20; fi
}
# Mounts $W/vol.img read-write; the run ends when that fails (nothing may go to the bare folder).
mount_vol() {
	mkdir -p "$MNT"
	if mount_rw "$@"; then ok "mount_kelvra mounts the volume read-write $*"; else
		bad "mount_kelvra mounts the volume read-write $*"
		exit 1
	fi
}
unmount() { check "umount, and the host lets the volume go" kelvra_umount; }
# Checks an image with our checker and ntfs-3g's own tools (by exit status: file names of a
# source tree hold words their output is searched for).
check_image() {
	slow "ntfs_fsck.py finds nothing" python3 "$TOOLS/ntfs_fsck.py" "$1"
	slow "ntfsfix -n finds nothing" ntfsfix -n "$1"
	slow "ntfsresize's cluster accounting agrees" ntfsresize -i -f -P "$1"
	slow "ntfsclone reads every used cluster" ntfsclone -s -q -O /dev/null "$1"
}

# --- 1. A source tree.
SRC=/usr/include
if [ -d "$SRC" ]; then
	"$TOOLS/mkimg.sh" "$W/vol.img" 1G -L BIG >/dev/null || exit 1
	tar -C "$(dirname "$SRC")" -cf "$W/src.tar" "$(basename "$SRC")" 2>/dev/null
	mount_vol -s
	slow "tar extracts the tree" tar -C "$MNT" -xf "$W/src.tar"
	slow "diff -r finds the tree unchanged" diff -r --no-dereference "$SRC" "$MNT/include"
	# Several processes at once: six copies, each checked, while a seventh reads the tree.
	pids=""
	for i in 1 2 3 4 5 6; do
		timeout 300 sh -c 'cp -a "$1" "$2" && diff -r --no-dereference "$1" "$2"' sh \
			"$SRC/asm-generic" "$MNT/par$i" >"$W/par$i.out" 2>&1 &
		pids="$pids $!"
	done
	timeout 300 diff -r --no-dereference "$SRC" "$MNT/include" >"$W/par0.out" 2>&1 &
	pids="$pids $!"
	all=0
	for p in $pids; do wait "$p" || all=1; done
	[ $all -eq 0 ] && ok "six copies and a reader at once, every one right" ||
		{ bad "six copies and a reader at once, every one right"; tail -5 "$W"/par?.out; }
	check "the copies are removed" rm -rf "$MNT"/par1 "$MNT"/par2 "$MNT"/par3 "$MNT"/par4 \
		"$MNT"/par5 "$MNT"/par6
	# Once requests stop, the host's workers stop spinning for them.
	cpu_ticks() { awk '{print $14 + $15}' "/proc/$(cat "$KELVRA_SOCKET.pid")/stat"; }
	sleep 1
	t0=$(cpu_ticks)
	sleep 2
	t1=$(cpu_ticks)
	[ $((t1 - t0)) -le 10 ] && ok "an idle mount costs the host no CPU" ||
		bad "an idle mount costs the host no CPU: $((t1 - t0)) ticks in 2 s"
	slow "cp -a copies a subtree" cp -a "$MNT/include/linux" "$MNT/cp-linux"
	slow "the copy equals the original" diff -r --no-dereference "$SRC/linux" "$MNT/cp-linux"
	slow "rsync -aX copies a subtree" rsync -aX "$SRC/asm-generic/" "$MNT/rsync-sys/"
	slow "the rsync copy equals the original" diff -r --no-dereference "$SRC/asm-generic" "$MNT/rsync-sys"
	mkdir -p "$MNT/moved"
	check "mv moves a directory across directories" mv "$MNT/cp-linux" "$MNT/moved/"
	check "mv moves files across directories" mv "$MNT/rsync-sys/errno.h" "$MNT/moved/"
	slow "rm -rf removes the rest of the tree" rm -rf "$MNT/include"
	same "$(ls "$MNT" | tr '\n' ' ')" "moved rsync-sys " "what is left"
	python3 "$TOOLS/manifest.py" "$MNT" | grep -v -P '\tl\(' >"$W/big.live"
	free_mounted=$(stat -f -c %f "$MNT")
	unmount
	check_image "$W/vol.img"
	mkdir -p "$N3G"
	if n3g_mount "$W/vol.img" "$N3G" ro,streams_interface=xattr; then
		python3 "$TOOLS/manifest.py" "$N3G" | grep -v -P '\tl\(' >"$W/big.n3g"
		check "ntfs-3g reads what the mount showed" diff "$W/big.live" "$W/big.n3g"
		n3g_umount "$N3G"
	else
		bad "ntfs-3g mounts the written volume"
	fi
	# What rm -rf freed is free again after a remount.
	mount_vol -s
	same "$(stat -f -c %f "$MNT")" "$free_mounted" "the free space counted at mount is what was free"
	unmount
else
	echo "skipped part 1: no $SRC"
fi

# --- 2. Every kind of change.
rm -f "$W/vol.img"
"$TOOLS/mkimg.sh" "$W/vol.img" 64M -L SMALL >/dev/null || exit 1
mount_vol
(
	set -e
	cd "$MNT"
	mkdir -p docs/sub other gone/deeper
	printf 'first file\n' >docs/a.txt
	head -c 200000 /dev/urandom >docs/big.bin
	printf 'x%.0s' $(seq 5000) >gone/deeper/f
	ln docs/a.txt other/hardlink.txt
	ln -s ../docs/a.txt other/symlink
	ln -s /absolute/target/that/is/long/enough/to/need/more/than/a/few/bytes other/abslink
	mkfifo other/fifo
	mknod other/chardev c 4 64
	mknod other/blockdev b 8 1
	python3 -c "import socket; s = socket.socket(socket.AF_UNIX); s.bind('other/socket')"
	fi=0x$(printf 'TEXTttxt' | od -An -tx1 | tr -d ' \n')$(printf '00%.0s' $(seq 24))
	setfattr -n user.com.apple.FinderInfo -v "$fi" docs/a.txt
	head -c 5000 /dev/urandom >"$W/rsrc"
	setfattr -n user.com.apple.ResourceFork -v "0x$(od -An -tx1 -v "$W/rsrc" | tr -d ' \n')" docs/a.txt
	setfattr -n user.note -v "a named stream" docs/big.bin
	setfattr -n user.gone -v "removed again" docs/big.bin
	setfattr -x user.gone docs/big.bin
	truncate -s 100000 docs/big.bin
	truncate -s 300000 docs/grown
	printf 'tail' >>docs/grown
	touch -d '2001-02-03 04:05:06' docs/a.txt
	chmod 0644 docs/big.bin
	# Writes through a mapping, the second past what was written before (initialized size).
	python3 - <<'PY'
import mmap, os
fd = os.open('docs/mapped', os.O_RDWR | os.O_CREAT, 0o644)
os.write(fd, b'start')
os.ftruncate(fd, 1 << 20)
m = mmap.mmap(fd, 1 << 20)
m[0:5] = b'START'
m[(1 << 20) - 7:] = b'the end'
m[300000:300010] = b'0123456789'
m.flush()
m.close()
os.close(fd)
PY
	mv docs/sub other/
	rm -rf gone
)
[ $? -eq 0 ] && ok "every change was made" || bad "every change was made"
same "$(ls "$MNT/docs" | tr '\n' ' ')" "a.txt big.bin grown mapped " "what docs holds"
python3 "$TOOLS/manifest.py" "$MNT" >"$W/small.live"
unmount
"$TOOLS/ntfs_check.sh" "$W/vol.img" "$W/check" >"$W/check.txt" 2>&1
while read -r line; do
	case "$line" in
	*" OK"*) ok "ntfs_check: $line" ;;
	"outputs in"*) ;;
	*) bad "ntfs_check: $line" ;;
	esac
done <"$W/check.txt"
# The readers' manifest in this system's presentation: ntfs_check.sh has found ntfs-3g's and The
# Sleuth Kit's manifests equal (manifest-agree), and The Sleuth Kit's, presented as a mount
# presents it, must equal the manifest taken while the volume was mounted.
presented_equal() {
	python3 - "$HERE" "$TOOLS" "$W/vol.img" "$W/small.live" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from presentation import Reading, expected, differences
got = open(sys.argv[4], encoding='utf-8', errors='surrogateescape').read().splitlines()
d = differences(expected(Reading(sys.argv[2], sys.argv[3])), got)
print('\n'.join(d))
sys.exit(1 if d else 0)
PY
}
check "the readers' manifest, presented as the mount presents it, equals the mounted one" presented_equal
# Our own mount reads it back after the remount.
mount_vol
python3 "$TOOLS/manifest.py" "$MNT" >"$W/small.again"
check "a remount shows the same tree" diff "$W/small.live" "$W/small.again"
unmount

check "kelvra_khost --stop ends the host" "$HOST" --stop
e2e_done
