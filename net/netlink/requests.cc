/*
 * Netlink requests: the loop that splits a request buffer into messages
 * and runs a component's handler on each, and the acknowledgement with
 * its extended attributes (text, offending attribute, cookie, missing
 * attribute and its nest).
 */
#include <norva/errno.h>
#include <norva/kernel.h>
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
	      NLMSGERR_ATTR_MISS_TYPE = 5, NLMSGERR_ATTR_MISS_NEST = 6;

/* Whether p lies in the request's payload, with its offset from the header. */
bool offset_in_request(const netlink_msg_header *h, const void *p, u32 *offset)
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
		if (offset_in_request(h, ack->bad_attr, &off))
			ok &= nla_put_u32(skb, NLMSGERR_ATTR_OFFS, off) == 0;
		if (ack->miss_type)
			ok &= nla_put_u32(skb, NLMSGERR_ATTR_MISS_TYPE, ack->miss_type) == 0;
		if (offset_in_request(h, ack->miss_nest, &off))
			ok &= nla_put_u32(skb, NLMSGERR_ATTR_MISS_NEST, off) == 0;
	}
	WARN_ON_ONCE(!ok);
}

} // namespace

extern "C" {

void netlink_send_ack(skbuff *in, netlink_msg_header *h, int err, const netlink_extack_record *ack)
{
	sock *ssk = netlink_meta(in)->sk;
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
	if (ssk)
		(void)netlink_deliver_unicast(ssk, skb, portid, true);
	else
		skb_free_now(skb);
}

int netlink_receive_each_message(skbuff *skb, int (*handler)(skbuff *skb, netlink_msg_header *h,
							     netlink_extack_record *ack))
{
	while (skb->len >= NLMSG_HDRLEN) {
		netlink_extack_record ack = {};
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

} // extern "C"
