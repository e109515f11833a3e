/*
 * The system calls of the user C library and the values of their
 * interface. Each wrapper returns -1 with errno set when the kernel reports
 * an error (CR0.SO set after `sc`); the call numbers are those of the
 * kernel's 32-bit PowerPC call table.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <norva/reboot_words.h>

using ssize_t = __PTRDIFF_TYPE__;
using off_t = long;
using pid_t = int;
using mode_t = unsigned;

/* Call numbers. */
enum call_number : long {
	CALL_EXIT = 1,
	CALL_FORK = 2,
	CALL_READ = 3,
	CALL_WRITE = 4,
	CALL_OPEN = 5,
	CALL_CLOSE = 6,
	CALL_LINK = 9,
	CALL_UNLINK = 10,
	CALL_EXECVE = 11,
	CALL_CHDIR = 12,
	CALL_MKNOD = 14,
	CALL_CHMOD = 15,
	CALL_LCHOWN = 16,
	CALL_LSEEK = 19,
	CALL_GETPID = 20,
	CALL_MOUNT = 21,
	CALL_SETUID = 23,
	CALL_GETUID = 24,
	CALL_ACCESS = 33,
	CALL_SYNC = 36,
	CALL_KILL = 37,
	CALL_RENAME = 38,
	CALL_MKDIR = 39,
	CALL_RMDIR = 40,
	CALL_PIPE = 42,
	CALL_TIMES = 43,
	CALL_BRK = 45,
	CALL_UMOUNT2 = 52,
	CALL_IOCTL = 54,
	CALL_FCNTL = 55,
	CALL_SETPGID = 57,
	CALL_UMASK = 60,
	CALL_DUP2 = 63,
	CALL_GETPPID = 64,
	CALL_GETPGRP = 65,
	CALL_SETSID = 66,
	CALL_GETRUSAGE = 77,
	CALL_SYMLINK = 83,
	CALL_REBOOT = 88,
	CALL_MMAP = 90,
	CALL_MUNMAP = 91,
	CALL_SYSLOG = 103,
	CALL_VHANGUP = 111,
	CALL_WAIT_RUSAGE = 114,
	CALL_SYSINFO = 116,
	CALL_CLONE = 120,
	CALL_UNAME = 122,
	CALL_MPROTECT = 125,
	CALL_INIT_MODULE = 128,
	CALL_DELETE_MODULE = 129,
	CALL_GETPGID = 132,
	CALL_SETFSUID = 138,
	CALL_LLSEEK = 140,
	CALL_GETSID = 147,
	CALL_MODULE_LOAD_FD = 353,
	CALL_GETRANDOM = 359,
	CALL_NANOSLEEP = 162,
	CALL_MREMAP = 163,
	CALL_SETRESUID = 164,
	CALL_RT_SIGACTION = 173,
	CALL_RT_SIGPROCMASK = 174,
	CALL_PREAD64 = 179,
	CALL_CHOWN = 181,
	CALL_GETCWD = 182,
	CALL_CAPGET = 183,
	CALL_EXIT_GROUP = 234,
	CALL_CLOCK_GETTIME = 246,
	CALL_CLOCK_NANOSLEEP = 248,
	CALL_STATFS64 = 252,
	CALL_WAITID = 272,
	CALL_UTIMENSAT = 304,
	CALL_DUP3 = 316,
	CALL_PIPE2 = 317,
	CALL_PIDFD_SEND_SIGNAL = 424,
	CALL_PIDFD_OPEN = 434,
	CALL_READLINK = 85,
	CALL_READDIR = 89,
	CALL_GETDENTS = 141,
	CALL_SELECT = 142,
	CALL_POLL = 167,
	CALL_STAT64 = 195,
	CALL_LSTAT64 = 196,
	CALL_FSTAT64 = 197,
	CALL_GETDENTS64 = 202,
	CALL_FCNTL64 = 204,
	CALL_FSTATAT64 = 291,
	CALL_READLINKAT = 296,
	CALL_STATX = 383,
	CALL_SCHED_SETSCHEDULER = 156,
	CALL_SCHED_YIELD = 158,
	CALL_GETTID = 207,
	CALL_TKILL = 208,
	CALL_FUTEX = 221,
	CALL_GET_ROBUST_LIST = 299,
	CALL_SET_ROBUST_LIST = 300,
	CALL_FUTEX_TIME64 = 422,
	CALL_FUTEX_WAIT_MANY = 449,
	CALL_FUTEX_WAKE_MASKED = 454,
	CALL_FUTEX_WAIT_MASKED = 455,
	CALL_FUTEX_REQUEUE_PAIR = 456,
};

