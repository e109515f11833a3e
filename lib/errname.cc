/*
 * Symbolic names of the error numbers (the PowerPC numbering), for
 * messages and "%pe". Two tables: the numbers user space sees (0-133) and
 * the kernel-internal ones (512-530).
 */
#include <norva/errname.h>
#include <norva/errno.h>
#include <norva/kernel.h>

namespace
{

// Turns an error number of either sign into its symbolic name, or null when it has none. Two
// tables built at compile time hold the names, one indexed by the number itself and one by its
// distance from ERESTARTSYS. The lookup tries them in that order. Slots that no entry fills stay
// null from the value initialisation, so a gap reads as an unknown number.
constexpr auto names_user = [] {
	struct {
		const char *n[EHWPOISON + 1];
	} t{};
// The # operator takes the argument unexpanded while the index expands it, so E(EPERM) stores
// "-EPERM" in slot 1.
#define E(err) t.n[err] = "-" #err
	E(EPERM);
	E(ENOENT);
	E(ESRCH);
	E(EINTR);
	E(EIO);
	E(ENXIO);
	E(E2BIG);
	E(ENOEXEC);
	E(EBADF);
	E(ECHILD);
	E(EAGAIN);
	E(ENOMEM);
	E(EACCES);
	E(EFAULT);
	E(ENOTBLK);
	E(EBUSY);
	E(EEXIST);
	E(EXDEV);
	E(ENODEV);
	E(ENOTDIR);
	E(EISDIR);
	E(EINVAL);
	E(ENFILE);
	E(EMFILE);
	E(ENOTTY);
	E(ETXTBSY);
	E(EFBIG);
	E(ENOSPC);
	E(ESPIPE);
	E(EROFS);
	E(EMLINK);
	E(EPIPE);
	E(EDOM);
	E(ERANGE);
	E(EDEADLK);
	E(ENAMETOOLONG);
	E(ENOLCK);
	E(ENOSYS);
	E(ENOTEMPTY);
	E(ELOOP);
	E(ENOMSG);
	E(EIDRM);
	E(ECHRNG);
	E(EL2NSYNC);
	E(EL3HLT);
	E(EL3RST);
	E(ELNRNG);
	E(EUNATCH);
	E(ENOCSI);
	E(EL2HLT);
	E(EBADE);
	E(EBADR);
	E(EXFULL);
	E(ENOANO);
	E(EBADRQC);
	E(EBADSLT);
	// In the PowerPC numbering this is 58, apart from EDEADLK's 35, so it fills a slot of its own.
	E(EDEADLOCK);
	E(EBFONT);
	E(ENOSTR);
	E(ENODATA);
	E(ETIME);
	E(ENOSR);
	E(ENONET);
	E(ENOPKG);
	E(EREMOTE);
	E(ENOLINK);
	E(EADV);
	E(ESRMNT);
	E(ECOMM);
	E(EPROTO);
	E(EMULTIHOP);
	E(EDOTDOT);
	E(EBADMSG);
	E(EOVERFLOW);
	E(ENOTUNIQ);
	E(EBADFD);
	E(EREMCHG);
	E(ELIBACC);
	E(ELIBBAD);
	E(ELIBSCN);
	E(ELIBMAX);
	E(ELIBEXEC);
	E(EILSEQ);
	E(ERESTART);
	E(ESTRPIPE);
	E(EUSERS);
	E(ENOTSOCK);
	E(EDESTADDRREQ);
	E(EMSGSIZE);
	E(EPROTOTYPE);
	E(ENOPROTOOPT);
	E(EPROTONOSUPPORT);
	E(ESOCKTNOSUPPORT);
	E(EOPNOTSUPP);
	E(EPFNOSUPPORT);
	E(EAFNOSUPPORT);
	E(EADDRINUSE);
	E(EADDRNOTAVAIL);
	E(ENETDOWN);
	E(ENETUNREACH);
	E(ENETRESET);
	E(ECONNABORTED);
	E(ECONNRESET);
	E(ENOBUFS);
	E(EISCONN);
	E(ENOTCONN);
	E(ESHUTDOWN);
	E(ETOOMANYREFS);
	E(ETIMEDOUT);
	E(ECONNREFUSED);
	E(EHOSTDOWN);
	E(EHOSTUNREACH);
	E(EALREADY);
	E(EINPROGRESS);
	E(ESTALE);
	E(EUCLEAN);
	E(ENOTNAM);
	E(ENAVAIL);
	E(EISNAM);
	E(EREMOTEIO);
	E(EDQUOT);
	E(ENOMEDIUM);
	E(EMEDIUMTYPE);
	E(ECANCELED);
	E(ENOKEY);
	E(EKEYEXPIRED);
	E(EKEYREVOKED);
	E(EKEYREJECTED);
	E(EOWNERDEAD);
	E(ENOTRECOVERABLE);
	E(ERFKILL);
	E(EHWPOISON);
#undef E
	return t;
}();

constexpr auto names_kernel = [] {
	struct {
		// Indexed from ERESTARTSYS, so 512 lands in slot 0 and 530 in slot 18, without empty slots
		// for the numbers below 512.
		const char *n[ERECALLCONFLICT - ERESTARTSYS + 1];
	} t{};
#define EI(err) t.n[err - ERESTARTSYS] = "-" #err
	EI(ERESTARTSYS);
	EI(ERESTARTNOINTR);
	EI(ERESTARTNOHAND);
	EI(ENOIOCTLCMD);
	EI(ERESTART_RESTARTBLOCK);
	EI(EPROBE_DEFER);
	EI(EOPENSTALE);
	EI(ENOPARAM);
	EI(EBADHANDLE);
	EI(ENOTSYNC);
	EI(EBADCOOKIE);
	EI(ENOTSUPP);
	EI(ETOOSMALL);
	EI(ESERVERFAULT);
	EI(EBADTYPE);
	EI(EJUKEBOX);
	EI(EIOCBQUEUED);
	EI(ERECALLCONFLICT);
#undef EI
	return t;
}();

} // namespace

extern "C" const char *error_name(int error)
{
	// Negating as unsigned keeps INT_MIN defined: it becomes 2147483648, which is beyond both
	// tables.
	unsigned n = error < 0 ? 0u - unsigned(error) : unsigned(error);
	const char *name = nullptr;

	if (n < ARRAY_SIZE(names_user.n))
		name = names_user.n[n];
	else if (n >= ERESTARTSYS && n - ERESTARTSYS < ARRAY_SIZE(names_kernel.n))
		name = names_kernel.n[n - ERESTARTSYS];
	// Reached with null for 0, for an unfilled slot and for a number outside both tables; name + 1
	// below must not see null.
	if (!name)
		return nullptr;
	/* The names carry the minus sign; a positive number gets them without it. */
	return error < 0 ? name : name + 1;
}
