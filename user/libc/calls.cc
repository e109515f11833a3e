/*
 * The system-call wrappers: each makes the call in place with its
 * arguments in the call's registers and turns an error into errno and -1.
 */
#include <errno.h>
#include <unistd.h>

#include "libc_internal.h"

namespace
{

// Nearly every wrapper below goes through this function or the argument-free form after it.
// Pointers pass through word() and 64-bit offsets through high_word() and low_word(), so that each
// argument fills one register-sized long, and arguments left out go to the kernel as zero.
// result_of() then turns the kernel's answer into the wrapper's return value. Calls whose good
// results could be taken for an error, such as brk_call, times and setfsuid, use call_kernel
// directly, and fcntl asks for the error flag separately. A new wrapper has to choose between
// these routes by what its call can return.
long call(long n, long a1, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0)
{
	return result_of(call_kernel(n, a1, a2, a3, a4, a5, a6));
}

#ifdef __powerpc__
/*
 * A call without arguments, made in place: the number in r0, and a result
 * with CR0.SO set is an error number, stored in errno (the result is then
 * -1). r0 and r4-r12, CTR and XER are not preserved by the kernel.
 */
long call(long n)
{
	// Tied in and out ("+r"): the number goes in, and the compiler must not expect it to be there
	// afterwards.
	register long r0 __asm__("r0") = n;
	// Output only, since there is no first argument to load.
	register long r3 __asm__("r3");
	// With SO clear the branch skips to 1 and r3 is returned untouched. Otherwise r3 is stored in
	// errno before it is overwritten with -1; the other order would lose the error number. r9 is
	// free to hold errno's address because it is in the clobber list, and the "memory" clobber
	// also covers the store to errno, which the compiler cannot see. The lis/stw pair needs errno
	// to be an ordinary object at an address fixed at link time.
	__asm__ __volatile__("sc\n\t"
			     "bns+ 1f\n\t"
			     "lis 9, errno@ha\n\t"
			     "stw 3, errno@l(9)\n\t"
			     "li 3, -1\n"
			     "1:"
			     : "+r"(r0), "=r"(r3)
			     :
			     : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr",
			       "xer", "cr0", "memory");
	return r3;
}
#else
/* The host tests' libc: the fake kernel behind call_kernel. */
long call(long n)
{
	// The explicit 0 selects the seven-parameter overload; call(n) would call this function again
	// without end.
	return call(n, 0);
}
#endif

// A pointer as a register value. Only the bits matter: where long has 32 bits, an address in the
// upper half becomes a negative long and reaches the kernel unchanged.
long word(const void *p)
{
	return long(reinterpret_cast<unsigned long>(p));
}

/* The high and the low word of a 64-bit argument's register pair. */
long high_word(long long v)
{
	// The shift is done unsigned so that no sign bits are drawn in: 0x100000002 gives 1, and -1
	// gives 0xffffffff.
	return long(static_cast<unsigned long long>(v) >> 32);
}

long low_word(long long v)
{
	// Where long has 32 bits the conversion drops the upper half, so 0x100000002 gives 2.
	return long(static_cast<unsigned long>(v));
}

} // namespace

extern "C" {

// Ends every thread of the process, not just the caller. The loop keeps the function from ever
// returning to its caller.
void _exit(int status)
{
	for (;;)
		call_kernel(CALL_EXIT_GROUP, status, 0, 0, 0, 0, 0);
}

pid_t fork(void)
{
	// Both processes return from here: the parent with the child's id, the child with 0.
	return pid_t(call(CALL_FORK));
}

ssize_t read(int fd, void *buf, size_t n)
{
	return call(CALL_READ, fd, word(buf), long(n));
}

ssize_t write(int fd, const void *buf, size_t n)
{
	return call(CALL_WRITE, fd, word(buf), long(n));
}

// The mode is passed every time, but the kernel uses it only when the flags make it create a file.
int open(const char *path, int flags, mode_t mode)
{
	return int(call(CALL_OPEN, word(path), flags, long(mode)));
}

int close(int fd)
{
	return int(call(CALL_CLOSE, fd));
}

int unlink(const char *path)
{
	return int(call(CALL_UNLINK, word(path)));
}

int link(const char *from, const char *to)
{
	return int(call(CALL_LINK, word(from), word(to)));
}

int lchown(const char *path, int user, int group)
{
	return int(call(CALL_LCHOWN, word(path), user, group));
}

int access(const char *path, int mode)
{
	return int(call(CALL_ACCESS, word(path), mode));
}

int utimensat(int dirfd, const char *path, const timespec *times, int flags)
{
	return int(call(CALL_UTIMENSAT, dirfd, word(path), word(times), flags));
}

int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data)
{
	return int(
	    call(CALL_MOUNT, word(source), word(target), word(type), long(flags), word(data)));
}

