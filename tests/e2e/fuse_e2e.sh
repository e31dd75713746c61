#!/bin/bash
# End-to-end through the kernel host: a volume made by mkntfs and filled by ntfs-3g (Unicode
# names, a compressed file, a macOS symbolic link, named streams with Finder information and a
# resource fork, a sparse file), mounted with mount_kelvra (which starts the host and loads the
# extension), then read with ordinary Linux programs (ls, cat, cp, find, tar, getfattr) and
# compared with what ntfs-3g reads from the same image; changes refused with EROFS on the
# read-only mount; unmounted with umount; the host stopped. Nothing is left behind, even when a
# check fails: the trap unmounts, stops (or kills) the host and removes the work folder.
#   fuse_e2e.sh BUILD_DIR SHARED_TOOLS_DIR
set -u
BUILD=$(cd "$1" && pwd)
TOOLS=$2
. "$(dirname "$0")/e2e_lib.sh"
# refused DESCRIPTION COMMAND...: the command must fail saying the file system is read-only.
refused() { fails_with "$1" "Read-only file system" "${@:2}"; }

# --- The volume, written by ntfs-3g.
"$TOOLS/mkimg.sh" "$W/vol.img" 64M -L E2E || exit 1
n3g_mount "$W/vol.img" "$N3G" || exit 1
(
	set -e
	cd "$N3G"
	mkdir -p 'Überordner/日本語' comp
	printf 'grüße\n' >'Überordner/café.txt'
	printf 'nihongo\n' >'Überordner/日本語/ファイル.txt'
	setfattr -n system.ntfs_attrib_be -v 0x00000810 comp
	python3 -c "
import sys
sys.stdout.buffer.write(b''.join(b'line %d: the quick brown fox\n' % i for i in range(30000)))" >comp/text.txt
	head -c 300000 /dev/urandom >big.bin
	printf 'size_target\n' >target.txt
	# A macOS symbolic link: the target as data, Finder type 'slnk', creator 'rhap'.
	printf 'target.txt' >maclink
	python3 - <<'PY'
afp = bytearray(60)
afp[0:4] = b'AFP\0'; afp[4:8] = (0x00010000).to_bytes(4, 'little')
afp[12:16] = (0x80000000).to_bytes(4, 'little')
fi = bytearray(afp); fi[16:20] = b'TEXT'; fi[20:24] = b'ttxt'
lk = bytearray(afp); lk[16:20] = b'slnk'; lk[20:24] = b'rhap'
open('finder.txt', 'wb').write(b'has finder info\n')
open('finder.txt:AFP_AfpInfo', 'wb').write(bytes(fi))
open('finder.txt:AFP_Resource', 'wb').write(bytes(range(256)) * 20)
open('finder.txt:note', 'wb').write(b'a named stream')
open('maclink:AFP_AfpInfo', 'wb').write(bytes(lk))
with open('sparse.bin', 'wb') as f:
    for i in range(6):
        f.seek(i * 1048576); f.write(bytes([65 + i]) * 4096)
    f.truncate(7 * 1048576)
PY
)
populated=$?
n3g_umount "$N3G"
[ $populated -eq 0 ] || { echo "FAIL: populating the volume through ntfs-3g"; exit 1; }
md5_before=$(md5sum <"$W/vol.img")
# ntfs-3g's view, from a copy (it refuses an image another program holds open).
cp --sparse=always "$W/vol.img" "$W/ref.img"

# --- Mount through mount_kelvra: it starts the host and loads the extension.
mkdir -p "$MNT"
check "mount_kelvra mounts (starting the host)" "$MOUNT" "$W/vol.img" "$MNT"
check "the host answers" test -S "$KELVRA_SOCKET"
check "Linux lists the mount as fuse.kelvra" grep -q " $MNT fuse.kelvra " /proc/mounts
status=$(timeout 30 "$HOST" --status)
same "$status" "$W/vol.img on $MNT (read-only)" "the host serves the read-only mount"

# ntfs-3g reads the same image beside us (both read-only).
mkdir -p "$N3G"
n3g_mount "$W/ref.img" "$N3G" ro,streams_interface=xattr || bad "ntfs-3g mounts read-only beside us"

# --- ls -la: every name once, with its type (names are shown decomposed: compare them composed).
nfc() { python3 -c "import sys, unicodedata; sys.stdout.write(unicodedata.normalize('NFC', sys.stdin.read()))"; }
listing=$(timeout 60 ls -la "$MNT" | nfc)
for n in Überordner comp big.bin target.txt maclink finder.txt sparse.bin; do
	case "$listing" in *" $n"*) ok "ls -la lists $n" ;; *) bad "ls -la lists $n" ;; esac
done
check "maclink is a symbolic link" test -L "$MNT/maclink"
same "$(timeout 30 readlink "$MNT/maclink")" "target.txt" "readlink gives the link's target"
same "$(timeout 30 cat "$MNT/maclink")" "size_target" "cat follows the link"
check "comp is a directory" test -d "$MNT/comp"

# --- cat and cmp against ntfs-3g: Unicode names (looked up as listed), compressed, sparse.
for f in big.bin comp/text.txt sparse.bin target.txt finder.txt; do
	check "$f reads as ntfs-3g reads it" cmp "$MNT/$f" "$N3G/$f"
