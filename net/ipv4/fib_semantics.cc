/*
 * Route informations: the part of a route that many prefixes share
 * (protocol, scope, type, priority, preferred source, metrics, table and
 * the one nexthop leg). Identical informations are shared through a
 * per-namespace hash; legs are checked against the devices and routes
 * they go through, and device and address events mark them dead. Route
 * messages and their notifications are built here.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/printk.h>
#include <norva/route.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/tcp_cong.h>

namespace
{

// Multiplicative hashing: the product wraps modulo 2^32 and the top bits are kept, as the low
// input bits spread upwards into them. With bits 4 the shift is 28 and the result lies in 0 to 15.
// bits must not be 0, since a shift by 32 is undefined; info_bits starts at 4 and grows.
u32 hash32(u32 v, unsigned bits)
{
	return (v * 0x61c88647u) >> (32 - bits);
}

// Type, table, gateway and metrics stay out of the hash, so informations that differ just there
// share a bucket and same_info tells them apart. A field added here must also be compared by
// same_info and must not change while the information is linked, or equal informations would land
// in different buckets.
unsigned info_hash(const fib_net_state *fs, const fib_route_info *fi, u32 mix)
{
	u32 v = u32(fi->leg_count) ^ (u32(fi->protocol) << 8 | fi->scope) ^
		be32_to_cpu(fi->prefsrc) ^ fi->priority ^ u32(fi->leg.oif) ^ mix;
	return hash32(v, fs->info_bits);
}

// One array holds two hash tables: the first 2^info_bits heads chain by information hash, the next
// 2^info_bits by preferred source. With info_bits 4, a source hash of 3 selects head 19.
unsigned src_hash(const fib_net_state *fs, be32 addr, u32 mix)
{
	return (1u << fs->info_bits) + hash32(be32_to_cpu(addr) ^ mix, fs->info_bits);
}

// An information without a preferred source stays off the second table. Code that unlinks it tests
// prefsrc the same way, so prefsrc must keep its value from here until the unlinking.
void link_info(fib_net_state *fs, fib_route_info *fi)
{
	u32 mix = net_hash_mix(fi->net);
	list_add(&fi->hash_link, &fs->info_hash[info_hash(fs, fi, mix)]);
	if (fi->prefsrc != be32{})
		list_add(&fi->src_link, &fs->info_hash[src_hash(fs, fi->prefsrc, mix)]);
}

/* Doubles the hash when it is as full as it has heads; keeps the old one on failure. */
void grow_hash(fib_net_state *fs)
{
	// With info_bits 4 there are 32 heads, 16 for each of the two tables. Once 16 informations are
	// linked, the next creation allocates 64 heads and sets info_bits to 5.
	unsigned old_bits = fs->info_bits, old_heads = 2u << old_bits;
	if (fs->info_count < (1u << old_bits))
		return;
	auto *heads =
	    static_cast<list_head *>(kvmalloc(sizeof(list_head) * (4u << old_bits), GFP_KERNEL));
	// A failed allocation costs nothing but longer chains, so it is not reported and the route can
	// still be created.
	if (!heads)
		return;
	list_head *old = fs->info_hash;
	for (unsigned i = 0; i < (4u << old_bits); i++)
		INIT_LIST_HEAD(&heads[i]);
	// The new heads and their size must be in place before anything moves, because link_info takes
	// both from fs to choose a bucket.
	fs->info_hash = heads;
	fs->info_bits = old_bits + 1;
	// The first half is enough to walk: each linked information hangs there, and its src_link
	// moves in the same step. The second half is thus empty too when the old array is freed.
	for (unsigned i = 0; i < old_heads / 2; i++) {
		while (!list_empty(&old[i])) {
			fib_route_info *fi = list_first_entry(&old[i], fib_route_info, hash_link);
			list_del(&fi->hash_link);
			if (fi->prefsrc != be32{})
				list_del(&fi->src_link);
			link_info(fs, fi);
		}
	}
	kvfree(old);
}

