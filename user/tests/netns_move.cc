/*
 * Moving a device between network namespaces over routing netlink: tpair0
 * sent to a child's namespace by a namespace file leaves the parent's
 * device list (a member of the link group sees it go) and appears in the
 * child's; the child renames it and sends it back under its old name by
 * the parent's process id, both by RTM_NEWLINK as the usual configuration
 * tool sends them, and RTM_NEWLINK sets its MTU there. tpair1 left
 * in a namespace that ends comes back to the initial one. The move gives
 * the namespaces ids for each other, so a listener of every namespace hears
 * the child's link events with the child's id. Bad targets and a device
 * bound to its namespace are refused.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr long NR_SOCKET = 326, NR_BIND = 327, NR_SENDTO = 335, NR_RECVFROM = 337,
	       NR_SETSOCKOPT = 339, NR_RECVMSG = 342, NR_CLONE = 120;
constexpr int SOL_NETLINK = 270, LISTEN_ALL_NSID = 8;
constexpr long CLONE_NEWNET = 0x40000000;
constexpr int NETLINK = 16, RAW = 3, ROUTE = 0, DONTWAIT = 0x40;
constexpr unsigned short REQUEST = 0x1, ACK = 0x4, NEWLINK = 16, DELLINK = 17, GETLINK = 18,
			 SETLINK = 19;
constexpr unsigned short IFNAME = 3, MTU = 4, NET_NS_PID = 19, NET_NS_FD = 28;

struct link_header {
	unsigned char family, pad;
	unsigned short type;
	int index;
	unsigned flags, change;
};
struct move_request {
	nl_header h;
	link_header l;
	nl_attr a;
	unsigned value;
};

unsigned char buf[8192];

long route_socket(unsigned groups = 0)
{
	long fd = call_kernel(NR_SOCKET, NETLINK, RAW, ROUTE, 0, 0, 0);
	nl_address me = {NETLINK, 0, 0, groups};
	if (fd >= 0 && call_kernel(NR_BIND, fd, long(&me), sizeof(me), 0, 0, 0) != 0)
		return -1;
	return fd;
}

long receive(long fd)
{
	return call_kernel(NR_RECVFROM, fd, long(buf), sizeof(buf), DONTWAIT, 0, 0);
}

/* The index of the named device in the caller's namespace, or -ENODEV. */
int index_of(long fd, const char *name)
{
	struct {
		nl_header h;
		link_header l;
		nl_attr a;
		char name[16];
	} r = {};
	r.h = {sizeof(r), GETLINK, REQUEST, 40, 0};
	r.a = {20, IFNAME};
	strncpy(r.name, name, 15);
	nl_address k = {NETLINK, 0, 0, 0};
	if (call_kernel(NR_SENDTO, fd, long(&r), sizeof(r), 0, long(&k), sizeof(k)) < 0)
		return -EIO;
	long n = receive(fd);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n >= 32 && h->type == NEWLINK)
		return reinterpret_cast<const link_header *>(h + 1)->index;
	int e = nl_ack_error(buf, n);
	return e < 0 ? e : -EIO;
}

/* Moves the device with that index: the acknowledgement's error. */
int move(long fd, int index, unsigned short how, unsigned value)
{
	move_request r = {};
	r.h = {sizeof(r), SETLINK, REQUEST | ACK, 41, 0};
	r.l.index = index;
	r.a = {8, how};
	r.value = value;
	nl_address k = {NETLINK, 0, 0, 0};
	if (call_kernel(NR_SENDTO, fd, long(&r), sizeof(r), 0, long(&k), sizeof(k)) < 0)
		return 1;
	return nl_ack_error(buf, receive(fd));
}

/*
 * A new-link request for the device with that index, as the usual configuration tool sends
 * to change a device: a new name, an MTU and a move to a process's namespace, each when given.
 */
