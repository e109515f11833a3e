/*
 * Source-address selection and the address-label table: the per-namespace
 * list of (prefix, label) entries ordered by decreasing prefix length, the
 * label lookup, the ordered selection rules of `ipv6_dev_get_saddr`, and
 * the label messages (new, delete, get, dump) of routing netlink.
 */
#include <norva/addrconf.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/kernel.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/printk.h>
#include <norva/rtnetlink.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "addrconf_internal.h"

namespace
{

// Type bits an entry can be tied to. label_alloc stores one of them or 0, and entry_matches masks
// the address's type with the same set before comparing, so both must use this constant.
constexpr int LABEL_TYPES = IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATV4 | IPV6_ADDR_LOOPBACK;

struct default_label {
	u8 prefix[16];
	int plen;
	u32 label;
};
// Array order does not matter, because addrlabel_insert sorts each entry into place. The two /96
// rows differ in prefix, so both stay in the table, and the /0 row ends up last and catches what
// nothing longer matched.
constexpr default_label default_labels[] = {
    {{}, 0, 1},
    {{0xfc}, 7, 5},
    {{0xfe, 0xc0}, 10, 11},
    {{0x20, 0x02}, 16, 2},
    {{0x3f, 0xfe}, 16, 12},
    {{0x20, 0x01}, 32, 6},
    {{0x20, 0x01, 0x00, 0x10}, 28, 7},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 4},
    {{}, 96, 3},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 0},
};

// Zeroes the bits of a after the first plen. With plen 10, byte 0 is kept, byte 1 is masked with
// 0xff << 6 = 0xc0 and bytes 2 to 15 become 0. Stored prefixes and deletion keys both pass through
// here, so they can be compared as whole addresses.
void clear_beyond(in6_addr *a, int plen)
{
	for (int i = 0; i < 16; i++) {
		int bits = i * 8;
		if (bits >= plen)
			a->s6_addr[i] = 0;
		else if (plen - bits < 8)
			a->s6_addr[i] &= u8(0xff << (8 - (plen - bits)));
	}
}

// An ifindex or address_type of 0 in the entry matches anything. A nonzero address_type must equal
// the masked type exactly.
bool entry_matches(const ipv6_addr_label_entry *e, const in6_addr *addr, int type, int ifindex)
{
	if (e->ifindex && e->ifindex != ifindex)
		return false;
	if (e->address_type && e->address_type != (type & LABEL_TYPES))
		return false;
	return fib6_prefix_match(&e->prefix, addr, e->prefix_length);
}

// Returns the first match, which is the longest prefix only because addrlabel_insert keeps the
// list sorted. The caller holds rcu_read_lock and must finish with the entry before dropping it,
// since a removed entry is freed after a grace period. Returns null when nothing matches.
const ipv6_addr_label_entry *label_lookup(net_namespace *net, const in6_addr *addr, int type,
					  int ifindex)
{
	addrconf_net_state *ns = addrconf_net(net);
	list_head *p;
	list_for_each(p, &ns->labels)
	{
		auto *e = list_entry(p, ipv6_addr_label_entry, link);
		if (entry_matches(e, addr, type, ifindex))
			return e;
	}
	return nullptr;
}