/* Descriptors, opening and seeking. */
#define STDIN_FILENO        0
#define STDOUT_FILENO       1
#define STDERR_FILENO       2
#define O_RDONLY            0x0
#define O_WRONLY            0x1
#define O_RDWR              0x2
#define O_CREAT             0x40
#define O_EXCL              0x80
#define O_TRUNC             0x200
#define O_APPEND            0x400
#define O_NONBLOCK          0x800
#define O_DSYNC             0x1000
#define O_DIRECTORY         0x4000
#define O_DIRECT            0x20000
#define O_CLOEXEC           0x80000
#define F_GETFD             1
#define F_SETPIPE_SZ        1031
#define F_GETPIPE_SZ        1032
#define FD_CLOEXEC          1
#define O_NOFOLLOW          0x8000
#define O_LARGEFILE         0x10000
#define O_NOATIME           0x40000
#define O_PATH              0x200000
#define O_ASYNC             0x2000
#define F_DUPFD             0
#define F_SETFD             2
#define F_GETFL             3
#define F_SETFL             4
#define F_SETOWN            8
#define F_GETOWN            9
#define F_SETSIG            10
#define F_GETSIG            11
#define F_OFD_SETLK         37
#define F_DUPFD_QUERY       1027
#define AT_FDCWD            (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_EMPTY_PATH       0x1000
#define SEEK_SET            0
#define SEEK_CUR            1
#define SEEK_END            2
#define F_OK                0
#define X_OK                1
#define W_OK                2
#define R_OK                4

/* Mounting: read-only; detaching at unmount. */
#define MS_RDONLY  1ul
#define MNT_FORCE  1
#define MNT_DETACH 2

/* File types of mknod. */
#define S_IFIFO 0010000u
#define S_IFREG 0100000u

/* The capability records of call 183 (version 3: two data records). */
#define CAPABILITY_VERSION_3 0x20080522u
struct capability_header {
	uint32_t version;
	int pid;
};
struct capability_data {
	uint32_t effective, permitted, inheritable;
};

/* Mappings. */
#define PROT_NONE           0x0
#define PROT_READ           0x1
#define PROT_WRITE          0x2
#define PROT_EXEC           0x4
#define MAP_SHARED          0x01
#define MAP_PRIVATE         0x02
#define MAP_FIXED           0x10
#define MAP_DROPPABLE       0x08
#define MAP_FIXED_NOREPLACE 0x100000
#define MAP_ANONYMOUS       0x20
#define MAP_FAILED          (reinterpret_cast<void *>(-1))
#define MREMAP_MAYMOVE      0x1
#define MREMAP_FIXED        0x2

/* Waiting: the status word and the options, waitid's id types and causes. */
#define WNOHANG        1
#define WUNTRACED      2
#define WEXITED        4
#define WCONTINUED     8
#define WNOWAIT        0x1000000
#define P_PID          1
#define P_PIDFD        3
#define CLD_EXITED     1
#define CLD_KILLED     2
#define WIFEXITED(s)   (((s)&0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s)&0x7f) != 0 && ((s)&0x7f) != 0x7f)
#define WTERMSIG(s)    ((s)&0x7f)
#define WIFSTOPPED(s)  (((s)&0xff) == 0x7f)
#define WSTOPSIG(s)    WEXITSTATUS(s)

