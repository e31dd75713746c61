// The kernel log and panic. Every printf call that ends in a newline makes whole lines in the
// log; lines from concurrent callers never interleave. Tests read the log through the test
// controls (sk/testctl.h).
#pragma once

#include "kpi/types.h"

// The kernel's printf. In the extension it is called as printf (kpi/libkern.h maps the name);
// anywhere else it is kern_printf. Returns the number of characters formatted.
int kern_printf(const char *fmt, ...) __printflike(1, 2);
int kern_vprintf(const char *fmt, va_list ap) __printflike(1, 0);

// Stops the kernel: formats the message, writes "panic: <message>" to the log and hands the text
// to the panic handler of the test controls (abort by default, or a C++ exception of type
// sk::kernel_panic in tests). Never returns.
[[noreturn]] void panic(const char *fmt, ...) __printflike(1, 2);