// Builds an unlinked entry owned by the caller. *err is written only when null is returned, so the
// caller sets it beforehand.
ipv6_addr_label_entry *label_alloc(const in6_addr *prefix, int plen, int ifindex, u32 label,
				   int *err)
{
	// The type is read from the prefix as given, before its trailing bits are cleared. It is kept
	// only at the one length where the prefix covers just that type: 96 for mapped and
	// v4-compatible, 128 for loopback. A shorter prefix also covers other addresses, so it gets
	// type 0 and matches by bits alone.
	int type = int(__ipv6_addr_type(prefix)) & LABEL_TYPES;
	switch (type) {
	case IPV6_ADDR_MAPPED:
		// A mapped prefix longer than 96 would select part of the IPv4 space, which the table
		// refuses.
		if (plen > 96) {
			*err = -EINVAL;
			return nullptr;
		}
		if (plen < 96)
			type = 0;
		break;
	case IPV6_ADDR_COMPATV4:
		if (plen != 96)
			type = 0;
		break;
	case IPV6_ADDR_LOOPBACK:
		if (plen != 128)
			type = 0;
		break;
	default:
		type = 0;
	}
	auto *e = static_cast<ipv6_addr_label_entry *>(
	    kzalloc(sizeof(ipv6_addr_label_entry), GFP_KERNEL));
	if (!e) {
		*err = -ENOMEM;
		return nullptr;
	}
	e->prefix = *prefix;
	clear_beyond(&e->prefix, plen);
	e->prefix_length = plen;
	e->ifindex = ifindex;
	e->address_type = type;
	e->label = label;
	INIT_LIST_HEAD(&e->link);
	return e;
}

// Runs after a grace period, when a label_lookup that had already reached the entry has left its
// read section.
void label_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv6_addr_label_entry, rcu));
}

/* Puts e into the table (label lock held): 0 or -EEXIST. */
int addrlabel_insert(addrconf_net_state *ns, ipv6_addr_label_entry *e, bool replace)
{
	list_head *p;
	list_for_each(p, &ns->labels)
	{
		auto *o = list_entry(p, ipv6_addr_label_entry, link);
		if (o->prefix_length == e->prefix_length && o->ifindex == e->ifindex &&
		    ipv6_addr_equal(&o->prefix, &e->prefix)) {
			if (!replace)
				return -EEXIST;
			// The new entry has the same length and ifindex, so taking over the old one's position
			// leaves the order intact.
			list_replace(&o->link, &e->link);
			call_rcu(&o->rcu, label_free_rcu);
			ns->label_seq++;
			return 0;
		}
		// p is the first entry that must follow e, and list_add_tail on p links e just before it.
		// A /32 for device 3 therefore goes ahead of an unbound /32, while an unbound /32 goes
		// after the bound ones.
		if (o->prefix_length < e->prefix_length ||
		    (o->prefix_length == e->prefix_length && o->ifindex == 0)) {
			list_add_tail(&e->link, p);
			ns->label_seq++;
			return 0;
		}
	}
	// Reached when the list is empty or no entry has to follow e.
	list_add_tail(&e->link, &ns->labels);
	ns->label_seq++;
	return 0;
}

int addrlabel_add(net_namespace *net, const in6_addr *prefix, int plen, int ifindex, u32 label,
		  bool replace)
{
	int err = 0;
	// Allocated before label_lock is taken, because a GFP_KERNEL allocation may sleep and a
	// spinlock holder may not.
	ipv6_addr_label_entry *e = label_alloc(prefix, plen, ifindex, label, &err);
	if (!e)
		return err;
	addrconf_net_state *ns = addrconf_net(net);
	spin_lock(&ns->label_lock);
	err = addrlabel_insert(ns, e, replace);
	spin_unlock(&ns->label_lock);
	// A refused entry was never on the list, so no reader can hold it and it is freed at once
	// instead of through call_rcu.
	if (err)
		kfree(e);
	return err;
}

// ifindex is compared exactly here: 0 removes the unbound entry and does not act as a wildcard.
// Returns -ESRCH when no entry has this prefix, length and device.
int addrlabel_del(net_namespace *net, const in6_addr *prefix, int plen, int ifindex)
{
	in6_addr key = *prefix;
	// Stored prefixes were cut the same way, so a key with bits set beyond plen still finds its
	// entry.
	clear_beyond(&key, plen);
	addrconf_net_state *ns = addrconf_net(net);
	int err = -ESRCH;
	spin_lock(&ns->label_lock);
	list_head *p;
	list_for_each(p, &ns->labels)
	{
		auto *o = list_entry(p, ipv6_addr_label_entry, link);
		if (o->prefix_length == plen && o->ifindex == ifindex &&
		    ipv6_addr_equal(&o->prefix, &key)) {
			list_del(&o->link);
			call_rcu(&o->rcu, label_free_rcu);
			ns->label_seq++;
			err = 0;
			break;
		}
	}
	spin_unlock(&ns->label_lock);
	return err;
}

