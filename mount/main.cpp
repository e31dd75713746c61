// The mount_kelvra program: the command's logic over the stand-in in this process.
#include "mount/mount_kelvra.h"

int main(int argc, char **argv) { return mount_kelvra_main(argc, argv); }
