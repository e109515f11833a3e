/*
 * Generic netlink's controller family from user space: the description
 * of "nlctrl" by name (id, commands with their flags, its group), a
 * family dump over several reads ending with the end-of-dump message,
 * policy dumps of the controller and of an unknown family, the handshake
 * family's accept refused to a program without the network-administration
 * capability, and the controller seen from a new network namespace.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr long NR_SOCKET = 326, NR_BIND = 327;
constexpr int NETLINK = 16, RAW = 3, GENERIC = 16;
constexpr unsigned short REQUEST = 0x1, MULTI = 0x2, DUMP = 0x300, ERROR_TYPE = 2, DONE_TYPE = 3;

long fd;
unsigned char buf[8192];

long send_kernel(const void *msg, unsigned len)
{
	return nl_send_kernel(fd, msg, len);
}

long receive(unsigned len = sizeof(buf))
{
	return nl_receive(fd, buf, len);
}

unsigned u32_of(const nl_attr *a)
{
	unsigned v = 0;
	memcpy(&v, a + 1, 4);
	return v;
}

/* The flags of command cmd in a family description's operations nest, or -1. */
long op_flags(const nl_attr *ops, unsigned cmd)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(ops + 1);
	const unsigned char *end = reinterpret_cast<const unsigned char *>(ops) + ops->len;
	while (p + 4 <= end) {
		const nl_attr *e = reinterpret_cast<const nl_attr *>(p);
		const unsigned char *in = p + 4, *in_end = p + e->len;
		const nl_attr *id = nl_find_attr(in, in_end, 1), *fl = nl_find_attr(in, in_end, 2);
		if (id && fl && u32_of(id) == cmd)
			return long(u32_of(fl));
		p += (e->len + 3) & ~3u;
	}
	return -1;
}

void get_family()
{
	nlctrl_request r = nlctrl_make(NLCTRL_GETFAMILY, "nlctrl", REQUEST, 5);
	CHECK(send_kernel(&r, r.h.len) == long(r.h.len));
	long n = receive();
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (!CHECK(n > 20 && h->type == NLCTRL_ID && h->seq == 5))
		return;
	const genl_header *g = reinterpret_cast<const genl_header *>(h + 1);
	CHECK(g->cmd == NLCTRL_NEWFAMILY && g->version == 2);
	const unsigned char *attrs = buf + 20, *end = buf + h->len;
	const nl_attr *id = nl_find_attr(attrs, end, NLCTRL_FAMILY_ID);
	unsigned short id_value = 0;
	if (id)
		memcpy(&id_value, id + 1, 2);
	CHECK(id && id_value == 16);
	const nl_attr *name = nl_find_attr(attrs, end, NLCTRL_FAMILY_NAME);
	CHECK(name && strcmp(reinterpret_cast<const char *>(name + 1), "nlctrl") == 0);
	const nl_attr *ops = nl_find_attr(attrs, end, NLCTRL_OPS);
	CHECK(ops && op_flags(ops, 3) == 0xe && op_flags(ops, 10) == 0xc);
	const nl_attr *groups = nl_find_attr(attrs, end, NLCTRL_GROUPS);
	CHECK(groups != nullptr);
	if (groups) {
		const nl_attr *e = reinterpret_cast<const nl_attr *>(groups + 1);
		const unsigned char *in = reinterpret_cast<const unsigned char *>(e + 1);
		const nl_attr *gid = nl_find_attr(in, in + e->len - 4, 2);
		const nl_attr *gname = nl_find_attr(in, in + e->len - 4, 1);
		CHECK(gid && u32_of(gid) == 16);
		CHECK(gname && strcmp(reinterpret_cast<const char *>(gname + 1), "notify") == 0);
	}

	/* Unknown names, and no attributes at all. */
	r = nlctrl_make(NLCTRL_GETFAMILY, "no-such-family", REQUEST, 6);
	CHECK(send_kernel(&r, r.h.len) == long(r.h.len));
	int err = 0;
	CHECK(receive() > 0 && h->type == ERROR_TYPE);
	memcpy(&err, buf + 16, 4);
	CHECK(err == -ENOENT);
	r.h.len = 20;
	CHECK(send_kernel(&r, r.h.len) == 20);
	CHECK(receive() > 0 && h->type == ERROR_TYPE);
	memcpy(&err, buf + 16, 4);
	CHECK(err == -EINVAL);
}