/* Source selection. */

struct saddr_dest {
	const in6_addr *addr;
	int ifindex;
	int scope;
	u32 label;
	unsigned prefs;
};

// A candidate with its rule values, filled in lazily. value[0] to value[rule] are valid and rule
// is -1 when none is. A null ifa stands for no candidate yet. The ifa pointer carries no
// reference, so it is good only inside the RCU section of ipv6_dev_get_saddr.
struct saddr_score {
	ipv6_ifaddr *ifa;
	int addr_type;
	int scope_bits; /* source scope */
	int rule;       /* the last rule whose value is cached */
	int value[9];
};

bool in_orchid(const in6_addr *a)
{
	// The mask keeps the top 28 bits: a first word of 0x2001001f is inside the range and
	// 0x20010020 is outside.
	return (ipv6_addr_word(a, 0) & 0xfffffff0u) == 0x20010010u;
}

// Length of the common leading bits, 128 for equal addresses. If the first difference is in byte 2
// with x = 0x10, clz gives 27, so the result is 16 + 27 - 24 = 19. The test on x also matters
// because __builtin_clz(0) is undefined.
int common_bits(const in6_addr *a, const in6_addr *b)
{
	for (int i = 0; i < 16; i++) {
		u8 x = a->s6_addr[i] ^ b->s6_addr[i];
		if (x)
			return i * 8 + __builtin_clz(u32(x)) - 24;
	}
	return 128;
}

// Scores a candidate under one rule, where a larger value is better and only comparison with
// another candidate's value for the same rule means anything.
int rule_value(net_namespace *net, saddr_score *s, const saddr_dest *d, int rule)
{
	if (!s->ifa)
		return 0;
	if (rule <= s->rule)
		return s->value[rule];
	int v = 0;
	ipv6_ifaddr *ifa = s->ifa;
	switch (rule) {
	case 0:
		// An empty best scores 0 here, so the first usable address always beats it.
		v = 1;
		break;
	case 1:
		v = ipv6_addr_equal(&ifa->addr, d->addr);
		break;
	case 2:
		// A source whose scope reaches the destination's scores minus its scope, so the narrowest
		// sufficient one wins. One that falls short scores scope - 128, below all sufficient ones,
		// and there the wider wins. For destination scope 14, sources of scope 14 and 2 score -14
		// and -126; for destination scope 2 they score -14 and -2.
		v = s->scope_bits >= d->scope ? -s->scope_bits : s->scope_bits - 128;
		break;
	case 3:
		// Deprecated and optimistic addresses lose to others, except for the listed address types,
		// which pass regardless of flags.
		v = (s->addr_type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATV4)) ||
		    !(ifa->flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC));
		break;
	case 4:
		// Without an output device every candidate scores 1 and the rule decides nothing.
		v = !d->ifindex || d->ifindex == ifa->devstate->dev->ifindex;
		break;
	case 5:
		v = ipv6_addr_label(net, &ifa->addr, s->addr_type, ifa->devstate->dev->ifindex) ==
		    d->label;
		break;
	case 6: {
		bool want;
		// want is true when a temporary address is preferred. The caller's flags come first, with
		// the temporary flag winning if both are set; otherwise the candidate's own device
		// decides. The score is 1 when the address is of the wanted kind.
		if (d->prefs & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC))
			want = d->prefs & IPV6_PREFER_SRC_TMP;
		else
			want = ifa->devstate->config.use_tempaddr >= 2;
		v = (!(ifa->flags & IFA_F_TEMPORARY)) != want;
		break;
	}
	case 7:
		v = !(in_orchid(&ifa->addr) ^ in_orchid(d->addr));
		break;
	case 8: {
		int bits = common_bits(&ifa->addr, d->addr);
		// Matching bits past the source's own prefix do not count: 70 common bits on a /64 address
		// score 64.
		v = bits > int(ifa->prefix_length) ? int(ifa->prefix_length) : bits;
		break;
	}
	}
	/* Values are computed in rule order, so every rule before this one is cached. */
	if (rule == s->rule + 1) {
		s->value[rule] = v;
		s->rule = rule;
	}
	return v;
}