// Decides whether two routes can share one information. Differences in flag bits inside
// RTNH_COMPARE_MASK do not count, and metrics are compared as one block, which works because
// fib_metrics_parse clears the slots that no attribute fills.
bool same_info(const fib_route_info *a, const fib_route_info *b)
{
	if (a->leg_count != b->leg_count || a->protocol != b->protocol || a->scope != b->scope ||
	    a->prefsrc != b->prefsrc || a->priority != b->priority || a->type != b->type ||
	    a->table != b->table || memcmp(a->metrics, b->metrics, sizeof(a->metrics)) ||
	    ((a->flags ^ b->flags) & ~RTNH_COMPARE_MASK))
		return false;
	if (!a->leg_count)
		return true;
	const fib_nexthop_leg &x = a->leg, &y = b->leg;
	return x.oif == y.oif && x.scope == y.scope && x.gw_family == y.gw_family &&
	       !((x.flags ^ y.flags) & ~0xa6u) && x.gw == y.gw;
}

// Runs once the grace period started by fib_route_info_put is over. Until then a lookup may still
// be using the leg, so its cached routes and its device reference are given up here and no
// earlier.
void info_free_now(rcu_callback *head)
{
	fib_route_info *fi = record_of(head, fib_route_info, rcu);
	rtable_release_leg_cache(&fi->leg);
	if (fi->leg.dev)
		dev_put(fi->leg.dev);
	kfree(fi);
}

// Meant for an information that was not yet linked: no lookup can have found it, so it is freed at
// once without a grace period. The device that leg_check may have held must still be dropped. Both
// failed creations and duplicates end here.
void info_discard(fib_route_info *fi)
{
	fi->released = 1;
	if (fi->leg.dev)
		dev_put(fi->leg.dev);
	kfree(fi);
}

