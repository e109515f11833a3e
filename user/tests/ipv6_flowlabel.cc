/*
 * Flow-label leases from user space (option 32 of level 41 on raw IPv6
 * sockets): a fresh label chosen by the kernel and written back, the
 * linger raised to 6 s, sharing by share mode (and the refusals of other
 * modes, of an exclusive lease and of NLM-style EXCL), bad labels, a
 * lease the socket does not hold, reflection refused, an unprivileged
 * linger above 150 s refused, the listing of /proc/net/ip6_flowlabel,
 * and a released label gone from it once its time passed. Leases with a
 * hop-by-hop header: the header goes out with every datagram sent with the
 * label, a header after the routing one is refused, and while labels are
 * held exclusively a send naming a label the socket does not hold fails.
 * Connecting with a label is checked the same way, in the first namespace
 * and in each of many namespaces that hold exclusive leases of their own.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet6_common.h"

namespace
{

constexpr long NR_SOCKET = 326, NR_SETSOCKOPT = 339, NR_GETSOCKOPT = 340, NR_SETUID = 23,
	       NR_CONNECT = 328, NR_UNSHARE = 282, CLONE_NEWNET = 0x40000000;
constexpr int FLOWLABEL_MGR = 32, FLOWINFO_SEND = 33, RECVHOPOPTS = 53, HOPOPTS = 54, DSTOPTS = 59;
constexpr unsigned char GET = 0, PUT = 1, RENEW = 2;
constexpr unsigned char EXCL_SHARE = 1, PROCESS = 2, USER = 3, ANY = 255;
constexpr unsigned short CREATE = 1, EXCL = 2, REFLECT = 4;

struct request {
	unsigned char dst[16];
	unsigned label; /* network order: the console is big-endian */
	unsigned char action, share;
	unsigned short flags, expires, linger;
	unsigned pad;
};
static_assert(sizeof(request) == 32);

request make(unsigned label, unsigned char action, unsigned char share, unsigned short flags,
	     unsigned short linger = 2)
{
	request r = {};
	r.dst[0] = 0x20;
	r.dst[1] = 0x01;
	r.dst[2] = 0x0d;
	r.dst[3] = 0xb8;
	r.dst[15] = 1;
	r.label = label;
	r.action = action;
	r.share = share;
	r.flags = flags;
	r.linger = linger;
	r.expires = linger;
	return r;
}

int set(long s, request *r, unsigned len = sizeof(request))
{
	long e = call_kernel(NR_SETSOCKOPT, s, SOL_IPV6, FLOWLABEL_MGR, long(r), len, 0);
	return e < 0 ? int(-e) : 0;
}

long raw6()
{
	return call_kernel(NR_SOCKET, 10, 3, 58, 0, 0, 0);
}

char text[4096];

int read_proc()
{
	int f = open("/proc/net/ip6_flowlabel", O_RDONLY);
	if (f < 0)
		return -errno;
	long n = read(f, text, sizeof(text) - 1);
	close(f);
	text[n > 0 ? n : 0] = 0;
	return int(n);
}

/* The line of label (5 hex digits) in the listing, or none. */
const char *line_of(unsigned label)
{
	char want[8];
	snprintf(want, sizeof(want), "%05X ", label);
	for (const char *p = text; p && *p;) {
		if (!strncmp(p, want, 6))
			return p;
		p = strchr(p, '\n');
		if (p)
			p++;
	}
	return nullptr;
}

/* The users and linger columns of a listed label (-1 when absent). */
void columns(unsigned label, int *share, int *users, int *linger)
{
	*share = *users = *linger = -1;
	const char *l = line_of(label);
	if (!l)
		return;
	char labeltext[8];
	int owner;
	if (sscanf(l, "%7s %d %d %d %d", labeltext, share, &owner, users, linger) != 5)
		*share = *users = *linger = -1;
}

int write_setting(const char *path, const char *value)
{
	int f = open(path, O_WRONLY);
	if (f < 0)
		return -errno;
	long n = write(f, value, strlen(value));
	close(f);
	return n < 0 ? -1 : 0;
}

long keep_socket;

/* A lease request followed by one control message of level 41 carrying an 8-byte header. */
struct lease_with_header {
	request r;
	cmsghdr c;
	unsigned char header[8];
};
static_assert(sizeof(lease_with_header) == 32 + 12 + 8);

