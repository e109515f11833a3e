/*
 * Generic netlink, least form (norva/genetlink.h): family registration,
 * message and attribute building, and unicast over a small port registry.
 */
#include <norva/errno.h>
#include <norva/genetlink.h>
#include <norva/netlink.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/printk.h>
#include <norva/netlink_socket.h>
#include <norva/capability.h>
#include <norva/spinlock.h>
#include <norva/string.h>

namespace
{

/* Room for len more bytes at the end of the message: their address, or none. */
void *put_room(skbuff *skb, u32 len)
{
	return skb_tailroom(skb) < len ? nullptr : skb_put(skb, len);
}

constexpr unsigned PORTS = 16;
constexpr u16 FIRST_FAMILY_ID = 0x10;

struct port_entry {
	u32 port;
	netlink_deliver_fn deliver;
	void *ctx;
};

port_entry ports[PORTS];
u16 next_family_id = FIRST_FAMILY_ID;
constexpr unsigned MAX_FAMILIES = 32;
genl_family *families[MAX_FAMILIES];

genl_family *family_by_id(u16 id)
{
	for (genl_family *f : families)
		if (f && f->id == id)
			return f;
	return nullptr;
}

/* One request to unit 16: the family named by the message type runs its command. */
int genl_receive_message(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	genl_family *family = family_by_id(h->type);
	if (!family)
		return -ENOENT;
	if (h->len < NLMSG_HDRLEN + sizeof(genlmsg_header))
		return -EINVAL;
	auto *g = static_cast<genlmsg_header *>(nlmsg_data(h));
	genl_info info = {};
	info.snd_port = netlink_meta(skb)->portid;
	info.snd_seq = h->seq;
	info.admin = netlink_sender_net_capable(skb, CAP_NET_ADMIN);
	int maxattr = family->maxattr < NL_ATTR_MAX ? family->maxattr : NL_ATTR_MAX;
	const netlink_attr *head = reinterpret_cast<const netlink_attr *>(g + 1);
	int len = int(h->len - NLMSG_HDRLEN - sizeof(genlmsg_header));
	int err =
	    __nla_parse(info.attrs, maxattr, head, len, family->policy, NL_VALIDATE_STRICT, ack);
	if (err)
		return err;
	return genl_family_request(family, g->cmd, &info);
}

void genl_input(skbuff *skb)
{
	(void)netlink_receive_each_message(skb, genl_receive_message);
}

constexpr netlink_kernel_config genl_config = {
    32, NETLINK_UNIT_NONROOT_RECV, genl_input, nullptr, nullptr, nullptr};

int genl_init(void)
{
	if (!netlink_kernel_sock_create(&init_net, NETLINK_GENERIC, nullptr, &genl_config)) {
		pr_err("genetlink: cannot create the kernel socket\n");
		return -ENOMEM;
	}
	return 0;
}
postcore_initcall(genl_init);
DEFINE_SPINLOCK(ports_lock);

port_entry *port_find(u32 port)
{
	for (port_entry &e : ports)
		if (e.deliver && e.port == port)
			return &e;
	return nullptr;
}

} // namespace

extern "C" {

int genl_family_register(genl_family *family)
{
	unsigned long irq = spin_lock_irqsave_flags(&ports_lock);
	int err = -ENOSPC;
	for (genl_family *&slot : families) {
		if (!slot) {
			slot = family;
			family->id = next_family_id++;
			err = 0;
			break;
		}
	}
	spin_unlock_irqrestore(&ports_lock, irq);
	return err;
}

int genl_family_request(genl_family *family, u8 cmd, genl_info *info)
{
	for (unsigned i = 0; i < family->command_count; i++) {
		const genl_command *c = &family->commands[i];
		if (c->cmd != cmd)
			continue;
		if (c->admin_only && !info->admin)
			return -EPERM;
		return c->doit(nullptr, info);
	}
	return -EOPNOTSUPP;
}

void *genlmsg_put(skbuff *skb, u32 port, u32 seq, const genl_family *family, u16 flags, u8 cmd)
{
	auto *h = static_cast<netlink_msg_header *>(
	    put_room(skb, sizeof(netlink_msg_header) + sizeof(genlmsg_header)));
	if (!h)
		return nullptr;
	*h = {u32(sizeof(netlink_msg_header) + sizeof(genlmsg_header)), family->id, flags, seq,
	      port};
	auto *g = reinterpret_cast<genlmsg_header *>(h + 1);
	*g = {cmd, family->version, 0};
	return g + 1;
}

void genlmsg_end(skbuff *skb, void *payload)
{
	auto *h = reinterpret_cast<netlink_msg_header *>(
	    static_cast<u8 *>(payload) - sizeof(genlmsg_header) - sizeof(netlink_msg_header));
	h->len = u32(skb->data + skb->len - reinterpret_cast<u8 *>(h));
}

int netlink_unicast(void *, skbuff *skb, u32 port, u32)
{
	unsigned long irq = spin_lock_irqsave_flags(&ports_lock);
	port_entry *e = port_find(port);
	port_entry copy = e ? *e : port_entry{};
	spin_unlock_irqrestore(&ports_lock, irq);
	if (!e || copy.deliver(copy.ctx, skb)) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return -ECONNREFUSED;
	}
	return 0;
}

int netlink_port_register(u32 port, netlink_deliver_fn deliver, void *ctx)
{
	unsigned long irq = spin_lock_irqsave_flags(&ports_lock);
	int err = port_find(port) ? -EADDRINUSE : -ENOMEM;
	if (err == -ENOMEM) {
		for (port_entry &e : ports) {
			if (!e.deliver) {
				e = {port, deliver, ctx};
				err = 0;
				break;
			}
		}
	}
	spin_unlock_irqrestore(&ports_lock, irq);
	return err;
}

void netlink_port_unregister(u32 port)
{
	unsigned long irq = spin_lock_irqsave_flags(&ports_lock);
	if (port_entry *e = port_find(port))
		*e = {};
	spin_unlock_irqrestore(&ports_lock, irq);
}

} // extern "C"
