/*
 * Small networks over the test image's device pairs: processes in network
 * namespaces of their own that the parent steps through (a byte each way
 * a step), device moves into them, and the address and route requests
 * each makes in its own namespace.
 */
#pragma once

#include <stdio.h>

#include "check.h"
#include "inet6_common.h"
#include "pair_common.h"

/*
 * A child in a new network namespace. It runs body(child) once the parent
 * first steps it; body and the parent then trade bytes to stay in step
 * (the child's await() and signal(), the parent's go() and ready()). The
 * child exits 0 when body held and none of its checks failed.
 */
struct ns_child {
	pid_t pid;
	int down[2], up[2];

	/* The child's side. */
	bool await()
	{
		char c;
		return read(down[0], &c, 1) == 1;
	}
	void signal() { (void)!write(up[1], "r", 1); }
	/* The parent's side. */
	bool go() { return write(down[1], "g", 1) == 1; }
	bool ready()
	{
		char c;
		return read(up[0], &c, 1) == 1;
	}
	/* Reaps the child: whether it exited 0. */
	bool finished()
	{
		close(down[1]);
		close(up[0]);
		int status = -1;
		return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
		       WEXITSTATUS(status) == 0;
	}
};

template <typename F>
ns_child ns_spawn(F body)
{
	constexpr long NR_CLONE = 120, CLONE_NEWNET = 0x40000000;
	ns_child c = {};
	if (pipe(c.down) || pipe(c.up)) {
		c.pid = -1;
		return c;
	}
	c.pid = pid_t(call_kernel(NR_CLONE, SIGCHLD | CLONE_NEWNET, 0, 0, 0, 0, 0));
	if (c.pid == 0) {
		close(c.down[1]);
		close(c.up[0]);
		int failed_before = check::failed;
		bool ok = c.await() && body(c);
		_exit(ok && check::failed == failed_before ? 0 : 1);
	}
	close(c.down[0]);
	close(c.up[1]);
	return c;
}

/* Moves dev (named in the caller's namespace) into the namespace of process pid: 0 or the
 * error, by a new-link request as the usual configuration tool sends it. */
inline int move_device(const char *dev, pid_t pid)
{
	int fd = route_socket();
	nl_request<link_body> r;
	r.start(16 /* new link */, NLM_REQUEST | NLM_ACK, {0, 0, 0, device_index(dev), 0, 0});
	unsigned target = unsigned(pid);
	r.attr(19 /* namespace by process */, &target, 4);
	unsigned char buf[512];
	int err = nl_ack_error(buf, route_ask(fd, &r, r.h.len, buf, sizeof(buf)));
	close(fd);
	return err;
}

/* Adds addr/prefix (4 or 16 bytes: IPv4 or IPv6, the latter without duplicate detection) on
 * dev: 0 or the request's error. */
inline int add_address(const char *dev, const void *addr, unsigned len, unsigned char prefix)
{
	int fd = route_socket();
	nl_request<addr_body> r;
	unsigned char family = len == 4 ? AF_INET : AF_INET6;
	r.start(20 /* new address */, NLM_REQUEST | NLM_ACK | NLM_CREATE | NLM_EXCL,
		{family, prefix, 0, 0, device_index(dev)});
	if (len == 4)
		r.attr(2 /* local */, addr, 4);
	r.attr(1 /* address */, addr, len);
	unsigned no_detection = 0x02;
	if (len == 16)
		r.attr(8 /* flags */, &no_detection, 4);
	unsigned char buf[512];
	int err = nl_ack_error(buf, route_ask(fd, &r, r.h.len, buf, sizeof(buf)));
	close(fd);
	return err;
}

/* Adds a route to dst/dst_len through the gateway gw (len bytes each: IPv4 or IPv6) in the main
 * table: 0 or the request's error. */
inline int add_gateway_route(const void *dst, unsigned char dst_len, const void *gw, unsigned len)
{
	int fd = route_socket();
	nl_request<route_body> r;
	unsigned char family = len == 4 ? AF_INET : AF_INET6;
	r.start(24 /* new route */, NLM_REQUEST | NLM_ACK | NLM_CREATE | NLM_EXCL,
		{family, dst_len, 0, 0, 254, 4 /* static */, 0 /* universe */, 1 /* unicast */, 0});
	r.attr(1 /* destination */, dst, len);
	r.attr(5 /* gateway */, gw, len);
	unsigned char buf[512];
	int err = nl_ack_error(buf, route_ask(fd, &r, r.h.len, buf, sizeof(buf)));
	close(fd);
	return err;
}

/* Waits (bounded) until dev is back in the caller's namespace after the one that held it ended. */
inline bool device_returns(const char *dev)
{
	for (int i = 0; i < 300; i++) {
		if (device_index(dev) > 0)
			return true;
		timespec ten_ms = {0, 10000000};
		if (nanosleep(&ten_ms, nullptr) != 0)
			return false;
	}
	return false;
}
