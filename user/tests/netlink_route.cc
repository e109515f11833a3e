/*
 * Routing netlink (unit 0) from user space: a link dump over several
 * reads ending with the end-of-dump message, one link by index, a link
 * taken down and up again as seen by a member of the link group, its MTU
 * changed and refused out of range, and the
 * privilege a change needs while a query needs none.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr long NR_RECVFROM = 337, NR_SETSOCKOPT = 339;
constexpr int DONTWAIT = 0x40, SOL_NETLINK = 270, ADD_MEMBERSHIP = 1;
constexpr unsigned short REQUEST = 0x1, MULTI = 0x2, ACK = 0x4, DUMP = 0x300, DONE_TYPE = 3,
			 NEWLINK = 16, GETLINK = 18, SETLINK = 19;
constexpr unsigned short IFNAME = 3, MTU = 4;
constexpr unsigned IFF_UP = 0x1;

struct link_header {
	unsigned char family, pad;
	unsigned short type;
	int index;
	unsigned flags, change;
};
struct link_request {
	nl_header h;
	link_header l;
};

unsigned char buf[8192];

long receive(long fd, unsigned len = sizeof(buf))
{
	return call_kernel(NR_RECVFROM, fd, long(buf), len, DONTWAIT, 0, 0);
}

link_request make(unsigned short type, unsigned short flags, int index, unsigned seq)
{
	link_request r = {};
	r.h = {sizeof(link_request), type, flags, seq, 0};
	r.l.index = index;
	return r;
}

unsigned u32_attr(const nl_header *h, unsigned short type)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
	const nl_attr *a = nl_find_attr(p + 32, p + h->len, type);
	unsigned v = 0;
	if (a && a->len == 8)
		memcpy(&v, a + 1, 4);
	return v;
}

int ack_error(long n)
{
	return nl_ack_error(buf, n);
}

void dump_links(long fd)
{
	link_request r = make(GETLINK, REQUEST | DUMP, 0, 21);
	CHECK(nl_send_kernel(fd, &r, sizeof(r)) == long(sizeof(r)));
	int links = 0, status = 1;
	bool lo = false;
	nl_header end = {};
	int reads = nl_read_dump(
	    buf, [fd] { return receive(fd, 1024); },
	    [&](const nl_header *h) {
		    if (h->type != NEWLINK || !(h->flags & MULTI) || h->seq != 21)
			    return;
		    links++;
		    const link_header *l = reinterpret_cast<const link_header *>(h + 1);
		    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
		    const nl_attr *name = nl_find_attr(p + 32, p + h->len, IFNAME);
		    if (name && !strcmp(reinterpret_cast<const char *>(name + 1), "lo"))
			    lo = l->index == 1 && u32_attr(h, MTU) == 65536;
	    },
	    &status, &end);
	bool done = end.type == DONE_TYPE;
	CHECK(done && status == 0);
	CHECK(reads >= 2 && links >= 1);
	CHECK(lo);
}

void get_one(long fd)
{
	link_request r = make(GETLINK, REQUEST, 1, 22);
	CHECK(nl_send_kernel(fd, &r, sizeof(r)) == long(sizeof(r)));
	long n = receive(fd);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	CHECK(n > 32 && h->type == NEWLINK && h->seq == 22 && long(h->len) == n);
	CHECK(reinterpret_cast<const link_header *>(h + 1)->index == 1);
	/* One message: nothing follows it. */
	CHECK(receive(fd) == -EAGAIN);
	/* An index nobody has. */
	r = make(GETLINK, REQUEST, 9999, 23);
	CHECK(nl_send_kernel(fd, &r, sizeof(r)) == long(sizeof(r)));
	CHECK(ack_error(receive(fd)) == -ENODEV);
}

/* Sets lo's up flag, acknowledged: the acknowledgement's error. */
int set_lo_up(long fd, bool up)
{
	link_request r = make(SETLINK, REQUEST | ACK, 1, 30);
	r.l.flags = up ? IFF_UP : 0;
	r.l.change = IFF_UP;
	if (nl_send_kernel(fd, &r, sizeof(r)) != long(sizeof(r)))
		return 1;
	return ack_error(receive(fd));
}

