/*
 * Segment routing over IPv6, its core only: the checks of a Segment
 * Routing Header (routing type 4), finding one in a packet or in the
 * packet an ICMPv6 error quotes, and the "SEG6" generic-netlink family
 * that keeps a tunnel source address per namespace (no HMAC: its
 * commands fail).
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/genetlink.h>
#include <norva/ipv6.h>
#include <norva/kernel.h>
#include <norva/mutex.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/seg6.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// Two halves share no state here: checks of a routing header in memory, and a netlink family over
// per-namespace data. seg6_icmp_srh_note points the packet at the quoted one and calls
// seg6_srh_get, which makes the whole header linear and hands it to seg6_srh_validate. On the
// netlink side, SET swaps in a new tunnel_source under a mutex, while GET reads the current one
// under RCU. seg6_start has to come first, since the handlers depend on the per-namespace data it
// registers.
constexpr u8 SEG6_ROUTING_TYPE = 4;
/* Attributes: 1 destination, 2 its length, 3 HMAC key id, 4 secret, 5 its length,
 * 6 algorithm, 7 HMAC information. */
constexpr int SEG6_ATTR_DST = 1, SEG6_ATTR_MAX = 7;
constexpr u8 SEG6_CMD_SETHMAC = 1, SEG6_CMD_DUMPHMAC = 2, SEG6_CMD_SET_TUNSRC = 3,
	     SEG6_CMD_GET_TUNSRC = 4;

/* The tunnel source of a namespace, replaced whole. */
struct tunnel_source {
	in6_addr addr;
	// Embedded so that freeing a replaced record needs no further allocation.
	rcu_callback rcu;
};

struct seg6_net_data {
	// Serialises writers only. The family is marked parallel, so two SETs may meet, and each must
	// take a different old record to free.
	mutex lock;
	tunnel_source *tun_src; /* RCU */
};

// Filled in through seg6_net_ops when the subsystem is registered; seg6_net gives nothing
// meaningful before that.
constinit unsigned seg6_net_id;

seg6_net_data *seg6_net(net_namespace *net)
{
	return static_cast<seg6_net_data *>(net_generic(net, seg6_net_id));
}

void tunnel_source_free(rcu_callback *head)
{
	kfree(record_of(head, tunnel_source, rcu));
}

// Indexed by attribute number, so the order of the entries matters; entry 0 stands for no
// attribute.
constexpr netlink_attr_policy seg6_policy[SEG6_ATTR_MAX + 1] = {
    {},
    {.kind = NLA_BINARY, .validation = NLA_VALIDATE_RANGE, .bounds = {16, 16}},
    {.kind = NLA_S32},
    {.kind = NLA_U32},
    {.kind = NLA_BINARY},
    {.kind = NLA_U8},
    {.kind = NLA_U8},
    {.kind = NLA_NESTED},
};

// Declared early because the GET handler names the family, whose definition needs the table that
// names the handler.
extern genl_family_desc seg6_family;

int cmd_set_hmac(skbuff *, genl_request_info *)
{
	return -ENOTSUPP;
}

// Succeeds so that the dump gets as far as hmac_dump, which reports the error.
int hmac_dump_start(netlink_dump_state *)
{
	return 0;
}

int hmac_dump(skbuff *, netlink_dump_state *)
{
	return -ENOTSUPP;
}

int hmac_dump_done(netlink_dump_state *)
{
	return 0;
}