int new_link(long fd, int index, const char *name, unsigned mtu, unsigned pid)
{
	struct {
		nl_header h;
		link_header l;
		unsigned char attrs[40];
	} r = {};
	unsigned used = 0;
	auto attr = [&](unsigned short type, const void *data, unsigned len) {
		nl_attr a = {(unsigned short)(4 + len), type};
		memcpy(r.attrs + used, &a, 4);
		memcpy(r.attrs + used + 4, data, len);
		used += (4 + len + 3) & ~3u;
	};
	if (name)
		attr(IFNAME, name, unsigned(strlen(name)) + 1);
	if (mtu)
		attr(MTU, &mtu, 4);
	if (pid)
		attr(NET_NS_PID, &pid, 4);
	r.h = {unsigned(32 + used), NEWLINK, REQUEST | ACK, 43, 0};
	r.l.index = index;
	nl_address k = {NETLINK, 0, 0, 0};
	if (call_kernel(NR_SENDTO, fd, long(&r), r.h.len, 0, long(&k), sizeof(k)) < 0)
		return 1;
	return nl_ack_error(buf, receive(fd));
}

/* The MTU of the device with that index, or 0. */
unsigned mtu_of(long fd, int index)
{
	struct {
		nl_header h;
		link_header l;
	} r = {};
	r.h = {sizeof(r), GETLINK, REQUEST, 44, 0};
	r.l.index = index;
	nl_address k = {NETLINK, 0, 0, 0};
	if (call_kernel(NR_SENDTO, fd, long(&r), sizeof(r), 0, long(&k), sizeof(k)) < 0 ||
	    receive(fd) < 32)
		return 0;
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	const nl_attr *a = nl_find_attr(buf + 32, buf + h->len, MTU);
	unsigned v = 0;
	if (h->type == NEWLINK && a && a->len == 8)
		memcpy(&v, a + 1, 4);
	return v;
}

/* Sets lo up in the caller's namespace: the acknowledgement's error. */
int lo_up(long fd)
{
	struct {
		nl_header h;
		link_header l;
	} r = {};
	r.h = {sizeof(r), SETLINK, REQUEST | ACK, 42, 0};
	r.l.index = 1;
	r.l.flags = r.l.change = 1;
	nl_address k = {NETLINK, 0, 0, 0};
	if (call_kernel(NR_SENDTO, fd, long(&r), sizeof(r), 0, long(&k), sizeof(k)) < 0)
		return 1;
	return nl_ack_error(buf, receive(fd));
}

/* Reads the listener's queue: whether a link message for index 1 came with a namespace id. */
bool saw_foreign_lo(long fd)
{
	bool seen = false;
	for (;;) {
		struct {
			void *base;
			unsigned len;
		} iov = {buf, sizeof(buf)};
		unsigned control[16] = {};
		struct {
			void *name;
			unsigned name_len;
			void *iov;
			unsigned iov_len;
			void *control;
			unsigned control_len;
			int flags;
		} mh = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
		long n = call_kernel(NR_RECVMSG, fd, long(&mh), DONTWAIT, 0, 0, 0);
		if (n <= 0)
			return seen;
		const nl_header *h = reinterpret_cast<const nl_header *>(buf);
		bool lo =
		    h->type == NEWLINK && reinterpret_cast<const link_header *>(h + 1)->index == 1;
		/* Control message: length 16, level 270, type 8, the id. */
		for (unsigned i = 0; lo && i + 4 <= mh.control_len / 4 && control[i] >= 16;
		     i += (control[i] + 3) / 4)
			seen |= control[i + 1] == 270 && control[i + 2] == 8 &&
				int(control[i + 3]) >= 0;
	}
}

/* A child in a new namespace: waits for a byte, then runs body and exits with its result. */
template <typename F>
pid_t namespace_child(int (&go)[2], F body)
{
	pid_t pid = pid_t(call_kernel(NR_CLONE, SIGCHLD | CLONE_NEWNET, 0, 0, 0, 0, 0));
	if (pid == 0) {
		close(go[1]);
		char c;
		if (read(go[0], &c, 1) != 1)
			_exit(3);
		_exit(body() ? 0 : 1);
	}
	close(go[0]);
	return pid;
}