/* lo's flags, from a query. */
unsigned lo_flags(long fd)
{
	link_request r = make(GETLINK, REQUEST, 1, 31);
	if (nl_send_kernel(fd, &r, sizeof(r)) != long(sizeof(r)) || receive(fd) <= 32)
		return 0;
	return reinterpret_cast<const link_header *>(buf + 16)->flags;
}

/* Up, down and up again, each seen in order by a member of the link group. */
void link_events(long fd)
{
	bool was_up = lo_flags(fd) & IFF_UP;
	long watcher = nl_route_socket();
	int group = 1;
	CHECK(call_kernel(NR_SETSOCKOPT, watcher, SOL_NETLINK, ADD_MEMBERSHIP, long(&group), 4,
			  0) == 0);
	if (was_up)
		CHECK(set_lo_up(fd, false) == 0);
	CHECK(set_lo_up(fd, true) == 0);
	CHECK(set_lo_up(fd, false) == 0);
	CHECK(set_lo_up(fd, true) == 0);
	/* The states lo went through, as the events tell them. */
	char seen[16] = {};
	unsigned count = 0;
	for (long n; (n = receive(watcher)) > 0 && count + 1 < sizeof(seen);) {
		const nl_header *h = reinterpret_cast<const nl_header *>(buf);
		const link_header *l = reinterpret_cast<const link_header *>(h + 1);
		if (h->type == NEWLINK && l->index == 1)
			seen[count++] = (l->flags & IFF_UP) ? 'u' : 'd';
	}
	CHECK(strstr(seen, "udu") != nullptr);
	if (!was_up)
		CHECK(set_lo_up(fd, false) == 0);
	close(int(watcher));
}

/* lo's MTU through an attribute, read back by a query, then restored. */
int set_lo_mtu(long fd, unsigned mtu)
{
	struct {
		link_request r;
		nl_attr a;
		unsigned mtu;
	} m = {make(SETLINK, REQUEST | ACK, 1, 32), {8, MTU}, mtu};
	m.r.h.len = sizeof(m);
	if (nl_send_kernel(fd, &m, sizeof(m)) != long(sizeof(m)))
		return 1;
	return ack_error(receive(fd));
}

void link_mtu(long fd)
{
	CHECK(set_lo_mtu(fd, 1500) == 0);
	link_request r = make(GETLINK, REQUEST, 1, 33);
	CHECK(nl_send_kernel(fd, &r, sizeof(r)) == long(sizeof(r)));
	CHECK(receive(fd) > 32 && u32_attr(reinterpret_cast<const nl_header *>(buf), MTU) == 1500);
	CHECK(set_lo_mtu(fd, 0xffffffffu) == -EINVAL);
	CHECK(set_lo_mtu(fd, 65536) == 0);
}

void unprivileged()
{
	int status = check::child_status([] {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		long fd = nl_route_socket();
		if (fd < 0)
			_exit(3);
		if (set_lo_up(fd, true) != -EPERM)
			_exit(4);
		link_request r = make(GETLINK, REQUEST, 1, 40);
		if (nl_send_kernel(fd, &r, sizeof(r)) != long(sizeof(r)))
			_exit(5);
		const nl_header *h = reinterpret_cast<const nl_header *>(buf);
		if (receive(fd) <= 32 || h->type != NEWLINK)
			_exit(6);
		/* Joining the link group needs no privilege either. */
		int group = 1;
		if (call_kernel(NR_SETSOCKOPT, fd, SOL_NETLINK, ADD_MEMBERSHIP, long(&group), 4, 0))
			_exit(7);
		_exit(0);
	});
	CHECK(status == 0);
}

} // namespace

int main(int, char **, char **)
{
	long fd = nl_route_socket();
	if (!CHECK(fd >= 0))
		return check::finish("netlink_route");
	dump_links(fd);
	get_one(fd);
	link_events(fd);
	link_mtu(fd);
	unprivileged();
	close(int(fd));
	return check::finish("netlink_route");
}