int umount2(const char *target, int flags)
{
	return int(call(CALL_UMOUNT2, word(target), flags));
}

int sync(void)
{
	return int(call(CALL_SYNC));
}

int uname(utsname *names)
{
	return int(call(CALL_UNAME, word(names)));
}

// Returns only on failure, since success replaces the calling program.
int execve(const char *path, char *const argv[], char *const envp[])
{
	return int(call(CALL_EXECVE, word(path), word(argv), word(envp)));
}

int chdir(const char *path)
{
	return int(call(CALL_CHDIR, word(path)));
}

// The offset travels in a single register, so its range is that of long; llseek takes the full 64
// bits.
off_t lseek(int fd, off_t offset, int whence)
{
	return call(CALL_LSEEK, fd, offset, whence);
}

// The new position is stored in *result; the return value only tells success from failure.
int llseek(int fd, long long offset, long long *result, int whence)
{
	return int(
	    call(CALL_LLSEEK, fd, high_word(offset), low_word(offset), word(result), whence));
}

ssize_t pread64(int fd, void *buf, size_t n, long long offset)
{
	/* The 64-bit offset's pair starts at r7: r6 is skipped. */
	return call(CALL_PREAD64, fd, word(buf), long(n), 0, high_word(offset), low_word(offset));
}

pid_t getpid(void)
{
	return pid_t(call(CALL_GETPID));
}

pid_t getppid(void)
{
	return pid_t(call(CALL_GETPPID));
}

int kill(pid_t pid, int sig)
{
	return int(call(CALL_KILL, pid, sig));
}

int setpgid(pid_t pid, pid_t pgid)
{
	return int(call(CALL_SETPGID, pid, pgid));
}

pid_t getpgid(pid_t pid)
{
	return pid_t(call(CALL_GETPGID, pid));
}

// The kernel writes the group through the pointer, so the ioctl's own result serves only as the
// error test.
pid_t tcgetpgrp(int fd)
{
	pid_t pgrp = 0;
	return ioctl(fd, TIOCGPGRP, &pgrp) < 0 ? -1 : pgrp;
}

int tcsetpgrp(int fd, pid_t pgrp)
{
	return ioctl(fd, TIOCSPGRP, &pgrp);
}

// TCGETS succeeds only on a terminal, and the settings it fetches are dropped. For anything else
// the result is 0, with errno set by the failed ioctl.
int isatty(int fd)
{
	termios t;
	return ioctl(fd, TCGETS, &t) == 0;
}

int pidfd_open(pid_t pid, unsigned flags)
{
	return int(call(CALL_PIDFD_OPEN, pid, long(flags)));
}

int pidfd_send_signal(int pidfd, int sig, void *info, unsigned flags)
{
	return int(call(CALL_PIDFD_SEND_SIGNAL, pidfd, sig, word(info), long(flags)));
}

mode_t umask(mode_t mask)
{
	return mode_t(call(CALL_UMASK, long(mask)));
}

int rename(const char *from, const char *to)
{
	return int(call(CALL_RENAME, word(from), word(to)));
}

int mkdir(const char *path, mode_t mode)
{
	return int(call(CALL_MKDIR, word(path), long(mode)));
}

int rmdir(const char *path)
{
	return int(call(CALL_RMDIR, word(path)));
}

// The kernel answers with the break now in force, even when it refuses to move it, so there is no
// error number to decode and an address must not be read as one. Passing 0 therefore just asks for
// the current break.
unsigned long brk_call(unsigned long end)
{
	return static_cast<unsigned long>(call_kernel(CALL_BRK, long(end), 0, 0, 0, 0, 0));
}

void *sbrk(long delta)
{
	// The break is asked for on each call, not remembered here, so direct uses of brk_call cannot
	// leave a stale copy behind.
	unsigned long old = brk_call(0);
	unsigned long want = old + static_cast<unsigned long>(delta);
	// A zero delta only reports the break. Otherwise the sum must lie on the side of old that
	// delta's sign says, or it has wrapped: with 32-bit addresses, old 0x1000 and delta -0x2000
	// give 0xfffff000, above old, and fail before the kernel is asked. After that, any answer but
	// want means the break was not moved as requested.
	if (delta && ((delta > 0) != (want > old) || brk_call(want) != want)) {
		errno = ENOMEM;
		return MAP_FAILED;
	}
	// The old break is the start of the new memory when delta is positive.
	return reinterpret_cast<void *>(old);
}