/* Checks a leg of a route in table with scope: 0 or an error with its message. */
int leg_check(net_namespace *net, fib_nexthop_leg *leg, u32 table, u8 scope,
	      netlink_extack_record *ack)
{
	// On success the leg owns a device reference. Each error return comes before dev_hold, with
	// leg->dev still null, so info_discard has no reference to drop after a failed check.
	if (leg->gw_family == 2) {
		if (leg->flags & RTNH_F_ONLINK) {
			// A higher scope number means a narrower scope. The leg will get link scope, and the
			// route must be wider than its leg, so link scope and anything narrower is refused.
			if (scope >= RT_SCOPE_LINK) {
				netlink_extack_set_message(ack, "Nexthop has invalid scope");
				return -EINVAL;
			}
			net_device *dev = __dev_get_by_index(net, leg->oif);
			if (!dev) {
				netlink_extack_set_message(ack,
							   "Nexthop device required for onlink");
				return -ENODEV;
			}
			if (!(dev->flags & IFF_UP)) {
				netlink_extack_set_message(ack, "Nexthop device is not up");
				return -ENETDOWN;
			}
			if (fib_addr_kind(net, leg->gw) != RTN_UNICAST) {
				netlink_extack_set_message(ack, "Nexthop has invalid gateway");
				return -EINVAL;
			}
			if (!netif_carrier_ok(dev))
				leg->flags |= RTNH_F_LINKDOWN;
			dev_hold(dev);
			leg->dev = dev;
			leg->scope = RT_SCOPE_LINK;
			return 0;
		}
		ipv4_flow_key key = {};
		key.daddr = leg->gw;
		// The gateway has to be reached through a route narrower than this one, which keeps routes
		// from resolving through each other. A universe route (0) asks for at least link scope
		// (253), a link route for 254. The sum fits in a byte because the caller deals with host
		// and nowhere scope itself.
		key.scope = u8(scope + 1 > RT_SCOPE_LINK ? scope + 1 : RT_SCOPE_LINK);
		key.oif = leg->oif;
		key.iif = 1;
		fib_lookup_result res;
		// The result is used within this function, so no reference is taken. Ignoring the link
		// state lets a route be added while the carrier is off; the leg is then marked link-down
		// below.
		int flags = FIB_LOOKUP_NOREF | FIB_LOOKUP_IGNORE_LINKSTATE;
		int err = -ENETUNREACH;
		fib_table_record *t =
		    table != RT_TABLE_MAIN ? fib_table_by_id(net, table) : nullptr;
		if (t)
			err = fib_trie_lookup(t, &key, &res, flags);
		// The route's own table is asked first. If it does not exist or gives no answer, the
		// lookup over the whole namespace decides.
		if (!t || err)
			err = fib_namespace_lookup(net, &key, &res, flags);
		if (err) {
			netlink_extack_set_message(ack, "Nexthop has invalid gateway");
			return err;
		}
		if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
			netlink_extack_set_message(ack, "Nexthop has invalid gateway");
			return -EINVAL;
		}
		if (!res.leg || !res.leg->dev) {
			netlink_extack_set_message(ack, "No egress device for nexthop gateway");
			return -EINVAL;
		}
		net_device *dev = res.leg->dev;
		// A route given by gateway alone learns its device and scope here. This has to precede the
		// hashing, since info_hash and same_info work with the resolved oif.
		leg->scope = res.scope;
		leg->oif = dev->ifindex;
		if (!(dev->flags & IFF_UP))
			return -ENETDOWN;
		dev_hold(dev);
		leg->dev = dev;
		if (!netif_carrier_ok(dev))
			leg->flags |= RTNH_F_LINKDOWN;
		return 0;
	}
	if (leg->flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
		netlink_extack_set_message(
		    ack, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set");
		return -EINVAL;
	}
	ipv4_dev_state *st = devinet_state_by_index(net, leg->oif);
	if (!st)
		return -ENODEV;
	net_device *dev = st->dev;
	if (!(dev->flags & IFF_UP)) {
		netlink_extack_set_message(ack, "Device for nexthop is not up");
		return -ENETDOWN;
	}
	dev_hold(dev);
	leg->dev = dev;
	// Without a gateway nothing further has to be resolved, so the leg gets host scope. It is
	// still not RT_SCOPE_NOWHERE, which fib_legs_down_by_device spares unless forced.
	leg->scope = RT_SCOPE_HOST;
	if (!netif_carrier_ok(dev))
		leg->flags |= RTNH_F_LINKDOWN;
	return 0;
}

/* The key of the congestion-control algorithm a metric attribute names: false when no
 * registered algorithm has that name. */
bool route_metric_ca_key(const netlink_attr *a, u32 *key, bool *needs_ecn)
{
	// The buffer is zeroed and at most 15 bytes are copied, so the name ends in a zero byte even
	// when the attribute carries none. Longer names are cut.
	char name[16] = {};
	int n = nla_len(a);
	memcpy(name, nla_data(a), size_t(n < 15 ? n : 15));
	*key = ca_key_of_name(name, needs_ecn);
	return *key != 0;
}

} // namespace

