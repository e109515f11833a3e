/*
 * The capability policy from user space: capset's limits, the bounding and
 * ambient sets, keep-caps and the secure bits through process control, and
 * the minimum mapping address with its setting.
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

} // namespace

int main(int, char **, char **)
{
	CHECK(check::child_status(capset_limits) == 0);
	CHECK(check::child_status(process_control) == 0);
	CHECK(check::child_status(securebits_unprivileged) == 0);
	min_address();
	return check::finish("caps");
}
