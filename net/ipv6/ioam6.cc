/*
 * In-situ OAM over IPv6: the IOAM namespaces and opaque-state schemas of
 * each network namespace (linked at most one to one), their
 * configuration through the "IOAM6" generic-netlink family with its
 * "ioam6_events" group, and the filling of this node's data into a
 * pre-allocated trace option.
 */
#include <norva/errno.h>
#include <norva/genetlink.h>
#include <norva/ioam6.h>
#include <norva/ip6_route.h>
#include <norva/ipv6.h>
#include <norva/kernel.h>
#include <norva/mutex.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/qdisc.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/rhashtable.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timekeeping.h>

#include "ipv6_internal.h"

namespace
{

// Attribute numbers double as indices into ioam6_policy and info->attrs, so a new one must raise
// A_MAX and take its place in the policy table.
constexpr int A_NS_ID = 1, A_NS_DATA = 2, A_NS_DATA_WIDE = 3, A_SC_ID = 4, A_SC_DATA = 5,
	      A_SC_NONE = 6, A_PAD = 7, A_MAX = 7;
constexpr u8 CMD_ADD_NAMESPACE = 1, CMD_DEL_NAMESPACE = 2, CMD_DUMP_NAMESPACES = 3,
	     CMD_ADD_SCHEMA = 4, CMD_DEL_SCHEMA = 5, CMD_DUMP_SCHEMAS = 6, CMD_NS_SET_SCHEMA = 7;
constexpr int EVENT_A_NS_ID = 1, EVENT_A_NODE_LEN = 2, EVENT_A_TRACE_TYPE = 3,
	      EVENT_A_TRACE_DATA = 4;
// 255 words of four bytes: the largest schema whose word count still fits the eight-bit length in
// the top byte of ioam6_schema::hdr.
constexpr u32 SCHEMA_DATA_MAX = 1020;

// One mutex covers both tables because a link between a namespace and a schema is stored in an
// entry of each. Lookups, dumps and trace filling do not take it; they rely on release stores and
// on entries being freed after a grace period.
struct ioam6_pernet {
	mutex lock;
	rhashtable namespaces;
	rhashtable schemas;
};

// Set when ioam6_net_ops is registered, so pernet() gives a usable result only after
// ioam6_startup() has got that far.
constinit unsigned ioam6_net_id;

ioam6_pernet *pernet(net_namespace *net)
{
	return static_cast<ioam6_pernet *>(net_generic(net, ioam6_net_id));
}

// Follows the rhashtable convention: 0 means the object matches the key, nonzero means keep
// looking.
int ns_cmp(rhashtable_compare_arg *arg, const void *obj)
{
	return static_cast<const ioam6_namespace *>(obj)->id != *static_cast<const u16 *>(arg->key);
}

int sc_cmp(rhashtable_compare_arg *arg, const void *obj)
{
	return static_cast<const ioam6_schema *>(obj)->id != *static_cast<const u32 *>(arg->key);
}

// The key is the id in host byte order, exactly two bytes wide; a caller holding a wire-order id
// must convert it first, as ioam6_namespace_find() does.
const rhashtable_params ns_params = {
    .nelem_hint = 0,
    .key_len = sizeof(u16),
    .key_offset = __builtin_offsetof(ioam6_namespace, id),
    .head_offset = __builtin_offsetof(ioam6_namespace, head),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = 0,
    .automatic_shrinking = 1,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = ns_cmp,
};

const rhashtable_params sc_params = {
    .nelem_hint = 0,
    .key_len = sizeof(u32),
    .key_offset = __builtin_offsetof(ioam6_schema, id),
    .head_offset = __builtin_offsetof(ioam6_schema, head),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = 0,
    .automatic_shrinking = 1,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = sc_cmp,
};

// Runs after a grace period, since a packet path may still hold the entry it found just before the
// removal.
void ns_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ioam6_namespace, rcu));
}

void sc_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ioam6_schema, rcu));
}