extern "C" {

int fib_info_net_init(fib_net_state *fs)
{
	// Two tables of 2^4 heads make the 32 below. The literal 32 has to change together with
	// info_bits.
	fs->info_bits = 4;
	fs->info_hash = static_cast<list_head *>(kvmalloc(sizeof(list_head) * 32, GFP_KERNEL));
	if (!fs->info_hash)
		return -ENOMEM;
	for (unsigned i = 0; i < 32; i++)
		INIT_LIST_HEAD(&fs->info_hash[i]);
	return 0;
}

int fib_metrics_parse(const void *attrs, int len, u32 *metrics, netlink_extack_record *ack)
{
	// Attribute type t is stored at index t - 1, so type 0 is skipped and type RTAX_MAX fills the
	// last slot. The RTAX_ names are used as indexes here, hence the + 1 where they are compared
	// with t. After an error the array may be partly filled.
	memset(metrics, 0, sizeof(u32) * RTAX_MAX);
	if (!attrs)
		return 0;
	bool ca_ecn = false;
	int rem = len;
	for (const netlink_attr *a = static_cast<const netlink_attr *>(attrs); nla_ok(a, rem);
	     a = nla_next(a, &rem)) {
		int t = nla_type(a);
		if (!t)
			continue;
		if (t > int(RTAX_MAX)) {
			netlink_extack_set_message(ack, "Invalid metric type");
			return -EINVAL;
		}
		if (t == int(RTAX_CC_ALGO) + 1) {
			/* A name of at most 15 characters, kept as its algorithm's key. */
			if (!route_metric_ca_key(a, &metrics[RTAX_CC_ALGO], &ca_ecn)) {
				netlink_extack_set_message(ack, "Unknown tcp congestion algorithm");
				return -EINVAL;
			}
			continue;
		}
		if (nla_len(a) != 4) {
			netlink_extack_set_bad_attr(ack, "Invalid attribute in metrics", a,
						    nullptr);
			return -EINVAL;
		}
		u32 v;
		memcpy(&v, nla_data(a), 4);
		// Oversized values are cut rather than refused: an MTU of 70000 is stored as 65520 and a
		// hop limit of 300 as 255.
		if (t == int(RTAX_ADVMSS) + 1 && v > 65495)
			v = 65495;
		if (t == int(RTAX_MTU) + 1 && v > 65520)
			v = 65520;
		if (t == int(RTAX_HOPLIMIT) + 1 && v > 255)
			v = 255;
		if (t == int(RTAX_FEATURES) + 1 && (v & ~RTAX_FEATURE_MASK)) {
			netlink_extack_set_message(
			    ack, "Unknown flag set in feature mask in metrics attribute");
			return -EINVAL;
		}
		metrics[t - 1] = v;
	}
	// Added after the loop because a features attribute that follows the algorithm's would
	// otherwise overwrite the bit.
	if (ca_ecn)
		metrics[RTAX_FEATURES] |= ROUTE_FEATURE_CA_ECN;
	if ((metrics[RTAX_LOCK] & 0x80) && !metrics[RTAX_CWND]) {
		netlink_extack_set_message(ack, "Locked cwnd metric must be non zero");
		return -EINVAL;
	}
	return 0;
}

// Returns an information carrying one tree reference for the caller, to be given back with
// fib_route_info_release, or an error pointer. The information may be an existing one, so the
// caller must not change it as if it were its own.
fib_route_info *fib_route_info_create(fib_route_config *cfg, netlink_extack_record *ack)
{
	net_namespace *net = cfg->net;
	fib_net_state *fs = fib_net(net);
	if (cfg->type > RTN_MAX)
		return error_ptr<fib_route_info>(-EINVAL);
	// The table entry is the widest scope its type allows. A local route needs host scope or
	// narrower, so universe scope fails for it, while a unicast route may have universe scope.
	if (cfg->scope < fib_route_type_props[cfg->type].scope) {
		netlink_extack_set_message(ack, "Invalid scope");
		return error_ptr<fib_route_info>(-EINVAL);
	}
	if (cfg->flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
		netlink_extack_set_message(ack,
					   "Invalid rtm_flags - can not contain DEAD or LINKDOWN");
		return error_ptr<fib_route_info>(-EINVAL);
	}
	if (cfg->nh_id) {
		/* The route takes the object's device and gateway. */
		int nh_err = nexthop_route_config(cfg, ack);
		if (nh_err)
			return error_ptr<fib_route_info>(nh_err);
	}
	// Must run before a bucket pointer is taken further down, since it can free the old heads.
	grow_hash(fs);
	auto *fi = static_cast<fib_route_info *>(kzalloc(sizeof(fib_route_info), GFP_KERNEL));
	if (!fi)
		return error_ptr<fib_route_info>(-ENOBUFS);
	int err = fib_metrics_parse(cfg->metrics, cfg->metrics_len, fi->metrics, ack);
	if (err) {
		// A plain kfree is enough here, as the leg holds no device yet.
		kfree(fi);
		return error_ptr<fib_route_info>(err);
	}
	INIT_LIST_HEAD(&fi->hash_link);
	INIT_LIST_HEAD(&fi->src_link);
	fi->protocol = cfg->protocol;
	fi->flags = cfg->flags;
	fi->scope = cfg->scope;
	fi->type = cfg->type;
	fi->priority = cfg->priority;
	fi->net = net;
	fi->prefsrc = cfg->prefsrc;
	fi->table = cfg->table;
	fi->leg_count = 1;
	fib_nexthop_leg *leg = &fi->leg;
	leg->parent = fi;
	leg->family = 2;
	leg->oif = cfg->oif;
	leg->gw_family = cfg->gw_family;
	leg->gw = cfg->gw;
	leg->flags = u8(cfg->flags);
	INIT_LIST_HEAD(&leg->dev_link);
	if (cfg->multipath) {
		netlink_extack_set_message(ack, "Multipath support not enabled in kernel");
		err = -EINVAL;
		goto fail;
	}
	if (cfg->encap || cfg->encap_type) {
		err = -EOPNOTSUPP;
		goto fail;
	}
	// A type with an error answers lookups with that error and needs no device. It goes straight
	// to the sharing step, past the scope, device and preferred source checks.
	if (fib_route_type_props[cfg->type].error) {
		if (cfg->gw_family || cfg->oif) {
			netlink_extack_set_message(ack, "Gateway, device and multipath can not be "
							"specified for this route type");
			err = -EINVAL;
			goto fail;
		}
		goto share;
	}
	if (cfg->type < RTN_UNICAST || cfg->type > RTN_MULTICAST) {
		netlink_extack_set_message(ack, "Invalid route type");
		err = -EINVAL;
		goto fail;
	}
	if (cfg->scope == RT_SCOPE_NOWHERE) {
		netlink_extack_set_message(ack, "Invalid scope");
		err = -EINVAL;
		goto fail;
	}
	if (cfg->scope == RT_SCOPE_HOST) {
		if (cfg->gw_family) {
			netlink_extack_set_message(ack,
						   "Route with host scope can not have a gateway");
			err = -EINVAL;
			goto fail;
		}
		// Marks the leg of a host route so that fib_legs_down_by_device leaves it alive when the
		// device goes down, unless that call is forced.
		leg->scope = RT_SCOPE_NOWHERE;
		net_device *dev = __dev_get_by_index(net, leg->oif);
		err = -ENODEV;
		if (!dev)
			goto fail;
		dev_hold(dev);
		leg->dev = dev;
	} else {
		err = leg_check(net, leg, cfg->table, cfg->scope, ack);
		if (err)
			goto fail;
		if (leg->flags & RTNH_F_LINKDOWN)
			fi->flags |= RTNH_F_LINKDOWN;
	}
	// A local route for an address may name that same address as its source, as the address need
	// not be known as local yet. Any other source must already be local in the route's table or in
	// the local table.
	if (cfg->prefsrc != be32{} && !(cfg->type == RTN_LOCAL && cfg->dst == cfg->prefsrc)) {
		u32 tb = cfg->table == RT_TABLE_MAIN ? RT_TABLE_LOCAL : cfg->table;
		if (fib_addr_kind_in_table(net, cfg->prefsrc, tb) != RTN_LOCAL &&
		    fib_addr_kind_in_table(net, cfg->prefsrc, RT_TABLE_LOCAL) != RTN_LOCAL) {
			netlink_extack_set_message(ack, "Invalid prefsrc address");
			err = -EINVAL;
			goto fail;
		}
	}
share : {
	u32 mix = net_hash_mix(net);
	list_head *bucket = &fs->info_hash[info_hash(fs, fi, mix)];
	fib_route_info *old;
	list_for_each_entry(old, bucket, hash_link)
	{
		// A dead information is passed over, since a new route would inherit its mark. On a hit
		// the fresh copy goes, with its device reference, and the existing one gains a tree
		// reference.
		if (old->net == net && !(old->flags & RTNH_F_DEAD) && same_info(old, fi)) {
			info_discard(fi);
			old->tree_refs++;
			return old;
		}
	}
}
	// tree_refs counts the routes that use the information. client_refs counts other holders, and
	// all routes together as one more; fib_route_info_release drops that one with the last route.
	fi->tree_refs = 1;
	fi->client_refs = 1;
	fs->info_count++;
	link_info(fs, fi);
	return fi;
fail:
	info_discard(fi);
	return error_ptr<fib_route_info>(err);
}

void fib_route_info_release(fib_route_info *fi)
{
	if (--fi->tree_refs)
		return;
	fib_net_state *fs = fib_net(fi->net);
	fs->info_count--;
	list_del(&fi->hash_link);
	if (fi->prefsrc != be32{})
		list_del(&fi->src_link);
	// Set before the put, because fib_route_info_put refuses to free an information that is not
	// released. leaf_match skips released ones, so readers still on an old alias stop choosing it.
	fi->released = 1;
	fib_route_info_put(fi);
}

void fib_route_info_put(fib_route_info *fi)
{
	if (--fi->client_refs)
		return;
	if (!fi->released) {
		_printk(KERN_WARNING "Freeing alive fib_info %p\n", fi);
		return;
	}
	call_rcu(&fi->rcu, info_free_now);
}

bool fib_route_info_uses_device(const fib_route_info *fi, const net_device *dev)
{
	return fi->leg_count && fi->leg.dev == dev;
}

// Returns 0 for a match and 1 for a mismatch. A zero priority, device or gateway family in cfg
// matches anything.
int fib_route_match_legs(net_namespace *, const fib_route_config *cfg, const fib_route_info *fi,
			 netlink_extack_record *)
{
	if (cfg->priority && cfg->priority != fi->priority)
		return 1;
	if (cfg->nh_id)
		return 1;
	if (cfg->oif || cfg->gw_family) {
		if (!fi->leg_count)
			return 1;
		if (cfg->oif && cfg->oif != fi->leg.oif)
			return 1;
		if (cfg->gw_family &&
		    (cfg->gw_family != fi->leg.gw_family || cfg->gw != fi->leg.gw))
			return 1;
	}
	return 0;
}

bool fib_route_match_metrics(const fib_route_config *cfg, const fib_route_info *fi)
{
	if (!cfg->metrics)
		return true;
	int rem = cfg->metrics_len;
	for (const netlink_attr *a = static_cast<const netlink_attr *>(cfg->metrics);
	     nla_ok(a, rem); a = nla_next(a, &rem)) {
		int t = nla_type(a);
		if (!t)
			continue;
		u32 v;
		bool ca_ecn;
		if (t == int(RTAX_CC_ALGO) + 1) {
			if (!route_metric_ca_key(a, &v, &ca_ecn))
				return false;
		} else {
			if (t > int(RTAX_MAX) || nla_len(a) != 4)
				return false;
			memcpy(&v, nla_data(a), 4);
		}
		// Attributes that cfg lacks are not compared. The algorithm's ECN bit is masked out
		// because fib_metrics_parse added it itself, so a request need not contain it.
		u32 have = fi->metrics[t - 1];
		if (t == int(RTAX_FEATURES) + 1)
			have &= ~ROUTE_FEATURE_CA_ECN;
		if (v != have)
			return false;
	}
	return true;
}

be32 fib_result_preferred_source(net_namespace *net, fib_lookup_result *res)
{
	fib_route_info *fi = res->info;
	if (fi->prefsrc != be32{})
		return fi->prefsrc;
	fib_nexthop_leg *leg = res->leg;
	if (!leg || !leg->dev)
		return be32{};
	fib_net_state *fs = fib_net(net);
	// The cached source holds as long as no address change has moved addr_gen. A zero result is
	// not reused, so the choice is tried again on the next call.
	if (leg->saddr_gen == fs->addr_gen && leg->saddr != be32{})
		return leg->saddr;
	leg->saddr = devinet_pick_source(leg->dev, leg->gw, fi->scope);
	leg->saddr_gen = fs->addr_gen;
	return leg->saddr;
}

int fib_route_msg_fill(skbuff *skb, u32 portid, u32 seq, int event, u32 dst, u8 dst_len,
		       const ip_fib_alias *fa, u32 flags)
{
	const fib_route_info *fi = fa->info;
	netlink_msg_header *h = netlink_msg_header_put(skb, portid, seq, u16(event),
						       sizeof(route_msg_header), u16(flags));
	if (!h)
		return -EMSGSIZE;
	auto *r = static_cast<route_msg_header *>(nlmsg_data(h));
	r->family = 2;
	r->dst_len = dst_len;
	r->src_len = 0;
	r->tos = fa->tos;
	// The header field has 8 bits: table 1000 shows up as RT_TABLE_COMPAT, and RTA_TABLE carries
	// the full number.
	r->table = u8(fa->table_id < 256 ? fa->table_id : RT_TABLE_COMPAT);
	r->protocol = fi->protocol;
	r->scope = fi->scope;
	r->type = fa->type;
	r->flags = fi->flags & ~u32(RTNH_F_DEAD | RTNH_F_LINKDOWN);
	be32 d = cpu_to_be32(dst);
	if (nla_put_u32(skb, RTA_TABLE, fa->table_id) ||
	    (dst_len && nla_put(skb, RTA_DST, 4, &d)) ||
	    (fi->priority && nla_put_u32(skb, RTA_PRIORITY, fi->priority)) ||
	    rtnl_put_route_metrics(skb, fi->metrics) ||
	    (fi->prefsrc != be32{} && nla_put(skb, RTA_PREFSRC, 4, &fi->prefsrc)))
		goto cancel;
	if (fi->leg_count) {
		const fib_nexthop_leg &leg = fi->leg;
		u32 lf = leg.flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_ONLINK |
				      RTNH_F_OFFLOAD | RTNH_F_TRAP);
		// A link-down leg is reported as dead too when its device is set to ignore such routes.
		// The stored flags stay as they are.
		if (leg.flags & RTNH_F_LINKDOWN) {
			ipv4_dev_state *st = leg.dev ? devinet_state_of(leg.dev) : nullptr;
			if (st && ipv4_conf_get(st, IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN))
				lf |= RTNH_F_DEAD;
		}
		r->flags |= lf;
		if ((leg.gw_family == 2 && nla_put(skb, RTA_GATEWAY, 4, &leg.gw)) ||
		    (leg.oif && nla_put_u32(skb, RTA_OIF, u32(leg.oif))))
			goto cancel;
	}
	if (fa->offload)
		r->flags |= 0x4000;
	if (fa->trap)
		r->flags |= 0x8000;
	if (fa->offload_failed)
		r->flags |= 0x20000000;
	netlink_msg_end(skb, h);
	return 0;
// Takes the half-written message out again, so that a dump sends the complete ones already in the
// buffer and resumes with this route.
cancel:
	netlink_msg_cancel(skb, h);
	return -EMSGSIZE;
}

