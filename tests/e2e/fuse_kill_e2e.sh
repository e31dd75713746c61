#!/bin/bash
# End-to-end through the kernel host: the host is killed with SIGKILL in the middle of a run of
# writes and creates on a read-write mount. Afterwards the FUSE mount point is cleaned up with
# umount -l and nothing of the host remains; the volume is marked dirty; every file that was
# fsync'ed before the kill reads back intact through ntfscat and ntfs-3g (read-only); a new
# mount_kelvra starts a new host on the same socket.
#   fuse_kill_e2e.sh BUILD_DIR SHARED_TOOLS_DIR
set -u
BUILD=$(cd "$1" && pwd)
TOOLS=$2
. "$(dirname "$0")/e2e_lib.sh"

# The dirty flag, from ntfsinfo, or from our checker when ntfsinfo refuses the volume (a kill
# between the two writes of $MFT's first records and their mirror leaves them apart).
dirty() {
	case "$(ntfsinfo -f -m "$W/vol.img" 2>&1 | grep "Volume Flags")" in
	*0x0001* | *0x0011* | *0x8001* | *0x8011*) return 0 ;;
	esac
	python3 "$TOOLS/ntfs_fsck.py" "$W/vol.img" 2>&1 | grep -q 'Volume is marked dirty' && return 0
	ntfsinfo -f -m "$W/vol.img" 2>&1 | grep "Volume Flags"
	return 1
}
# kill_host PID: SIGKILL, then the mount point is cleaned up with umount -l.
kill_host() {
	kill -9 "$1"
	for _ in $(seq 200); do alive "$1" || break; sleep 0.05; done
	alive "$1" && bad "the host is gone after SIGKILL" || ok "the host is gone after SIGKILL"
}

"$TOOLS/mkimg.sh" "$W/vol.img" 64M -L KILL >/dev/null || exit 1
mkdir -p "$MNT"
# Killed at once after the mount, with nothing synced: the volume already says it is in use.
must "mount_kelvra mounts read-write" mount_rw
echo unsynced >"$MNT/unsynced"
kill_host "$(cat "$KELVRA_SOCKET.pid")"
check "umount -l cleans the mount point up" umount -l "$MNT"
check "a volume whose host was killed at once is marked dirty" dirty

must "mount_kelvra mounts read-write again" mount_rw
pid=$(cat "$KELVRA_SOCKET.pid")
# Written by one program, made durable by sync FILE (which fsyncs through a read-only
# descriptor) and sync of the folder.
head -c 20000 /dev/urandom >"$W/pre.ref"
cp "$W/pre.ref" "$MNT/pre"
check "sync of a file and its folder" sync "$MNT/pre" "$MNT"

# The run: files of seeded contents, each fsync'ed and then listed in the journal (on the local
# disk) with its digest; between them files left unsynced, a growing file and folders.
cat >"$W/run.py" <<'PY'
import hashlib, os, random, sys
mnt, journal = sys.argv[1], sys.argv[2]
rnd = random.Random(9)
def sync_dir(path):
    dfd = os.open(path, os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)
