/*
 * Route queries through routing netlink: 127.0.0.1 is answered with a
 * local route through interface 1, marked as a clone; with strict
 * checking a destination length of 24 is refused with its extended
 * acknowledgement, as is an attribute a query may not carry (accepted
 * when not strict); a destination without a route gives ENETUNREACH;
 * the compatibility route-cache files read as expected.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr int SOL_NETLINK = 270, EXT_ACK = 11, GET_STRICT_CHK = 12;
unsigned char buf[4096];

long query(int fd, unsigned dst, unsigned char dst_len, bool gateway = false)
{
	nl_request<route_body> r;
	r.start(26, NLM_REQUEST, {AF_INET, dst_len, 0, 0, 0, 0, 0, 0, 0});
	r.attr(1 /* destination */, &dst, 4);
	if (gateway)
		r.attr(5 /* gateway */, &dst, 4);
	return route_ask(fd, &r, r.h.len, buf, sizeof(buf));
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

void answers(int fd)
{
	long n = query(fd, LOOPBACK, 32);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	CHECK(n > 28 && h->type == 24);
	if (n > 28 && h->type == 24) {
		auto *r = reinterpret_cast<const route_body *>(buf + 16);
		CHECK(r->family == AF_INET && r->type == 2 /* local */ && r->dst_len == 32 &&
		      (r->flags & 0x200));
		const nl_attr *oif = nl_find_attr(buf + 28, buf + h->len, 4);
		unsigned v = 0;
		if (oif)
			memcpy(&v, oif + 1, 4);
		CHECK(oif && v == 1);
		const nl_attr *dst = nl_find_attr(buf + 28, buf + h->len, 1);
		if (dst)
			memcpy(&v, dst + 1, 4);
		CHECK(dst && v == LOOPBACK);
	}
	CHECK(nl_ack_error(buf, query(fd, ipv4(8, 8, 8, 8), 32)) == -ENETUNREACH);
	/* Not strict: the header and the extra attribute pass. */
	CHECK(query(fd, LOOPBACK, 24, true) > 0 &&
	      reinterpret_cast<const nl_header *>(buf)->type == 24);
}

void strict(int fd)
{
	int on = 1;
	CHECK(setsockopt(fd, SOL_NETLINK, EXT_ACK, &on, sizeof(on)) == 0);
	CHECK(setsockopt(fd, SOL_NETLINK, GET_STRICT_CHK, &on, sizeof(on)) == 0);
	long n = query(fd, LOOPBACK, 24);
	CHECK(nl_ack_error(buf, n) == -EINVAL);
	CHECK(strcmp(ack_message(n), "ipv4: Invalid values in header for route get request") == 0);
	n = query(fd, LOOPBACK, 32, true);
	CHECK(nl_ack_error(buf, n) == -EINVAL);
	CHECK(strcmp(ack_message(n), "ipv4: Unsupported attribute in route get request") == 0);
	n = query(fd, LOOPBACK, 32);
	CHECK(n > 0 && reinterpret_cast<const nl_header *>(buf)->type == 24);
}

void files()
{
	char text[1024];
	CHECK(read_text("/proc/net/rt_cache", text, sizeof(text)) == 128 &&
	      strncmp(text, "Iface\tDestination\tGateway \tFlags", 32) == 0);
	CHECK(read_text("/proc/net/stat/rt_cache", text, sizeof(text)) > 0 &&
	      strncmp(text, "entries  in_hit", 15) == 0);
	CHECK(read_text("/proc/sys/net/ipv4/route/min_pmtu", text, sizeof(text)) > 0 &&
	      strcmp(text, "552\n") == 0);
	CHECK(write_text("/proc/sys/net/ipv4/route/flush", "1") == 0);
	CHECK(read_text("/proc/sys/net/ipv4/route/flush", text, sizeof(text)) <= 0);

	/* The global settings beside them, times in seconds (or milliseconds). */
	struct {
		const char *name, *value;
	} global[] = {
	    {"gc_thresh", "-1\n"},           {"max_size", "2147483647\n"},
	    {"gc_min_interval", "0\n"},      {"gc_min_interval_ms", "500\n"},
	    {"gc_timeout", "300\n"},         {"gc_interval", "60\n"},
	    {"redirect_load", "20\n"},       {"redirect_number", "9\n"},
	    {"redirect_silence", "20480\n"}, {"error_cost", "1000\n"},
	    {"error_burst", "5000\n"},       {"gc_elasticity", "8\n"},
	};
	for (auto &g : global) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/route/%s", g.name);
		int n = read_text(path, text, sizeof(text));
		if (n <= 0 || strcmp(text, g.value) != 0)
			printf("netlink_getroute: %s reads \"%s\"\n", path, n > 0 ? text : "");
		CHECK(n > 0 && strcmp(text, g.value) == 0);
	}
}

} // namespace

int main(int, char **, char **)
{
	int fd = route_socket();
	CHECK(fd >= 0 && lo_up(fd) == 0);
	answers(fd);
	strict(fd);
	files();
	close(fd);
	return check::finish("netlink_getroute");
}
