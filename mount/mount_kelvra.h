// The mount command of the kelvra file system as a function, so that tests run it in the
// process that hosts the stand-in's kernel; main.cpp is the program around it.
#pragma once

// mount_kelvra [-s] [-o options] special-device filesystem-node: parses the options, checks the
// mount point, tidies the device path (argv's string, in place), loads the extension through the
// platform's loader when the type "kelvra" is not registered, and mounts. Returns the exit
// status: 0, 64 (usage or mount point), 71 (system error), or 1 (an unsupported -o option).
int mount_kelvra_main(int argc, char **argv);

// Tidies a device path in place: runs of '/' become one, at most 1023 bytes are kept, a trailing
// '/' of a result of two bytes or more is dropped.
void mount_kelvra_tidy_device(char *path);