/* Leases that carry a hop-by-hop header, and the holder check of sends. */
void leases_with_headers(long holder)
{
	lease_with_header l = {};
	l.r = make(0x2468a, GET, ANY, CREATE);
	l.r.dst[0] = 0;
	l.r.dst[1] = 0;
	l.r.dst[2] = 0;
	l.r.dst[3] = 0;
	l.c.cmsg_len = CMSG_LEN(8);
	l.c.cmsg_level = SOL_IPV6;
	l.c.cmsg_type = DSTOPTS;
	/* PadN of 4 bytes: nothing but the header's own length. */
	const unsigned char padn[8] = {0, 0, 1, 4, 0, 0, 0, 0};
	memcpy(l.header, padn, 8);
	CHECK(set(holder, &l.r, sizeof(l)) == EINVAL); /* after the routing header: refused */
	l.c.cmsg_type = HOPOPTS;
	CHECK(set(holder, &l.r, sizeof(l)) == 0);
	CHECK(read_proc() > 0);
	const char *line = line_of(0x2468a);
	char label[8], dst[40];
	int share = -1, owner, users, optlen = -1;
	long linger, expires;
	CHECK(line && sscanf(line, "%7s %d %d %d %ld %ld %39s %d", label, &share, &owner, &users,
			     &linger, &expires, dst, &optlen) == 8);
	CHECK(optlen == 8); /* the header's length in the Opt column */

	int on = 1;
	long rx = raw6();
	if (!CHECK(rx >= 0))
		return;
	CHECK(call_kernel(NR_SETSOCKOPT, rx, SOL_IPV6, RECVHOPOPTS, long(&on), 4, 0) == 0);
	CHECK(call_kernel(NR_SETSOCKOPT, holder, SOL_IPV6, FLOWINFO_SEND, long(&on), 4, 0) == 0);
	sockaddr_in6 to = inet6_loopback();
	unsigned char echo[8] = {128, 0, 0, 0, 0x24, 0x68, 0, 1};
	/* A label this socket does not hold, while labels are held exclusively: refused. */
	to.flowinfo = 0x13579;
	CHECK(sendto(int(holder), echo, sizeof(echo), 0, &to, sizeof(to)) == -1 && errno == EINVAL);
	to.flowinfo = 0x2468a;
	CHECK(sendto(int(holder), echo, sizeof(echo), 0, &to, sizeof(to)) == 8);
	bool got = false;
	for (int tries = 0; tries < 4 && !got; tries++) {
		alignas(8) unsigned char control[256] = {};
		unsigned char data[64];
		iovec iov = {data, sizeof(data)};
		msghdr m = {};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = control;
		m.msg_controllen = sizeof(control);
		long n = recvmsg(int(rx), &m, 0x40);
		if (n < 8)
			break;
		if (data[0] != 128 || data[4] != 0x24)
			continue;
		for (unsigned at = 0; at + sizeof(cmsghdr) <= m.msg_controllen;) {
			auto *c = reinterpret_cast<cmsghdr *>(control + at);
			if (c->cmsg_len < sizeof(cmsghdr))
				break;
			at += CMSG_ALIGN(unsigned(c->cmsg_len));
			if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == HOPOPTS &&
			    c->cmsg_len == CMSG_LEN(8))
				got =
				    CMSG_DATA(c)[0] == 58 && !memcmp(CMSG_DATA(c) + 2, padn + 2, 6);
		}
	}
	CHECK(got); /* the lease's header came with the echo request */
	to.flowinfo = 0;
	CHECK(sendto(int(holder), echo, sizeof(echo), 0, &to, sizeof(to)) == 8); /* no label */
	request put = make(0x2468a, PUT, ANY, 0);
	CHECK(set(holder, &put) == 0);
	close(int(rx));
}

long connect_with_label(long s, unsigned label)
{
	sockaddr_in6 to = inet6_loopback();
	to.flowinfo = label;
	return call_kernel(NR_CONNECT, s, long(&to), sizeof(to), 0, 0, 0);
}

/* holder sends flow information and holds the exclusive lease label. */
void connect_checks(long holder, unsigned label)
{
	CHECK(connect_with_label(holder, 0x13579) == -EINVAL);
	CHECK(connect_with_label(holder, label) == 0);
	/* Each namespace keeps its own count and flag, however many there are. */
	int status = check::child_status([] {
		constexpr int NAMESPACES = 20;
		for (int i = 0; i < NAMESPACES; i++) {
			if (call_kernel(NR_UNSHARE, CLONE_NEWNET, 0, 0, 0, 0, 0))
				_exit(2);
			long s = raw6(); /* kept open: it holds its namespace and lease */
			request r = make(0, GET, EXCL_SHARE, CREATE);
			if (s < 0 || set(s, &r))
				_exit(3);
		}
		long s = raw6();
		int on = 1;
		if (s < 0 ||
		    call_kernel(NR_SETSOCKOPT, s, SOL_IPV6, FLOWINFO_SEND, long(&on), 4, 0))
			_exit(4);
		_exit(connect_with_label(s, 0x13579) == -EINVAL ? 0 : 5);
	});
	if (!CHECK(status == 0))
		printf("  the namespaces' child ended with %d\n", status);
}

} // namespace

