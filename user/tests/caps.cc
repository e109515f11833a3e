/*
 * The capability policy from user space: capset's limits, the bounding and
 * ambient sets, keep-caps and the secure bits through process control, and
 * the minimum mapping address with its setting, and file capabilities at
 * execution (the program runs a copy of itself as "report").
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_MMAP = 90, NR_CAPGET = 183, NR_CAPSET = 184, NR_PRCTL = 171, NR_SETRESUID = 164;
constexpr unsigned CAP_V3 = 0x20080522u;
constexpr int GET_KEEPCAPS = 7, SET_KEEPCAPS = 8, CAPBSET_READ = 23, CAPBSET_DROP = 24,
	      GET_SECUREBITS = 27, SET_SECUREBITS = 28, CAP_AMBIENT = 47;
constexpr int AMBIENT_IS_SET = 1, AMBIENT_RAISE = 2, AMBIENT_LOWER = 3, AMBIENT_CLEAR = 4;
constexpr int CAP_KILL = 5, CAP_NET_RAW = 13, CAP_SYS_ADMIN = 21;

struct cap_header {
	unsigned version;
	int pid;
};
struct cap_data {
	unsigned effective, permitted, inheritable;
};

struct cap_sets {
	unsigned long long effective, permitted, inheritable;
};

long prctl(long option, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
	return call_kernel(NR_PRCTL, option, a2, a3, a4, a5, 0);
}

cap_sets get_caps()
{
	cap_header h = {CAP_V3, 0};
	cap_data d[2] = {};
	cap_sets s = {~0ull, ~0ull, ~0ull};
	if (call_kernel(NR_CAPGET, long(&h), long(d), 0, 0, 0, 0) == 0) {
		s.effective = (1ull * d[1].effective) << 32 | d[0].effective;
		s.permitted = (1ull * d[1].permitted) << 32 | d[0].permitted;
		s.inheritable = (1ull * d[1].inheritable) << 32 | d[0].inheritable;
	}
	return s;
}

long set_caps(const cap_sets &s)
{
	cap_header h = {CAP_V3, 0};
	cap_data d[2] = {{unsigned(s.effective), unsigned(s.permitted), unsigned(s.inheritable)},
			 {unsigned(s.effective >> 32), unsigned(s.permitted >> 32),
			  unsigned(s.inheritable >> 32)}};
	return call_kernel(NR_CAPSET, long(&h), long(d), 0, 0, 0, 0);
}

unsigned long long bit(int cap)
{
	return 1ull << cap;
}

/* capset: the new sets stay within the old permitted set and the bounding set. */
void capset_limits()
{
	int before = check::failed;
	cap_sets s = get_caps();
	CHECK(s.permitted == (1ull << 41) - 1 && s.effective == s.permitted);
	cap_sets less = s;
	less.permitted &= ~bit(CAP_KILL);
	less.effective &= ~bit(CAP_KILL);
	CHECK(set_caps(less) == 0);
	CHECK(set_caps(s) == -EPERM);
	cap_sets wide = less;
	wide.effective = s.permitted;
	CHECK(set_caps(wide) == -EPERM);

	CHECK(prctl(CAPBSET_DROP, CAP_NET_RAW) == 0);
	CHECK(prctl(CAPBSET_READ, CAP_NET_RAW) == 0);
	cap_sets inh = less;
	inh.inheritable = bit(CAP_NET_RAW);
	CHECK(set_caps(inh) == -EPERM);
	inh.inheritable = bit(CAP_SYS_ADMIN);
	CHECK(set_caps(inh) == 0 && get_caps().inheritable == bit(CAP_SYS_ADMIN));
	_exit(check::failed != before);
}

