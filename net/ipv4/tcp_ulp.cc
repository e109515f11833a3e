/*
 * TCP's upper-layer protocol registry: named operations a socket could
 * hand parts of its behaviour to. This system registers none, so the
 * registry stays empty: attaching fails (after asking for a module when
 * the caller administers the network) and the list is empty.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/list.h>
#include <norva/module.h>
#include <norva/net_namespace.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "tcp_internal.h"

namespace
{

} // namespace

struct tcp_ulp {
	list_head link;
	int (*init)(sock *sk);
	void (*release)(sock *sk);
	void (*clone)(sock *listener, sock *child); /* set when it may sit on a listener */
	char name[TCP_ULP_NAME_MAX];
	module *owner;
};

namespace
{

constinit list_head ulp_registry = LIST_HEAD_INIT(ulp_registry);

const tcp_ulp *ulp_find(const char *name)
{
	tcp_ulp *u;
	list_for_each_entry(u, &ulp_registry, link)
	{
		if (strncmp(u->name, name, TCP_ULP_NAME_MAX) == 0)
			return u;
	}
	return nullptr;
}

} // namespace

extern "C" {

int ulp_attach(sock *sk, const char *name)
{
	const tcp_ulp *u = ulp_find(name);
	if (!u && ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
		(void)__request_module(true, "tcp-ulp-%s", name);
		u = ulp_find(name);
	}
	if (!u)
		return -ENOENT;
	if (!try_module_get(u->owner))
		return -ENOENT;
	int err = u->init ? u->init(sk) : 0;
	if (err) {
		module_put(u->owner);
		return err;
	}
	inet_conn_sk(sk)->ulp = u;
	return 0;
}

void ulp_release(sock *sk)
{
	inet_connection_sock *conn = inet_conn_sk(sk);
	const tcp_ulp *u = conn->ulp;
	if (!u)
		return;
	if (u->release)
		u->release(sk);
	module_put(u->owner);
	conn->ulp = nullptr;
}

const char *ulp_name(const sock *sk)
{
	const tcp_ulp *u = inet_conn_sk(sk)->ulp;
	return u ? u->name : nullptr;
}

void ulp_list_available(char *buf, size_t size)
{
	size_t n = 0;
	buf[0] = 0;
	tcp_ulp *u;
	list_for_each_entry(u, &ulp_registry, link)
	{
		int w = snprintf(buf + n, size - n, "%s%s", n ? " " : "", u->name);
		if (w < 0 || size_t(w) >= size - n) {
			WARN_ON_ONCE(true);
			break;
		}
		n += size_t(w);
	}
}

} // extern "C"
