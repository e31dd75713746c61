#!/bin/bash
# End-to-end through the kernel host, read-write: macOS semantics seen by Linux programs on an
# empty volume made by mkntfs, and the forms in which the changes are stored, read back by our
# own mount after a remount and by ntfs-3g, ntfscat and ntfsls from the same image.
# - names: on a case-insensitive mount a name that differs only in case from an existing one is
#   that name (create, mkdir, link, symlink and mknod refuse it or open the existing file, also
#   after Linux has cached the other spelling as missing); with -s it is a new name;
# - an open file that is unlinked keeps its data until its last close, then its space is free;
# - Finder information, resource fork and other extended attributes as named streams;
# - symbolic links, devices, FIFOs and sockets;
# - the flags of renameat2.
#   fuse_semantics_e2e.sh BUILD_DIR SHARED_TOOLS_DIR
set -u
BUILD=$(cd "$1" && pwd)
TOOLS=$2
. "$(dirname "$0")/e2e_lib.sh"

free_bytes() { echo $(($(stat -f -c '%a * %S' "$MNT"))); }
# Python one-liners on the mount (errors are printed as their errno names).
py() { (cd "$MNT" && timeout 60 python3 -c "import os, errno, sys
def tryit(f, *a):
    try:
        f(*a); print('ok')
    except OSError as e: print(errno.errorcode[e.errno])
$1"); }

"$TOOLS/mkimg.sh" "$W/vol.img" 64M -L SEM >/dev/null || exit 1
mkdir -p "$MNT"
must "mount_kelvra mounts read-write" mount_rw
same "$(timeout 30 "$HOST" --status)" "$W/vol.img on $MNT" "the host serves the read-write mount"

# --- Names that differ only in case, case-insensitive mount.
echo one >"$MNT/foo"
same "$(py "tryit(os.open, 'FOO', os.O_CREAT | os.O_EXCL | os.O_WRONLY)")" EEXIST \
	"an exclusive create of FOO beside foo is EEXIST"
same "$(cat "$MNT/Foo" 2>&1)" one "Foo reads foo"
# Linux remembers the missing names it looked up; each is then created in another spelling.
for n in Bar Qux QUX Dir Lnk Nod Fifo Hard; do stat "$MNT/$n" >/dev/null 2>&1; done
echo two >"$MNT/bar"
same "$(cat "$MNT/Bar" 2>&1)" two "a name looked up as missing is found once created in another case"
echo data >"$MNT/qux"
echo more >>"$MNT/Qux"
same "$(cat "$MNT/qux" 2>&1)" "data
more" "an append to Qux opens qux"
echo new >"$MNT/QUX"
same "$(cat "$MNT/qux" 2>&1)" "new" "a truncating write to QUX truncates qux"
mkdir "$MNT/dir" "$MNT/lnk" "$MNT/nod" "$MNT/fifo" "$MNT/hard"
fails_with "mkdir Dir beside dir is EEXIST" "File exists" mkdir "$MNT/Dir"
fails_with "ln -s to Lnk beside lnk is EEXIST" "File exists" ln -sT foo "$MNT/Lnk"
fails_with "mknod Nod beside nod is EEXIST" "File exists" mknod "$MNT/Nod" c 1 3
fails_with "mkfifo Fifo beside fifo is EEXIST" "File exists" mkfifo "$MNT/Fifo"
fails_with "ln to Hard beside hard is EEXIST" "File exists" ln -T "$MNT/foo" "$MNT/Hard"
same "$(cd "$MNT" && ls | LC_ALL=C sort | tr '\n' ' ')" "bar dir fifo foo hard lnk nod qux " \
	"every name once, in the spelling it was made with"
same "$(stat -c %i "$MNT/BAR")" "$(stat -c %i "$MNT/bar")" "BAR and bar are one file"
# A name in other case stops naming the file once the file is renamed or removed.
echo x >"$MNT/old"
same "$(cat "$MNT/OLD")" x "OLD reads old"
mv "$MNT/old" "$MNT/renamed"
check "OLD is gone once old is renamed" test ! -e "$MNT/OLD"
echo y >"$MNT/OLD"
same "$(cat "$MNT/renamed") $(cat "$MNT/OLD")" "x y" "a write to OLD then makes a new file"
same "$(cat "$MNT/RENAMED")" x "RENAMED reads renamed"
rm "$MNT/renamed"
check "RENAMED is gone once renamed is removed" test ! -e "$MNT/RENAMED"
rm "$MNT/OLD"
# A rename that changes only the case: Linux's VFS sees one file under both names and answers 0
# itself; nothing may be lost. A move into another folder takes the spelling given.
same "$(py "tryit(os.rename, 'foo', 'Foo')")" ok "a rename that changes only case succeeds"
same "$(cat "$MNT/foo")" one "the file keeps its data"
mkdir "$MNT/sub"
check "a move into another folder in another case" mv "$MNT/bar" "$MNT/sub/BaR"
same "$(ls "$MNT/sub")" "BaR" "the moved name has the new spelling"

# --- Unlink of an open file: the data stays readable until the last close, then it is freed.
head -c 3000000 /dev/urandom >"$W/big.ref"
cp "$W/big.ref" "$MNT/big"
sync "$MNT/big"
free_open=$(free_bytes)
exec 8<"$MNT/big"
check "rm of an open file" rm "$MNT/big"
check "its name is gone" test ! -e "$MNT/big"
check "a new file takes its name" sh -c "echo other >'$MNT/big'"
check "its data reads through the open descriptor" cmp - "$W/big.ref" <&8
free_held=$(free_bytes)
exec 8<&-
freed=no
for _ in $(seq 200); do
	[ $(($(free_bytes) - free_held)) -ge 2990000 ] && { freed=yes; break; }
	sleep 0.05
done
same "$freed" yes "its clusters are free after the last close"
[ $((free_open - free_held)) -lt 3000000 ] && ok "its clusters stay allocated while open" ||
	bad "its clusters stay allocated while open ($free_open then $free_held)"
same "$(cat "$MNT/big")" other "the new file of that name is intact"

# --- Extended attributes: Finder information, resource fork, other names.
echo finder >"$MNT/fi.txt"
finfo=$(python3 -c "print('0x' + (b'TEXTttxt' + bytes(24)).hex())")
python3 -c "import sys; sys.stdout.buffer.write(bytes(range(256)) * 40)" >"$W/rsrc.ref"
check "setfattr of the Finder information" setfattr -n user.com.apple.FinderInfo -v "$finfo" "$MNT/fi.txt"
check "setfattr of the resource fork" setfattr -n user.com.apple.ResourceFork -v "0x$(xxd -p "$W/rsrc.ref" | tr -d '\n')" "$MNT/fi.txt"
check "setfattr of another name" setfattr -n user.other -v value1 "$MNT/fi.txt"
check "setfattr of a second name" setfattr -n user.gone -v value2 "$MNT/fi.txt"
check "setfattr -x removes one" setfattr -x user.gone "$MNT/fi.txt"
fails_with "a Finder information of 33 bytes is refused" "Numerical result out of range" \
	setfattr -n user.com.apple.FinderInfo -v "0x$(printf '%066d' 0)" "$MNT/fi.txt"
fails_with "a reserved stream name is refused" "Invalid argument" setfattr -n user.AFP_AfpInfo -v x "$MNT/fi.txt"
fails_with "a reserved stream name in other case is refused" "Invalid argument" \
	setfattr -n user.afp_resource -v x "$MNT/fi.txt"
# Linux's xattr calls: a buffer too small is ERANGE (Python starts with 128 bytes), and a value
# replaces the whole old one, the resource fork's too.
same "$(py "print(len(os.getxattr('fi.txt', 'user.com.apple.ResourceFork')))")" 10240 \
	"getxattr of the resource fork into a small buffer first: the whole fork"
echo rf >"$MNT/rf"
same "$(py "os.setxattr('rf', 'user.com.apple.ResourceFork', b'R' * 60000)
os.setxattr('rf', 'user.com.apple.ResourceFork', b'S' * 100)
print(os.getxattr('rf', 'user.com.apple.ResourceFork') == b'S' * 100)")" True \
	"a shorter resource fork replaces the longer one"
# Name spaces other than user. do not exist here, as on a Linux file system without them (ls
# and cp then stop asking for each file); a missing user. name is only missing.
# (Linux checks an ACL's value itself, so system. names are only read and removed.)
same "$(py "for n in ('security.selinux', 'trusted.x'):
    tryit(os.getxattr, 'rf', n); tryit(os.setxattr, 'rf', n, b'v'); tryit(os.removexattr, 'rf', n)
tryit(os.getxattr, 'rf', 'system.posix_acl_access')
tryit(os.removexattr, 'rf', 'system.posix_acl_access')
tryit(os.getxattr, 'rf', 'user.none'); tryit(os.removexattr, 'rf', 'user.none')" | tr '\n' ' ')" \
	"ENOTSUP ENOTSUP ENOTSUP ENOTSUP ENOTSUP ENOTSUP ENOTSUP ENOTSUP ENODATA ENODATA " \
	"other name spaces are not supported; a missing user. name is missing"
# The Finder's invisible flag is the hidden attribute on disk, not a bit of the stored record.
echo hidden >"$MNT/hid"
check "setfattr of an invisible Finder information" setfattr -n user.com.apple.FinderInfo \
	-v "0x$(python3 -c "print((b'TEXTttxt\x40' + bytes(23)).hex())")" "$MNT/hid"
xattrs() { getfattr --absolute-names -d -e hex -m - "$1" 2>&1 | grep -v '^#' | LC_ALL=C sort; }
xa=$(xattrs "$MNT/fi.txt")
same "$(echo "$xa" | cut -d= -f1 | tr '\n' ' ')" " user.com.apple.FinderInfo user.com.apple.ResourceFork user.other " \
	"getfattr lists the three"
same "$(getfattr --only-values -n user.com.apple.FinderInfo "$MNT/fi.txt" | xxd -p | tr -d '\n')" "${finfo#0x}" \
	"the Finder information round-trips"
same "$(getfattr --only-values -n user.com.apple.ResourceFork "$MNT/fi.txt" | md5sum)" "$(md5sum <"$W/rsrc.ref")" \
	"the resource fork round-trips"

# --- Special files.
check "ln -s" ln -s fi.txt "$MNT/link"
check "mknod c 3 5" mknod "$MNT/cdev" c 3 5
check "mknod b 8 1" mknod "$MNT/bdev" b 8 1
check "mkfifo" mkfifo "$MNT/pipe"
check "a socket bound" python3 -c "import socket; s = socket.socket(socket.AF_UNIX); s.bind('$MNT/sock'); s.close()"
special() { (cd "$1" && stat -c '%n %F %t,%T' link cdev bdev pipe sock); }
want_special=$(special "$MNT")

# --- renameat2 flags.
echo a >"$MNT/ra"
echo b >"$MNT/rb"
rn2() { py "import ctypes
libc = ctypes.CDLL(None, use_errno=True)
r = libc.renameat2(-100, b'$1', -100, b'$2', $3)
print('ok' if r == 0 else errno.errorcode[ctypes.get_errno()])"; }
same "$(rn2 ra rb 1)" EEXIST "RENAME_NOREPLACE onto an existing name is EEXIST"
same "$(rn2 ra RB 1)" EEXIST "RENAME_NOREPLACE onto the same name in another case is EEXIST"
same "$(rn2 ra rc 1)" ok "RENAME_NOREPLACE onto a free name renames"
same "$(rn2 rc rb 2)" EINVAL "RENAME_EXCHANGE is refused"
same "$(rn2 rc rd 4)" EINVAL "RENAME_WHITEOUT is refused"
same "$(cat "$MNT/rc") $(cat "$MNT/rb")" "a b" "the refused renames changed nothing"
check "ra is gone" test ! -e "$MNT/ra"

# --- Listings while the folder changes. Linux opens folders without asking the host, so each
# listing is resumed by its offsets: two descriptors list apart, and a listing that goes on
# while names are removed and made lists each name that stays exactly once.
mkdir "$MNT/many"
(cd "$MNT/many" && for i in $(seq -w 1 3000); do : >"a-rather-long-name-for-a-listing-$i"; done)
same "$("$BUILD/tests/e2e_dirwalk" interleave "$MNT/many" 4096 2>&1)" "3000 names" \
	"two descriptors reading in turns each list every name once"
churn=$("$BUILD/tests/e2e_dirwalk" churn "$MNT/many" 4096 2>&1) && ok "a listing resumed across removals and creates lists each name that stays once ($churn)" ||
	bad "a listing resumed across removals and creates: $churn"
kept=${churn%% kept*}
same "$(ls "$MNT/many" | wc -l)" $((kept + 201)) "a new listing shows the folder as it is now"
# The block size sizes programs' listing buffers: it fits each folder; files keep the I/O size.
same "$(stat -c %o "$MNT/sub") $(stat -c %o "$MNT/foo")" "4096 1048576" \
	"a small folder's block size is 4 KiB, a file's the I/O size"
blk=$(stat -c %o "$MNT/many")
[ "$blk" -ge 65536 ] && [ "$blk" -le 1048576 ] && ok "a large folder's block size grows with it ($blk)" ||
	bad "a large folder's block size grows with it ($blk)"
check "rm -rf of the folder" rm -rf "$MNT/many"
# A listing of a name of a file Linux knows under another name: the second name is found too.
mkdir "$MNT/h1" "$MNT/h2"
echo data >"$MNT/h1/f"
ln "$MNT/h1/f" "$MNT/h2/g"
same "$(ls -li "$MNT/h2" | awk 'NR > 1 { print $1, $3, $6, $NF }')" "$(stat -c '%i 2 5' "$MNT/h1/f") g" \
	"ls -li of a folder holding a second name of a known file"
rm -r "$MNT/h1" "$MNT/h2"

# --- Remount: our own mount reads back what it wrote.
check "umount" kelvra_umount
check "the volume checks clean" python3 "$TOOLS/ntfs_fsck.py" "$W/vol.img"
must "mount_kelvra mounts again" mount_rw
same "$(special "$MNT")" "$want_special" "the special files come back as they were made"
same "$(readlink "$MNT/link")" fi.txt "the link's target comes back"
same "$(xattrs "$MNT/fi.txt")" "$xa" "the extended attributes come back"
same "$(getfattr --only-values -n user.com.apple.FinderInfo "$MNT/hid" | head -c 9 | xxd -p)" \
	"$(printf 'TEXTttxt\x40' | xxd -p)" "the hidden file reads back as invisible"
check "umount" kelvra_umount

# --- ntfs-3g, ntfscat and ntfsls read the same image.
mkdir -p "$N3G"
n3g_mount "$W/vol.img" "$N3G" ro,streams_interface=windows || bad "ntfs-3g mounts the volume"
afp=$(xxd -p "$N3G/fi.txt:AFP_AfpInfo" | tr -d '\n')
same "${afp:0:16}" 4146500000000100 "ntfs-3g: AFP_AfpInfo starts with its signature and version"
same "${afp:24:8}" 00000080 "ntfs-3g: AFP_AfpInfo says never backed up"
same "${afp:32:64}" "${finfo#0x}" "ntfs-3g: AFP_AfpInfo holds the Finder information"
same "$(stat -c %s "$N3G/fi.txt:AFP_AfpInfo")" 64 "ntfs-3g: AFP_AfpInfo is 64 bytes"
check "ntfs-3g: AFP_Resource holds the resource fork" cmp "$N3G/fi.txt:AFP_Resource" "$W/rsrc.ref"
same "$(stat -c %s "$N3G/rf:AFP_Resource")" 100 "ntfs-3g: the replaced resource fork is 100 bytes"
same "$(cat "$N3G/fi.txt:other")" value1 "ntfs-3g: user.other is the stream 'other'"
check "ntfs-3g: a removed attribute has no stream" test ! -e "$N3G/fi.txt:gone"
same "$(cat "$N3G/link")" fi.txt "ntfs-3g: the link is a file holding its target"
same "$(xxd -p "$N3G/link:AFP_AfpInfo" | tr -d '\n' | cut -c33-48)" "$(printf slnkrhap | xxd -p)" \
	"ntfs-3g: the link's Finder type and creator are slnk and rhap"
same "$(cd "$N3G" && stat -c '%n %F %t,%T' cdev bdev pipe sock)" \
	"$(echo "$want_special" | tail -n 4)" "ntfs-3g: devices, FIFO and socket as our mount shows them"
for f in cdev bdev pipe sock; do
	a=$(getfattr --only-values -n system.ntfs_attrib_be "$N3G/$f" | xxd -p)
	[ $((0x$a & 4)) -ne 0 ] && ok "ntfs-3g: $f has the system attribute" || bad "ntfs-3g: $f has the system attribute ($a)"
done
a=$(getfattr --only-values -n system.ntfs_attrib_be "$N3G/hid" | xxd -p)
[ $((0x$a & 2)) -ne 0 ] && ok "ntfs-3g: the invisible file is hidden" || bad "ntfs-3g: the invisible file is hidden ($a)"
same "$(xxd -p "$N3G/hid:AFP_AfpInfo" | tr -d '\n' | cut -c33-50)" "$(printf 'TEXTttxt\0' | xxd -p)" \
	"ntfs-3g: the stored Finder information lacks the invisible flag"
n3g_umount "$N3G" || bad "ntfs-3g unmounts"
same "$(ntfscat "$W/vol.img" cdev | xxd -p)" "496e74784348520003000000000000000500000000000000" \
	"ntfscat: the character device is IntxCHR, major 3, minor 5"
same "$(ntfscat "$W/vol.img" bdev | xxd -p | cut -c1-16)" "496e7478424c4b00" "ntfscat: the block device is IntxBLK"
same "$(ntfscat "$W/vol.img" sock | wc -c) $(ntfscat "$W/vol.img" pipe | wc -c)" "1 0" \
	"ntfscat: the socket holds one byte, the FIFO none"
same "$(ntfsls "$W/vol.img" | LC_ALL=C sort | tr '\n' ' ')" \
	"bdev big cdev dir fi.txt fifo foo hard hid link lnk nod pipe qux rb rc rf sock sub " \
	"ntfsls: the names on disk"
same "$(ntfsls "$W/vol.img" -p /sub | grep -vx '[.]')" "BaR" "ntfsls: the moved name's spelling"

# --- Case-sensitive mount: names that differ only in case are distinct.
must "mount_kelvra -s mounts" mount_rw -s
echo lower >"$MNT/foo" # replaces the old foo's data
echo upper >"$MNT/FOO"
same "$(cat "$MNT/foo") $(cat "$MNT/FOO")" "lower upper" "-s: foo and FOO are two files"
check "-s: mkdir Dir beside dir" mkdir "$MNT/Dir"
same "$(py "tryit(os.open, 'QUX', os.O_CREAT | os.O_EXCL | os.O_WRONLY)")" ok "-s: an exclusive create of QUX beside qux"
check "-s: a reserved stream name in other case is an ordinary attribute" \
	setfattr -n user.afp_resource -v lower "$MNT/foo"
check "umount" kelvra_umount
same "$(ntfsls "$W/vol.img" | grep -ix -e foo -e dir -e qux | LC_ALL=C sort | tr '\n' ' ')" "Dir FOO QUX dir foo qux " \
	"ntfsls: both spellings are on disk"
same "$(ntfscat "$W/vol.img" foo -n afp_resource -a 0x80 2>&1)" lower "ntfscat: it is the stream afp_resource"
check "the volume checks clean at the end" python3 "$TOOLS/ntfs_fsck.py" "$W/vol.img"

host_end
e2e_done