int main(int, char **, char **)
{
	long s1 = raw6(), s2 = raw6();
	if (!CHECK(s1 >= 0 && s2 >= 0))
		return check::finish("ipv6_flowlabel");
	CHECK(
	    read_proc() > 0 &&
	    !strncmp(text,
		     "Label S Owner  Users  Linger Expires  Dst                              Opt\n",
		     79));
	/* A label chosen by the kernel comes back in the request. */
	request r = make(0, GET, EXCL_SHARE, CREATE);
	CHECK(set(s1, &r) == 0);
	unsigned fresh = r.label;
	CHECK(fresh != 0 && fresh <= 0xfffff);
	int share, users, linger;
	CHECK(read_proc() > 0);
	columns(fresh, &share, &users, &linger);
	CHECK(share == 1 && users == 1 && linger == 6);
	CHECK(strstr(line_of(fresh) ? line_of(fresh) : "", "20010db8000000000000000000000001"));
	/* An exclusive lease is nobody else's. */
	request other = make(fresh, GET, EXCL_SHARE, 0);
	CHECK(set(s2, &other) == EPERM);
	/* A label shared with anyone. */
	request any = make(0x12345, GET, ANY, CREATE);
	CHECK(set(s1, &any) == 0);
	request join = make(0x12345, GET, ANY, 0);
	CHECK(set(s2, &join) == 0);
	CHECK(read_proc() > 0);
	columns(0x12345, &share, &users, &linger);
	CHECK(share == 255 && users == 2);
	request as_user = make(0x12345, GET, USER, 0);
	CHECK(set(s2, &as_user) == EPERM);
	request again = make(0x12345, GET, ANY, EXCL);
	CHECK(set(s1, &again) == EEXIST);
	request absent = make(0x23456, GET, ANY, 0);
	CHECK(set(s1, &absent) == ENOENT);
	/* Refusals. */
	request wide = make(0x100000, GET, ANY, CREATE);
	CHECK(set(s1, &wide) == EINVAL);
	request bad_share = make(0x34567, GET, 7, CREATE);
	CHECK(set(s1, &bad_share) == EINVAL);
	request no_dst = make(0x34567, GET, ANY, CREATE);
	memset(no_dst.dst, 0, 16);
	CHECK(set(s1, &no_dst) == EINVAL);
	CHECK(set(s1, &any, 31) == EINVAL);
	request not_held = make(0x45678, PUT, ANY, 0);
	CHECK(set(s1, &not_held) == ESRCH);
	request bad_action = make(0x12345, 9, ANY, 0);
	CHECK(set(s1, &bad_action) == EINVAL);
	request reflect = make(0, GET, 0, REFLECT);
	CHECK(set(s1, &reflect) == EPERM); /* flowlabel_consistency is on */
	CHECK(write_setting("/proc/sys/net/ipv6/flowlabel_consistency", "0") == 0);
	CHECK(set(s1, &reflect) == ENOPROTOOPT); /* not a TCP socket */
	CHECK(write_setting("/proc/sys/net/ipv6/flowlabel_consistency", "1") == 0);
	request renew = make(0x12345, RENEW, ANY, 0, 20);
	CHECK(set(s1, &renew) == 0);
	CHECK(read_proc() > 0);
	columns(0x12345, &share, &users, &linger);
	CHECK(linger == 20);
	/* The socket's current label is none of its leases. */
	request q = {};
	int qlen = sizeof(q);
	CHECK(call_kernel(NR_GETSOCKOPT, s1, SOL_IPV6, FLOWLABEL_MGR, long(&q), long(&qlen), 0) ==
	      -ENOENT);
	/* Without privilege a linger above 150 s is refused, 150 accepted. */
	keep_socket = s1;
	int status = check::child_status([] {
		if (call_kernel(NR_SETUID, 1000, 0, 0, 0, 0, 0) != 0)
			_exit(2);
		request longer = make(0x56789, GET, PROCESS, CREATE, 300);
		if (set(keep_socket, &longer) != EPERM)
			_exit(3);
		request ok = make(0x56789, GET, PROCESS, CREATE, 150);
		if (set(keep_socket, &ok) != 0)
			_exit(4);
		_exit(0);
	});
	CHECK(status == 0);
	/* Released by both sockets, the shared label lingers, then goes. */
	request put = make(0x12345, PUT, ANY, 0);
	CHECK(set(s1, &put) == 0);
	CHECK(set(s1, &put) == ESRCH);
	close(int(s2));
	CHECK(read_proc() > 0);
	columns(0x12345, &share, &users, &linger);
	CHECK(users == 0);
	bool gone = false;
	for (int i = 0; i < 60 && !gone; i++) {
		timespec t = {0, 500000000};
		(void)nanosleep(&t, nullptr);
		gone = read_proc() > 0 && !line_of(0x12345);
	}
	CHECK(gone);
	CHECK(line_of(fresh) != nullptr);
	leases_with_headers(s1);
	connect_checks(s1, fresh);
	close(int(s1));
	return check::finish("ipv6_flowlabel");
}