/* Signals. */
#define SIGHUP      1
#define SIGINT      2
#define SIGQUIT     3
#define SIGILL      4
#define SIGTRAP     5
#define SIGABRT     6
#define SIGBUS      7
#define SIGFPE      8
#define SIGKILL     9
#define SIGUSR1     10
#define SIGSEGV     11
#define SIGUSR2     12
#define SIGPIPE     13
#define SIGALRM     14
#define SIGTERM     15
#define SIGSTKFLT   16
#define SIGCHLD     17
#define SIGCONT     18
#define SIGSTOP     19
#define SIGTSTP     20
#define SIGTTIN     21
#define SIGTTOU     22
#define SIGURG      23
#define SIGXCPU     24
#define SIGXFSZ     25
#define SIGVTALRM   26
#define SIGPROF     27
#define SIGWINCH    28
#define SIGIO       29
#define SIGPWR      30
#define SIGSYS      31
#define NSIG        65
#define SA_SIGINFO  4u
#define SIG_BLOCK   0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2
#define SIG_DFL     0ul
#define SIG_IGN     1ul

/* Futex commands and modifiers of the classic call. */
#define FUTEX_CMD_WAIT            0
#define FUTEX_CMD_WAKE            1
#define FUTEX_CMD_REQUEUE         3
#define FUTEX_CMD_CMP_REQUEUE     4
#define FUTEX_CMD_WAKE_OP         5
#define FUTEX_CMD_LOCK_PI         6
#define FUTEX_CMD_UNLOCK_PI       7
#define FUTEX_CMD_TRYLOCK_PI      8
#define FUTEX_CMD_WAIT_BITSET     9
#define FUTEX_CMD_WAKE_BITSET     10
#define FUTEX_CMD_WAIT_REQUEUE_PI 11
#define FUTEX_CMD_CMP_REQUEUE_PI  12
#define FUTEX_CMD_LOCK_PI2        13
#define FUTEX_PRIVATE             0x80
#define FUTEX_CLOCK_REALTIME      0x100
#define FUTEX_ROBUST_UNLOCK       0x200
#define FUTEX_PENDING32           0x400
#define FUTEX_WORD_OWNER_DIED     0x40000000u
#define FUTEX_WORD_WAITERS        0x80000000u
/* The version-2 flag word: 32-bit size, private. */
#define FUTEX2_SIZE_U32 0x02u
#define FUTEX2_PRIVATE  0x80u

/* The 64-bit time layout of the futex calls. */
struct timespec64_words {
	int64_t tv_sec;
	int64_t tv_nsec;
};

/* One word of a many-word wait (24 bytes). */
struct futex_wait_item {
	uint64_t value;
	uint64_t address;
	uint32_t flags;
	uint32_t reserved;
};
static_assert(sizeof(futex_wait_item) == 24);

/* The head of a robust list: first entry, futex offset, pending entry. */
struct robust_list_head {
	void *list;
	long futex_offset;
	void *pending;
};

/* Scheduling policies and their parameter. */
#define SCHED_OTHER 0
#define SCHED_FIFO  1
struct sched_param {
	int sched_priority;
};

/* Thread creation: a thread of this process, its id stored and cleared at its exit. */
#define CLONE_THREAD_FLAGS 0x00350f00ul

/* getrusage's whose. */
#define RUSAGE_SELF     0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_THREAD   1

/* syslog's requests: read the whole log, read and clear it, clear it, the log's size. */
#define SYSLOG_READ_ALL    3
#define SYSLOG_READ_CLEAR  4
#define SYSLOG_CLEAR       5
#define SYSLOG_BUFFER_SIZE 10

/* Clocks; a negative id names a CPU clock: ~pid << 3, bit 2 for a thread, the kind. */
#define CLOCK_REALTIME           0
#define CLOCK_MONOTONIC          1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID  3
#define TIMER_ABSTIME            1
#define CPU_CLOCK_SCHED          2
#define CPU_CLOCK_THREAD         4
#define CPU_CLOCK_OF(pid, kind)  (int((~unsigned(pid) << 3) | (kind)))

/* The auxiliary vector's types that this library reads. */
#define AT_NULL         0
#define AT_PAGESZ       6
#define AT_SYSINFO_EHDR 33

/* The terminal-settings record and its requests; the job-control requests. */
#define TCGETS    0x402C7413u
#define TCSETS    0x802C7414u
#define TIOCSCTTY 0x540Eu
#define TIOCSPGRP 0x80047476u
#define TIOCGPGRP 0x40047477u
#define ISIG      0x80u
#define ICANON    0x100u
#define ECHO      0x8u
#define VMIN      5
#define VTIME     7