/* The bounding set, keep-caps and the ambient set through process control. */
void process_control()
{
	int before = check::failed;
	CHECK(prctl(CAPBSET_READ, 41) == -EINVAL);
	CHECK(prctl(CAPBSET_READ, 40) == 1);
	CHECK(prctl(CAPBSET_DROP, 41) == -EINVAL);

	CHECK(prctl(GET_KEEPCAPS) == 0);
	CHECK(prctl(SET_KEEPCAPS, 2) == -EINVAL);
	CHECK(prctl(SET_KEEPCAPS, 1) == 0 && prctl(GET_KEEPCAPS) == 1);
	CHECK(prctl(GET_SECUREBITS) == 0x10);

	/* Ambient: only what is permitted and inheritable may be raised. */
	CHECK(prctl(CAP_AMBIENT, AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) == -EPERM);
	cap_sets s = get_caps();
	s.inheritable = bit(CAP_SYS_ADMIN);
	CHECK(set_caps(s) == 0);
	CHECK(prctl(CAP_AMBIENT, AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) == 0);
	CHECK(prctl(CAP_AMBIENT, AMBIENT_IS_SET, CAP_SYS_ADMIN, 0, 0) == 1);
	CHECK(prctl(CAP_AMBIENT, AMBIENT_IS_SET, 41, 0, 0) == -EINVAL);
	CHECK(prctl(CAP_AMBIENT, AMBIENT_IS_SET, CAP_SYS_ADMIN, 1, 0) == -EINVAL);
	CHECK(prctl(CAP_AMBIENT, AMBIENT_CLEAR, 1, 0, 0) == -EINVAL);
	CHECK(prctl(CAP_AMBIENT, 5, CAP_SYS_ADMIN, 0, 0) == -EINVAL);
	CHECK(prctl(CAP_AMBIENT, AMBIENT_LOWER, CAP_SYS_ADMIN, 0, 0) == 0);
	CHECK(prctl(CAP_AMBIENT, AMBIENT_IS_SET, CAP_SYS_ADMIN, 0, 0) == 0);
	CHECK(prctl(CAP_AMBIENT, AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) == 0);

	/* With keep-caps, leaving root keeps permitted and empties effective and ambient. */
	unsigned long long permitted = get_caps().permitted;
	CHECK(call_kernel(NR_SETRESUID, 1000, 1000, 1000, 0, 0, 0) == 0);
	cap_sets after = get_caps();
	CHECK(after.permitted == permitted && after.effective == 0);
	CHECK(prctl(CAP_AMBIENT, AMBIENT_IS_SET, CAP_SYS_ADMIN, 0, 0) == 0);
	/* Secure bits: without privilege only bits 8-11 change, and only when they do. */
	CHECK(prctl(CAPBSET_DROP, CAP_KILL) == -EPERM);
	CHECK(prctl(SET_SECUREBITS, 0x110) == 0 && prctl(GET_SECUREBITS) == 0x110);
	CHECK(prctl(SET_SECUREBITS, 0x110) == -EPERM);
	CHECK(prctl(SET_SECUREBITS, 0x100) == -EPERM);
	CHECK(prctl(SET_SECUREBITS, 0x1110) == -EPERM);
	_exit(check::failed != before);
}

/* Secure bits of a fresh ordinary user: 0x100 alone succeeds, not twice, and 0x10 not. */
void securebits_unprivileged()
{
	int before = check::failed;
	CHECK(call_kernel(NR_SETRESUID, 1000, 1000, 1000, 0, 0, 0) == 0);
	CHECK(prctl(SET_SECUREBITS, 0x100) == 0);
	CHECK(prctl(SET_SECUREBITS, 0x100) == -EPERM);
	CHECK(prctl(SET_SECUREBITS, 0x10) == -EPERM);
	CHECK(prctl(GET_SECUREBITS) == 0x100);
	_exit(check::failed != before);
}