void fib_route_notify(int event, u32 key, const ip_fib_alias *fa, int dst_len,
		      const fib_route_config *cfg, u32 nlflags)
{
	net_namespace *net = fa->info->net;
	skbuff *skb = __alloc_skb(204 + 64, GFP_KERNEL);
	if (!skb) {
		rtnl_report_group_error(net, RTNLGRP_IPV4_ROUTE, -ENOBUFS);
		return;
	}
	u32 portid = cfg ? cfg->portid : 0;
	u32 seq = cfg && cfg->nlh ? cfg->nlh->seq : 0;
	if (fib_route_msg_fill(skb, portid, seq, event, key, u8(dst_len), fa, nlflags)) {
		skb_free_now(skb);
		rtnl_report_group_error(net, RTNLGRP_IPV4_ROUTE, -EMSGSIZE);
		return;
	}
	(void)rtnl_send_notification(skb, net, portid, RTNLGRP_IPV4_ROUTE, cfg ? cfg->nlh : nullptr,
				     GFP_KERNEL);
}

// Marks the informations that prefer the removed address; the routes themselves go in a later
// purge, which announces them because of prefsrc_removed. A zero address finds nothing, as such
// informations are not in the source table.
int fib_legs_down_by_address(net_device *dev, be32 local)
{
	net_namespace *net = dev_net(dev);
	fib_net_state *fs = fib_net(net);
	int found = 0;
	list_head *bucket = &fs->info_hash[src_hash(fs, local, net_hash_mix(net))];
	fib_route_info *fi;
	list_for_each_entry(fi, bucket, src_link)
	{
		if (fi->net == net && fi->table == RT_TABLE_MAIN && fi->prefsrc == local) {
			fi->flags |= RTNH_F_DEAD;
			fi->prefsrc_removed = 1;
			found++;
		}
	}
	return found;
}

