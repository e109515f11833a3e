/*
 * Acknowledgements of generic netlink (unit 16): a policy failure with
 * extended acknowledgements on (the text and the failing attribute's
 * offset), the capped 36-byte form, an unknown family, and a message too
 * short for its generic header.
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
	       NR_SETSOCKOPT = 339;
constexpr int NETLINK = 16, RAW = 3, GENERIC = 16, SOL_NETLINK = 270, CAP_ACK = 10, EXT_ACK = 11,
	      DONTWAIT = 0x40;
constexpr unsigned short REQUEST = 0x1, CAPPED = 0x100, ACK_TLVS = 0x200, ERROR_TYPE = 2;

long fd;
unsigned char reply[512];

long set_opt(int name, int v)
{
	return call_kernel(NR_SETSOCKOPT, fd, SOL_NETLINK, name, long(&v), sizeof(v), 0);
}

/* Sends len bytes of msg to the kernel and reads its answer: the answer's length or an error. */
long ask(const void *msg, unsigned len)
{
	nl_address k = {NETLINK, 0, 0, 0};
	long rc = call_kernel(NR_SENDTO, fd, long(msg), len, 0, long(&k), sizeof(k));
	if (rc < 0)
		return rc;
	memset(reply, 0, sizeof(reply));
	return call_kernel(NR_RECVFROM, fd, long(reply), sizeof(reply), DONTWAIT, 0, 0);
}

int reply_error()
{
	int e;
	memcpy(&e, reply + 16, 4);
	return e;
}

/* A request of the task statistics get command with a PID attribute of payload bytes. */
struct request {
	nl_header h;
	unsigned char cmd, version;
	unsigned short reserved;
	nl_attr a;
	unsigned char payload[4];
};
request make(unsigned short type, unsigned payload)
{
	request r = {};
	r.h = {unsigned(16 + 4 + 4 + ((payload + 3) & ~3u)), type, REQUEST, 7, 0};
	r.cmd = 1;
	r.version = 1;
	r.a = {(unsigned short)(4 + payload), 1};
	return r;
}

/* The extended-ack attribute of type in the reply after offset from, or none. */
const nl_attr *find_attr(unsigned from, unsigned end, unsigned short type)
{
	while (from + 4 <= end) {
		const nl_attr *a = reinterpret_cast<const nl_attr *>(reply + from);
		if (a->len < 4)
			return nullptr;
		if (a->type == type)
			return a;
		from += (a->len + 3) & ~3u;
	}
	return nullptr;
}

} // namespace

int main(int, char **, char **)
{
	fd = call_kernel(NR_SOCKET, NETLINK, RAW, GENERIC, 0, 0, 0);
	if (!CHECK(fd >= 0))
		return check::finish("netlink_ack");
	nl_address me = {NETLINK, 0, 0, 0};
	CHECK(call_kernel(NR_BIND, fd, long(&me), sizeof(me), 0, 0, 0) == 0);

	/* An unknown family. */
	request r = make(1000, 4);
	CHECK(ask(&r, r.h.len) > 0);
	nl_header *h = reinterpret_cast<nl_header *>(reply);
	CHECK(h->type == ERROR_TYPE && h->seq == 7);
	CHECK(reply_error() == -ENOENT);

	/* The task statistics family's id, from the controller. */
	unsigned short id = 0;
	nlctrl_request q = nlctrl_make(NLCTRL_GETFAMILY, "TASKSTATS", REQUEST, 8);
	if (ask(&q, q.h.len) > 20 && h->type == NLCTRL_ID) {
		const nl_attr *a = nl_find_attr(reply + 20, reply + h->len, NLCTRL_FAMILY_ID);
		if (a)
			memcpy(&id, a + 1, 2);
	}
	CHECK(id > 16);

	/* A PID attribute of 2 bytes (generic netlink checks strictly), with extended
	 * acknowledgements. */
	CHECK(set_opt(EXT_ACK, 1) == 0);
	r = make(id, 2);
	long n = ask(&r, r.h.len);
	CHECK(reply_error() == -EINVAL);
	CHECK(h->flags == ACK_TLVS);
	unsigned quoted = 16 + 4 + r.h.len;
	CHECK(n > long(quoted) && h->len == unsigned(n));
	CHECK(memcmp(reply + 20, &r, r.h.len) == 0);
	const nl_attr *msg = find_attr(quoted, unsigned(n), 1);
	CHECK(msg &&
	      strcmp(reinterpret_cast<const char *>(msg + 1), "invalid attribute length") == 0);
	const nl_attr *off = find_attr(quoted, unsigned(n), 2);
	unsigned offset = 0;
	if (off)
		memcpy(&offset, off + 1, 4);
	CHECK(off && offset == 20);
	/* The failed entry's policy: a u32 (description type 4). */
	const nl_attr *policy = find_attr(quoted, unsigned(n), 4 | 0x8000);
	CHECK(policy != nullptr);
	if (policy) {
		const nl_attr *kind = find_attr(
		    unsigned(reinterpret_cast<const unsigned char *>(policy + 1) - reply),
		    unsigned(reinterpret_cast<const unsigned char *>(policy) - reply) + policy->len,
		    1);
		unsigned v = 0;
		if (kind)
			memcpy(&v, kind + 1, 4);
		CHECK(v == 4);
	}

	/* Capped without extended acknowledgements: 36 bytes. */
	CHECK(set_opt(EXT_ACK, 0) == 0);
	CHECK(set_opt(CAP_ACK, 1) == 0);
	CHECK(ask(&r, r.h.len) == 36);
	CHECK(h->len == 36 && h->flags == CAPPED && reply_error() == -EINVAL);

	/* 19 bytes: too short for the generic header. */
	r = make(id, 0);
	r.h.len = 19;
	CHECK(ask(&r, 19) == 36);
	CHECK(reply_error() == -EINVAL);

	/* Options of other numbers are not there. */
	CHECK(set_opt(6, 1) == -ENOPROTOOPT);
	close(int(fd));
	return check::finish("netlink_ack");
}
