/*
 * A fake local family for host tests: one listening server at a path,
 * whose connection the tests script (a connect error, the bytes it sends
 * the kernel, how much of a send it takes, what the final read sees) and
 * whose received bytes and message flags they read back.
 */
#pragma once

#include <norva/errno.h>
#include <norva/iov_iter.h>
#include <norva/net.h>
#include <norva/pid.h>
#include <norva/slab.h>

#include <asm/current.h>

#include <cstring>
#include <string>
#include <vector>

struct fake_server {
	std::string path = "/run/dump.sock";
	int connect_error = 0;
	unsigned connect_flags = 0;
	bool wrong_peer = false;
	std::string to_kernel;   /* queued for the kernel's receives */
	std::string from_kernel; /* everything the kernel sent */
	std::vector<unsigned> send_flags;
	size_t send_limit = ~size_t(0); /* bytes one send takes at most */
	int final_read = 0;             /* an empty queue's receive: 0 end of stream, or an error */
	bool shut = false;
	int releases = 0;
	sock server_side = {};

	static inline fake_server *current;

	static int release(socket *s)
	{
		if (s->sk) {
			if (s->sk->peer)
				put_pid(s->sk->peer->peer_pid);
			kfree(s->sk);
		}
		current->releases++;
		return 0;
	}
	static int connect(socket *s, const void *addr, int len, unsigned flags)
	{
		fake_server *srv = current;
		const auto *a = static_cast<const sock_local_addr *>(addr);
		srv->connect_flags = flags;
		if (a->family != SOCK_FAMILY_LOCAL || srv->path != a->path ||
		    len != int(offsetof(sock_local_addr, path) + srv->path.size() + 1))
			return -ECONNREFUSED;
		if (srv->connect_error)
			return srv->connect_error;
		/* The server's end sees the connecting process as its peer. */
		pid *who = task_pid_of_kind(get_current(), PIDTYPE_TGID);
		srv->server_side.peer_pid = get_pid(srv->wrong_peer ? nullptr : who);
		s->sk->peer = &srv->server_side;
		s->state = SOCK_STATE_CONNECTED;
		return 0;
	}
	static int shutdown(socket *, int how)
	{
		if (how == SOCK_SHUT_SEND)
			current->shut = true;
		return 0;
	}
	static int sendmsg(socket *, sock_message *m, size_t len)
	{
		fake_server *srv = current;
		if (srv->shut)
			return -EPIPE;
		size_t n = len < srv->send_limit ? len : srv->send_limit;
		std::string chunk(n, '\0');
		size_t done = _copy_from_iter(chunk.data(), n, &m->iter);
		srv->from_kernel += chunk.substr(0, done);
		srv->send_flags.push_back(m->flags);
		return int(done);
	}
	static int recvmsg(socket *, sock_message *m, size_t len, unsigned flags)
	{
		fake_server *srv = current;
		if (srv->to_kernel.empty())
			return srv->final_read;
		size_t n = len < srv->to_kernel.size() ? len : srv->to_kernel.size();
		size_t done = _copy_to_iter(srv->to_kernel.data(), n, &m->iter);
		if (!(flags & SOCK_MSG_PEEK))
			srv->to_kernel.erase(0, done);
		return int(done);
	}
	static constexpr socket_family_ops ops = {
	    .family = SOCK_FAMILY_LOCAL,
	    .release = release,
	    .connect = connect,
	    .shutdown = shutdown,
	    .sendmsg = sendmsg,
	    .recvmsg = recvmsg,
	};
	static int create(net_namespace *, socket *s, int protocol, bool)
	{
		if (protocol)
			return -EPROTONOSUPPORT;
		auto *sk = static_cast<sock *>(kzalloc(sizeof(sock), GFP_KERNEL));
		if (!sk)
			return -ENOMEM;
		sk->family = SOCK_FAMILY_LOCAL;
		sk->type = s->type;
		sk->sk_socket = s;
		s->sk = sk;
		s->ops = &ops;
		return 0;
	}
	static constexpr socket_family family = {SOCK_FAMILY_LOCAL, create, nullptr};

	/* Registers the family for this server (the tests unregister it at the end). */
	bool start()
	{
		current = this;
		return sock_register(&family) == 0;
	}
	void stop() { sock_unregister(SOCK_FAMILY_LOCAL); }
};
