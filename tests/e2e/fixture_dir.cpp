// e2e_fixture_dir: prints the folder that holds the standard fixture set (populated.img, the
// damaged bad-*.img, ...), made on first use and cached under the build tree exactly as the
// volume tests make and share it, so the end-to-end scripts mount the same images.
#include "support/fixtures.h"

#include <cstdio>

int main()
{
	std::string dir = kt::fixture_dir();
	if (dir.empty())
		return 1;
	printf("%s\n", dir.c_str());
	return 0;
}
