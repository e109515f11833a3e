/*
 * Network devices through the interface ioctls of a socket (the test
 * image's probe family): lo's index, name, MTU and flags, the changes
 * that need the administration right, the test device pair, the lists
 * that are empty until their families exist, and a network namespace of
 * its own for each of two children, where lo is interface 1 again.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_SOCKET = 326, NR_CLONE = 120, NR_SETRESUID = 164;
constexpr int PROBE = 44, DGRAM = 2;
constexpr unsigned SIOCGIFNAME = 0x8910, SIOCGIFCONF = 0x8912, SIOCGIFFLAGS = 0x8913,
		   SIOCSIFFLAGS = 0x8914, SIOCGIFMTU = 0x8921, SIOCSIFMTU = 0x8922,
		   SIOCGIFHWADDR = 0x8927, SIOCGIFINDEX = 0x8933, SIOCGIFTXQLEN = 0x8942,
		   SIOCETHTOOL = 0x8946;
constexpr int IFF_UP = 0x1, IFF_BROADCAST = 0x2, IFF_LOOPBACK = 0x8, IFF_RUNNING = 0x40;
constexpr long CLONE_NEWNET = 0x40000000;

struct ifreq {
	char name[16];
	union {
		short flags;
		int ifindex;
		int mtu;
		int qlen;
		struct {
			unsigned short family;
			unsigned char data[14];
		} hwaddr;
		void *data;
		char pad[16];
	};
};
static_assert(sizeof(ifreq) == 32);

struct ifconf {
	int len;
	void *buf;
};

long probe_socket()
{
	return call_kernel(NR_SOCKET, PROBE, DGRAM, 0, 0, 0, 0);
}

long dev_ioctl(long fd, unsigned cmd, const char *name, ifreq *r)
{
	memset(r->name, 0, sizeof(r->name));
	strncpy(r->name, name, sizeof(r->name) - 1);
	return ioctl(int(fd), cmd, r) < 0 ? -errno : 0;
}

int index_of(long fd, const char *name)
{
	ifreq r = {};
	long err = dev_ioctl(fd, SIOCGIFINDEX, name, &r);
	return err ? int(err) : r.ifindex;
}

void loopback(long fd)
{
	ifreq r = {};
	CHECK(index_of(fd, "lo") == 1);
	CHECK(index_of(fd, "nosuch") == -ENODEV);
	r.ifindex = 1;
	CHECK(ioctl(int(fd), SIOCGIFNAME, &r) == 0 && strcmp(r.name, "lo") == 0);
	r.ifindex = 999;
	CHECK(ioctl(int(fd), SIOCGIFNAME, &r) < 0 && errno == ENODEV);
	CHECK(dev_ioctl(fd, SIOCGIFMTU, "lo", &r) == 0 && r.mtu == 65536);
	/* Up: lo shows up, loopback and running. */
	CHECK(dev_ioctl(fd, SIOCGIFFLAGS, "lo", &r) == 0);
	r.flags = short(r.flags | IFF_UP);
	CHECK(ioctl(int(fd), SIOCSIFFLAGS, &r) == 0);
	CHECK(dev_ioctl(fd, SIOCGIFFLAGS, "lo", &r) == 0);
	CHECK((r.flags & (IFF_UP | IFF_LOOPBACK | IFF_RUNNING)) ==
	      (IFF_UP | IFF_LOOPBACK | IFF_RUNNING));
	/* The MTU changes and sticks; out of range it does not. */
	r.mtu = 1500;
	CHECK(ioctl(int(fd), SIOCSIFMTU, &r) == 0);
	CHECK(dev_ioctl(fd, SIOCGIFMTU, "lo", &r) == 0 && r.mtu == 1500);
	r.mtu = -1;
	CHECK(ioctl(int(fd), SIOCSIFMTU, &r) < 0 && errno == EINVAL);
	CHECK(dev_ioctl(fd, SIOCGIFMTU, "lo", &r) == 0 && r.mtu == 1500);
	r.mtu = 65536;
	CHECK(ioctl(int(fd), SIOCSIFMTU, &r) == 0);
	/* The address list: lo up carries 127.0.0.1 (one 32-byte record). */
	char buf[64];
	ifconf ifc = {sizeof(buf), buf};
	CHECK(ioctl(int(fd), SIOCGIFCONF, &ifc) == 0 && ifc.len == 32 && !strcmp(buf, "lo") &&
	      buf[16] == 0 && buf[17] == 2 && buf[20] == 127 && buf[23] == 1);
	/* The device-control ioctl: lo's link is up. */
	unsigned value[2] = {0x0a, 0};
	r.data = value;
	CHECK(dev_ioctl(fd, SIOCETHTOOL, "lo", &r) == 0 && value[1] == 1);
	CHECK(ioctl(int(fd), SIOCGIFINDEX, reinterpret_cast<void *>(16)) < 0 && errno == EFAULT);
	CHECK(ioctl(int(fd), 0x89ff, &r) < 0); /* not a device request */
}