int ioctl(int fd, unsigned long request, void *arg)
{
	return int(call(CALL_IOCTL, fd, long(request), word(arg)));
}

int stat64(const char *path, struct stat64 *st)
{
	return int(call(CALL_STAT64, word(path), word(st)));
}

int lstat64(const char *path, struct stat64 *st)
{
	return int(call(CALL_LSTAT64, word(path), word(st)));
}

int fstat64(int fd, struct stat64 *st)
{
	return int(call(CALL_FSTAT64, fd, word(st)));
}

int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *st)
{
	return int(call(CALL_STATX, dirfd, word(path), flags, long(mask), word(st)));
}

// The kernel adds no terminating zero and cuts a long target to size; the caller has to terminate
// buf using the returned length.
ssize_t readlink(const char *path, char *buf, size_t size)
{
	return call(CALL_READLINK, word(path), word(buf), long(size));
}

ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size)
{
	return call(CALL_READLINKAT, dirfd, word(path), word(buf), long(size));
}

// Returns the number of bytes filled with records, and 0 at the end of the directory.
int getdents64(int fd, void *buf, size_t size)
{
	return int(call(CALL_GETDENTS64, fd, word(buf), long(size)));
}

int poll(struct pollfd *fds, unsigned n, int timeout_ms)
{
	return int(call(CALL_POLL, word(fds), long(n), timeout_ms));
}

// Linux may write the time left back into *timeout, so a caller that loops must set it again
// before each call.
int select(int n, fd_set *rd, fd_set *wr, fd_set *ex, timeval *timeout)
{
	return int(call(CALL_SELECT, n, word(rd), word(wr), word(ex), word(timeout)));
}

int fcntl(int fd, int cmd, long arg)
{
	/* Only the kernel's error flag tells an error from a negated process group. */
	int error = 0;
	// Asking for a descriptor's owner, for example, yields -1234 when the owner is process group
	// 1234. With the flag clear that value is returned as it is and errno stays untouched.
	long ret = call_kernel_status(CALL_FCNTL, fd, cmd, arg, &error);
	if (error) {
		errno = error;
		return -1;
	}
	return int(ret);
}

int dup2(int from, int to)
{
	return int(call(CALL_DUP2, from, to));
}

// Unlike dup2, which returns the descriptor when both numbers are equal, this fails with EINVAL in
// that case.
int dup3(int from, int to, int flags)
{
	return int(call(CALL_DUP3, from, to, flags));
}

int pipe(int fds[2])
{
	return int(call(CALL_PIPE, word(fds)));
}

int pipe2(int fds[2], int flags)
{
	return int(call(CALL_PIPE2, word(fds), flags));
}

// The kernel refuses the command unless guard and second hold the values it expects.
int reboot(unsigned guard, unsigned second, unsigned command, void *arg)
{
	return int(call(CALL_REBOOT, long(guard), long(second), long(command), word(arg)));
}

// Failure is the pointer made from -1, not null, so callers must compare with MAP_FAILED.
void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset)
{
	return reinterpret_cast<void *>(
	    call(CALL_MMAP, word(addr), long(len), prot, flags, fd, offset));
}

int munmap(void *addr, size_t len)
{
	return int(call(CALL_MUNMAP, word(addr), long(len)));
}

int mprotect(void *addr, size_t len, int prot)
{
	return int(call(CALL_MPROTECT, word(addr), long(len), prot));
}

pid_t wait4(pid_t pid, int *status, int options, rusage *usage)
{
	return pid_t(call(CALL_WAIT_RUSAGE, pid, word(status), options, word(usage)));
}

pid_t waitpid(pid_t pid, int *status, int options)
{
	return wait4(pid, status, options, nullptr);
}

int waitid(int idtype, int id, siginfo_record *info, int options, rusage *usage)
{
	return int(call(CALL_WAITID, idtype, id, word(info), options, word(usage)));
}

int getrusage(int who, rusage *usage)
{
	return int(call(CALL_GETRUSAGE, who, word(usage)));
}

long times(tms *buf)
{
	/* The result is a tick count, never an error number. */
	return call_kernel(CALL_TIMES, word(buf), 0, 0, 0, 0, 0);
}

int sysinfo(sysinfo_record *info)
{
	return int(call(CALL_SYSINFO, word(info)));
}

