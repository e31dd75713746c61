// The mount_kelvra program: the command's logic with its C library layer talking to the kernel
// host (started when none runs). The platform's fixed paths live in the build's root folder
// unless KELVRA_ROOT names another.
#include "mount/mount_kelvra.h"

#include "khost/client.h"
#include "libc/libc.h"

#include <cstdlib>

int main(int argc, char **argv)
{
	khost::use_host_kernel();
#ifdef KELVRA_BUILD_ROOT
	if (!getenv("KELVRA_ROOT"))
		libc::set_root(KELVRA_BUILD_ROOT);
#endif
	return mount_kelvra_main(argc, argv);
}