/* Receive scaling through the device-control ioctl on the pair's fake driver operations. */
void pair_scaling(long fd)
{
	ifreq r = {};
	unsigned table[2 + 8] = {0x38, 0};
	r.data = table;
	/* A size query answers the device's table size. */
	CHECK(dev_ioctl(fd, SIOCETHTOOL, "tpair1", &r) == 0 && table[1] == 8);
	table[1] = 7;
	CHECK(dev_ioctl(fd, SIOCETHTOOL, "tpair1", &r) == -EINVAL);
	/* Back to the default spread over tpair1's two rings: 0, 1, 0, 1, ... */
	unsigned set[2 + 8] = {0x39, 0};
	r.data = set;
	CHECK(dev_ioctl(fd, SIOCETHTOOL, "tpair1", &r) == 0);
	table[0] = 0x38;
	table[1] = 8;
	r.data = table;
	CHECK(dev_ioctl(fd, SIOCETHTOOL, "tpair1", &r) == 0 && table[2] == 0 && table[3] == 1 &&
	      table[8] == 0 && table[9] == 1);
	/* A table naming a ring the device lacks, and the default spread over no rings at all. */
	unsigned bad[2 + 8] = {0x39, 8, 0, 1, 2, 0, 0, 0, 0, 0};
	r.data = bad;
	CHECK(dev_ioctl(fd, SIOCETHTOOL, "tpair1", &r) == -EINVAL);
	set[1] = 0;
	r.data = set;
	CHECK(dev_ioctl(fd, SIOCETHTOOL, "tpair0", &r) == -EINVAL);
	unsigned rings[48] = {0x2d};
	r.data = rings;
	CHECK(dev_ioctl(fd, SIOCETHTOOL, "tpair1", &r) == 0 &&
	      rings[2 + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)] == 2);
}

void device_pair(long fd)
{
	int a = index_of(fd, "tpair0"), b = index_of(fd, "tpair1");
	CHECK(a > 1 && b == a + 1);
	ifreq r = {};
	CHECK(dev_ioctl(fd, SIOCGIFFLAGS, "tpair0", &r) == 0 && (r.flags & IFF_BROADCAST) &&
	      !(r.flags & IFF_LOOPBACK));
	CHECK(dev_ioctl(fd, SIOCGIFMTU, "tpair0", &r) == 0 && r.mtu == 1500);
	CHECK(dev_ioctl(fd, SIOCGIFTXQLEN, "tpair0", &r) == 0 && r.qlen == 1000);
	CHECK(dev_ioctl(fd, SIOCGIFHWADDR, "tpair1", &r) == 0 && r.hwaddr.family == 1 &&
	      r.hwaddr.data[0] == 0x02 && r.hwaddr.data[5] == 1);
}

/* Without the administration right: reads work, changes do not. */
void unprivileged()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (call_kernel(NR_SETRESUID, 65534, 65534, 65534, 0, 0, 0))
			_exit(2);
		long fd = probe_socket();
		ifreq r = {};
		bool ok = fd >= 0 && dev_ioctl(fd, SIOCGIFFLAGS, "lo", &r) == 0;
		ok = ok && ioctl(int(fd), SIOCSIFFLAGS, &r) < 0 && errno == EPERM;
		r.mtu = 1500;
		ok = ok && ioctl(int(fd), SIOCSIFMTU, &r) < 0 && errno == EPERM;
		ok = ok && dev_ioctl(fd, SIOCGIFMTU, "lo", &r) == 0 && r.mtu == 65536;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Each child in a namespace of its own sees its own lo as interface 1 and no pair. */
void namespaces()
{
	pid_t pids[2];
	for (pid_t &pid : pids) {
		pid = pid_t(call_kernel(NR_CLONE, SIGCHLD | CLONE_NEWNET, 0, 0, 0, 0, 0));
		if (pid == 0) {
			long fd = probe_socket();
			ifreq r = {};
			bool ok = fd >= 0 && index_of(fd, "lo") == 1;
			ok = ok && index_of(fd, "tpair0") == -ENODEV;
			r.ifindex = 1;
			ok =
			    ok && ioctl(int(fd), SIOCGIFNAME, &r) == 0 && strcmp(r.name, "lo") == 0;
			/* This lo is down, whatever the first namespace's does. */
			ok =
			    ok && dev_ioctl(fd, SIOCGIFFLAGS, "lo", &r) == 0 && !(r.flags & IFF_UP);
			/* With settings of its own beside the shared ones. */
			ok = ok && access("/proc/sys/net/core/somaxconn", F_OK) == 0;
			_exit(ok ? 0 : 1);
		}
		CHECK(pid > 0);
	}
	for (pid_t pid : pids) {
		int status = -1;
		CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
		      WEXITSTATUS(status) == 0);
	}
}

} // namespace

int main(int, char **, char **)
{
	CHECK(access("/proc/sys/net", F_OK) == 0);
	CHECK(access("/proc/sys/net/core/rmem_max", F_OK) == 0);
	long fd = probe_socket();
	CHECK(fd >= 0);
	if (fd >= 0) {
		loopback(fd);
		device_pair(fd);
		pair_scaling(fd);
		close(int(fd));
	}
	unprivileged();
	namespaces();
	long fd2 = probe_socket();
	CHECK(index_of(fd2, "lo") == 1);
	close(int(fd2));
	return check::finish("netdev");
}