extern "C" {

/* A 64-bit set of signals: signal n is bit (n - 1) % 32 of word (n - 1) / 32. */
struct sigset_t {
	uint32_t word[2];
};

/* The action record of call 173. */
struct sigaction {
	unsigned long handler;
	uint32_t flags;
	uint32_t restorer;
	sigset_t mask;
};
static_assert(sizeof(struct sigaction) == 20);

struct timespec {
	long tv_sec;
	long tv_nsec;
};

struct timeval {
	long tv_sec;
	long tv_usec;
};

/* The usage record that call 114 fills (72 bytes). */
struct rusage {
	timeval ru_utime;
	timeval ru_stime;
	long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap;
	long ru_inblock, ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(rusage) == 72);

/* The process-times record of times() (clock ticks of 100 a second). */
struct tms {
	long tms_utime, tms_stime, tms_cutime, tms_cstime;
};

/* The system-information record (64 bytes). */
struct sysinfo_record {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	unsigned short procs, pad;
	unsigned long totalhigh, freehigh;
	unsigned mem_unit;
	char reserved[8];
};
static_assert(sizeof(sysinfo_record) == 64);

/* A file system's figures (call 252), in blocks of block_size bytes. */
struct statfs64_record {
	uint32_t type, block_size;
	uint64_t blocks, free_blocks, available_blocks, files, free_files;
	uint32_t fs_id[2], name_max, fragment_size, flags, spare[4], pad;
};
static_assert(sizeof(statfs64_record) == 88);

/* The system's names (call 122): six fields of 65 bytes. */
struct utsname {
	char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
static_assert(sizeof(utsname) == 390);

/* The signal-information record (128 bytes): the words waitid and handlers see. */
struct siginfo_record {
	int si_signo, si_errno, si_code;
	int si_pid;
	unsigned si_uid;
	int si_status;
	int rest[26];
};
static_assert(sizeof(siginfo_record) == 128);

/* The terminal-settings record (44 bytes). */
struct termios {
	uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
	uint8_t c_cc[19];
	uint8_t c_line;
	uint32_t c_ispeed, c_ospeed;
};
static_assert(sizeof(termios) == 44);

/* File types and the mode word. */
#define S_IFMT   0170000u
#define S_IFSOCK 0140000u
#define S_IFLNK  0120000u
#define S_IFREG  0100000u
#define S_IFBLK  0060000u
#define S_IFDIR  0040000u
#define S_IFCHR  0020000u
#define S_IFIFO  0010000u

/* The 64-bit status record of calls 195-197 and 291 (104 bytes). */
struct stat64 {
	unsigned long long st_dev;
	unsigned long long st_ino;
	uint32_t st_mode, st_nlink, st_uid, st_gid;
	unsigned long long st_rdev;
	unsigned long long pad1;
	long long st_size;
	uint32_t st_blksize, pad2;
	unsigned long long st_blocks;
	uint32_t st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
	uint32_t unused[2];
};
static_assert(sizeof(struct stat64) == 104);

/* The statx record (256 bytes) and its mask bits. */
struct statx_timestamp {
	long long tv_sec;
	uint32_t tv_nsec;
	int32_t pad;
};
struct statx {
	uint32_t stx_mask, stx_blksize;
	unsigned long long stx_attributes;
	uint32_t stx_nlink, stx_uid, stx_gid;
	uint16_t stx_mode, pad1;
	unsigned long long stx_ino, stx_size, stx_blocks, stx_attributes_mask;
	statx_timestamp stx_atime, stx_btime, stx_ctime, stx_mtime;
	uint32_t stx_rdev_major, stx_rdev_minor, stx_dev_major, stx_dev_minor;
	unsigned long long stx_mnt_id;
	uint32_t stx_dio_mem_align, stx_dio_offset_align;
	unsigned long long stx_subvol;
	uint32_t spare[22];
};
static_assert(sizeof(struct statx) == 256);
#define STATX_BASIC_STATS     0x7ffu
#define STATX_MNT_ID          0x1000u
#define STATX_CHANGE_COOKIE   0x40000000u
#define STATX_ATTR_MOUNT_ROOT 0x2000ull

/* One entry of a getdents64 buffer. */
struct dirent64 {
	unsigned long long d_ino;
	long long d_off;
	uint16_t d_reclen;
	uint8_t d_type;
	char d_name[1];
};
#define DT_DIR 4
#define DT_REG 8
#define DT_LNK 10

/* Readiness. */
struct pollfd {
	int fd;
	short events;
	short revents;
};
#define POLLIN     0x1
#define POLLPRI    0x2
#define POLLOUT    0x4
#define POLLERR    0x8
#define POLLHUP    0x10
#define POLLNVAL   0x20
#define POLLRDNORM 0x40
/* A descriptor set of select: descriptor d is bit d % 32 of word d / 32. */
struct fd_set {
	uint32_t words[32];
};

/* The raw call: its result, or the negated error number. */
long call_kernel(long number, long a1, long a2, long a3, long a4, long a5, long a6);
/* The raw call with three arguments: its result, and in *error the error number or 0. */
long call_kernel_status(long number, long a1, long a2, long a3, int *error);

[[noreturn]] void _exit(int status);
[[nodiscard]] pid_t fork(void);
[[nodiscard]] ssize_t read(int fd, void *buf, size_t n);
ssize_t write(int fd, const void *buf, size_t n);
/* Writes all of buf, the rest again after a short write: 0, or -1 with the failed call's errno. */
[[nodiscard]] int write_all(int fd, const void *buf, size_t n);
[[nodiscard]] int open(const char *path, int flags, mode_t mode = 0);
int close(int fd);
[[nodiscard]] int unlink(const char *path);
[[nodiscard]] int link(const char *from, const char *to);
/* lchown does not follow a final link; an owner or group of -1 is left as it is. */
[[nodiscard]] int lchown(const char *path, int user, int group);
/* Access check with the real ids: mode is F_OK or R_OK | W_OK | X_OK. */
[[nodiscard]] int access(const char *path, int mode);
/* Sets a file's access and modification times to now (times null) or to times[0..1]. */
[[nodiscard]] int utimensat(int dirfd, const char *path, const timespec *times, int flags);
[[nodiscard]] int mount(const char *source, const char *target, const char *type,
			unsigned long flags, const void *data);
[[nodiscard]] int umount2(const char *target, int flags);
/* Writes the caches back: 0, or -1 with errno. */
int sync(void);
[[nodiscard]] int uname(utsname *names);
[[nodiscard]] int execve(const char *path, char *const argv[], char *const envp[]);
/*
 * Runs file with execve: a name with a slash as it stands, else from each
 * directory of path (colon-separated; an empty entry is the working
 * directory) in turn. Returns only on failure: -1, errno telling why the
 * first directory holding the name could not run it (ENOENT when none did).
 */
[[nodiscard]] int exec_search(const char *file, char *const argv[], char *const envp[],
			      const char *path);
[[nodiscard]] int chdir(const char *path);
[[nodiscard]] off_t lseek(int fd, off_t offset, int whence);
/* The 64-bit seek: the new position in *result. */
[[nodiscard]] int llseek(int fd, long long offset, long long *result, int whence);
[[nodiscard]] ssize_t pread64(int fd, void *buf, size_t n, long long offset);
pid_t getpid(void);
pid_t getppid(void);
[[nodiscard]] int kill(pid_t pid, int sig);
[[nodiscard]] int setpgid(pid_t pid, pid_t pgid);
[[nodiscard]] pid_t getpgid(pid_t pid);
/* The foreground process group of the terminal on fd, and handing it over. */
[[nodiscard]] pid_t tcgetpgrp(int fd);
[[nodiscard]] int tcsetpgrp(int fd, pid_t pgrp);
/* Whether fd is a terminal (errno ENOTTY when not). */
[[nodiscard]] int isatty(int fd);
/* A process handle (close-on-exec descriptor) of pid, and a signal sent through one. */
[[nodiscard]] int pidfd_open(pid_t pid, unsigned flags);
[[nodiscard]] int pidfd_send_signal(int pidfd, int sig, void *info, unsigned flags);
/* Sets the file-creation mask; the old one. */
mode_t umask(mode_t mask);
[[nodiscard]] int rename(const char *from, const char *to);
[[nodiscard]] int mkdir(const char *path, mode_t mode);
[[nodiscard]] int rmdir(const char *path);
/* The raw break call: the break after the request (unchanged on failure). */
unsigned long brk_call(unsigned long end);
/* Moves the break by delta; the old break, or MAP_FAILED with errno ENOMEM. */
void *sbrk(long delta);
[[nodiscard]] int ioctl(int fd, unsigned long request, void *arg);
[[nodiscard]] int fcntl(int fd, int cmd, long arg);
[[nodiscard]] int dup2(int from, int to);
[[nodiscard]] int dup3(int from, int to, int flags);
/* A pipe: fds[0] its read end, fds[1] its write end. */
[[nodiscard]] int pipe(int fds[2]);
[[nodiscard]] int pipe2(int fds[2], int flags);
int reboot(unsigned guard, unsigned second, unsigned command, void *arg);
[[nodiscard]] void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
int munmap(void *addr, size_t len);
[[nodiscard]] int mprotect(void *addr, size_t len, int prot);
[[nodiscard]] pid_t wait4(pid_t pid, int *status, int options, rusage *usage);
[[nodiscard]] pid_t waitpid(pid_t pid, int *status, int options);
[[nodiscard]] int waitid(int idtype, int id, siginfo_record *info, int options, rusage *usage);
[[nodiscard]] int getrusage(int who, rusage *usage);
/* The clock ticks since start-up; the record filled. */
long times(tms *buf);
[[nodiscard]] int sysinfo(sysinfo_record *info);
[[nodiscard]] int statfs64(const char *path, statfs64_record *st);
/* Loads a module from its file image, with its parameter text. */
[[nodiscard]] int init_module(const void *image, unsigned long len, const char *params);
/* Loads a module from an open file; flags 1, 2 and 4. */
[[nodiscard]] int module_load_fd(int fd, const char *params, int flags);
/* Removes the module of that name. */
[[nodiscard]] int delete_module(const char *name, unsigned flags);
[[nodiscard]] void *mremap(void *old, size_t old_len, size_t new_len, int flags, void *new_addr);
/* The kernel log: a read request's byte count, or 0 for a clear. */
[[nodiscard]] int syslog(int type, char *buf, int len);
/*
 * A thread of this process that runs fn(arg) on the stack that ends at
 * stack_top and exits when fn returns; its id is stored in *tid and
 * cleared (with a futex wake) at its exit. The id, or -1 with errno.
 */
[[nodiscard]] int thread_spawn(int (*fn)(void *), void *arg, void *stack_top, volatile int *tid);
/* The same with further creation flags (the share-I/O flag 0x80000000, say). */
[[nodiscard]] int thread_spawn_flags(unsigned long extra, int (*fn)(void *), void *arg,
				     void *stack_top, volatile int *tid);
[[nodiscard]] int nanosleep(const timespec *req, timespec *rem);
[[nodiscard]] int sigaction(int sig, const struct sigaction *act, struct sigaction *old);
[[nodiscard]] int sigprocmask(int how, const sigset_t *set, sigset_t *old);
[[nodiscard]] char *getcwd(char *buf, size_t size);
[[nodiscard]] int clock_gettime(int clock, timespec *ts);
[[nodiscard]] int clock_nanosleep(int clock, int flags, const timespec *req, timespec *rem);

[[nodiscard]] int stat64(const char *path, struct stat64 *st);
[[nodiscard]] int lstat64(const char *path, struct stat64 *st);
[[nodiscard]] int fstat64(int fd, struct stat64 *st);
[[nodiscard]] int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *st);
/* The link's text, not terminated: its length. */
[[nodiscard]] ssize_t readlink(const char *path, char *buf, size_t size);
[[nodiscard]] ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size);
/* Directory entries into buf: the bytes used, 0 at the end. */
[[nodiscard]] int getdents64(int fd, void *buf, size_t size);
[[nodiscard]] int poll(struct pollfd *fds, unsigned n, int timeout_ms);
[[nodiscard]] int select(int n, fd_set *rd, fd_set *wr, fd_set *ex, timeval *timeout);
[[nodiscard]] int symlink(const char *target, const char *path);
[[nodiscard]] int mknod(const char *path, mode_t mode, unsigned dev);
[[nodiscard]] int chmod(const char *path, mode_t mode);
[[nodiscard]] int chown(const char *path, int user, int group);
/* User ids: -1 leaves one unchanged; setfsuid returns the previous file-system id. */
[[nodiscard]] int setuid(int uid);
[[nodiscard]] int setresuid(int real, int effective, int saved);
int setfsuid(int uid);
int getuid(void);
/* Random bytes: GRND_NONBLOCK, GRND_RANDOM, GRND_INSECURE. */
#define GRND_NONBLOCK 0x1
#define GRND_RANDOM   0x2
#define GRND_INSECURE 0x4
[[nodiscard]] ssize_t getrandom(void *buf, size_t count, unsigned flags);