long map_fixed_zero()
{
	return call_kernel(NR_MMAP, 0, 4096, PROT_READ | PROT_WRITE,
			   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

long write_setting(const char *text)
{
	int fd = open("/proc/sys/vm/mmap_min_addr", O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = write(fd, text, strlen(text));
	long e = r < 0 ? -errno : r;
	close(fd);
	return e;
}

/* Mapping below "mmap_min_addr" needs raw I/O privilege. */
void min_address_unprivileged()
{
	int before = check::failed;
	CHECK(call_kernel(NR_SETRESUID, 1000, 1000, 1000, 0, 0, 0) == 0);
	CHECK(map_fixed_zero() == -EPERM);
	_exit(check::failed != before);
}

/* Writing the setting too: opened while root, written as uid 1000. */
void min_address_setting_unprivileged()
{
	int before = check::failed;
	int fd = open("/proc/sys/vm/mmap_min_addr", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(call_kernel(NR_SETRESUID, 1000, 1000, 1000, 0, 0, 0) == 0);
	CHECK(write(fd, "8192", 4) == -1 && errno == EPERM);
	_exit(check::failed != before);
}

void min_address()
{
	CHECK(!strcmp(check::file_text("/proc/sys/vm/mmap_min_addr"), "4096\n"));
	CHECK(check::child_status(min_address_unprivileged) == 0);
	CHECK(check::child_status(min_address_setting_unprivileged) == 0);
	CHECK(!strcmp(check::file_text("/proc/sys/vm/mmap_min_addr"), "4096\n"));
	/* The privileged may map page 0. */
	long got = map_fixed_zero();
	CHECK(got == 0);
	if (got == 0)
		CHECK(munmap(nullptr, 4096) == 0);
	CHECK(write_setting("4096") == 4);
}

constexpr long NR_SETXATTR = 209, NR_EXECVE = 11, NR_GETEUID = 49;
constexpr const char *PROGRAM = "/tmp/caps-program";

/* The run as "report": the sets this exec gave, on standard output. */
int report()
{
	cap_sets s = get_caps();
	long euid = call_kernel(NR_GETEUID, 0, 0, 0, 0, 0, 0);
	printf("permitted %llx effective %llx euid %ld\n", s.permitted, s.effective, euid);
	return 0;
}

/* A copy of this program at PROGRAM with mode, or false. */
bool copy_program(const char *self, mode_t mode)
{
	(void)unlink(PROGRAM);
	int in = open(self, O_RDONLY);
	int out = open(PROGRAM, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	bool ok = in >= 0 && out >= 0;
	static char buf[4096];
	long n;
	while (ok && (n = read(in, buf, sizeof(buf))) > 0)
		ok = write(out, buf, size_t(n)) == n;
	if (in >= 0)
		close(in);
	if (out >= 0)
		close(out);
	return ok && chmod(PROGRAM, mode) == 0;
}

/* A file-capability value: revision 2 (20 bytes) with permitted set, or what size says. */
long set_file_caps(unsigned long long permitted, bool effective, size_t size = 20)
{
	unsigned char v[24] = {};
	unsigned magic = 0x02000000u | (effective ? 1u : 0u);
	for (int i = 0; i < 4; i++) {
		v[i] = (unsigned char)(magic >> (8 * i));
		v[4 + i] = (unsigned char)(permitted >> (8 * i));
		v[12 + i] = (unsigned char)(permitted >> (32 + 8 * i));
	}
	return call_kernel(NR_SETXATTR, long(PROGRAM), long("security.capability"), long(v),
			   long(size), 0, 0);
}

/* PROGRAM run as uid 1000: its report line, or the exec's error as "exec %d". */
void run_as_user(char *line, size_t size)
{
	line[0] = 0;
	int fds[2];
	if (pipe(fds) < 0)
		return;
	pid_t pid = fork();
	if (!pid) {
		close(fds[0]);
		if (dup2(fds[1], 1) < 0)
			_exit(1);
		if (call_kernel(NR_SETRESUID, 1000, 1000, 1000, 0, 0, 0) != 0)
			_exit(1);
		const char *argv[] = {PROGRAM, "report", nullptr};
		long r = call_kernel(NR_EXECVE, long(PROGRAM), long(argv), 0, 0, 0, 0);
		printf("exec %ld\n", r);
		_exit(1);
	}
	close(fds[1]);
	size_t used = 0;
	long n;
	while (used + 1 < size && (n = read(fds[0], line + used, size - 1 - used)) > 0)
		used += size_t(n);
	line[used] = 0;
	close(fds[0]);
	int status;
	(void)waitpid(pid, &status, 0);
}

int log_count(const char *text)
{
	static char log[32768];
	int n = syslog(SYSLOG_READ_ALL, log, int(sizeof(log) - 1));
	if (n < 0)
		return -1;
	log[n] = 0;
	int count = 0;
	for (const char *p = log; (p = strstr(p, text)); p += strlen(text))
		count++;
	return count;
}

/* File capabilities at exec: the file's set for an ordinary user, with the effective flag or not.
 */
void file_capabilities(const char *self)
{
	char line[128];
	const unsigned long long admin = bit(CAP_SYS_ADMIN);
	if (!CHECK(copy_program(self, 0755)))
		return;
	CHECK(set_file_caps(admin, true) == 0);
	run_as_user(line, sizeof(line));
	if (!CHECK(!strcmp(line, "permitted 200000 effective 200000 euid 1000\n")))
		printf("%s", line);
	CHECK(set_file_caps(admin, false) == 0);
	run_as_user(line, sizeof(line));
	if (!CHECK(!strcmp(line, "permitted 200000 effective 0 euid 1000\n")))
		printf("%s", line);
	/* Without file capabilities an ordinary user's program gets nothing. */
	CHECK(copy_program(self, 0755));
	run_as_user(line, sizeof(line));
	CHECK(!strcmp(line, "permitted 0 effective 0 euid 1000\n"));

	/* Set-user-ID root with file capabilities: only the file's set, and one warning. */
	const char *warning = "has both setuid-root and effective capabilities";
	int warned = log_count(warning);
	CHECK(copy_program(self, 04755) && set_file_caps(admin, true) == 0);
	run_as_user(line, sizeof(line));
	if (!CHECK(!strcmp(line, "permitted 200000 effective 200000 euid 0\n")))
		printf("%s", line);
	run_as_user(line, sizeof(line));
	CHECK(!strcmp(line, "permitted 200000 effective 200000 euid 0\n"));
	CHECK(log_count(warning) == (warned > 0 ? warned : 1));
	/* A set-user-ID root program without them: everything the bounding set allows. */
	CHECK(copy_program(self, 04755));
	run_as_user(line, sizeof(line));
	CHECK(!strcmp(line, "permitted 1ffffffffff effective 1ffffffffff euid 0\n"));
	(void)unlink(PROGRAM);
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc > 1 && !strcmp(argv[1], "report"))
		return report();
	CHECK(check::child_status(capset_limits) == 0);
	CHECK(check::child_status(process_control) == 0);
	CHECK(check::child_status(securebits_unprivileged) == 0);
	min_address();
	file_capabilities("/tests/caps");
	return check::finish("caps");
}
