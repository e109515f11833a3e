/*
 * Device events over netlink: unit 15, whose group 1 any socket may
 * join, carries the text of every object event ("action@path", then the
 * environment's NUL-separated strings) to its listeners.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kobject.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netlink_socket.h>
#include <norva/printk.h>
#include <norva/skbuff.h>
#include <norva/string.h>

namespace
{

sock *uevent_sock;

constexpr netlink_kernel_config uevent_config = {
    1, NETLINK_UNIT_NONROOT_RECV, nullptr, nullptr, nullptr, nullptr};

int uevent_net_init(net_namespace *net)
{
	if (net != &init_net)
		return 0;
	uevent_sock =
	    netlink_kernel_sock_create(net, NETLINK_KOBJECT_UEVENT, nullptr, &uevent_config);
	if (!uevent_sock) {
		pr_err("kobject_uevent: unable to create netlink socket!\n");
		return -ENODEV;
	}
	return 0;
}

pernet_ops uevent_pernet_ops = {
    .list = LIST_HEAD_INIT(uevent_pernet_ops.list),
    .init = uevent_net_init,
    .pre_exit = nullptr,
    .exit = nullptr,
    .id = nullptr,
    .size = 0,
};

int uevent_sock_init(void)
{
	int err = register_pernet_subsys(&uevent_pernet_ops);
	if (!err)
		uevent_netlink_hook = uevent_netlink_broadcast;
	return err;
}
postcore_initcall(uevent_sock_init);

} // namespace

extern "C" int uevent_netlink_broadcast(const char *msg, size_t len)
{
	sock *sk = uevent_sock;
	if (!sk || !netlink_has_listeners(sk, 1))
		return 0;
	skbuff *skb = __alloc_skb(u32(len), GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	memcpy(skb_put(skb, u32(len)), msg, len);
	netlink_buffer_meta *meta = netlink_meta(skb);
	*meta = {};
	meta->dst_group = 1;
	int err = netlink_broadcast_group(sk, skb, 0, 1, GFP_KERNEL);
	return err == -ESRCH ? 0 : err;
}