int statfs64(const char *path, statfs64_record *st)
{
	// The kernel checks the size against its own structure and refuses a mismatch, so the record's
	// layout must stay exactly the kernel's.
	return int(call(CALL_STATFS64, word(path), long(sizeof(*st)), word(st)));
}

int init_module(const void *image, unsigned long len, const char *params)
{
	return int(call(CALL_INIT_MODULE, word(image), long(len), word(params)));
}

int module_load_fd(int fd, const char *params, int flags)
{
	return int(call(CALL_MODULE_LOAD_FD, fd, word(params), flags));
}

int delete_module(const char *name, unsigned flags)
{
	return int(call(CALL_DELETE_MODULE, word(name), long(flags)));
}

// new_addr matters only when the flags ask for a fixed destination. As with mmap, failure is the
// pointer made from -1.
void *mremap(void *old, size_t old_len, size_t new_len, int flags, void *new_addr)
{
	return reinterpret_cast<void *>(
	    call(CALL_MREMAP, word(old), long(old_len), long(new_len), flags, word(new_addr)));
}

int syslog(int type, char *buf, int len)
{
	return int(call(CALL_SYSLOG, type, word(buf), len));
}

// stack_top is the high end of the stack. It is lowered by 16 and then rounded down to a multiple
// of 16, so 0x1000a becomes 0xfff0; that word must be writable, and the stack must outlive the
// thread.
int thread_spawn_flags(unsigned long extra, int (*fn)(void *), void *arg, void *stack_top,
		       volatile int *tid)
{
	/* A zero back chain, with room above it for the callee's link-register word. */
	auto sp = (reinterpret_cast<unsigned long>(stack_top) - 16) & ~15ul;
	*reinterpret_cast<unsigned long *>(sp) = 0;
	// extra can only add to the standard thread flags, not remove any.
	return int(result_of(thread_start(CLONE_THREAD_FLAGS | extra, sp, fn, arg, tid)));
}

int thread_spawn(int (*fn)(void *), void *arg, void *stack_top, volatile int *tid)
{
	return thread_spawn_flags(0, fn, arg, stack_top, tid);
}

// When a signal cuts the sleep short, the result is -1 with EINTR and the time left goes to rem if
// it is not null.
int nanosleep(const timespec *req, timespec *rem)
{
	return int(call(CALL_NANOSLEEP, word(req), word(rem)));
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
	// The kernel refuses any set size but its own, so sigset_t must keep the kernel's width; the
	// same holds for sigprocmask.
	return int(call(CALL_RT_SIGACTION, sig, word(act), word(old), sizeof(sigset_t)));
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
	return int(call(CALL_RT_SIGPROCMASK, how, word(set), word(old), sizeof(sigset_t)));
}

char *getcwd(char *buf, size_t size)
{
	// The kernel returns a length, not a pointer, so success is turned into buf here. A buffer too
	// small for the path gives null with ERANGE.
	return call(CALL_GETCWD, word(buf), long(size)) < 0 ? nullptr : buf;
}

int clock_gettime(int clock, timespec *ts)
{
	return int(call(CALL_CLOCK_GETTIME, clock, word(ts)));
}

// Errors come back as -1 with errno, not as the returned error number that POSIX describes for
// this function.
int clock_nanosleep(int clock, int flags, const timespec *req, timespec *rem)
{
	return int(call(CALL_CLOCK_NANOSLEEP, clock, flags, word(req), word(rem)));
}

// Depending on op, the fourth argument is a pointer to a timeout or a plain count, hence its
// integer type. The casts drop volatile only to pass the addresses on; the words are not read
// here.
long futex(volatile uint32_t *uaddr, int op, uint32_t val, unsigned long timeout_or_val2,
	   volatile uint32_t *uaddr2, uint32_t val3)
{
	return call(CALL_FUTEX, word(const_cast<uint32_t *>(uaddr)), op, long(val),
		    long(timeout_or_val2), word(const_cast<uint32_t *>(uaddr2)), long(val3));
}

long futex_time64(volatile uint32_t *uaddr, int op, uint32_t val, unsigned long timeout_or_val2,
		  volatile uint32_t *uaddr2, uint32_t val3)
{
	return call(CALL_FUTEX_TIME64, word(const_cast<uint32_t *>(uaddr)), op, long(val),
		    long(timeout_or_val2), word(const_cast<uint32_t *>(uaddr2)), long(val3));
}

long futex_wait_many(futex_wait_item *items, unsigned count, unsigned flags,
		     const timespec64_words *timeout, int clock)
{
	return call(CALL_FUTEX_WAIT_MANY, word(items), long(count), long(flags), word(timeout),
		    clock);
}

