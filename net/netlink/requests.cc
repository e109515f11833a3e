/*
 * Netlink requests: the loop that splits a request buffer into messages
 * and runs a component's handler on each, the acknowledgement with its
 * extended attributes (text, offending attribute, cookie, missing
 * attribute and its nest), and dumps: answers produced a buffer at a time
 * as the requester reads, ended by an end-of-dump message.
 */
#include "socket_record.h"

#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/mutex.h>
#include <norva/net_namespace.h>
#include <norva/net.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/printk.h>
#include <norva/skbuff.h>
#include <norva/string.h>

namespace
{

/* Extended-acknowledgement attribute types. */
constexpr int NLMSGERR_ATTR_MSG = 1, NLMSGERR_ATTR_OFFS = 2, NLMSGERR_ATTR_COOKIE = 3,
	      NLMSGERR_ATTR_POLICY = 4, NLMSGERR_ATTR_MISS_TYPE = 5, NLMSGERR_ATTR_MISS_NEST = 6;

} // namespace

extern "C" bool netlink_offset_in_request(const netlink_msg_header *h, const void *p, u32 *offset)
{
	const u8 *start = reinterpret_cast<const u8 *>(h);
	const u8 *at = static_cast<const u8 *>(p);
	if (!p)
		return false;
	if (at < start + NLMSG_HDRLEN || at >= start + h->len) {
		WARN_ON_ONCE(1);
		return false;
	}
	*offset = u32(at - start);
	return true;
}

namespace
{

u32 ack_attrs_size(const netlink_msg_header *, int err, const netlink_extack_record *ack)
{
	u32 size = 0;
	if (!ack)
		return 0;
	if (ack->msg)
		size += netlink_align(NLA_HDRLEN + u32(strlen(ack->msg)) + 1);
	if (ack->cookie_len)
		size += netlink_align(NLA_HDRLEN + ack->cookie_len);
	if (err) {
		if (ack->bad_attr)
			size += 8;
		if (ack->policy)
			size += nl_policy_desc_size_estimate(ack->policy);
		if (ack->miss_type)
			size += 8;
		if (ack->miss_nest)
			size += 8;
	}
	return size;
}

void ack_attrs_fill(skbuff *skb, const netlink_msg_header *h, int err,
		    const netlink_extack_record *ack)
{
	u32 off;
	bool ok = true;
	if (ack->msg)
		ok &= nla_put_string(skb, NLMSGERR_ATTR_MSG, ack->msg) == 0;
	if (ack->cookie_len)
		ok &= nla_put(skb, NLMSGERR_ATTR_COOKIE, ack->cookie_len, ack->cookie) == 0;
	if (err) {
		if (netlink_offset_in_request(h, ack->bad_attr, &off))
			ok &= nla_put_u32(skb, NLMSGERR_ATTR_OFFS, off) == 0;
		if (ack->policy)
			ok &= nl_policy_desc_write_entry(skb, ack->policy, NLMSGERR_ATTR_POLICY) !=
			      -ENOBUFS;
		if (ack->miss_type)
			ok &= nla_put_u32(skb, NLMSGERR_ATTR_MISS_TYPE, ack->miss_type) == 0;
		if (netlink_offset_in_request(h, ack->miss_nest, &off))
			ok &= nla_put_u32(skb, NLMSGERR_ATTR_MISS_NEST, off) == 0;
	}
	WARN_ON_ONCE(!ok);
}

/*
 * A request's report, empty: only the fields that say what was reported
 * are cleared (the rest is written before it is read), not the whole record.
 */
void report_clear(netlink_extack_record *ack)
{
	ack->msg = nullptr;
	ack->bad_attr = nullptr;
	ack->policy = nullptr;
	ack->miss_nest = nullptr;
	ack->miss_type = 0;
	ack->cookie_len = 0;
}

} // namespace

