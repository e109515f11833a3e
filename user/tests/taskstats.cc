/*
 * Task statistics over a generic netlink socket: the family's id from the
 * controller, the caller's own record by process id, and a child's exit
 * record sent to a listener registered for CPU 0.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr long NR_SOCKET = 326, NR_BIND = 327, NR_SENDTO = 335, NR_RECVFROM = 337;
constexpr int NETLINK = 16, RAW = 3, GENERIC = 16, DONTWAIT = 0x40;
constexpr unsigned short REQUEST = 0x1, ACK = 0x4;
constexpr unsigned char CMD_GET = 1, CMD_NEW = 2;
constexpr unsigned short ATTR_PID = 1, ATTR_REGISTER_CPUS = 3, ATTR_DEREGISTER_CPUS = 4,
			 ATTR_STATS = 3, ATTR_AGGR_PID = 4;
constexpr unsigned RECORD_PID_OFFSET = 128;

long fd;
unsigned char buf[4096];

long send_kernel(const void *msg, unsigned len)
{
	nl_address k = {NETLINK, 0, 0, 0};
	return call_kernel(NR_SENDTO, fd, long(msg), len, 0, long(&k), sizeof(k));
}

long receive(int flags = DONTWAIT)
{
	return call_kernel(NR_RECVFROM, fd, long(buf), sizeof(buf), flags, 0, 0);
}

unsigned short family;

/* A get request with one attribute of len payload bytes. */
struct request {
	nl_header h;
	genl_header g;
	nl_attr a;
	char payload[8];
};
request make(unsigned short type, const void *payload, unsigned len, unsigned short flags)
{
	request r = {};
	r.a = {(unsigned short)(4 + len), type};
	memcpy(r.payload, payload, len);
	r.h = {unsigned(16 + 4 + ((r.a.len + 3) & ~3u)), family, flags, 3, 0};
	r.g = {CMD_GET, 1, 0};
	return r;
}

/* The process id in the per-process record of a message in buf, or 0. */
unsigned record_pid(long n)
{
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n < 20 || h->type != family ||
	    reinterpret_cast<const genl_header *>(h + 1)->cmd != CMD_NEW)
		return 0;
	const nl_attr *nest = nl_find_attr(buf + 20, buf + h->len, ATTR_AGGR_PID);
	if (!nest)
		return 0;
	const unsigned char *in = reinterpret_cast<const unsigned char *>(nest + 1);
	const nl_attr *rec = nl_find_attr(in, in + nest->len - 4, ATTR_STATS);
	unsigned pid = 0;
	if (rec && rec->len >= 4 + RECORD_PID_OFFSET + 4)
		memcpy(&pid, reinterpret_cast<const unsigned char *>(rec + 1) + RECORD_PID_OFFSET,
		       4);
	return pid;
}

int ack_error(long n)
{
	return nl_ack_error(buf, n);
}

} // namespace

int main(int, char **, char **)
{
	fd = call_kernel(NR_SOCKET, NETLINK, RAW, GENERIC, 0, 0, 0);
	nl_address me = {NETLINK, 0, 0, 0};
	if (!CHECK(fd >= 0 && call_kernel(NR_BIND, fd, long(&me), sizeof(me), 0, 0, 0) == 0))
		return check::finish("taskstats");
	nlctrl_request q = nlctrl_make(NLCTRL_GETFAMILY, "TASKSTATS", REQUEST, 1);
	if (send_kernel(&q, q.h.len) == long(q.h.len)) {
		long n = receive();
		const nl_header *h = reinterpret_cast<const nl_header *>(buf);
		const nl_attr *id =
		    n > 20 ? nl_find_attr(buf + 20, buf + h->len, NLCTRL_FAMILY_ID) : nullptr;
		if (id)
			memcpy(&family, id + 1, 2);
	}
	if (!CHECK(family > 16))
		return check::finish("taskstats");

	/* The caller's own record. */
	unsigned self = unsigned(getpid());
	request r = make(ATTR_PID, &self, 4, REQUEST);
	CHECK(send_kernel(&r, r.h.len) == long(r.h.len));
	CHECK(record_pid(receive()) == self);

	/* A listener for CPU 0 gets a child's exit record. */
	r = make(ATTR_REGISTER_CPUS, "0", 2, REQUEST | ACK);
	CHECK(send_kernel(&r, r.h.len) == long(r.h.len));
	CHECK(ack_error(receive()) == 0);
	int status = -1;
	pid_t child = fork();
	if (!child)
		_exit(7);
	CHECK(child > 0 && waitpid(child, &status, 0) == child);
	bool seen = false;
	for (long n; !seen && (n = receive()) > 0;)
		seen = record_pid(n) == unsigned(child);
	CHECK(seen);
	r = make(ATTR_DEREGISTER_CPUS, "0", 2, REQUEST | ACK);
	CHECK(send_kernel(&r, r.h.len) == long(r.h.len));
	long n;
	while ((n = receive()) > 0 && ack_error(n) == 1)
		;
	CHECK(ack_error(n) == 0);
	close(int(fd));
	return check::finish("taskstats");
}