int fib_legs_down_by_device(net_device *dev, unsigned long event, bool force)
{
	fib_net_state *fs = fib_net(dev_net(dev));
	int found = 0;
	for (unsigned b = 0; b < (1u << fs->info_bits); b++) {
		fib_route_info *fi;
		list_for_each_entry(fi, &fs->info_hash[b], hash_link)
		{
			fib_nexthop_leg &leg = fi->leg;
			if (!fi->leg_count || leg.dev != dev)
				continue;
			bool dead = leg.flags & RTNH_F_DEAD;
			if (!dead && (force || leg.scope != RT_SCOPE_NOWHERE)) {
				// A carrier change marks the leg link-down and leaves it out of the returned
				// count; other events kill it.
				if (event == NETDEV_CHANGE) {
					leg.flags |= RTNH_F_LINKDOWN;
				} else {
					leg.flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
					dead = true;
				}
			}
			if (event == NETDEV_CHANGE) {
				if (leg.flags & RTNH_F_LINKDOWN)
					fi->flags |= RTNH_F_LINKDOWN;
				continue;
			}
			if (dead) {
				fi->flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
				fib4_notify_leg(fi->net, FIB_EVENT_NH_DEL, &leg);
				found++;
			}
		}
	}
	return found;
}

int fib_legs_up(net_device *dev, u32 flags)
{
	if (!(dev->flags & IFF_UP))
		return 0;
	// A device that comes up with its carrier on loses the link-down mark as well. With the
	// carrier off that mark stays.
	if ((flags & RTNH_F_DEAD) && netif_carrier_ok(dev))
		flags |= RTNH_F_LINKDOWN;
	fib_net_state *fs = fib_net(dev_net(dev));
	int found = 0;
	for (unsigned b = 0; b < (1u << fs->info_bits); b++) {
		fib_route_info *fi;
		list_for_each_entry(fi, &fs->info_hash[b], hash_link)
		{
			fib_nexthop_leg &leg = fi->leg;
			if (!fi->leg_count || leg.dev != dev || !devinet_state_of(dev))
				continue;
			bool was_dead = leg.flags & RTNH_F_DEAD;
			leg.flags &= u8(~flags);
			fi->flags &= ~flags;
			// Listeners hear of a leg just when it turns from dead to alive, not when a link-down
			// mark alone is cleared.
			if (was_dead && !(leg.flags & RTNH_F_DEAD))
				fib4_notify_leg(fi->net, FIB_EVENT_NH_ADD, &leg);
			found++;
		}
	}
	return found;
}

} // extern "C"
