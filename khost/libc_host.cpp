// The C library layer's kernel calls over the kernel host (see client.h: use_host_kernel).
#include "khost/client.h"

#include "khost/proto.h"
#include "libc/libc.h"

#include <cstring>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace khost {

namespace {
constexpr int bENOENT = 2, bEINVAL = 22;
constexpr uint32_t kLocalVol = 0x0010; // VFS_TBLLOCALVOL
} // namespace

int remote_mount(const char *type, const char *dir, int flags, void *data)
{
	uint32_t tflags = 0;
	bool local = remote_getvfsbyname(type, nullptr, nullptr, &tflags) == 0 &&
		     (tflags & kLocalVol);
	libc::user_range r[2];
	int nr = libc::mount_user_ranges(local, data, r);
	packer p;
	p.str(type);
	p.str(dir);
	p.u64((uint64_t)(uint32_t)flags);
	p.u64((uint64_t)(uintptr_t)data);
	p.u32((uint32_t)nr);
	for (int i = 0; i < nr; i++) {
		// Read as the kernel would read them: whatever of the range is mapped, without the
		// language's object bounds (the record's page goes along, not only its object).
		std::vector<uint8_t> bytes(r[i].end - r[i].start);
		iovec local{bytes.data(), bytes.size()};
		iovec remote{(void *)r[i].start, bytes.size()};
		ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
		bytes.resize(got > 0 ? (size_t)got : 0);
		p.u64(r[i].start);
		p.bytes(bytes.data(), bytes.size());
	}
	int32_t result = 0;
	int e = call(op_mount, p.data(), &result, nullptr, true);
	if (e)
		return -e;
	return result;
}

namespace {

int k_getvfsbyname(const char *name, libc::vfsconf *vfc)
{
	if (!name || strlen(name) >= (size_t)libc::MFSNAMELEN)
		return bENOENT;
	int typenum = 0, refcount = 0;
	uint32_t flags = 0;
	int e = remote_getvfsbyname(name, &typenum, &refcount, &flags);
	if (e)
		return e;
	if (vfc) {
		memset(vfc, 0, sizeof(*vfc));
		strncpy(vfc->vfc_name, name, libc::MFSNAMELEN - 1);
		vfc->vfc_typenum = typenum;
		vfc->vfc_refcount = refcount;
		vfc->vfc_flags = (int)flags;
	}
	return 0;
}

int k_mount(const char *type, const char *dir, int flags, void *data)
{
	if (strlen(type) >= (size_t)libc::MFSNAMELEN)
		return bEINVAL;
	return remote_mount(type, dir, flags, data);
}

const libc::kernel_calls host_calls = {k_getvfsbyname, k_mount};

} // namespace

void use_host_kernel() { libc::set_kernel(&host_calls); }

} // namespace khost