/* Sessions and process groups. */
pid_t getsid(pid_t pid);
pid_t getpgrp(void);
[[nodiscard]] pid_t setsid(void);
[[nodiscard]] int vhangup(void);
/* The capability sets of a process (0: the caller), version 3 records. */
[[nodiscard]] int capget(capability_header *header, capability_data data[2]);
/* The classic futex call (a timeout is a timespec); the result or -1 with errno. */
long futex(volatile uint32_t *uaddr, int op, uint32_t val, unsigned long timeout_or_val2,
	   volatile uint32_t *uaddr2, uint32_t val3);
/* The same with the 64-bit timeout layout (timespec64_words). */
long futex_time64(volatile uint32_t *uaddr, int op, uint32_t val, unsigned long timeout_or_val2,
		  volatile uint32_t *uaddr2, uint32_t val3);
/* The wait on up to 128 words: the index of the word woken. */
long futex_wait_many(futex_wait_item *items, unsigned count, unsigned flags,
		     const timespec64_words *timeout, int clock);
long futex_wake_masked(volatile uint32_t *uaddr, unsigned long mask, int count, unsigned flags);
long futex_wait_masked(volatile uint32_t *uaddr, unsigned long val, unsigned long mask,
		       unsigned flags, const timespec64_words *timeout, int clock);
