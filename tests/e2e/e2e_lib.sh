# Helpers of the end-to-end scripts (source it after setting BUILD and TOOLS): a private host
# socket and work folder, checks that count failures, and a cleanup trap that leaves no mount,
# no host process and no file behind, whatever failed.
if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ]; then
	echo "skipped: needs root and /dev/fuse"
	exit 77
fi
W=$(mktemp -d -p "$BUILD" e2e.XXXXXX)
export KELVRA_SOCKET=$W/khost.sock
HOST=$BUILD/khost/kelvra_khost
MOUNT=$BUILD/mount/mount_kelvra
MNT=$W/mnt
N3G=$W/n3g
fails=0
. "$TOOLS/ntfs3g_mount.sh"

# Whether process $1 still runs (a zombie waiting for its reaper does not count).
alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }

# Ends the host: asks it to stop, then kills it when it is still there after a while.
host_end() {
	local pid
	if [ -S "$KELVRA_SOCKET" ]; then timeout 60 "$HOST" --stop >/dev/null 2>&1; fi
	if [ -f "$KELVRA_SOCKET.pid" ]; then
		pid=$(cat "$KELVRA_SOCKET.pid")
		for _ in $(seq 100); do alive "$pid" || break; sleep 0.1; done
		kill -9 "$pid" 2>/dev/null
	fi
}

e2e_cleanup() {
	for m in "$MNT" "$N3G"; do mountpoint -q "$m" && umount -l "$m"; done
	[ -f "$N3G.n3g.pid" ] && kill -9 "$(cat "$N3G.n3g.pid")" 2>/dev/null
	for p in ${E2E_PIDS:-}; do kill -9 "$p" 2>/dev/null; done
	host_end
	rm -rf "$W"
}
trap e2e_cleanup EXIT

ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1"; fails=$((fails + 1)); }
# check DESCRIPTION COMMAND...: the command (with a deadline) must succeed.
check() {
	local d=$1
	shift
	if [ "$(type -t "$1")" == function ]; then
		if "$@"; then ok "$d"; else bad "$d"; fi
	elif timeout 60 "$@"; then ok "$d"; else bad "$d"; fi
}
# must DESCRIPTION COMMAND...: as check, but the run ends at once when it fails.
must() {
	check "$@"
	[ $fails -eq 0 ] || { echo "stopping: $1 failed"; exit 1; }
}
# same TEXT1 TEXT2 DESCRIPTION
same() { if [ "$1" == "$2" ]; then ok "$3"; else bad "$3: '$1' != '$2'"; fi; }
# fails_with DESCRIPTION MESSAGE COMMAND...: the command must fail with MESSAGE in its output.
fails_with() {
	local d=$1 want=$2 out
	shift 2
	out=$(timeout 60 "$@" 2>&1) && { bad "$d: succeeded"; return; }
	case "$out" in
	*"$want"*) ok "$d" ;;
	*) bad "$d: $out" ;;
	esac
}

# Mounts the volume read-write through mount_kelvra (options given are added) and checks that the
# folder is now the FUSE mount, so that nothing is ever written into the bare folder.
mount_rw() {
	timeout 60 "$MOUNT" -o nobrowse "$@" "$W/vol.img" "$MNT" || return 1
	grep -q " $MNT fuse.kelvra " /proc/mounts || { echo "not mounted: $(grep " $MNT " /proc/mounts)"; return 1; }
}

# Unmounts the FUSE mount and waits (with a deadline) until the host has let the volume go.
kelvra_umount() {
	timeout 60 umount "$MNT" || return 1
	for _ in $(seq 200); do
		[ -z "$(timeout 30 "$HOST" --status)" ] && return 0
		sleep 0.05
	done
	return 1
}

e2e_done() {
	echo "$fails check(s) failed"
	[ $fails -eq 0 ]
}
