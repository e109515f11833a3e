/*
 * Policy introspection: attribute policies described as netlink
 * attributes (the kind, its range, length limits, mask or nested policy),
 * for the extended acknowledgement of one failed entry and for policy
 * dumps, where every policy reachable from the ones added has an index.
 */
#include "genl_internal.h"

#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/netlink.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

constexpr int NL_POLICY_TYPE_ATTR_TYPE = 1, NL_POLICY_TYPE_ATTR_MIN_VALUE_S = 2,
	      NL_POLICY_TYPE_ATTR_MAX_VALUE_S = 3, NL_POLICY_TYPE_ATTR_MIN_VALUE_U = 4,
	      NL_POLICY_TYPE_ATTR_MAX_VALUE_U = 5, NL_POLICY_TYPE_ATTR_MIN_LENGTH = 6,
	      NL_POLICY_TYPE_ATTR_MAX_LENGTH = 7, NL_POLICY_TYPE_ATTR_POLICY_IDX = 8,
	      NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE = 9, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK = 10,
	      NL_POLICY_TYPE_ATTR_MASK = 12;
constexpr u32 GROWTH = 10;

/* The description type of a kind, or 0 for kinds that are not described. */
u32 description_type(u8 kind)
{
	switch (kind) {
	case NLA_FLAG:
		return 1;
	case NLA_U8:
		return 2;
	case NLA_U16:
		return 3;
	case NLA_U32:
		return 4;
	case NLA_U64:
		return 5;
	case NLA_S8:
		return 6;
	case NLA_S16:
		return 7;
	case NLA_S32:
		return 8;
	case NLA_S64:
		return 9;
	case NLA_BINARY:
		return 10;
	case NLA_STRING:
		return 11;
	case NLA_NUL_STRING:
		return 12;
	case NLA_NESTED:
		return 13;
	case NLA_NESTED_ARRAY:
		return 14;
	case NLA_BITFIELD32:
		return 15;
	case NLA_SINT:
		return 16;
	case NLA_MSECS:
	case NLA_UINT:
		return 17;
	default:
		return 0;
	}
}

bool unsigned_kind(u8 kind)
{
	return kind == NLA_U8 || kind == NLA_U16 || kind == NLA_U32 || kind == NLA_U64 ||
	       kind == NLA_MSECS || kind == NLA_UINT;
}

bool signed_kind(u8 kind)
{
	return kind == NLA_S8 || kind == NLA_S16 || kind == NLA_S32 || kind == NLA_S64 ||
	       kind == NLA_SINT;
}

/* Adds one policy unless it is there: 0 or -ENOMEM. */
int add_one(nl_policy_desc_state **statep, const netlink_attr_policy *policy, u32 maxtype)
{
	if (!policy)
		return 0;
	nl_policy_desc_state *st = *statep;
	u32 i = 0;
	for (; i < st->n_alloc && st->entries[i].policy; i++)
		if (st->entries[i].policy == policy && st->entries[i].maxtype == maxtype)
			return 0;
	if (i == st->n_alloc) {
		u32 n = st->n_alloc + GROWTH;
		auto *grown = static_cast<nl_policy_desc_state *>(
		    kzalloc(sizeof(nl_policy_desc_state) + n * sizeof(st->entries[0]), GFP_KERNEL));
		if (!grown)
			return -ENOMEM;
		memcpy(grown, st,
		       sizeof(nl_policy_desc_state) + st->n_alloc * sizeof(st->entries[0]));
		grown->n_alloc = n;
		kfree(st);
		*statep = st = grown;
	}
	st->entries[i] = {policy, maxtype};
	return 0;
}