long futex_wake_masked(volatile uint32_t *uaddr, unsigned long mask, int count, unsigned flags)
{
	return call(CALL_FUTEX_WAKE_MASKED, word(const_cast<uint32_t *>(uaddr)), long(mask), count,
		    long(flags));
}

long futex_wait_masked(volatile uint32_t *uaddr, unsigned long val, unsigned long mask,
		       unsigned flags, const timespec64_words *timeout, int clock)
{
	return call(CALL_FUTEX_WAIT_MASKED, word(const_cast<uint32_t *>(uaddr)), long(val),
		    long(mask), long(flags), word(timeout), clock);
}

long futex_requeue_pair(futex_wait_item *pair, unsigned flags, int wake, int requeue)
{
	return call(CALL_FUTEX_REQUEUE_PAIR, word(pair), long(flags), wake, requeue);
}

int robust_list_set(robust_list_head *head, size_t len)
{
	return int(call(CALL_SET_ROBUST_LIST, word(head), long(len)));
}

int robust_list_get(int tid, robust_list_head **head, size_t *len)
{
	return int(call(CALL_GET_ROBUST_LIST, tid, word(head), word(len)));
}

pid_t gettid(void)
{
	return pid_t(call(CALL_GETTID));
}

int sched_setscheduler(pid_t pid, int policy, const sched_param *param)
{
	return int(call(CALL_SCHED_SETSCHEDULER, pid, policy, word(param)));
}

int sched_yield(void)
{
	return int(call(CALL_SCHED_YIELD));
}

int tkill(pid_t tid, int sig)
{
	return int(call(CALL_TKILL, tid, sig));
}

int symlink(const char *target, const char *path)
{
	return int(call(CALL_SYMLINK, word(target), word(path)));
}

int mknod(const char *path, mode_t mode, unsigned dev)
{
	return int(call(CALL_MKNOD, word(path), long(mode), long(dev)));
}

int chmod(const char *path, mode_t mode)
{
	return int(call(CALL_CHMOD, word(path), long(mode)));
}

int chown(const char *path, int user, int group)
{
	return int(call(CALL_CHOWN, word(path), user, group));
}

int setuid(int uid)
{
	return int(call(CALL_SETUID, uid));
}

int setresuid(int real, int effective, int saved)
{
	return int(call(CALL_SETRESUID, real, effective, saved));
}

int setfsuid(int uid)
{
	// The kernel returns the previous id whether or not the change took place, so the result says
	// nothing about success. A large id must not be mistaken for an error number.
	return int(call_kernel(CALL_SETFSUID, uid, 0, 0, 0, 0, 0));
}

int getuid(void)
{
	return int(call(CALL_GETUID));
}

pid_t getsid(pid_t pid)
{
	return pid_t(call(CALL_GETSID, pid));
}

pid_t getpgrp(void)
{
	return pid_t(call(CALL_GETPGRP));
}

// Fails with EPERM when the caller already leads a process group. A freshly forked child does not,
// which is why init calls it there.
pid_t setsid(void)
{
	return pid_t(call(CALL_SETSID));
}

// May deliver fewer bytes than count, so a caller that needs them all has to check the result.
ssize_t getrandom(void *buf, size_t count, unsigned flags)
{
	return ssize_t(call(CALL_GETRANDOM, word(buf), long(count), long(flags)));
}

int vhangup(void)
{
	return int(call(CALL_VHANGUP));
}

int capget(capability_header *header, capability_data data[2])
{
	return int(call(CALL_CAPGET, word(header), word(data)));
}

void sigemptyset(sigset_t *set)
{
	// Clear a set before the first sigaddset, which only ORs bits into what is already there.
	set->word[0] = set->word[1] = 0;
}

void sigaddset(sigset_t *set, int sig)
{
	// Signal numbers start at 1 and bits at 0: signal 1 is bit 0 of word 0, signal 33 is bit 0 of
	// word 1. With two words, sig must be from 1 to 64.
	set->word[(sig - 1) / 32] |= 1u << ((sig - 1) % 32);
}

unsigned long signal_handler(int sig, unsigned long handler)
{
	// All fields after the handler are zero, so no flags are set and no further signals are
	// blocked; a system call the handler interrupts can fail with EINTR instead of being
	// restarted.
	struct sigaction act = {handler, 0, 0, {}}, old = {};
	if (sigaction(sig, &act, &old) < 0)
		return SIG_DFL;
	return old.handler;
}

} // extern "C"