// Matches the device's addresses against *best and replaces it when one wins, so calls for several
// devices accumulate into one result. The address list is walked under idev->lock.
void consider_device(net_namespace *net, ipv6_dev_state *idev, const saddr_dest *d,
		     saddr_score *best, saddr_score *scratch)
{
	spin_lock_bh(&idev->lock);
	list_head *p;
	list_for_each(p, &idev->address_list)
	{
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		// A tentative address has not passed duplicate detection and cannot be used, unless it is
		// optimistic; rule 3 then ranks it lower.
		if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
			continue;
		u32 type = __ipv6_addr_type(&ifa->addr);
		if (type == IPV6_ADDR_ANY || (type & IPV6_ADDR_MULTICAST))
			continue;
		*scratch = {};
		scratch->ifa = ifa;
		scratch->addr_type = int(type);
		scratch->scope_bits = int(ipv6_addr_scope_of(type));
		scratch->rule = -1;
		bool wins = false;
		// The first rule with differing values decides. If all nine tie, wins stays false and the
		// address found earlier is kept.
		for (int rule = 0; rule <= 8; rule++) {
			int a = rule_value(net, scratch, d, rule);
			int b = rule_value(net, best, d, rule);
			if (a != b) {
				wins = a > b;
				break;
			}
		}
		if (wins) {
			saddr_score t = *best;
			*best = *scratch;
			*scratch = t;
		}
	}
	spin_unlock_bh(&idev->lock);
}

/* The label messages. */

struct label_msg {
	u8 family;
	u8 reserved;
	u8 prefix_length;
	u8 flags;
	u32 ifindex;
	u32 seq;
};
// Fixed layout of the message body. The handlers take the attributes to start at m + 1, so a
// change in size would shift where they are parsed.
static_assert(sizeof(label_msg) == 12);

struct label_policy_table {
	netlink_attr_policy entry[IFAL_MAX + 1];
};
// The lengths belong with the handlers' memcpy calls, which take 16 bytes from the address
// attribute and 4 from the label.
constexpr label_policy_table label_policy = [] {
	label_policy_table t{};
	t.entry[IFAL_ADDRESS] = {.kind = NLA_UNSPEC, .len = 16};
	t.entry[IFAL_LABEL] = {.kind = NLA_UNSPEC, .len = 4};
	return t;
}();

// Appends one entry as a message. seq_value is the table's change counter and goes in the body;
// seq is the request's number and goes in the netlink header.
int label_fill(skbuff *skb, const ipv6_addr_label_entry *e, u32 seq_value, u32 portid, u32 seq,
	       int event, u16 flags)
{
	netlink_msg_header *h =
	    netlink_msg_header_put(skb, portid, seq, u16(event), sizeof(label_msg), flags);
	if (!h)
		return -EMSGSIZE;
	auto *m = static_cast<label_msg *>(nlmsg_data(h));
	*m = {10, 0, u8(e->prefix_length), 0, u32(e->ifindex), seq_value};
	if (nla_put(skb, IFAL_ADDRESS, 16, &e->prefix) || nla_put_u32(skb, IFAL_LABEL, e->label)) {
		// Takes back the half-written message, so the buffer still ends with a whole one and a
		// dump can send what it has.
		netlink_msg_cancel(skb, h);
		return -EMSGSIZE;
	}
	netlink_msg_end(skb, h);
	return 0;
}