/* Writes one entry's description in a nest of nest_type: 0, -ENODATA or -ENOBUFS. */
int write_one(const nl_policy_desc_state *st, skbuff *skb, const netlink_attr_policy *pt,
	      int nest_type)
{
	u32 type = description_type(pt->kind);
	if (!type)
		return -ENODATA;
	netlink_attr *nest = nla_nest_start(skb, nest_type);
	if (!nest)
		return -ENOBUFS;
	u32 start = skb->len;
	bool ok = true;
	if (unsigned_kind(pt->kind)) {
		if (pt->validation == NLA_VALIDATE_MASK) {
			ok = !nla_put_u64(skb, NL_POLICY_TYPE_ATTR_MASK, pt->mask);
		} else if (pt->validation != NLA_VALIDATE_FUNCTION) {
			u64 min = 0, max = 0;
			ok = !nla_policy_range_unsigned(pt, &min, &max) &&
			     !nla_put_u64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, min) &&
			     !nla_put_u64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, max);
		}
	} else if (signed_kind(pt->kind)) {
		if (pt->validation != NLA_VALIDATE_FUNCTION) {
			s64 min = 0, max = 0;
			ok = !nla_policy_range_signed(pt, &min, &max) &&
			     !nla_put_u64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, u64(min)) &&
			     !nla_put_u64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_S, u64(max));
		}
	} else if (pt->kind == NLA_STRING || pt->kind == NLA_NUL_STRING || pt->kind == NLA_BINARY) {
		if (pt->validation == NLA_VALIDATE_RANGE ||
		    pt->validation == NLA_VALIDATE_RANGE_WARN_TOO_LONG) {
			u32 min = u32(pt->bounds.min), max = u32(pt->bounds.max);
			ok = (!min || !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MIN_LENGTH, min)) &&
			     (max >= 65535 ||
			      !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, max));
		} else if (pt->len) {
			ok = !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, pt->len);
		}
	} else if (pt->kind == NLA_NESTED || pt->kind == NLA_NESTED_ARRAY) {
		if (st && pt->nested_policy && pt->len)
			ok = !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_IDX,
					  nl_policy_desc_index(st, pt->nested_policy, pt->len)) &&
			     !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE, pt->len);
	} else if (pt->kind == NLA_BITFIELD32) {
		ok = !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, pt->mask);
	}
	if (!ok || nla_put_u32(skb, NL_POLICY_TYPE_ATTR_TYPE, type)) {
		nla_nest_cancel(skb, nest);
		return -ENOBUFS;
	}
	nla_nest_end(skb, nest);
	WARN_ON_ONCE(skb->len - start > nl_policy_desc_size_estimate(pt));
	return 0;
}

} // namespace

int nl_policy_desc_add(nl_policy_desc_state **statep, const netlink_attr_policy *policy,
		       u32 maxtype)
{
	bool created = !*statep;
	if (created) {
		*statep = static_cast<nl_policy_desc_state *>(
		    kzalloc(sizeof(nl_policy_desc_state) + GROWTH * sizeof((*statep)->entries[0]),
			    GFP_KERNEL));
		if (!*statep)
			return -ENOMEM;
		(*statep)->n_alloc = GROWTH;
	}
	int err = add_one(statep, policy, maxtype);
	for (u32 i = 0; !err && i < (*statep)->n_alloc && (*statep)->entries[i].policy; i++) {
		const netlink_attr_policy *p = (*statep)->entries[i].policy;
		u32 max = (*statep)->entries[i].maxtype;
		for (u32 t = 0; !err && t <= max; t++)
			if ((p[t].kind == NLA_NESTED || p[t].kind == NLA_NESTED_ARRAY) &&
			    p[t].nested_policy)
				err = add_one(statep, p[t].nested_policy, p[t].len);
	}
	if (err && created) {
		nl_policy_desc_free(*statep);
		*statep = nullptr;
	}
	return err;
}

u32 nl_policy_desc_index(const nl_policy_desc_state *st, const netlink_attr_policy *policy,
			 u32 maxtype)
{
	for (u32 i = 0; st && i < st->n_alloc && st->entries[i].policy; i++)
		if (st->entries[i].policy == policy && st->entries[i].maxtype == maxtype)
			return i;
	WARN_ON_ONCE(1);
	return 0xffffffffu;
}

bool nl_policy_desc_pending(const nl_policy_desc_state *st)
{
	return st && st->policy_idx < st->n_alloc && st->entries[st->policy_idx].policy;
}

int nl_policy_desc_write_next(skbuff *skb, nl_policy_desc_state *st)
{
	for (;;) {
		if (!nl_policy_desc_pending(st))
			return -ENODATA;
		const auto &e = st->entries[st->policy_idx];
		netlink_attr *outer = nla_nest_start(skb, int(st->policy_idx));
		if (!outer)
			return -ENOBUFS;
		int err = write_one(st, skb, &e.policy[st->attr_idx], int(st->attr_idx));
		if (err == -ENOBUFS) {
			nla_nest_cancel(skb, outer);
			return -ENOBUFS;
		}
		if (err)
			nla_nest_cancel(skb, outer);
		else
			nla_nest_end(skb, outer);
		if (++st->attr_idx > e.maxtype) {
			st->attr_idx = 0;
			st->policy_idx++;
		}
		if (!err)
			return 0;
	}
}

int nl_policy_desc_write_entry(skbuff *skb, const netlink_attr_policy *pt, int nest_type)
{
	return write_one(nullptr, skb, pt, nest_type);
}

u32 nl_policy_desc_size_estimate(const netlink_attr_policy *pt)
{
	if (unsigned_kind(pt->kind) || signed_kind(pt->kind))
		return 48;
	switch (pt->kind) {
	case NLA_STRING:
	case NLA_NUL_STRING:
	case NLA_BINARY:
	case NLA_NESTED:
	case NLA_NESTED_ARRAY:
		return 32;
	case NLA_BITFIELD32:
		return 24;
	case NLA_FLAG:
		return 16;
	default:
		return 0;
	}
}

void nl_policy_desc_free(nl_policy_desc_state *st)
{
	kfree(st);
}
