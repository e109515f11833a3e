/*
 * Flow-label leases from user space (option 32 of level 41 on raw IPv6
 * sockets): a fresh label chosen by the kernel and written back, the
 * linger raised to 6 s, sharing by share mode (and the refusals of other
 * modes, of an exclusive lease and of NLM-style EXCL), bad labels, a
 * lease the socket does not hold, reflection refused, an unprivileged
 * linger above 150 s refused, the listing of /proc/net/ip6_flowlabel,
 * and a released label gone from it once its time passed.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_SOCKET = 326, NR_SETSOCKOPT = 339, NR_GETSOCKOPT = 340, NR_SETUID = 23;
constexpr int SOL_IPV6 = 41, FLOWLABEL_MGR = 32;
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
	close(int(s1));
	return check::finish("ipv6_flowlabel");
}
