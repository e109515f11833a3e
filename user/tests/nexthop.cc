/*
 * Nexthop objects through routing netlink: two single objects on lo and
 * a group of both; reading the group back gives its members; a route
 * names an object by id (and one naming a missing id is refused with
 * its message); removing a member shrinks the group and removing the
 * last one removes the group; a group naming one member twice, a group
 * of a missing id and a replace without id are refused with their
 * messages; an unprivileged request is refused with EPERM.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr int SOL_NETLINK = 270, EXT_ACK = 11;
constexpr unsigned short NEW = 104, DEL = 105, GET = 106, NLM_REPLACE = 0x100;
constexpr unsigned short NHA_ID = 1, NHA_GROUP = 2, NHA_OIF = 5;

struct nh_body {
	unsigned char family, scope, protocol, reserved;
	unsigned flags;
};
struct grp {
	unsigned id;
	unsigned char weight, weight_high;
	unsigned short reserved;
};

unsigned char buf[4096];

long ask(int fd, unsigned short type, unsigned short flags, unsigned char family, unsigned id,
	 int oif = 0, const grp *g = nullptr, int members = 0)
{
	nl_request<nh_body> r;
	r.start(type, NLM_REQUEST | flags, {family, 0, 0, 0, 0});
	if (id)
		r.attr(NHA_ID, &id, 4);
	if (oif)
		r.attr(NHA_OIF, &oif, 4);
	if (g)
		r.attr(NHA_GROUP, g, unsigned(members * sizeof(grp)));
	return route_ask(fd, &r, r.h.len, buf, sizeof(buf));
}

int error_of(long n)
{
	return nl_ack_error(buf, n);
}

const char *ack_message(long n)
{
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n < 36 || h->type != 2 || !(h->flags & 0x200))
		return "";
	const nl_header *quoted = reinterpret_cast<const nl_header *>(buf + 20);
	unsigned at = 20 + ((quoted->len + 3) & ~3u);
	const nl_attr *a = nl_find_attr(buf + at, buf + n, 1);
	return a ? reinterpret_cast<const char *>(a + 1) : "";
}

/* The members of group id as read back, or -1 when there is no such object. */
int members_of(int fd, unsigned id)
{
	long n = ask(fd, GET, 0, 0, id);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n < 24 || h->type != NEW)
		return -1;
	const nl_attr *g = nl_find_attr(buf + 24, buf + h->len, NHA_GROUP);
	return g ? (g->len - 4) / 8 : 0;
}

int route_via(int fd, unsigned dst, unsigned nhid)
{
	nl_request<route_body> r;
	r.start(24, NLM_REQUEST | NLM_ACK | NLM_CREATE, {AF_INET, 16, 0, 0, 254, 4, 0, 1, 0});
	r.attr(1 /* destination */, &dst, 4);
	r.attr(30 /* nexthop id */, &nhid, 4);
	return error_of(route_ask(fd, &r, r.h.len, buf, sizeof(buf)));
}

void objects(int fd)
{
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF_INET, 1, 1)) == 0);
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF_INET, 2, 1)) == 0);
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF_INET, 1, 1)) == -EEXIST);
	grp both[2] = {{1, 0, 0, 0}, {2, 2, 0, 0}};
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, 0, 10, 0, both, 2)) == 0);
	CHECK(members_of(fd, 10) == 2);
	CHECK(members_of(fd, 1) == 0);
	/* A route through object 1; a missing object is refused. */
	CHECK(route_via(fd, ipv4(10, 77, 0, 0), 1) == 0);
	long n = 0;
	{
		nl_request<route_body> r;
		r.start(24, NLM_REQUEST | NLM_ACK | NLM_CREATE,
			{AF_INET, 16, 0, 0, 254, 4, 0, 1, 0});
		unsigned dst = ipv4(10, 78, 0, 0), nhid = 99;
		r.attr(1, &dst, 4);
		r.attr(30, &nhid, 4);
		n = route_ask(fd, &r, r.h.len, buf, sizeof(buf));
	}
	CHECK(error_of(n) == -EINVAL && strcmp(ack_message(n), "Nexthop id does not exist") == 0);
	/* Malformed groups. */
	grp twice[2] = {{1, 0, 0, 0}, {1, 0, 0, 0}};
	n = ask(fd, NEW, NLM_ACK | NLM_CREATE, 0, 11, 0, twice, 2);
	CHECK(error_of(n) == -EINVAL &&
	      strcmp(ack_message(n), "Nexthop id can not be used twice in a group") == 0);
	grp missing[1] = {{42, 0, 0, 0}};
	n = ask(fd, NEW, NLM_ACK | NLM_CREATE, 0, 11, 0, missing, 1);
	CHECK(error_of(n) == -EINVAL && strcmp(ack_message(n), "Invalid nexthop id") == 0);
	n = ask(fd, NEW, NLM_ACK | NLM_CREATE | NLM_REPLACE, AF_INET, 0, 1);
	CHECK(error_of(n) == -EINVAL && strcmp(ack_message(n), "Replace requires nexthop id") == 0);
	n = ask(fd, NEW, NLM_ACK | NLM_CREATE, AF_INET, 12);
	CHECK(error_of(n) == -EINVAL &&
	      strcmp(ack_message(n),
		     "Device attribute required for non-blackhole and non-fdb nexthops") == 0);
	/* Members leave; the last one takes the group with it. */
	CHECK(error_of(ask(fd, DEL, NLM_ACK, 0, 2)) == 0);
	CHECK(members_of(fd, 10) == 1);
	CHECK(error_of(ask(fd, DEL, NLM_ACK, 0, 1)) == 0);
	CHECK(members_of(fd, 10) == -1 && members_of(fd, 1) == -1);
	CHECK(error_of(ask(fd, DEL, NLM_ACK, 0, 1)) == -ENOENT);
	/* Without an id the next free one is taken. */
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF_INET, 0, 1)) == 0);
	CHECK(members_of(fd, 1) == 0);
	CHECK(error_of(ask(fd, DEL, NLM_ACK, 0, 1)) == 0);
}

void unprivileged()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(65534, 65534, 65534))
			_exit(2);
		int fd = route_socket();
		if (fd < 0)
			_exit(3);
		_exit(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF_INET, 5, 1)) == -EPERM ? 0
											    : 4);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

int main(int, char **, char **)
{
	int fd = route_socket();
	CHECK(fd >= 0 && lo_up(fd) == 0);
	int on = 1;
	CHECK(setsockopt(fd, SOL_NETLINK, EXT_ACK, &on, sizeof(on)) == 0);
	objects(fd);
	unprivileged();
	close(fd);
	return check::finish("nexthop");
}
