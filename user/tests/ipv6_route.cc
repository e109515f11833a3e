/*
 * The IPv6 routing table's /proc files: /proc/net/ipv6_route holds one
 * line per route (destination, source and gateway as 32 hex digits with
 * their prefix lengths, metric, references, use, flags and the device
 * right-aligned in 8); lo up carries the local route of ::1 before the
 * null entry at the root, on lo, and a new namespace's table (its lo
 * down) shows only the null entry. /proc/net/rt6_stats is one line of seven 4-digit
 * hex counters. Both read the same byte by byte as at once, refuse
 * writes, and a new network namespace has its own table, bound to its
 * own lo; one made inside a new user namespace shows only "max_size" of
 * the route settings.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr long NR_CLONE = 120, NR_UNSHARE = 282, CLONE_NEWNET = 0x40000000,
	       CLONE_NEWUSER = 0x10000000;

bool is_hex(const char *p, int n)
{
	for (int i = 0; i < n; i++)
		if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f')))
			return false;
	return true;
}

/* The null entry's line: everything zero, metric ffffffff, flags reject|no-next-hop, on lo. */
bool null_entry_line(const char *t, int len)
{
	static const char zeros[] = "00000000000000000000000000000000";
	if (len != 150 || t[149] != '\n')
		return false;
	bool ok = !memcmp(t, zeros, 32) && !memcmp(t + 32, " 00 ", 4) &&
		  !memcmp(t + 36, zeros, 32) && !memcmp(t + 68, " 00 ", 4) &&
		  !memcmp(t + 72, zeros, 32);
	ok = ok && !memcmp(t + 104, " ffffffff ", 10) && is_hex(t + 114, 8) &&
	     !memcmp(t + 122, " 00000000 00200200 ", 19);
	return ok && !memcmp(t + 141, "      lo", 8);
}

/* The local route of ::1 on lo: flags local|no-next-hop|up, metric 0. */
bool loopback_route_line(const char *t)
{
	return !memcmp(t, "00000000000000000000000000000001 80 ", 36) && t[149] == '\n' &&
	       !memcmp(t + 104, " 00000000 ", 10) && !memcmp(t + 132, "80200001       lo", 17);
}

/* The initial namespace's table: the route of ::1, then the null entry. */
bool initial_table(const char *t, int len)
{
	return len == 300 && loopback_route_line(t) && null_entry_line(t + 150, 150);
}

int read_bytewise(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = 0;
	while (n < size - 1 && read(fd, buf + n, 1) == 1)
		n++;
	buf[n] = 0;
	close(fd);
	return n;
}

bool stats_line(const char *t, int len)
{
	if (len != 35 || t[34] != '\n')
		return false;
	for (int i = 0; i < 7; i++)
		if (!is_hex(t + 5 * i, 4) || (i < 6 && t[5 * i + 4] != ' '))
			return false;
	return true;
}

void files()
{
	char whole[512], bytes[512];
	int n = read_text("/proc/net/ipv6_route", whole, sizeof(whole));
	if (!CHECK(initial_table(whole, n)))
		printf("ipv6_route read %d bytes: %s", n, whole);
	CHECK(read_bytewise("/proc/net/ipv6_route", bytes, sizeof(bytes)) == n &&
	      !strcmp(whole, bytes));

	n = read_text("/proc/net/rt6_stats", whole, sizeof(whole));
	CHECK(stats_line(whole, n));
	CHECK(read_bytewise("/proc/net/rt6_stats", bytes, sizeof(bytes)) == n &&
	      !strcmp(whole, bytes));

	static const char *const paths[] = {"/proc/net/ipv6_route", "/proc/net/rt6_stats"};
	for (const char *path : paths) {
		int fd = open(path, O_WRONLY);
		if (fd >= 0) {
			CHECK(write(fd, "0\n", 2) < 0);
			close(fd);
		} else {
			CHECK(errno == EACCES);
		}
	}
	/* Reading past the end gives nothing. */
	int fd = open("/proc/net/ipv6_route", O_RDONLY);
	CHECK(fd >= 0 && lseek(fd, 300, SEEK_SET) == 300 && read(fd, bytes, sizeof(bytes)) == 0);
	if (fd >= 0)
		close(fd);
}

