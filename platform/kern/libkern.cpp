// The kernel's string helpers that the host C library lacks.
#include "kpi/libkern.h"

size_t kern_strlcpy(char *dst, const char *src, size_t size) {
  size_t len = strlen(src);
  if (size != 0) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

size_t kern_strlcat(char *dst, const char *src, size_t size) {
  size_t dlen = strnlen(dst, size);
  if (dlen == size) return size + strlen(src);
  return dlen + kern_strlcpy(dst + dlen, src, size - dlen);
}