int addrlabel_newdel(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	net_namespace *net = sock_net(skb->sk);
	// The length is checked before m is read, and it also keeps the attribute length passed to the
	// parser from going negative.
	if (h->len < NLMSG_HDRLEN + sizeof(label_msg))
		return -EINVAL;
	auto *m = static_cast<label_msg *>(nlmsg_data(h));
	const netlink_attr *tb[IFAL_MAX + 1];
	TRY(__nla_parse(tb, IFAL_MAX, reinterpret_cast<const netlink_attr *>(m + 1),
			int(h->len - NLMSG_HDRLEN - sizeof(*m)), label_policy.entry,
			NL_VALIDATE_LIBERAL, ack));
	if (m->family != 10 || m->prefix_length > 128 || !tb[IFAL_ADDRESS] || !tb[IFAL_LABEL])
		return -EINVAL;
	in6_addr prefix;
	u32 label;
	memcpy(&prefix, nla_data(tb[IFAL_ADDRESS]), 16);
	memcpy(&label, nla_data(tb[IFAL_LABEL]), 4);
	// This value is what ipv6_addr_label returns for no match, so an entry carrying it could not
	// be told from a missing one.
	if (label == IPV6_ADDR_LABEL_NONE)
		return -EINVAL;
	int ifindex = int(m->ifindex);
	switch (h->type) {
	case RTM_NEWADDRLABEL: {
		// The device is looked up only when adding, so an entry can still be deleted after its
		// device has gone.
		if (ifindex) {
			rcu_read_lock();
			bool exists = netdev_lookup_index_rcu(net, ifindex) != nullptr;
			rcu_read_unlock();
			if (!exists)
				return -EINVAL;
		}
		return addrlabel_add(net, &prefix, m->prefix_length, ifindex, label,
				     h->nlmsg_flags & NLM_F_REPLACE);
	}
	case RTM_DELADDRLABEL:
		return addrlabel_del(net, &prefix, m->prefix_length, ifindex);
	default:
		return -EOPNOTSUPP;
	}
}

