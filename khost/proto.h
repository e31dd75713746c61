// The wire format between processes and the kernel host: one request and one reply per call on a
// Unix stream socket. A request is {magic, op, payload length} and the payload; a reply is
// {BSD error number or loader result, payload length} and the payload. Payloads are built and
// read with the little packer below (integers in host order: both ends are on one machine).
// The caller's credentials come from the socket (SO_PEERCRED), never from the payload.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace khost {

constexpr uint32_t kMagic = 0x6b6c7631; // "klv1"
constexpr uint32_t kMaxPayload = 1u << 20;

enum op : uint32_t {
	op_ping = 1,         // -> 0
	op_getvfsbyname = 2, // name -> typenum, refcount, flags (ENOENT when not registered)
	op_mount = 3,        // type, dir, flags, data address, user ranges -> 0 or the error
	op_kextload = 4,     // bundle path -> loader result (u32) and a message
	op_kextunload = 5,   // bundle identifier -> loader result (u32) and a message
	op_list = 6,         // -> one line per mount: "device on dir (type, flags)"
	op_shutdown = 7,     // -> 0; the host then unmounts everything and exits
	op_unmount = 8,      // dir, flags -> 0 or the error
};

struct req_header {
	uint32_t magic;
	uint32_t op;
	uint32_t len;
};
struct reply_header {
	int32_t result;
	uint32_t len;
};

// Payload builder.
class packer {
public:
	void u32(uint32_t v) { raw(&v, sizeof(v)); }
	void u64(uint64_t v) { raw(&v, sizeof(v)); }
	void str(const std::string &s)
	{
		u32((uint32_t)s.size());
		raw(s.data(), s.size());
	}
	void bytes(const void *p, size_t n)
	{
		u32((uint32_t)n);
		raw(p, n);
	}
	const std::vector<uint8_t> &data() const { return buf_; }

private:
	void raw(const void *p, size_t n)
	{
		const uint8_t *b = (const uint8_t *)p;
		buf_.insert(buf_.end(), b, b + n);
	}
	std::vector<uint8_t> buf_;
};

// Payload reader: every read is bounds-checked; ok() turns false after the first short read and
// stays false (the values read then are zero or empty).
class unpacker {
public:
	unpacker(const uint8_t *p, size_t n) : p_(p), n_(n) {}
	uint32_t u32()
	{
		uint32_t v = 0;
		raw(&v, sizeof(v));
		return v;
	}
	uint64_t u64()
	{
		uint64_t v = 0;
		raw(&v, sizeof(v));
		return v;
	}
	std::string str()
	{
		uint32_t n = u32();
		if (!ok_ || n > n_ - off_) {
			ok_ = false;
			return {};
		}
		std::string s((const char *)p_ + off_, n);
		off_ += n;
		return s;
	}
	std::vector<uint8_t> bytes()
	{
		std::string s = str();
		return std::vector<uint8_t>(s.begin(), s.end());
	}
	bool ok() const { return ok_; }
	bool at_end() const { return off_ == n_; }

private:
	void raw(void *v, size_t n)
	{
		if (!ok_ || n > n_ - off_) {
			ok_ = false;
			return;
		}
		memcpy(v, p_ + off_, n);
		off_ += n;
	}
	const uint8_t *p_;
	size_t n_;
	size_t off_ = 0;
	bool ok_ = true;
};

// The socket path: $KELVRA_SOCKET, else /run/kelvra/khost.sock for root, else
// $XDG_RUNTIME_DIR/kelvra-khost.sock (or /tmp/kelvra-UID/khost.sock without it).
std::string socket_path();

// Sends all of [p, p + n) / reads exactly n bytes, retrying on EINTR; false on error or EOF.
bool send_all(int fd, const void *p, size_t n);
bool recv_all(int fd, void *p, size_t n);

} // namespace khost