// Indexed by attribute number, with empty slots for 0 and the padding attribute. For the binary
// schema data, len is an upper bound, which keeps the header word built in ioam6_add_schema() from
// overflowing.
constexpr netlink_attr_policy ioam6_policy[A_MAX + 1] = {
    {},
    {.kind = NLA_U16},
    {.kind = NLA_U32},
    {.kind = NLA_U64},
    {.kind = NLA_U32},
    {.kind = NLA_BINARY, .len = SCHEMA_DATA_MAX},
    {.kind = NLA_FLAG},
    {},
};

// Declared ahead because the message builders name the family, while its definition needs the
// operation table that refers back to them.
extern genl_family_desc ioam6_family;

// Copies rather than dereferences, because netlink aligns payloads to four bytes only and a u64
// may sit off its natural alignment. The caller must have checked that the attribute is present.
template <typename T>
T attr_get(const netlink_attr *a)
{
	T v;
	memcpy(&v, nla_data(a), sizeof(T));
	return v;
}

int ioam6_add_namespace(skbuff *, genl_request_info *info)
{
	if (!info->attrs[A_NS_ID])
		return -EINVAL;
	u16 id = attr_get<u16>(info->attrs[A_NS_ID]);
	ioam6_pernet *p = pernet(info->net);
	mutex_lock(&p->lock);
	// Each error code is set before the step that may fail, so a duplicate id leaves with -EEXIST
	// and a failed allocation with -ENOMEM.
	int err = -EEXIST;
	if (!rhashtable_lookup_fast(&p->namespaces, &id)) {
		auto *ns =
		    static_cast<ioam6_namespace *>(kzalloc(sizeof(ioam6_namespace), GFP_KERNEL));
		err = -ENOMEM;
		if (ns) {
			ns->id = id;
			// An absent value is stored as the "unavailable" constant, which is what goes into
			// traces and what put_namespace() leaves out of dumps.
			ns->data = info->attrs[A_NS_DATA] ? attr_get<u32>(info->attrs[A_NS_DATA])
							  : IOAM6_U32_UNAVAILABLE;
			ns->data_wide = info->attrs[A_NS_DATA_WIDE]
					    ? attr_get<u64>(info->attrs[A_NS_DATA_WIDE])
					    : IOAM6_U64_UNAVAILABLE;
			// Insertion makes the entry visible to lockless readers, so its fields are filled in
			// before this. After a failed insertion nobody can have seen it, and a plain kfree is
			// enough.
			err = rhashtable_insert_fast(&p->namespaces, &ns->head);
			if (err)
				kfree(ns);
		}
	}
	mutex_unlock(&p->lock);
	return err;
}

int ioam6_del_namespace(skbuff *, genl_request_info *info)
{
	if (!info->attrs[A_NS_ID])
		return -EINVAL;
	u16 id = attr_get<u16>(info->attrs[A_NS_ID]);
	ioam6_pernet *p = pernet(info->net);
	mutex_lock(&p->lock);
	auto *ns = static_cast<ioam6_namespace *>(rhashtable_lookup_fast(&p->namespaces, &id));
	int err = -ENOENT;
	if (ns) {
		err = rhashtable_remove_fast(&p->namespaces, &ns->head);
		if (!err) {
			// The schema outlives the namespace, so its back pointer must go before the memory
			// does. The removed entry keeps its own link, which readers still holding it may
			// follow.
			if (ioam6_schema *sc = ns->schema)
				__atomic_store_n(&sc->ns, nullptr, __ATOMIC_RELEASE);
			call_rcu(&ns->rcu, ns_free_rcu);
		}
	}
	mutex_unlock(&p->lock);
	return err;
}