/* A family dump: the families in one read, then the end of the dump in the next. */
void dump_families()
{
	nlctrl_request r = nlctrl_make(NLCTRL_GETFAMILY, "", REQUEST | DUMP, 9);
	r.h.len = 20;
	CHECK(send_kernel(&r, 20) == 20);
	bool saw_nlctrl = false, saw_taskstats = false, saw_handshake = false;
	int status = 1;
	nl_header end = {};
	int reads = nl_read_dump(
	    buf, [] { return receive(); },
	    [&](const nl_header *h) {
		    if (h->type != NLCTRL_ID)
			    return;
		    CHECK(h->flags & MULTI);
		    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
		    const nl_attr *name = nl_find_attr(p + 20, p + h->len, NLCTRL_FAMILY_NAME);
		    const char *s = name ? reinterpret_cast<const char *>(name + 1) : "";
		    saw_nlctrl |= strcmp(s, "nlctrl") == 0;
		    saw_taskstats |= strcmp(s, "TASKSTATS") == 0;
		    saw_handshake |= strcmp(s, "handshake") == 0;
	    },
	    &status, &end);
	bool done = end.type == DONE_TYPE;
	CHECK(end.seq == 9 && (end.flags & MULTI));
	CHECK(done && status == 0);
	CHECK(reads >= 2);
	CHECK(saw_nlctrl && saw_taskstats && saw_handshake);
}

void policy_of_unknown_family()
{
	nlctrl_request r = nlctrl_make(NLCTRL_GETPOLICY, "no-such-family", REQUEST | DUMP, 11);
	CHECK(send_kernel(&r, r.h.len) == long(r.h.len));
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	int err = 0;
	CHECK(receive() > 0 && h->type == ERROR_TYPE && h->seq == 11);
	memcpy(&err, buf + 16, 4);
	CHECK(err == -ENOENT);
}

/* The controller's own policies: the indexes of commands 3 and 10, then the descriptions,
 * then the end of the dump. */
void policy_dump()
{
	nlctrl_request r = nlctrl_make(NLCTRL_GETPOLICY, "nlctrl", REQUEST | DUMP, 14);
	CHECK(send_kernel(&r, r.h.len) == long(r.h.len));
	bool op3 = false, op10 = false;
	int descriptions = 0, status = 1;
	nl_header end = {};
	(void)nl_read_dump(
	    buf, [] { return receive(); },
	    [&](const nl_header *h) {
		    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
		    const unsigned char *attrs = p + 20, *last = p + h->len;
		    if (h->type != NLCTRL_ID)
			    return;
		    if (const nl_attr *ops = nl_find_attr(attrs, last, 9)) {
			    const unsigned char *in =
				reinterpret_cast<const unsigned char *>(ops + 1);
			    op3 |= nl_find_attr(in, in + ops->len - 4, 3) != nullptr;
			    op10 |= nl_find_attr(in, in + ops->len - 4, 10) != nullptr;
		    }
		    descriptions += nl_find_attr(attrs, last, 8) != nullptr;
	    },
	    &status, &end);
	bool done = end.type == DONE_TYPE;
	CHECK(done && status == 0);
	CHECK(op3 && op10);
	/* The family policy's id and name, and the policy policy's id, name and operation. */
	CHECK(descriptions >= 5);
}

/* The id of a family by name, or 0. */
unsigned short family_id(const char *name)
{
	return nlctrl_family_id(fd, name, buf, sizeof(buf));
}

unsigned short handshake_id;

void accept_needs_privilege()
{
	handshake_id = family_id("handshake");
	CHECK(handshake_id > 16);
	int status = check::child_status([] {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		/* Accept (2) for handler class 1. */
		struct {
			nl_header h;
			genl_header g;
			nl_attr a;
			unsigned handler_class;
		} r = {{sizeof(r), handshake_id, REQUEST, 13, 0}, {2, 1, 0}, {8, 2}, 1};
		if (send_kernel(&r, sizeof(r)) != long(sizeof(r)))
			_exit(3);
		int err = 0;
		if (receive() < 36)
			_exit(4);
		memcpy(&err, buf + 16, 4);
		_exit(err == -EPERM ? 0 : 5);
	});
	CHECK(status == 0);
}

/* In a new network namespace: the controller answers; a family of the initial one is hidden. */
void other_namespace()
{
	int status = check::child_status([] {
		if (call_kernel(282, 0x40000000, 0, 0, 0, 0, 0))
			_exit(2);
		fd = call_kernel(NR_SOCKET, NETLINK, RAW, GENERIC, 0, 0, 0);
		if (fd < 0)
			_exit(3);
		if (family_id("nlctrl") != 16)
			_exit(4);
		nlctrl_request r = nlctrl_make(NLCTRL_GETFAMILY, "TASKSTATS", REQUEST, 15);
		if (send_kernel(&r, r.h.len) != long(r.h.len))
			_exit(5);
		_exit(nl_ack_error(buf, receive()) == -ENOENT ? 0 : 6);
	});
	CHECK(status == 0);
}

} // namespace

int main(int, char **, char **)
{
	fd = call_kernel(NR_SOCKET, NETLINK, RAW, GENERIC, 0, 0, 0);
	if (!CHECK(fd >= 0))
		return check::finish("genl");
	nl_address me = {NETLINK, 0, 0, 0};
	CHECK(call_kernel(NR_BIND, fd, long(&me), sizeof(me), 0, 0, 0) == 0);
	get_family();
	dump_families();
	policy_of_unknown_family();
	accept_needs_privilege();
	policy_dump();
	other_namespace();
	close(int(fd));
	return check::finish("genl");
}