extern "C" {

void netlink_send_ack(skbuff *in, netlink_msg_header *h, int err, const netlink_extack_record *ack)
{
	/* The requester sent the buffer; the unit's kernel socket, its owner now, answers. */
	sock *ssk = netlink_meta(in)->sk;
	sock *ksk = in->sk ? in->sk : ssk;
	u32 portid = netlink_meta(in)->portid;
	u32 flags = ssk ? netlink_socket_flags(ssk) : 0;
	bool capped = !err || (flags & NETLINK_F_CAP_ACK);
	u16 ack_flags = capped ? NLM_F_CAPPED : 0;
	u32 attrs = (flags & NETLINK_F_EXT_ACK) ? ack_attrs_size(h, err, ack) : 0;
	if (attrs)
		ack_flags |= NLM_F_ACK_TLVS;
	u32 payload = capped ? 4 + NLMSG_HDRLEN : 4 + h->len;
	skbuff *skb = __alloc_skb(netlink_align(NLMSG_HDRLEN + payload) + attrs, GFP_KERNEL);
	if (!skb) {
		if (ssk) {
			ssk->err = ENOBUFS;
			ssk->error_report(ssk);
		}
		return;
	}
	netlink_msg_header *r =
	    netlink_msg_header_put(skb, portid, h->seq, NLMSG_ERROR, payload, ack_flags);
	auto *body = static_cast<u8 *>(nlmsg_data(r));
	memcpy(body, &err, 4);
	memcpy(body + 4, h, capped ? NLMSG_HDRLEN : h->len);
	if (attrs)
		ack_attrs_fill(skb, h, err, ack);
	netlink_msg_end(skb, r);
	netlink_meta(skb)->portid = 0;
	if (in->sk)
		(void)netlink_unicast_reply(in, skb);
	else if (ksk)
		(void)netlink_unicast(ksk, skb, portid, 1);
	else
		skb_free_now(skb);
}

int netlink_receive_each_message(skbuff *skb, int (*handler)(skbuff *skb, netlink_msg_header *h,
							     netlink_extack_record *ack))
{
	while (skb->len >= NLMSG_HDRLEN) {
		netlink_extack_record ack;
		report_clear(&ack);
		auto *h = reinterpret_cast<netlink_msg_header *>(skb->data);
		if (h->len < NLMSG_HDRLEN || h->len > skb->len)
			break;
		int err = 0;
		if ((h->nlmsg_flags & NLM_F_REQUEST) && h->type >= NLMSG_MIN_TYPE)
			err = handler(skb, h, &ack);
		if (err != -EINTR && (err || (h->nlmsg_flags & NLM_F_ACK)))
			netlink_send_ack(skb, h, err, &ack);
		u32 step = netlink_align(h->len);
		(void)skb_pull(skb, step < skb->len ? step : skb->len);
	}
	return 0;
}

int netlink_begin_dump(sock *ssk, skbuff *skb, const netlink_msg_header *h,
		       const netlink_dump_setup *setup) NO_THREAD_SAFETY_ANALYSIS
{
	(void)skb_get(skb);
	netlink_socket_record *n =
	    netlink_lookup_port(sock_net(ssk), nlk_of(ssk)->unit, netlink_meta(skb)->portid);
	if (!n) {
		skb_free_now(skb);
		return -ECONNREFUSED;
	}
	mutex_lock(&n->dump_lock);
	int err = 0;
	if (n->dump_running)
		err = -EBUSY;
	else if (setup->owner && !try_module_get(setup->owner))
		err = -EPROTONOSUPPORT;
	if (!err) {
		netlink_dump_state &d = n->dump;
		d = {};
		d.skb = skb;
		d.nlh = h;
		d.dump = setup->dump;
		d.done = setup->done;
		d.data = setup->data;
		d.owner = setup->owner;
		d.min_dump_alloc = setup->min_dump_alloc;
		d.flags = setup->flags;
		d.strict_check = netlink_requester_strict_check(skb);
		if (setup->start) {
			d.extack = setup->extack;
			err = setup->start(&d);
			d.extack = nullptr;
			if (err && d.owner)
				module_put(d.owner);
		}
	}
	if (err) {
		mutex_unlock(&n->dump_lock);
		sock_put(&n->sk);
		skb_free_now(skb);
		return err;
	}
	n->dump_running = true;
	n->dump_status = NETLINK_DUMP_MORE;
	err = netlink_dump_step(&n->sk, true);
	sock_put(&n->sk);
	return err ? err : -EINTR;
}

int netlink_dump_step(sock *sk, bool lock_held) NO_THREAD_SAFETY_ANALYSIS
{
	netlink_socket_record *n = nlk_of(sk);
	if (!lock_held)
		mutex_lock(&n->dump_lock);
	netlink_dump_state &d = n->dump;
	skbuff *skb = nullptr;
	int err = -EINVAL;
	if (!n->dump_running)
		goto fail;
	{
		/* Sized to what the requester last offered to read, at least the floor. */
		u32 size = d.min_dump_alloc > 3840 ? d.min_dump_alloc : 3840;
		if (n->max_recvmsg_len > size) {
			skb = __alloc_skb(n->max_recvmsg_len, (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) |
								  __GFP_NOWARN | __GFP_NORETRY);
			if (skb)
				size = n->max_recvmsg_len;
		}
		if (!skb)
			skb = __alloc_skb(size, GFP_KERNEL);
		err = -ENOBUFS;
		if (!skb)
			goto fail;
		int used = atomic_read(&sk->rmem_alloc);
		if (used >= sk->rcvbuf || used + int(skb->truesize) < used)
			goto fail;
		if (skb_tailroom(skb) > size)
			skb_reserve(skb, skb_tailroom(skb) - size);
		skb_set_owner_r(skb, sk);

		netlink_extack_record ack;
		report_clear(&ack);
		if (n->dump_status > 0) {
			d.extack = &ack;
			int r = d.dump(skb, &d);
			if (r == -EMSGSIZE && skb->len)
				r = int(skb->len);
			n->dump_status = r;
			d.extack = nullptr;
		}
		if (n->dump_status > 0 || skb_tailroom(skb) < 20) {
			mutex_unlock(&n->dump_lock);
			if (sk_filter_trim_cap(sk, skb, 1))
				skb_free_now(skb);
			else
				(void)netlink_queue_to_receiver(sk, skb);
			return 0;
		}
		u32 portid = netlink_meta(d.skb)->portid;
		netlink_msg_header *h = netlink_msg_header_put(
		    skb, portid, d.nlh->seq, NLMSG_DONE, 4, u16(NLM_F_MULTI | d.answer_flags));
		if (!h) {
			WARN_ON_ONCE(1);
			goto fail;
		}
		if (d.prev_seq && d.prev_seq != d.seq)
			h->nlmsg_flags |= NLM_F_DUMP_INTR;
		d.prev_seq = d.seq;
		int status = n->dump_status;
		memcpy(nlmsg_data(h), &status, 4);
		u32 attrs =
		    (n->flags & NETLINK_F_EXT_ACK) ? ack_attrs_size(d.nlh, status, &ack) : 0;
		if (attrs) {
			h->nlmsg_flags |= NLM_F_ACK_TLVS;
			if (skb_tailroom(skb) >= attrs) {
				ack_attrs_fill(skb, d.nlh, status, &ack);
				netlink_msg_end(skb, h);
			}
		}
		if (sk_filter_trim_cap(sk, skb, 1))
			skb_free_now(skb);
		else
			(void)netlink_queue_to_receiver(sk, skb);
		if (d.done)
			(void)d.done(&d);
		n->dump_running = false;
		skbuff *request = d.skb;
		module *owner = d.owner;
		d.skb = nullptr;
		mutex_unlock(&n->dump_lock);
		if (owner)
			module_put(owner);
		skb_free_now(request);
		return 0;
	}
fail:
	mutex_unlock(&n->dump_lock);
	if (skb)
		skb_free_now(skb);
	return err;
}

} // extern "C"

void netlink_dump_abandon(netlink_socket_record *n)
{
	mutex_lock(&n->dump_lock);
	if (n->dump_running) {
		if (n->dump.done)
			(void)n->dump.done(&n->dump);
		if (n->dump.owner)
			module_put(n->dump.owner);
		skb_free_now(n->dump.skb);
		n->dump.skb = nullptr;
		n->dump_running = false;
	}
	mutex_unlock(&n->dump_lock);
}