int ioam6_add_schema(skbuff *, genl_request_info *info)
{
	if (!info->attrs[A_SC_ID] || !info->attrs[A_SC_DATA])
		return -EINVAL;
	u32 id = attr_get<u32>(info->attrs[A_SC_ID]);
	u32 len = u32(nla_len(info->attrs[A_SC_DATA]));
	// Rounds up to whole words: 5 bytes become 8, and 1020 stay 1020.
	u32 rounded = (len + 3) & ~3u;
	ioam6_pernet *p = pernet(info->net);
	mutex_lock(&p->lock);
	int err = -EEXIST;
	if (!rhashtable_lookup_fast(&p->schemas, &id)) {
		// Zeroed memory matters here: only len bytes are copied in, so the up to three padding
		// bytes that go into packets read as zero.
		auto *sc = static_cast<ioam6_schema *>(
		    kzalloc(sizeof(ioam6_schema) + rounded, GFP_KERNEL));
		err = -ENOMEM;
		if (sc) {
			sc->id = id;
			sc->len = rounded;
			// Word count in the top byte, low 24 bits of the id below it, stored in wire order so
			// that trace filling can copy it unchanged. Five bytes of data under id 0x123456 give
			// 0x02123456. The table itself is keyed by the full 32-bit id.
			sc->hdr = cpu_to_be32((rounded / 4) << 24 | (id & 0xffffff));
			memcpy(sc->data, nla_data(info->attrs[A_SC_DATA]), len);
			err = rhashtable_insert_fast(&p->schemas, &sc->head);
			if (err)
				kfree(sc);
		}
	}
	mutex_unlock(&p->lock);
	return err;
}

int ioam6_del_schema(skbuff *, genl_request_info *info)
{
	if (!info->attrs[A_SC_ID])
		return -EINVAL;
	u32 id = attr_get<u32>(info->attrs[A_SC_ID]);
	ioam6_pernet *p = pernet(info->net);
	mutex_lock(&p->lock);
	auto *sc = static_cast<ioam6_schema *>(rhashtable_lookup_fast(&p->schemas, &id));
	int err = -ENOENT;
	if (sc) {
		err = rhashtable_remove_fast(&p->schemas, &sc->head);
		if (!err) {
			// Mirror of the namespace removal: the surviving namespace must stop pointing here
			// before the grace period starts, so that no new reader can reach the schema through
			// it.
			if (ioam6_namespace *ns = sc->ns)
				__atomic_store_n(&ns->schema, nullptr, __ATOMIC_RELEASE);
			call_rcu(&sc->rcu, sc_free_rcu);
		}
	}
	mutex_unlock(&p->lock);
	return err;
}

// Keeps the links one to one by detaching both old partners before joining the new pair. If a
// request carries both a schema id and the "none" flag, the flag wins.
int ioam6_set_namespace_schema(skbuff *, genl_request_info *info)
{
	if (!info->attrs[A_NS_ID] || (!info->attrs[A_SC_ID] && !info->attrs[A_SC_NONE]))
		return -EINVAL;
	u16 ns_id = attr_get<u16>(info->attrs[A_NS_ID]);
	ioam6_pernet *p = pernet(info->net);
	mutex_lock(&p->lock);
	// Returned for an unknown namespace and for an unknown schema alike; in both cases existing
	// links are left as they were.
	int err = -ENOENT;
	auto *ns = static_cast<ioam6_namespace *>(rhashtable_lookup_fast(&p->namespaces, &ns_id));
	if (ns && info->attrs[A_SC_NONE]) {
		if (ioam6_schema *old = ns->schema)
			__atomic_store_n(&old->ns, nullptr, __ATOMIC_RELEASE);
		__atomic_store_n(&ns->schema, nullptr, __ATOMIC_RELEASE);
		err = 0;
	} else if (ns) {
		u32 sc_id = attr_get<u32>(info->attrs[A_SC_ID]);
		auto *sc = static_cast<ioam6_schema *>(rhashtable_lookup_fast(&p->schemas, &sc_id));
		if (sc) {
			// With namespace 1 linked to schema A and 2 to B, linking 1 to B clears A's back
			// pointer here and 2's schema just below. Linking an already joined pair again ends
			// with the same pair.
			if (ioam6_schema *old = ns->schema)
				__atomic_store_n(&old->ns, nullptr, __ATOMIC_RELEASE);
			if (ioam6_namespace *prev = sc->ns)
				__atomic_store_n(&prev->schema, nullptr, __ATOMIC_RELEASE);
			// Pairs with the acquire loads in the dumps and in ioam6_fill_trace(), so a reader
			// that sees the pointer also sees the schema's contents.
			__atomic_store_n(&ns->schema, sc, __ATOMIC_RELEASE);
			__atomic_store_n(&sc->ns, ns, __ATOMIC_RELEASE);
			err = 0;
		}
	}
	mutex_unlock(&p->lock);
	return err;
}

