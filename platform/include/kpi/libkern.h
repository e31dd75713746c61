// The kernel's C helpers (memcpy, memmove, memset, memcmp, bcmp, bzero, strlen, strncmp,
// strlcpy, vsnprintf, snprintf). They behave as the C library's; in the extension the kernel's
// printf and strlcpy are reached under their own names through the macros below.
#pragma once

#include "kpi/types.h"
#include "kpi/log.h"
#include <cstring>
#include <cstdio> // vsnprintf and snprintf, as the kernel has them

size_t kern_strlcpy(char *dst, const char *src, size_t size);
size_t kern_strlcat(char *dst, const char *src, size_t size);

#ifdef KELVRA_KEXT
#define printf kern_printf
#define strlcpy kern_strlcpy
#define strlcat kern_strlcat
#endif