// Answers which entry applies to a single address. The reply holds the entry's own prefix and
// length, not the address asked for: with the default table, an address starting 0x20, 0x02 gets
// the /16 entry with label 2.
int addrlabel_get(skbuff *in, netlink_msg_header *h, netlink_extack_record *ack)
{
	net_namespace *net = sock_net(in->sk);
	if (h->len < NLMSG_HDRLEN + sizeof(label_msg)) {
		netlink_extack_set_message(ack, "ipv6: Invalid header for addrlabel get request");
		return -EINVAL;
	}
	auto *m = static_cast<label_msg *>(nlmsg_data(h));
	const netlink_attr *tb[IFAL_MAX + 1];
	bool strict = netlink_requester_strict_check(in);
	// Requesters that asked for strict checking must leave unused header fields at zero and send
	// no label. For others those fields are ignored.
	if (strict) {
		if (m->reserved || m->flags || m->seq) {
			netlink_extack_set_message(
			    ack, "ipv6: Invalid values in header for addrlabel get request");
			return -EINVAL;
		}
		TRY(__nla_parse(tb, IFAL_MAX, reinterpret_cast<const netlink_attr *>(m + 1),
				int(h->len - NLMSG_HDRLEN - sizeof(*m)), label_policy.entry,
				NL_VALIDATE_STRICT, ack));
		if (tb[IFAL_LABEL]) {
			netlink_extack_set_message(
			    ack, "ipv6: Unsupported attribute in addrlabel get request");
			return -EINVAL;
		}
	} else {
		TRY(__nla_parse(tb, IFAL_MAX, reinterpret_cast<const netlink_attr *>(m + 1),
				int(h->len - NLMSG_HDRLEN - sizeof(*m)), label_policy.entry,
				NL_VALIDATE_LIBERAL, ack));
	}
	if (m->family != 10 || m->prefix_length != 128)
		return -EINVAL;
	int ifindex = int(m->ifindex);
	if (ifindex) {
		rcu_read_lock();
		bool exists = netdev_lookup_index_rcu(net, ifindex) != nullptr;
		rcu_read_unlock();
		if (!exists)
			return -EINVAL;
	}
	if (!tb[IFAL_ADDRESS])
		return -EINVAL;
	in6_addr addr;
	memcpy(&addr, nla_data(tb[IFAL_ADDRESS]), 16);
	// The message takes 16 bytes of netlink header, 12 of label_msg, 20 for the address attribute
	// and 8 for the label, 56 in all. Allocation comes before rcu_read_lock because it may sleep.
	skbuff *skb = __alloc_skb(56 + 64, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	addrconf_net_state *ns = addrconf_net(net);
	rcu_read_lock();
	const ipv6_addr_label_entry *e =
	    label_lookup(net, &addr, int(__ipv6_addr_type(&addr)), ifindex);
	int err = e ? label_fill(skb, e, ns->label_seq, netlink_meta(in)->portid, h->seq,
				 RTM_NEWADDRLABEL, 0)
		    : -ESRCH;
	// The read section covers label_fill as well, since it still reads from e.
	rcu_read_unlock();
	if (err) {
		skb_free_now(skb);
		return err;
	}
	return rtnl_send_unicast(skb, net, netlink_meta(in)->portid);
}

// A dump spans several calls. args[0] counts the entries already sent, because no lock is held
// between calls and a pointer into the list could go stale.
int addrlabel_dump(skbuff *skb, netlink_dump_state *st)
{
	const netlink_msg_header *req = st->nlh;
	netlink_extack_record *ack = st->extack;
	net_namespace *net = sock_net(skb->sk);
	if (st->strict_check) {
		if (req->len < NLMSG_HDRLEN + sizeof(label_msg)) {
			netlink_extack_set_message(
			    ack, "ipv6: Invalid header for address label dump request");
			return -EINVAL;
		}
		auto *m = static_cast<label_msg *>(nlmsg_data(req));
		if (m->reserved || m->prefix_length || m->flags || m->ifindex || m->seq) {
			netlink_extack_set_message(
			    ack, "ipv6: Invalid values in header for address label dump request");
			return -EINVAL;
		}
		if (req->len > NLMSG_HDRLEN + sizeof(label_msg)) {
			netlink_extack_set_message(
			    ack, "ipv6: Invalid data after header for address label dump request");
			return -EINVAL;
		}
	}
	addrconf_net_state *ns = addrconf_net(net);
	long &at = st->args[0];
	long i = 0;
	rcu_read_lock();
	list_head *p;
	list_for_each(p, &ns->labels)
	{
		if (i++ < at)
			continue;
		auto *e = list_entry(p, ipv6_addr_label_entry, link);
		if (label_fill(skb, e, ns->label_seq, netlink_meta(st->skb)->portid, req->seq,
			       RTM_NEWADDRLABEL, NLM_F_MULTI)) {
			// i already counts the entry that did not fit, so i - 1 makes the next call start with
			// it. If the fourth entry fails, at becomes 3 and three are skipped.
			at = i - 1;
			rcu_read_unlock();
			return int(skb->len);
		}
	}
	// Once everything is sent the next call skips the whole list, adds nothing and returns the
	// length of an empty buffer, which ends the dump.
	at = i;
	rcu_read_unlock();
	return int(skb->len);
}

// These handlers run without the routing netlink lock: changes are serialised by label_lock, and
// lookups rely on RCU.
constexpr rtnl_msg_handler_entry label_handlers[] = {
    {nullptr, 10, RTM_NEWADDRLABEL, addrlabel_newdel, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_DELADDRLABEL, addrlabel_newdel, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_GETADDRLABEL, addrlabel_get, addrlabel_dump,
     RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

} // namespace

extern "C" {

// Copies the label out before leaving the read section, so callers need no locking. Read sections
// nest, so rule 5 can call this while ipv6_dev_get_saddr holds one.
u32 ipv6_addr_label(net_namespace *net, const in6_addr *addr, int type, int ifindex)
{
	rcu_read_lock();
	const ipv6_addr_label_entry *e = label_lookup(net, addr, type, ifindex);
	u32 label = e ? e->label : IPV6_ADDR_LABEL_NONE;
	rcu_read_unlock();
	return label;
}

// Picks the best source address for daddr, or returns -EADDRNOTAVAIL and leaves *saddr untouched.
// The destination is summarised once, then consider_device is run over the eligible devices with a
// shared best.
int ipv6_dev_get_saddr(net_namespace *net, const net_device *out_dev, const in6_addr *daddr,
		       unsigned prefs, in6_addr *saddr)
{
	u32 type = __ipv6_addr_type(daddr);
	saddr_dest d;
	d.addr = daddr;
	d.ifindex = out_dev ? out_dev->ifindex : 0;
	// With -1 every source scope is sufficient, so rule 2 simply prefers the narrowest.
	d.scope = type == IPV6_ADDR_ANY ? -1 : int(ipv6_addr_scope_of(type));
	d.label = ipv6_addr_label(net, daddr, int(type), d.ifindex);
	d.prefs = prefs;
	saddr_score best = {}, scratch = {};
	best.rule = -1;
	rcu_read_lock();
	ipv6_dev_state *oidev = out_dev ? ipv6_dev_state_of(out_dev) : nullptr;
	// Multicast and link-local or narrower destinations have meaning only on the output device, so
	// other devices' addresses are not considered. Otherwise all devices of the namespace take
	// part, and rule 4 favours the output device.
	bool only_out =
	    out_dev && ((type & IPV6_ADDR_MULTICAST) || d.scope <= int(IPV6_ADDR_SCOPE_LINKLOCAL) ||
			(oidev && oidev->config.use_oif_addrs_only));
	if (only_out) {
		if (oidev)
			consider_device(net, oidev, &d, &best, &scratch);
	} else {
		for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next) {
			net_device *dev = list_entry(p, net_device, dev_list);
			ipv6_dev_state *idev = ipv6_dev_state_of(dev);
			if (idev)
				consider_device(net, idev, &d, &best, &scratch);
		}
	}
	int err = -EADDRNOTAVAIL;
	// The address is copied before rcu_read_unlock, because best.ifa is not referenced and may go
	// away afterwards.
	if (best.ifa) {
		*saddr = best.ifa->addr;
		err = 0;
	}
	rcu_read_unlock();
	return err;
}

// The list and lock must be ready before the first addrlabel_add. If one default fails, those
// already added are removed again.
int addrlabel_namespace_init(net_namespace *net)
{
	addrconf_net_state *ns = addrconf_net(net);
	INIT_LIST_HEAD(&ns->labels);
	spin_lock_init(&ns->label_lock);
	ns->label_seq = 0;
	for (const default_label &l : default_labels) {
		in6_addr p;
		memcpy(&p, l.prefix, 16);
		int err = addrlabel_add(net, &p, l.plen, 0, l.label, false);
		if (err) {
			addrlabel_namespace_exit(net);
			return err;
		}
	}
	return 0;
}

// Also called by a failed init, so it copes with a partly filled or empty table.
void addrlabel_namespace_exit(net_namespace *net)
{
	addrconf_net_state *ns = addrconf_net(net);
	spin_lock(&ns->label_lock);
	while (!list_empty(&ns->labels)) {
		auto *e = list_first_entry(&ns->labels, ipv6_addr_label_entry, link);
		list_del(&e->link);
		call_rcu(&e->rcu, label_free_rcu);
	}
	spin_unlock(&ns->label_lock);
}

int addrlabel_msg_setup(void)
{
	return rtnl_handlers_register(label_handlers, ARRAY_SIZE(label_handlers));
}

void addrlabel_msg_teardown(void)
{
	rtnl_unregister_handler_array(label_handlers, ARRAY_SIZE(label_handlers));
}

} // extern "C"