int put_namespace(skbuff *skb, u32 portid, u32 seq, u16 flags, const ioam6_namespace *ns)
{
	void *hdr = genlmsg_put(skb, portid, seq, &ioam6_family, flags, CMD_DUMP_NAMESPACES);
	if (!hdr)
		return -EMSGSIZE;
	// Loaded once, since dumps run without the mutex and the link may change between the test and
	// the use of the id.
	ioam6_schema *sc = __atomic_load_n(&ns->schema, __ATOMIC_ACQUIRE);
	if (nla_put_u16(skb, A_NS_ID, ns->id) ||
	    (ns->data != IOAM6_U32_UNAVAILABLE && nla_put_u32(skb, A_NS_DATA, ns->data)) ||
	    (ns->data_wide != IOAM6_U64_UNAVAILABLE &&
	     nla_put_64bit(skb, A_NS_DATA_WIDE, 8, &ns->data_wide, A_PAD)) ||
	    (sc && nla_put_u32(skb, A_SC_ID, sc->id))) {
		// Takes the half-built message back out, so the buffer holds complete entries only.
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(skb, hdr);
	return 0;
}

int put_schema(skbuff *skb, u32 portid, u32 seq, u16 flags, const ioam6_schema *sc)
{
	void *hdr = genlmsg_put(skb, portid, seq, &ioam6_family, flags, CMD_DUMP_SCHEMAS);
	if (!hdr)
		return -EMSGSIZE;
	ioam6_namespace *ns = __atomic_load_n(&sc->ns, __ATOMIC_ACQUIRE);
	// The data goes out with its padded length: a schema added with 5 bytes is reported with 8.
	if (nla_put_u32(skb, A_SC_ID, sc->id) || nla_put(skb, A_SC_DATA, int(sc->len), sc->data) ||
	    (ns && nla_put_u16(skb, A_NS_ID, ns->id))) {
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(skb, hdr);
	return 0;
}

/* Dumps keep a table walker between calls (state->args[0] holds it). */
rhashtable_iter *walker_of(netlink_dump_state *st)
{
	return reinterpret_cast<rhashtable_iter *>(st->args[0]);
}

// The walker lives on the heap because a dump spans several calls, each filling one buffer;
// dump_done() releases it.
int dump_start_table(netlink_dump_state *st, rhashtable *table)
{
	auto *iter = static_cast<rhashtable_iter *>(kzalloc(sizeof(rhashtable_iter), GFP_KERNEL));
	if (!iter)
		return -ENOMEM;
	rhashtable_iter_enter(table, iter);
	st->args[0] = reinterpret_cast<long>(iter);
	return 0;
}

int dump_namespaces_start(netlink_dump_state *st)
{
	return dump_start_table(st, &pernet(genl_dump_info_of(st)->info.net)->namespaces);
}

int dump_schemas_start(netlink_dump_state *st)
{
	return dump_start_table(st, &pernet(genl_dump_info_of(st)->info.net)->schemas);
}

// Tolerates an empty slot and clears it after freeing, so the pointer cannot be used twice.
int dump_done(netlink_dump_state *st)
{
	rhashtable_iter *iter = walker_of(st);
	if (iter) {
		rhashtable_iter_exit(iter);
		kfree(iter);
	}
	st->args[0] = 0;
	return 0;
}

// Continues the walk kept in the dump state and adds one message per entry until the table ends or
// put fails. At the end of the table it returns the buffer length, and a call that adds nothing
// returns 0, which ends a netlink dump.
template <typename T, int (*put)(skbuff *, u32, u32, u16, const T *)>
int dump_table(skbuff *skb, netlink_dump_state *st)
{
	rhashtable_iter *iter = walker_of(st);
	// The port comes from the request held in the dump state, not from the buffer being filled.
	u32 portid = netlink_meta(st->skb)->portid;
	(void)rhashtable_iter_start(iter);
	int err = 0;
	for (;;) {
		void *obj = rhashtable_iter_next(iter);
		if (is_error_ptr(obj)) {
			// The walker reports -EAGAIN when the table was resized under it; the walk goes on,
			// and entries may then show up twice.
			if (ptr_error(obj) == -EAGAIN)
				continue;
			err = int(ptr_error(obj));
			break;
		}
		if (!obj)
			break;
		err = put(skb, portid, st->nlh->seq, NLM_F_MULTI, static_cast<const T *>(obj));
		if (err)
			break;
	}
	rhashtable_iter_stop(iter);
	return err ? err : int(skb->len);
}

int ioam6_dump_namespaces(skbuff *skb, netlink_dump_state *st)
{
	return dump_table<ioam6_namespace, put_namespace>(skb, st);
}

int ioam6_dump_schemas(skbuff *skb, netlink_dump_state *st)
{
	return dump_table<ioam6_schema, put_schema>(skb, st);
}

constexpr u8 ADMIN = GENL_ADMIN_PERM;

// Every entry carries ADMIN, the two dumps included, so reading the configuration needs the same
// privilege as changing it.
constexpr genl_split_op ioam6_ops[] = {
    {.doit = ioam6_add_namespace,
     .policy = ioam6_policy,
     .maxattr = A_MAX,
     .cmd = CMD_ADD_NAMESPACE,
     .flags = ADMIN | GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
    {.doit = ioam6_del_namespace,
     .policy = ioam6_policy,
     .maxattr = A_MAX,
     .cmd = CMD_DEL_NAMESPACE,
     .flags = ADMIN | GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
    {.start = dump_namespaces_start,
     .dumpit = ioam6_dump_namespaces,
     .done = dump_done,
     .policy = ioam6_policy,
     .maxattr = A_MAX,
     .cmd = CMD_DUMP_NAMESPACES,
     .flags = ADMIN | GENL_CMD_CAP_DUMP,
     .validate = GENL_DONT_VALIDATE_DUMP | GENL_DONT_VALIDATE_DUMP_STRICT},
    {.doit = ioam6_add_schema,
     .policy = ioam6_policy,
     .maxattr = A_MAX,
     .cmd = CMD_ADD_SCHEMA,
     .flags = ADMIN | GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
    {.doit = ioam6_del_schema,
     .policy = ioam6_policy,
     .maxattr = A_MAX,
     .cmd = CMD_DEL_SCHEMA,
     .flags = ADMIN | GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
    {.start = dump_schemas_start,
     .dumpit = ioam6_dump_schemas,
     .done = dump_done,
     .policy = ioam6_policy,
     .maxattr = A_MAX,
     .cmd = CMD_DUMP_SCHEMAS,
     .flags = ADMIN | GENL_CMD_CAP_DUMP,
     .validate = GENL_DONT_VALIDATE_DUMP | GENL_DONT_VALIDATE_DUMP_STRICT},
    {.doit = ioam6_set_namespace_schema,
     .policy = ioam6_policy,
     .maxattr = A_MAX,
     .cmd = CMD_NS_SET_SCHEMA,
     .flags = ADMIN | GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
};

// ioam6_event_send() addresses this group by its position, 0.
constexpr genl_mcast_group ioam6_groups[] = {{"ioam6_events", 0}};

void free_entry(void *ptr, void *)
{
	kfree(ptr);
}

int net_setup(net_namespace *net)
{
	ioam6_pernet *p = pernet(net);
	mutex_init_generic(&p->lock);
	if (rhashtable_init(&p->namespaces, &ns_params))
		return -ENOMEM;
	if (rhashtable_init(&p->schemas, &sc_params)) {
		// The exit handler is not run for a failed init, so the first table has to be undone here.
		rhashtable_destroy(&p->namespaces);
		return -ENOMEM;
	}
	return 0;
}

void net_teardown(net_namespace *net)
{
	ioam6_pernet *p = pernet(net);
	// Entries are freed directly and their cross links left alone: both tables go together and
	// free_entry() follows no pointers.
	rhashtable_free_and_destroy(&p->namespaces, free_entry, nullptr);
	rhashtable_free_and_destroy(&p->schemas, free_entry, nullptr);
}

constinit pernet_ops ioam6_net_ops = {
    .list = {},
    .init = net_setup,
    .pre_exit = nullptr,
    .exit = net_teardown,
    .id = &ioam6_net_id,
    .size = sizeof(ioam6_pernet),
};

// Makes a second startup succeed without registering twice, and a shutdown without a startup do
// nothing.
bool started;

/* Writes v big-endian at *p and moves on. */
void put32(u8 *&p, u32 v)
{
	put_unaligned_be32(v, p);
	p += 4;
}

void put64(u8 *&p, u64 v)
{
	put_unaligned_be64(v, p);
	p += 8;
}

} // namespace

namespace
{

constinit genl_family_desc ioam6_family = {
    .name = "IOAM6",
    .version = 1,
    .maxattr = A_MAX,
    .flags = GENL_FAMILY_NETNS_OK,
    .n_split_ops = ARRAY_SIZE(ioam6_ops),
    .n_mcgrps = ARRAY_SIZE(ioam6_groups),
    .policy = ioam6_policy,
    .split_ops = ioam6_ops,
    .mcgrps = ioam6_groups,
};

} // namespace

extern "C" {

// Returns null for an unknown id. No reference is taken, so the result is good only inside the
// caller's RCU read section.
ioam6_namespace *ioam6_namespace_find(net_namespace *net, be16 id)
{
	u16 key = be16_to_cpu(id);
	return static_cast<ioam6_namespace *>(
	    rhashtable_lookup_fast(&pernet(net)->namespaces, &key));
}

// Counts the four-byte words of one node's data, without the opaque schema of bit 22. Bits 0-7 and
// 11-21 take one word, bits 8-10 two. Type 0xc08000 has bits 0, 1 and 8 set: 1 + 1 + 2 = 4.
u8 ioam6_node_length(u32 trace_type)
{
	u32 word = trace_type << 8;
	return u8(__builtin_popcount(word & 0xff1ffc00u) +
		  2 * __builtin_popcount(word & 0x00e00000u));
}

void ioam6_event_send(int type, net_namespace *net, unsigned gfp, const u8 *opt, u32 opt_len)
{
	// Checked first, so nothing is allocated when nobody listens. Later failures drop the event
	// silently, as the function has no way to report them.
	if (!genl_group_has_listeners(&ioam6_family, net, 0))
		return;
	skbuff *skb = __alloc_skb(3840, gfp);
	if (!skb)
		return;
	void *hdr = genlmsg_put(skb, 0, 0, &ioam6_family, 0, u8(type));
	if (!hdr) {
		skb_free_now(skb);
		return;
	}
	if (type == IOAM6_EVENT_TRACE) {
		/* The option's data: namespace, node length, trace type, then the filled part. */
		if (opt_len < 8) {
			skb_free_now(skb);
			return;
		}
		u16 ns_id = u16(opt[0] << 8 | opt[1]);
		u8 nodelen = opt[2] >> 3;
		u32 remlen = opt[3] & 0x7f;
		u32 ttype;
		memcpy(&ttype, opt + 4, 4);
		// Nodes fill the area from its end, so the unused words come first: with 3 words
		// remaining, the data starts at 8 + 12 = 20. If that lies past the option, the event goes
		// out without the data attribute.
		u32 from = 8 + remlen * 4;
		if (nla_put_u16(skb, EVENT_A_NS_ID, ns_id) ||
		    nla_put_u8(skb, EVENT_A_NODE_LEN, nodelen) ||
		    nla_put_u32(skb, EVENT_A_TRACE_TYPE, ttype) ||
		    (from <= opt_len &&
		     nla_put(skb, EVENT_A_TRACE_DATA, int(opt_len - from), opt + from))) {
			skb_free_now(skb);
			return;
		}
	}
	genlmsg_end(skb, hdr);
	(void)genl_multicast_ns(&ioam6_family, net, skb, 0, 0, gfp);
}

// Writes this node's fields in ascending bit order into the last free slot of the trace, so the
// newest node stands before the older ones and the packet never grows. The caller must ensure that
// the node length in the option equals ioam6_node_length() of its type, because the writes below
// follow the type.
void ioam6_fill_trace(skbuff *skb, ioam6_namespace *ns, u8 *trace, bool is_input)
{
	/* trace: the option's data (namespace id first). */
	if (trace[2] & 0x04)
		return;
	u32 type = u32(trace[4]) << 16 | u32(trace[5]) << 8 | trace[6];
	u32 nl = trace[2] >> 3;
	// Read once, so the space reserved and the bytes copied later belong to the same schema even
	// if the link changes meanwhile.
	ioam6_schema *sc = ns ? __atomic_load_n(&ns->schema, __ATOMIC_ACQUIRE) : nullptr;
	u32 sl = 0;
	if (type & (1u << (23 - 22)))
		sl = 1 + (sc ? sc->len / 4 : 0);
	u32 rl = trace[3] & 0x7f;
	// No room for the whole entry: the overflow flag is set and nothing is written, and the test
	// at the top makes later nodes leave the trace alone.
	if (!rl || rl < nl + sl) {
		trace[2] |= 0x04;
		return;
	}
	// With 10 words remaining, 3 of node data and 1 of schema, the slot starts at 8 + 4 * 6 = 32
	// and ends at 48, the end of the free area.
	u8 *p = trace + 8 + 4 * (rl - nl - sl);
	// Trace type bits are numbered from the most significant of 24, so bit 0 is 0x800000.
	auto has = [type](unsigned bit) { return (type >> (23 - bit)) & 1; };
	net_namespace *net = ipv6_skb_net(skb);
	ipv6_net_state *s = ipv6_net(net);
	net_device *in_dev = skb->dev;
	ipv6_dev_state *in_idev = in_dev ? ipv6_dev_state_of(in_dev) : nullptr;
	dst *d = skb_dst(skb);
	net_device *out_dev = d ? d->dev : nullptr;
	ipv6_dev_state *out_idev = out_dev ? ipv6_dev_state_of(out_dev) : nullptr;
	bool out_loopback = out_dev && (out_dev->flags & IFF_LOOPBACK);
	u8 hop_limit = ipv6_hdr(skb)->hop_limit;
	// Only the recorded value is lowered, not the packet's; the test keeps 0 from wrapping to 255.
	if (is_input && hop_limit)
		hop_limit--;
	timespec64 ts = {};
	bool have_time = false;
	// Seconds and fraction come from one reading, so they cannot straddle a second boundary. The
	// packet's own timestamp is preferred over the clock.
	if ((has(2) || has(3)) && in_dev) {
		if (skb->tstamp)
			ts = ns_to_timespec64(s64(skb->tstamp));
		else
			ktime_get_real_ts64(&ts);
		have_time = true;
	}
	if (has(0))
		put32(p, u32(hop_limit) << 24 | (s->ioam6_id & 0xffffff));
	if (has(1)) {
		// 0xffff marks an interface id as unavailable; an output through loopback counts as having
		// none.
		u32 in_id = in_idev ? in_idev->config.ioam6_id & 0xffff : 0xffff;
		u32 out_id =
		    out_idev && !out_loopback ? out_idev->config.ioam6_id & 0xffff : 0xffff;
		put32(p, in_id << 16 | out_id);
	}
	if (has(2))
		put32(p, have_time ? u32(ts.tv_sec) : IOAM6_U32_UNAVAILABLE);
	if (has(3))
		put32(p, have_time ? u32(ts.tv_nsec / 1000) : IOAM6_U32_UNAVAILABLE);
	if (has(4))
		put32(p, IOAM6_U32_UNAVAILABLE);
	if (has(5))
		put32(p, ns ? ns->data : IOAM6_U32_UNAVAILABLE);
	if (has(6)) {
		u32 depth = IOAM6_U32_UNAVAILABLE;
		// The queue index comes from the packet and must be checked against the device before it
		// selects a queue. A queue without a qdisc reports 0, a missing output device
		// "unavailable".
		if (out_dev && !out_loopback && skb->queue_mapping < out_dev->real_num_tx_queues) {
			netdev_tx_queue *txq = netdev_get_tx_queue(out_dev, skb->queue_mapping);
			rcu_read_lock();
			qdisc *q = __atomic_load_n(&txq->qdisc_active, __ATOMIC_ACQUIRE);
			depth = q ? q->qstats.backlog : 0;
			rcu_read_unlock();
		}
		put32(p, depth);
	}
	if (has(7))
		put32(p, IOAM6_U32_UNAVAILABLE);
	if (has(8))
		put64(p, u64(hop_limit) << 56 | (s->ioam6_id_wide & 0x00ffffffffffffffull));
	if (has(9)) {
		put32(p, in_idev ? in_idev->config.ioam6_id_wide : IOAM6_U32_UNAVAILABLE);
		put32(p, out_idev && !out_loopback ? out_idev->config.ioam6_id_wide
						   : IOAM6_U32_UNAVAILABLE);
	}
	if (has(10))
		put64(p, ns ? ns->data_wide : IOAM6_U64_UNAVAILABLE);
	// These bits carry no data here, but each still takes its word, as ioam6_node_length() counts
	// them; skipping one would shift the schema after them.
	for (unsigned bit = 11; bit <= 21; bit++)
		if (has(bit))
			put32(p, IOAM6_U32_UNAVAILABLE);
	if (has(22)) {
		if (sc) {
			// The header is already in wire order, so it is copied and not passed to put32().
			memcpy(p, &sc->hdr, 4);
			memcpy(p + 4, sc->data, sc->len);
		} else {
			// Length 0 with an all-ones id stands for "no schema" and fills the single word
			// reserved for it.
			put32(p, 0x00ffffff);
		}
	}
	// Keeps the top bit of the byte and lowers the remaining length by what was used, 10 to 6 in
	// the example above, which is where the next node's slot will end.
	trace[3] = u8((trace[3] & 0x80) | ((rl - nl - sl) & 0x7f));
}

int ioam6_startup(void)
{
	if (started)
		return 0;
	TRY(register_pernet_subsys(&ioam6_net_ops));
	// Registered after the per-namespace state, because requests can arrive at once and their
	// handlers use the tables.
	int err = genl_register_family(&ioam6_family);
	if (err) {
		unregister_pernet_subsys(&ioam6_net_ops);
		return err;
	}
	pr_info("In-situ OAM (IOAM) with IPv6\n");
	started = true;
	return 0;
}

void ioam6_shutdown(void)
{
	if (!started)
		return;
	(void)genl_unregister_family(&ioam6_family);
	// Reverse order of startup: the family goes first, so no request can reach tables that are
	// being freed.
	unregister_pernet_subsys(&ioam6_net_ops);
	started = false;
}

} // extern "C"