done
same "$(timeout 30 cat "$MNT/Überordner/café.txt")" "grüße" "a Unicode name is found and read"
same "$(timeout 30 cat "$MNT/Überordner/日本語/ファイル.txt")" "nihongo" "a nested Unicode path is read"
same "$(timeout 30 cat "$MNT/ÜBERORDNER/CAFÉ.TXT" 2>&1)" "grüße" "look-up ignores case"
same "$(timeout 30 stat -c %s "$MNT/sparse.bin")" "$((7 * 1048576))" "the sparse file's size"
same "$(timeout 30 head -c 4096 "$MNT/sparse.bin" | tail -c 1)" "A" "the sparse file's data"
same "$(timeout 30 dd if="$MNT/sparse.bin" bs=4096 skip=10 count=1 status=none | tr -d '\0' | wc -c)" \
	"0" "the sparse file's holes read as zeros"

# --- find and tar over the whole tree: every regular file, byte for byte.
ours=$(cd "$MNT" && timeout 60 find . -type f | LC_ALL=C sort)
same "$(echo "$ours" | wc -l)" "7" "find sees every regular file"
same "$(echo "$ours" | nfc | LC_ALL=C sort)" "$(cd "$N3G" && find . -type f ! -name maclink | nfc | LC_ALL=C sort)" \
	"find lists what ntfs-3g lists (the link aside)"
check "tar reads the whole tree" sh -c "tar -C '$MNT' -cf '$W/tree.tar' . && tar -tf '$W/tree.tar' | grep -q 'ファイル.txt'"
mkdir -p "$W/copy"
check "cp -a copies the tree out" cp -a "$MNT/." "$W/copy/"
check "the copy's compressed file is exact" cmp "$W/copy/comp/text.txt" "$N3G/comp/text.txt"
check "the copy keeps the link" test -L "$W/copy/maclink"

# --- Extended attributes: the named streams under the platform's names.
xa=$(timeout 30 getfattr --absolute-names -d -m - "$MNT/finder.txt" 2>&1)
for n in user.com.apple.FinderInfo user.com.apple.ResourceFork user.note; do
	case "$xa" in *"$n="*) ok "getfattr lists $n" ;; *) bad "getfattr lists $n: $xa" ;; esac
done
case "$xa" in *AFP_*) bad "the reserved stream names are hidden: $xa" ;; *) ok "the reserved stream names are hidden" ;; esac
same "$(timeout 30 getfattr --absolute-names --only-values -n user.note "$MNT/finder.txt")" "a named stream" \
	"a named stream's value"
same "$(timeout 30 getfattr --absolute-names --only-values -n user.com.apple.ResourceFork "$MNT/finder.txt" | md5sum)" \
	"$(python3 -c "import sys; sys.stdout.buffer.write(bytes(range(256)) * 20)" | md5sum)" "the resource fork's bytes"
same "$(timeout 30 getfattr --absolute-names --only-values -n user.com.apple.FinderInfo "$MNT/finder.txt" | head -c 8)" \
	"TEXTttxt" "the Finder information's type and creator"
getfattr -n user.nothing "$MNT/finder.txt" >/dev/null 2>&1 && bad "a missing attribute is refused" ||
	ok "a missing attribute is refused"

# --- The read-only mount refuses every change, as the kernel does, through Linux programs.
refused "touch refuses a new file" touch "$MNT/new.txt"
refused "writing a file is refused" sh -c "echo x >> '$MNT/target.txt'"
refused "mkdir is refused" mkdir "$MNT/newdir"
refused "rm is refused" rm -f "$MNT/target.txt"
refused "mv is refused" mv "$MNT/target.txt" "$MNT/renamed.txt"
refused "chmod is refused" chmod 600 "$MNT/target.txt"
refused "truncate is refused" truncate -s 0 "$MNT/big.bin"
refused "setfattr is refused" setfattr -n user.x -v y "$MNT/target.txt"
refused "ln -s is refused" ln -s target.txt "$MNT/newlink"
check "the file is unchanged after the refusals" cmp "$MNT/target.txt" "$N3G/target.txt"

# --- A second mount on the same folder is refused; umount ends the mount in the host.
out=$(timeout 60 "$MOUNT" "$W/vol.img" "$MNT" 2>&1) && bad "a second mount is refused" ||
	ok "a second mount is refused ($out)"
n3g_umount "$N3G" || bad "ntfs-3g unmounts"
check "umount unmounts" umount "$MNT"
for _ in $(seq 100); do [ -z "$(timeout 30 "$HOST" --status)" ] && break; sleep 0.1; done
same "$(timeout 30 "$HOST" --status)" "" "the host unmounted the volume when Linux did"
same "$(md5sum <"$W/vol.img")" "$md5_before" "a read-only mount leaves the image as it was"

# --- Mount again, then stop the host with the mount in place: it unmounts cleanly.
check "mount_kelvra mounts again" "$MOUNT" "$W/vol.img" "$MNT"
exec 9<"$MNT/big.bin" # a file kept open across the host's stop
pid=$(cat "$KELVRA_SOCKET.pid" 2>/dev/null)
check "kelvra_khost --stop ends the host" "$HOST" --stop
exec 9<&-
check "the mount is gone" sh -c "! mountpoint -q '$MNT'"
for _ in $(seq 100); do alive "$pid" || break; sleep 0.1; done
if alive "$pid"; then bad "the host process is gone"; else ok "the host process is gone"; fi
check "the socket is gone" test ! -e "$KELVRA_SOCKET"
check "the image is still consistent" python3 "$TOOLS/ntfs_fsck.py" "$W/vol.img"

e2e_done