/* The settings under /proc/sys/net/ipv6/route. */
void settings()
{
	char t[64];
	const char *dir = "/proc/sys/net/ipv6/route/";
	struct {
		const char *name, *value;
	} defaults[] = {{"max_size", "2147483647\n"},    {"gc_thresh", "1024\n"},
			{"gc_min_interval", "0\n"},      {"gc_timeout", "60\n"},
			{"gc_interval", "30\n"},         {"gc_elasticity", "9\n"},
			{"mtu_expires", "600\n"},        {"min_adv_mss", "1220\n"},
			{"gc_min_interval_ms", "500\n"}, {"skip_notify_on_dev_down", "0\n"}};
	char path[96];
	for (auto &d : defaults) {
		snprintf(path, sizeof(path), "%s%s", dir, d.name);
		int n = read_text(path, t, sizeof(t));
		if (!CHECK(n > 0 && !strcmp(t, d.value)))
			printf("  %s: %s", d.name, n > 0 ? t : "(unreadable)\n");
	}
	/* One storage, two units: 250 ms is 0 whole seconds. */
	CHECK(write_text("/proc/sys/net/ipv6/route/gc_min_interval_ms", "250\n") == 0);
	CHECK(read_text("/proc/sys/net/ipv6/route/gc_min_interval", t, sizeof(t)) > 0 &&
	      !strcmp(t, "0\n"));
	CHECK(write_text("/proc/sys/net/ipv6/route/gc_min_interval", "2\n") == 0);
	CHECK(read_text("/proc/sys/net/ipv6/route/gc_min_interval_ms", t, sizeof(t)) > 0 &&
	      !strcmp(t, "2000\n"));
	CHECK(write_text("/proc/sys/net/ipv6/route/gc_min_interval_ms", "500\n") == 0);
	/* A flag takes 0 or 1 only. */
	const char *skip = "/proc/sys/net/ipv6/route/skip_notify_on_dev_down";
	CHECK(write_text(skip, "2\n") < 0);
	CHECK(write_text(skip, "1\n") == 0);
	CHECK(read_text(skip, t, sizeof(t)) > 0 && !strcmp(t, "1\n"));
	CHECK(write_text(skip, "0\n") == 0);
	/* "flush" is written, never read. */
	CHECK(write_text("/proc/sys/net/ipv6/route/flush", "0\n") == 0);
	int fd = open("/proc/sys/net/ipv6/route/flush", O_RDONLY);
	if (fd >= 0) {
		CHECK(read(fd, t, sizeof(t)) < 0 && errno == EINVAL);
		close(fd);
	} else {
		CHECK(errno == EACCES);
	}
}

/* A child in a new namespace sees a table of its own with its own lo. */
void namespaces()
{
	pid_t pid = pid_t(call_kernel(NR_CLONE, SIGCHLD | CLONE_NEWNET, 0, 0, 0, 0, 0));
	if (pid == 0) {
		char t[512];
		int n = read_text("/proc/net/ipv6_route", t, sizeof(t));
		char s[64];
		int m = read_text("/proc/net/rt6_stats", s, sizeof(s));
		_exit(null_entry_line(t, n) && stats_line(s, m) ? 0 : 1);
	}
	CHECK(pid > 0);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* A namespace made inside another user namespace shows only the first setting. */
void foreign_namespace()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (call_kernel(NR_UNSHARE, CLONE_NEWUSER, 0, 0, 0, 0, 0) ||
		    call_kernel(NR_UNSHARE, CLONE_NEWNET, 0, 0, 0, 0, 0))
			_exit(2);
		char t[64];
		if (read_text("/proc/sys/net/ipv6/route/max_size", t, sizeof(t)) <= 0 ||
		    strcmp(t, "2147483647\n"))
			_exit(3);
		if (access("/proc/sys/net/ipv6/route/gc_thresh", F_OK) == 0 || errno != ENOENT)
			_exit(4);
		_exit(0);
	}
	CHECK(pid > 0);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status));
	if (!CHECK(WEXITSTATUS(status) == 0))
		printf("  the foreign namespace's child ended with %d\n", WEXITSTATUS(status));
}

} // namespace

int main(int, char **, char **)
{
	files();
	settings();
	namespaces();
	foreign_namespace();
	/* The first namespace's table is untouched by the second one's life. */
	char t[512];
	CHECK(initial_table(t, read_text("/proc/net/ipv6_route", t, sizeof(t))));
	return check::finish("ipv6_route");
}
