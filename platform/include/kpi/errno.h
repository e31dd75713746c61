// The kernel's error numbers: BSD values, which differ from Linux's (EAGAIN 35, ENOTSUP 45,
// ENAMETOOLONG 63, ENOTEMPTY 66, ENOATTR 93). The host's <errno.h> is included first and its
// names replaced, so whichever order a test includes headers in, the kernel's values win and
// nothing redefines them later (the host header's guard keeps it from being read again).
#pragma once

#include <cerrno>
#include <string>
#include <system_error>


#undef EPERM
#undef ENOENT
#undef ESRCH
#undef EINTR
#undef EIO
#undef ENXIO
#undef E2BIG
#undef ENOEXEC
#undef EBADF
#undef ECHILD
#undef EDEADLK
#undef ENOMEM
#undef EACCES
#undef EFAULT
#undef ENOTBLK
#undef EBUSY
#undef EEXIST
#undef EXDEV
#undef ENODEV
#undef ENOTDIR
#undef EISDIR
#undef EINVAL
#undef ENFILE
#undef EMFILE
#undef ENOTTY
#undef ETXTBSY
#undef EFBIG
#undef ENOSPC
#undef ESPIPE
#undef EROFS
#undef EMLINK
#undef EPIPE
#undef EDOM
#undef ERANGE
#undef EAGAIN
#undef EWOULDBLOCK
#undef EINPROGRESS
#undef EALREADY
#undef ENOTSOCK
#undef EDESTADDRREQ
#undef EMSGSIZE
#undef EPROTOTYPE
#undef ENOPROTOOPT
#undef EPROTONOSUPPORT
#undef ESOCKTNOSUPPORT
#undef ENOTSUP
#undef EPFNOSUPPORT
#undef EAFNOSUPPORT
#undef EADDRINUSE
#undef EADDRNOTAVAIL
#undef ENETDOWN
#undef ENETUNREACH
#undef ENETRESET
#undef ECONNABORTED
#undef ECONNRESET
#undef ENOBUFS
#undef EISCONN
#undef ENOTCONN
#undef ESHUTDOWN
#undef ETOOMANYREFS
#undef ETIMEDOUT
#undef ECONNREFUSED
#undef ELOOP
#undef ENAMETOOLONG
#undef EHOSTDOWN
#undef EHOSTUNREACH
#undef ENOTEMPTY
#undef EUSERS
#undef EDQUOT
#undef ESTALE
#undef EREMOTE
#undef ENOLCK
#undef ENOSYS
#undef EOVERFLOW
#undef ECANCELED
#undef EIDRM
#undef ENOMSG
#undef EILSEQ
#undef EBADMSG
#undef EMULTIHOP
#undef ENODATA
#undef ENOLINK
#undef ENOSR
#undef ENOSTR
#undef EPROTO
#undef ETIME
#undef EOPNOTSUPP
#undef ENOTRECOVERABLE
#undef EOWNERDEAD
#undef ERESTART
#undef EJUSTRETURN

// Codes 1 to 34 match Linux's numbers except 11, so a host errno passed through untranslated often
// looks right by accident; tests that use only these codes will not notice a mix-up.
#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define ENOEXEC 8
#define EBADF 9
#define ECHILD 10
// 11 and 35 trade places with Linux: a host EAGAIN (11) that leaks in untranslated reads here as
// EDEADLK, and a host EDEADLK (35) reads as EAGAIN.
#define EDEADLK 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define ENOTBLK 15
#define EBUSY 16
#define EEXIST 17
#define EXDEV 18
#define ENODEV 19
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ENFILE 23
#define EMFILE 24
#define ENOTTY 25
#define ETXTBSY 26
#define EFBIG 27
#define ENOSPC 28
#define ESPIPE 29
#define EROFS 30
#define EMLINK 31
#define EPIPE 32
#define EDOM 33
#define ERANGE 34
// From 35 on the numbering parts from Linux's. Only the macros change: the host C library still
// sets errno to its own numbers, and std::errc took its values when <system_error> was read above,
// so neither can be compared with these names.
#define EAGAIN 35
// An alias, so a switch cannot have a case for both names.
#define EWOULDBLOCK EAGAIN
#define EINPROGRESS 36
#define EALREADY 37
#define ENOTSOCK 38
#define EDESTADDRREQ 39
#define EMSGSIZE 40
#define EPROTOTYPE 41
#define ENOPROTOOPT 42
#define EPROTONOSUPPORT 43
#define ESOCKTNOSUPPORT 44
// Distinct from EOPNOTSUPP (102) here, while Linux gives both names 95; a check for one does not
// catch the other.
#define ENOTSUP 45
#define EPFNOSUPPORT 46
#define EAFNOSUPPORT 47
#define EADDRINUSE 48
#define EADDRNOTAVAIL 49
#define ENETDOWN 50
#define ENETUNREACH 51
#define ENETRESET 52
#define ECONNABORTED 53
#define ECONNRESET 54
#define ENOBUFS 55
#define EISCONN 56
#define ENOTCONN 57
#define ESHUTDOWN 58
#define ETOOMANYREFS 59
#define ETIMEDOUT 60
#define ECONNREFUSED 61
#define ELOOP 62
#define ENAMETOOLONG 63
#define EHOSTDOWN 64
#define EHOSTUNREACH 65
#define ENOTEMPTY 66
#define EPROCLIM 67
#define EUSERS 68
#define EDQUOT 69
#define ESTALE 70
#define EREMOTE 71
#define EBADRPC 72
#define ERPCMISMATCH 73
#define EPROGUNAVAIL 74
#define EPROGMISMATCH 75
#define EPROCUNAVAIL 76
#define ENOLCK 77
#define ENOSYS 78
#define EFTYPE 79
#define EAUTH 80
#define ENEEDAUTH 81
#define EPWROFF 82
#define EDEVERR 83
#define EOVERFLOW 84
#define EBADEXEC 85
#define EBADARCH 86
#define ESHLIBVERS 87
#define EBADMACHO 88
#define ECANCELED 89
#define EIDRM 90
#define ENOMSG 91
#define EILSEQ 92
// Separate from ENODATA (96), which is what Linux reports for a missing extended attribute.
#define ENOATTR 93
#define EBADMSG 94
#define EMULTIHOP 95
#define ENODATA 96
#define ENOLINK 97
#define ENOSR 98
#define ENOSTR 99
#define EPROTO 100
#define ETIME 101
#define EOPNOTSUPP 102
#define ENOPOLICY 103
#define ENOTRECOVERABLE 104
#define EOWNERDEAD 105
#define EQFULL 106
// Equals the highest positive code, EQFULL, and must move with it if a code is added after 106.
#define ELAST 106

// Kernel-internal codes.
#define ERESTART (-1)
// Negative, like ERESTART, so it cannot collide with the codes 1 to ELAST; the parentheses keep
// the minus sign attached wherever the macro expands.
#define EJUSTRETURN (-2)