int seg6_cmd_set_tunsrc(skbuff *, genl_request_info *info)
{
	/* Exactly one address: a shorter attribute would be read past its end. */
	if (!info->attrs[SEG6_ATTR_DST] || nla_len(info->attrs[SEG6_ATTR_DST]) != 16)
		return -EINVAL;
	auto *t = static_cast<tunnel_source *>(kzalloc(sizeof(tunnel_source), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	memcpy(&t->addr, nla_data(info->attrs[SEG6_ATTR_DST]), 16);
	seg6_net_data *sd = seg6_net(info->net);
	mutex_lock(&sd->lock);
	tunnel_source *old = sd->tun_src;
	// The address is filled in before this release store, so a reader that sees the new pointer
	// also sees its contents.
	__atomic_store_n(&sd->tun_src, t, __ATOMIC_RELEASE);
	mutex_unlock(&sd->lock);
	// Readers may still hold the old record, so it is freed only after a grace period.
	if (old)
		call_rcu(&old->rcu, tunnel_source_free);
	return 0;
}

int seg6_cmd_get_tunsrc(skbuff *, genl_request_info *info)
{
	skbuff *msg = __alloc_skb(3776, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	void *hdr =
	    genlmsg_put(msg, info->snd_portid, info->snd_seq, &seg6_family, 0, SEG6_CMD_GET_TUNSRC);
	if (!hdr) {
		skb_free_now(msg);
		return -ENOMEM;
	}
	rcu_read_lock();
	tunnel_source *t = __atomic_load_n(&seg6_net(info->net)->tun_src, __ATOMIC_ACQUIRE);
	static constexpr in6_addr any = {};
	// The address is copied into the message inside the read section, as a concurrent SET may
	// retire t afterwards. Without a record the answer is the zero address.
	int err = nla_put(msg, SEG6_ATTR_DST, 16, t ? &t->addr : &any);
	rcu_read_unlock();
	if (err) {
		skb_free_now(msg);
		return -ENOMEM;
	}
	genlmsg_end(msg, hdr);
	// The reply takes over msg, so it is not freed here even on error.
	err = genl_reply(msg, info);
	return err > 0 ? 0 : err;
}

constexpr u8 ADMIN = GENL_UNS_ADMIN_PERM;

constexpr genl_split_op seg6_ops[] = {
    {.doit = cmd_set_hmac,
     .policy = seg6_policy,
     .maxattr = SEG6_ATTR_MAX,
     .cmd = SEG6_CMD_SETHMAC,
     .flags = ADMIN | GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
    {.start = hmac_dump_start,
     .dumpit = hmac_dump,
     .done = hmac_dump_done,
     .policy = seg6_policy,
     .maxattr = SEG6_ATTR_MAX,
     .cmd = SEG6_CMD_DUMPHMAC,
     .flags = ADMIN | GENL_CMD_CAP_DUMP,
     .validate = GENL_DONT_VALIDATE_DUMP | GENL_DONT_VALIDATE_DUMP_STRICT},
    {.doit = seg6_cmd_set_tunsrc,
     .policy = seg6_policy,
     .maxattr = SEG6_ATTR_MAX,
     .cmd = SEG6_CMD_SET_TUNSRC,
     .flags = ADMIN | GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
    {.doit = seg6_cmd_get_tunsrc,
     .policy = seg6_policy,
     .maxattr = SEG6_ATTR_MAX,
     .cmd = SEG6_CMD_GET_TUNSRC,
     .flags = ADMIN | GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
};

int seg6_net_setup(net_namespace *net)
{
	seg6_net_data *sd = seg6_net(net);
	mutex_init_generic(&sd->lock);
	// Zeroed, so GET answers with the unspecified address until the first SET.
	sd->tun_src = static_cast<tunnel_source *>(kzalloc(sizeof(tunnel_source), GFP_KERNEL));
	return sd->tun_src ? 0 : -ENOMEM;
}

void seg6_net_teardown(net_namespace *net)
{
	seg6_net_data *sd = seg6_net(net);
	kfree(sd->tun_src);
	sd->tun_src = nullptr;
}

constinit pernet_ops seg6_net_ops = {
    .list = {},
    .init = seg6_net_setup,
    .pre_exit = nullptr,
    .exit = seg6_net_teardown,
    .id = &seg6_net_id,
    .size = sizeof(seg6_net_data),
};

bool started;

} // namespace

namespace
{

constinit genl_family_desc seg6_family = {
    .name = "SEG6",
    .version = 1,
    .maxattr = SEG6_ATTR_MAX,
    .flags = GENL_FAMILY_NETNS_OK | GENL_FAMILY_PARALLEL,
    .n_split_ops = ARRAY_SIZE(seg6_ops),
    .policy = seg6_policy,
    .split_ops = seg6_ops,
};

} // namespace

extern "C" {

bool seg6_srh_validate(const ipv6_sr_header *srh, int len, bool reduced)
{
	if (len < int(sizeof(*srh)) || srh->type != SEG6_ROUTING_TYPE ||
	    (int(srh->hdrlen) + 1) * 8 != len)
		return false;
	// A reduced header leaves out its first segment, so segments_left may be one past last_entry:
	// with last_entry 1, up to 2 if reduced, else 1.
	if (!reduced && srh->segments_left > srh->last_entry)
		return false;
	// A segment takes two 8-byte units: hdrlen 4 allows last_entry up to 1, while hdrlen 0 or 1
	// gives -1 and refuses every header.
	int max_last = int(srh->hdrlen) / 2 - 1;
	if (int(srh->last_entry) > max_last || srh->segments_left > srh->last_entry + 1)
		return false;
	// With hdrlen 5 and last_entry 1, len is 48 and the TLVs start at 40, leaving 8 bytes that
	// they must fill exactly.
	int tlv_offset = int(sizeof(*srh)) + (int(srh->last_entry) + 1) * 16;
	int trailing = len - tlv_offset;
	if (trailing < 0)
		return false;
	const u8 *p = reinterpret_cast<const u8 *>(srh) + tlv_offset;
	while (trailing) {
		if (trailing < 2)
			return false;
		// Each TLV takes at least its type and length bytes, so the loop always advances.
		int tlv_len = 2 + p[1];
		if (tlv_len > trailing)
			return false;
		trailing -= tlv_len;
		p += tlv_len;
	}
	return true;
}

ipv6_sr_header *seg6_srh_get(skbuff *skb, int flags)
{
	unsigned offset = 0;
	if (ipv6_find_hdr(skb, &offset, 43, nullptr, &flags) < 0)
		return nullptr;
	if (!pskb_may_pull(skb, offset + 8))
		return nullptr;
	auto *srh = reinterpret_cast<ipv6_sr_header *>(skb->data + offset);
	int len = (int(srh->hdrlen) + 1) * 8;
	if (!pskb_may_pull(skb, offset + u32(len)))
		return nullptr;
	// The second pull may have moved the packet's data, so the pointer is taken again.
	srh = reinterpret_cast<ipv6_sr_header *>(skb->data + offset);
	return seg6_srh_validate(srh, len, true) ? srh : nullptr;
}

void seg6_icmp_srh_note(skbuff *skb, ipv6_skb_cb *opt)
{
	u16 saved = skb->network_header;
	// The search starts at the network header, which must therefore be the quoted packet's for the
	// moment; it is put back whether or not a header is found.
	skb_reset_network_header(skb);
	ipv6_sr_header *srh = seg6_srh_get(skb, 0);
	if (srh && srh->type == SEG6_ROUTING_TYPE) {
		opt->flags |= IP6_CB_SRH_QUOTED;
		opt->srhoff = u16(reinterpret_cast<u8 *>(srh) - skb->data);
	}
	skb->network_header = saved;
}

int seg6_start(void)
{
	if (started)
		return 0;
	TRY(register_pernet_subsys(&seg6_net_ops));
	// Registered last, so that no command arrives before the per-namespace data exists.
	int err = genl_register_family(&seg6_family);
	if (err) {
		unregister_pernet_subsys(&seg6_net_ops);
		return err;
	}
	pr_info("Segment Routing with IPv6\n");
	started = true;
	return 0;
}

void seg6_stop(void)
{
	if (!started)
		return;
	(void)genl_unregister_family(&seg6_family);
	unregister_pernet_subsys(&seg6_net_ops);
	started = false;
}

} // extern "C"