long futex_requeue_pair(futex_wait_item *pair, unsigned flags, int wake, int requeue);
[[nodiscard]] int robust_list_set(robust_list_head *head, size_t len);
[[nodiscard]] int robust_list_get(int tid, robust_list_head **head, size_t *len);
pid_t gettid(void);
[[nodiscard]] int sched_setscheduler(pid_t pid, int policy, const sched_param *param);
int sched_yield(void);
int tkill(pid_t tid, int sig);

void sigemptyset(sigset_t *set);
void sigaddset(sigset_t *set, int sig);
/* Sets sig's handler to SIG_DFL, SIG_IGN or a function, with no flags; the old one. */
unsigned long signal_handler(int sig, unsigned long handler);
/* A signal's short name ("INT", "KILL", ...: null past the named ones) and back (0: none). */
const char *signal_name(int sig);
int signal_by_name(const char *name);

/*
 * Options of argv as optstring lists them (a letter, followed by ':' when
 * it takes an argument): each call returns the next option letter, '?' for
 * an unknown one or a missing argument (named on standard error unless
 * opterr is 0), -1 after the last; "--" ends the options.
 */
int getopt(int argc, char *const argv[], const char *optstring);
extern char *optarg;
extern int optind, opterr, optopt;

/* An entry of the auxiliary vector the program started with (0 when absent). */
unsigned long getauxval(unsigned long type);
/* The page size the kernel gave in the vector (4096 when it gave none). */
int getpagesize(void);
/* The address of a symbol of the vDSO with the given version, or null. */
void *vdso_symbol(const char *name, const char *version);
/*
 * Makes descriptors 0, 1 and 2 the console when descriptor 1 is not open
 * (a first program started by the kernel with none).
 */
void open_console_descriptors(void);
/*
 * What a first program sets up before anything else: the device file system
 * on /dev (unless /dev is a mount already), then proc on /proc, sysfs on
 * /sys and devpts on /dev/pts; a type not built in is skipped.
 */
void mount_standard_filesystems(void);
/* Brings the loopback interface up (nothing when the system has no IPv4). */
void raise_loopback(void);
}