grow = os.open(os.path.join(mnt, 'grow'), os.O_CREAT | os.O_WRONLY | os.O_APPEND, 0o644)
with open(journal, 'w') as j:
    for i in range(100000):
        d = os.path.join(mnt, 'd%02d' % (i % 7))
        if not os.path.isdir(d):
            os.mkdir(d)
            sync_dir(mnt)
        data = rnd.randbytes(rnd.choice([0, 1, 700, 4096, 5000, 70000, 300000]))
        name = os.path.join('d%02d' % (i % 7), 'f%05d' % i)
        fd = os.open(os.path.join(mnt, name), os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
        os.write(fd, data)
        if i % 3:
            # The file, then the folder that names it.
            os.fsync(fd)
            os.close(fd)
            sync_dir(d)
            j.write('%s %s\n' % (name, hashlib.md5(data).hexdigest()))
            j.flush()
            os.fsync(j.fileno())
        else:
            os.close(fd)
        os.write(grow, rnd.randbytes(3000))
PY
python3 "$W/run.py" "$MNT" "$W/journal" >"$W/run.log" 2>&1 &
run=$!
E2E_PIDS=$run
# Kill the host once enough has been synced.
for _ in $(seq 600); do
	[ "$({ wc -l <"$W/journal"; } 2>/dev/null || echo 0)" -ge 150 ] && break
	alive $run || break
	sleep 0.05
done
alive $run && ok "the run is under way" || bad "the run is under way: $(cat "$W/run.log")"
kill_host "$pid"
for _ in $(seq 200); do alive $run || break; sleep 0.05; done
if alive $run; then bad "the run ends once its file system is gone"; kill -9 $run; fi
wait $run 2>/dev/null
grep -q "Transport endpoint is not connected\|Software caused connection abort" "$W/run.log" &&
	ok "the run's next call failed" || bad "the run's next call failed: $(tail -2 "$W/run.log")"
check "umount -l cleans the mount point up" umount -l "$MNT"
check "the mount point is free" sh -c "! mountpoint -q '$MNT' && ! grep -q ' $MNT ' /proc/mounts"
check "the mount point is an empty folder again" sh -c "[ -z \"\$(ls -A '$MNT')\" ]"
synced=$(wc -l <"$W/journal")
echo "files fsync'ed before the kill: $synced"

# --- The image after the kill.
check "the volume is marked dirty" dirty
echo "ntfs_fsck.py after the kill (reported, not judged):"
python3 "$TOOLS/ntfs_fsck.py" "$W/vol.img" 2>&1 | sed 's/^/  /' | tail -20
# A mirror left apart from $MFT by the kill is what chkdsk mends first; ntfsfix does that here so
# that ntfs-3g's tools will read the volume at all.
if python3 "$TOOLS/ntfs_fsck.py" "$W/vol.img" 2>&1 | grep -q 'MFTMirr record .* differs'; then
	check "ntfsfix mends the mirror the kill left apart" ntfsfix "$W/vol.img"
fi
lost=0
while read -r name sum; do
	[ "$(ntfscat -f "$W/vol.img" "$name" 2>/dev/null | md5sum | cut -d' ' -f1)" == "$sum" ] ||
		{ lost=$((lost + 1)); echo "  ntfscat: $name differs"; }
done <"$W/journal"
same "$lost" 0 "ntfscat: every file fsync'ed before the kill reads back intact ($synced)"
same "$(ntfscat -f "$W/vol.img" pre 2>/dev/null | md5sum)" "$(md5sum <"$W/pre.ref")" \
	"ntfscat: the file made durable by sync FILE reads back intact"
cp --sparse=always "$W/vol.img" "$W/ref.img"
mkdir -p "$N3G"
if n3g_mount "$W/ref.img" "$N3G" ro; then
	lost=0
	while read -r name sum; do
		[ "$(md5sum <"$N3G/$name" 2>/dev/null | cut -d' ' -f1)" == "$sum" ] ||
			{ lost=$((lost + 1)); echo "  ntfs-3g: $name differs"; }
	done <"$W/journal"
	same "$lost" 0 "ntfs-3g: every file fsync'ed before the kill reads back intact"
	n3g_umount "$N3G" || bad "ntfs-3g unmounts"
else
	bad "ntfs-3g mounts the killed volume read-only"
fi

# --- A new host on the same socket; the volume mounts again.
check "mount_kelvra starts a new host and mounts the volume read-only" \
	timeout 60 "$MOUNT" "$W/vol.img" "$MNT"
newpid=$(cat "$KELVRA_SOCKET.pid" 2>/dev/null)
[ -n "$newpid" ] && [ "$newpid" != "$pid" ] && ok "a new host runs" || bad "a new host runs"
name=$(head -n 1 "$W/journal" | cut -d' ' -f1)
same "$(md5sum <"$MNT/$name" | cut -d' ' -f1)" "$(head -n 1 "$W/journal" | cut -d' ' -f2)" \
	"our mount reads a synced file"
check "umount" kelvra_umount

host_end
e2e_done