bool reaped_ok(pid_t pid)
{
	int status = -1;
	return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void there_and_back(long fd)
{
	int index = index_of(fd, "tpair0");
	CHECK(index > 1);
	pid_t parent = getpid();
	int go[2];
	CHECK(pipe(go) == 0);
	pid_t child = namespace_child(go, [parent] {
		long cfd = route_socket();
		/* Here with its number (the child's namespace has only lo), renamed, then sent
		 * back under its own name by a new-link request. */
		int here = index_of(cfd, "tpair0");
		bool ok = here > 1 && index_of(cfd, "lo") == 1;
		ok = ok && new_link(cfd, here, "tpairx", 0, 0) == 0 &&
		     index_of(cfd, "tpairx") == here;
		ok = ok && new_link(cfd, here, "tpair0", 0, unsigned(parent)) == 0;
		/* A link event here, for a listener of every namespace in the parent's. */
		ok = ok && lo_up(cfd) == 0;
		return ok && index_of(cfd, "tpair0") == -ENODEV;
	});
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/ns/net", child);
	int nsfd = open(path, O_RDONLY);
	CHECK(nsfd >= 0);
	long watcher = route_socket(1); /* group 1: links */
	long all = call_kernel(NR_SOCKET, NETLINK, RAW, ROUTE, 0, 0, 0);
	int one = 1;
	CHECK(call_kernel(NR_SETSOCKOPT, all, SOL_NETLINK, LISTEN_ALL_NSID, long(&one), 4, 0) == 0);
	nl_address links = {NETLINK, 0, 0, 1};
	CHECK(call_kernel(NR_BIND, all, long(&links), sizeof(links), 0, 0, 0) == 0);
	CHECK(move(fd, index, NET_NS_FD, unsigned(nsfd)) == 0);
	CHECK(index_of(fd, "tpair0") == -ENODEV);
	bool gone = false;
	for (long n; (n = receive(watcher)) > 0;) {
		const nl_header *h = reinterpret_cast<const nl_header *>(buf);
		gone |= h->type == DELLINK &&
			reinterpret_cast<const link_header *>(h + 1)->index == index;
	}
	CHECK(gone);
	CHECK(write(go[1], "x", 1) == 1);
	CHECK(reaped_ok(child));
	CHECK(index_of(fd, "tpair0") == index);
	/* Its MTU changed by a new-link request, and back. */
	CHECK(new_link(fd, index, nullptr, 1400, 0) == 0 && mtu_of(fd, index) == 1400);
	CHECK(new_link(fd, index, nullptr, 1500, 0) == 0 && mtu_of(fd, index) == 1500);
	/* The move gave the namespaces ids for each other: the child's lo event came with one. */
	CHECK(saw_foreign_lo(all));
	close(go[1]);
	close(nsfd);
	close(int(watcher));
	close(int(all));
}

void back_at_the_end(long fd)
{
	int index = index_of(fd, "tpair1");
	CHECK(index > 1);
	int go[2];
	CHECK(pipe(go) == 0);
	pid_t child = namespace_child(go, [] {
		long cfd = route_socket();
		return index_of(cfd, "tpair1") > 1;
	});
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/ns/net", child);
	int nsfd = open(path, O_RDONLY);
	CHECK(nsfd >= 0 && move(fd, index, NET_NS_FD, unsigned(nsfd)) == 0);
	close(nsfd);
	CHECK(write(go[1], "x", 1) == 1);
	CHECK(reaped_ok(child));
	close(go[1]);
	/* The namespace ends after its last user: wait for the device's return. */
	int back = -ENODEV;
	for (int i = 0; i < 200 && back < 0; i++) {
		back = index_of(fd, "tpair1");
		timespec ten_ms = {0, 10000000};
		if (back < 0 && nanosleep(&ten_ms, nullptr) != 0)
			break;
	}
	CHECK(back == index);
}

void refusals(long fd)
{
	/* lo stays in its namespace; unknown processes and files that are no namespace. */
	int go[2];
	CHECK(pipe(go) == 0);
	pid_t child = namespace_child(go, [] { return true; });
	CHECK(move(fd, 1, NET_NS_PID, unsigned(child)) == -EINVAL);
	CHECK(move(fd, index_of(fd, "tpair0"), NET_NS_PID, 999999) == -ESRCH);
	int file = open("/proc/self/status", O_RDONLY);
	CHECK(move(fd, index_of(fd, "tpair0"), NET_NS_FD, unsigned(file)) == -EINVAL);
	CHECK(move(fd, index_of(fd, "tpair0"), NET_NS_FD, 555) == -EBADF);
	close(file);
	CHECK(write(go[1], "x", 1) == 1);
	CHECK(reaped_ok(child));
	close(go[1]);
}

} // namespace

int main(int, char **, char **)
{
	long fd = route_socket();
	CHECK(fd >= 0);
	there_and_back(fd);
	back_at_the_end(fd);
	refusals(fd);
	close(int(fd));
	return check::finish("netns_move");
}
