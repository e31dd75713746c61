// BSD error numbers translated to Linux ones, at the FUSE edge only: the stand-in and the
// extension speak BSD numbers everywhere else.
#include "khost/khost.h"

#include <cerrno>

namespace khost {

int linux_errno(int bsd)
{
	if (bsd < 0)
		bsd = -bsd;
	// 1 to 34 are the same numbers on both systems, except 11.
	if (bsd >= 1 && bsd <= 34 && bsd != 11)
		return bsd;
	switch (bsd) {
	case 0: return 0;
	case 11: return EDEADLK;
	case 35: return EAGAIN;
	case 36: return EINPROGRESS;
	case 37: return EALREADY;
	case 38: return ENOTSOCK;
	case 39: return EDESTADDRREQ;
	case 40: return EMSGSIZE;
	case 41: return EPROTOTYPE;
	case 42: return ENOPROTOOPT;
	case 43: return EPROTONOSUPPORT;
	case 44: return ESOCKTNOSUPPORT;
	case 45: return EOPNOTSUPP;
	case 46: return EPFNOSUPPORT;
	case 47: return EAFNOSUPPORT;
	case 48: return EADDRINUSE;
	case 49: return EADDRNOTAVAIL;
	case 50: return ENETDOWN;
	case 51: return ENETUNREACH;
	case 52: return ENETRESET;
	case 53: return ECONNABORTED;
	case 54: return ECONNRESET;
	case 55: return ENOBUFS;
	case 56: return EISCONN;
	case 57: return ENOTCONN;
	case 58: return ESHUTDOWN;
	case 59: return ETOOMANYREFS;
	case 60: return ETIMEDOUT;
	case 61: return ECONNREFUSED;
	case 62: return ELOOP;
	case 63: return ENAMETOOLONG;
	case 64: return EHOSTDOWN;
	case 65: return EHOSTUNREACH;
	case 66: return ENOTEMPTY;
	case 67: return EUSERS; // EPROCLIM has no Linux counterpart
	case 68: return EUSERS;
	case 69: return EDQUOT;
	case 70: return ESTALE;
	case 71: return EREMOTE;
	case 77: return ENOLCK;
	case 78: return ENOSYS;
	case 79: return EINVAL; // EFTYPE
	case 80: return EACCES; // EAUTH
	case 84: return EOVERFLOW;
	case 89: return ECANCELED;
	case 90: return EIDRM;
	case 91: return ENOMSG;
	case 92: return EILSEQ;
	case 93: return ENODATA; // ENOATTR
	case 94: return EBADMSG;
	case 95: return EMULTIHOP;
	case 96: return ENODATA;
	case 97: return ENOLINK;
	case 98: return ENOSR;
	case 99: return ENOSTR;
	case 100: return EPROTO;
	case 101: return ETIME;
	case 102: return EOPNOTSUPP;
	default: return EIO;
	}
}

} // namespace khost
