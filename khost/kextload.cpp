// kextload BUNDLE: the platform's extension loader command, over the kernel host: asks the host
// (started when none runs) to load the bundle. Exit status 0 when the extension is loaded,
// otherwise a BSD error number: 1 (EPERM, not the super-user), 2 (ENOENT, no such bundle),
// 5 (EIO, any other failure), with the host's reason on the standard error.
#include "khost/client.h"
#include "khost/proto.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: kextload bundle\n");
		return 64;
	}
	char *abs = ::realpath(argv[1], nullptr);
	std::string path = abs ? abs : argv[1];
	free(abs);
	khost::packer p;
	p.str(path);
	int32_t result = 0;
	std::vector<uint8_t> reply;
	int r = khost::call(khost::op_kextload, p.data(), &result, &reply, true);
	if (r) {
		fprintf(stderr, "kextload: cannot reach the kernel host (error %d)\n", -r);
		return 5;
	}
	if (result == 0)
		return 0;
	khost::unpacker u(reply.data(), reply.size());
	std::string msg = u.str();
	fprintf(stderr, "kextload: %s (0x%x)\n", msg.c_str(), (unsigned)result);
	switch ((uint32_t)result) {
	case 0xdc008003u: return 1; // not privileged
	case 0xdc008006u: return 2; // not found
	default: return 5;
	}
}
