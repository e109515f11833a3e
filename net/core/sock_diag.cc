/*
 * The socket-diagnostics unit (4) of netlink: its kernel socket exists in
 * every namespace and any socket may join its groups; no family answers
 * its requests yet, so each is refused.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>

namespace
{

int sock_diag_request(skbuff *, netlink_msg_header *, netlink_extack_record *)
{
	return -EOPNOTSUPP;
}

void sock_diag_receive(skbuff *skb)
{
	(void)netlink_receive_each_message(skb, sock_diag_request);
}

constexpr netlink_kernel_config sock_diag_config = {
    4, NETLINK_UNIT_NONROOT_RECV, sock_diag_receive, nullptr, nullptr, nullptr};

/* Each namespace's kernel socket, in its generic storage. */
unsigned sock_diag_net_id;

int sock_diag_net_init(net_namespace *net)
{
	sock *sk = netlink_kernel_sock_create(net, NETLINK_SOCK_DIAG, nullptr, &sock_diag_config);
	if (!sk)
		return -ENOMEM;
	*static_cast<sock **>(net_generic(net, sock_diag_net_id)) = sk;
	return 0;
}

void sock_diag_net_exit(net_namespace *net)
{
	sock **slot = static_cast<sock **>(net_generic(net, sock_diag_net_id));
	netlink_kernel_sock_release(*slot);
	*slot = nullptr;
}

pernet_ops sock_diag_pernet_ops = {
    .list = LIST_HEAD_INIT(sock_diag_pernet_ops.list),
    .init = sock_diag_net_init,
    .pre_exit = nullptr,
    .exit = sock_diag_net_exit,
    .id = &sock_diag_net_id,
    .size = sizeof(sock *),
};

int sock_diag_init(void)
{
	return register_pernet_subsys(&sock_diag_pernet_ops);
}
postcore_initcall(sock_diag_init);

} // namespace
