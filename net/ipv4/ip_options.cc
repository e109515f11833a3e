/*
 * IPv4 header options: parsing and checking (of received headers and of
 * a socket's option bytes) with the exact error pointer of a rejected
 * option, the record-route and timestamp slots filled as a packet passes,
 * writing a socket's options into an outgoing header, the options of a
 * reply derived from a request's, and option bytes set by a user.
 */
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/net_namespace.h>
#include <norva/net_utils.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "ipv4_internal.h"

namespace
{

void put_addr(u8 *p, be32 a)
{
	// An address slot can start at an odd byte (three bytes into its option), so it is copied
	// bytewise; storing through a be32 pointer would need alignment.
	memcpy(p, &a, 4);
}

void put_time(u8 *p)
{
	be32 t = inet_ms_timestamp();
	memcpy(p, &t, 4);
}

} // namespace

extern "C" {

// Walks opt->optlen bytes and records where each known option starts. With a packet, free slots
// are filled at once; without one, slots are only reserved by advancing the option's pointer, and
// ip_options_write fills them later. The offsets in opt must start at zero: zero means absent, and
// a nonzero srr, rr, ts or cipso makes a further option of that kind a duplicate error. Returns 0
// or -EINVAL.
int ip_options_parse(net_namespace *net, ipv4_options *opt, skbuff *skb, u8 *data, u32 *info)
{
	/* Offsets count from the header's start: the option bytes begin at 20. */
	u8 *optptr = skb ? skb_network_header(skb) + sizeof(ipv4_header) : data;
	be32 spec_dst = skb ? ip_hdr(skb)->daddr : be32{};
	const u8 *first = optptr;
	auto offset_of = [first](const u8 *p) { return u8(p - first + sizeof(ipv4_header)); };
	int l = opt->optlen;
	u8 *pp_ptr = nullptr;
	for (; l > 0;) {
		switch (*optptr) {
		case IPOPT_END:
			// Whatever follows the end marker is zeroed, and a packet altered this way is flagged
			// because its header checksum no longer matches.
			for (optptr++, l--; l > 0; optptr++, l--) {
				if (*optptr) {
					*optptr = 0;
					opt->flags |= IPOPT_F_CHANGED;
				}
			}
			goto eol;
		case IPOPT_NOOP:
			l--;
			optptr++;
			continue;
		default:
			break;
		}
		if (l < 2) {
			pp_ptr = optptr;
			goto error;
		}
		int optlen = optptr[1];
		// The length counts the type and length bytes, so less than 2 is malformed, and a length
		// beyond the remaining bytes would lead the walk past the options.
		if (optlen < 2 || optlen > l) {
			pp_ptr = optptr;
			goto error;
		}
		switch (*optptr) {
		case IPOPT_SSRR:
		case IPOPT_LSRR:
			if (optlen < 3) {
				pp_ptr = optptr + 1;
				goto error;
			}
			// Option pointers are 1-based: 4 names the byte at index 3, the first slot after type,
			// length and pointer.
			if (optptr[2] < 4) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (opt->srr) {
				pp_ptr = optptr;
				goto error;
			}
			if (!skb) {
				// A socket's route must be unused (pointer 4) and hold at least one whole address,
				// so its length is 7, 11, 15 and so on.
				if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
					pp_ptr = optptr + 1;
					goto error;
				}
				// The first hop moves to faddr, to be the header's destination, and later hops
				// shift down one slot. With length 11, hop two lands in slot one, and the last
				// slot is left for ip_options_write to put the final destination in.
				memcpy(&opt->faddr, &optptr[3], 4);
				if (optlen > 7)
					memmove(&optptr[3], &optptr[7], u32(optlen - 7));
			}
			if (*optptr == IPOPT_SSRR)
				opt->flags |= IPOPT_F_STRICT;
			opt->srr = offset_of(optptr);
			break;
		case IPOPT_RR:
			if (opt->rr) {
				pp_ptr = optptr;
				goto error;
			}
			if (optlen < 3) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 4) {
				pp_ptr = optptr + 2;
				goto error;
			}
			// A pointer beyond the length means the list is full, which is accepted with nothing
			// recorded. Otherwise four bytes must fit: with length 11, pointer 8 is the last that
			// passes, as 8 + 3 = 11.
			if (optptr[2] <= optlen) {
				if (optptr[2] + 3 > optlen) {
					pp_ptr = optptr + 2;
					goto error;
				}
				if (skb) {
					put_addr(&optptr[optptr[2] - 1], spec_dst);
					opt->flags |= IPOPT_F_CHANGED;
				}
				// Advanced with or without a packet, so later code finds the reserved slot at the
				// pointer minus 5: pointer 4 becomes 8, and the slot is at index 3.
				optptr[2] = u8(optptr[2] + 4);
				opt->flags |= IPOPT_F_RR_ADDR;
			}
			opt->rr = offset_of(optptr);
			break;
		case IPOPT_TIMESTAMP:
			if (opt->ts) {
				pp_ptr = optptr;
				goto error;
			}
			if (optlen < 4) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 5) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (optptr[2] <= optlen) {
				u8 *timeptr = nullptr;
				if (optptr[2] + 3 > optlen) {
					pp_ptr = optptr + 2;
					goto error;
				}
				// The low four bits select the slot layout: 0 is a time alone, 1 an address and a
				// time, 3 an address preset by the sender followed by a time.
				switch (optptr[3] & 0xf) {
				case 0:
					timeptr = &optptr[optptr[2] - 1];
					opt->flags |= IPOPT_F_TS_TIME;
					optptr[2] = u8(optptr[2] + 4);
					break;
				case 1:
					if (optptr[2] + 7 > optlen) {
						pp_ptr = optptr + 2;
						goto error;
					}
					if (skb) {
						put_addr(&optptr[optptr[2] - 1], spec_dst);
						timeptr = &optptr[optptr[2] + 3];
					}
					opt->flags |= IPOPT_F_TS_ADDR | IPOPT_F_TS_TIME;
					optptr[2] = u8(optptr[2] + 8);
					break;
				case 3: {
					if (optptr[2] + 7 > optlen) {
						pp_ptr = optptr + 2;
						goto error;
					}
					be32 addr;
					memcpy(&addr, &optptr[optptr[2] - 1], 4);
					// The preset address belongs to another host, so the slot is left for it and
					// the pointer does not move.
					if (fib_addr_kind(net, addr) == RTN_UNICAST)
						break;
					if (skb)
						timeptr = &optptr[optptr[2] + 3];
					opt->flags |= IPOPT_F_TS_TIME;
					optptr[2] = u8(optptr[2] + 8);
					break;
				}
				default:
					// Other layouts are tolerated in a packet, but a socket may set them only with
					// CAP_NET_RAW in the namespace's owner.
					if (!skb && !ns_capable(net->user_ns, CAP_NET_RAW)) {
						pp_ptr = optptr + 3;
						goto error;
					}
					break;
				}
				if (timeptr) {
					if (skb) {
						put_time(timeptr);
						opt->flags |= IPOPT_F_CHANGED;
					} else {
						timeptr = nullptr;
					}
				}
			} else if ((optptr[3] & 0xf) != 3) {
				// No slot is left: the high four bits count hosts that could not record a time.
				// 0x21 becomes 0x31, and a count of 15 cannot grow, so the option is rejected.
				// Layout 3 is not counted.
				u8 overflow = optptr[3] >> 4;
				if (overflow == 15) {
					pp_ptr = optptr + 3;
					goto error;
				}
				if (skb) {
					optptr[3] = u8((optptr[3] & 0xf) | ((overflow + 1) << 4));
					opt->flags |= IPOPT_F_CHANGED;
				}
			}
			opt->ts = offset_of(optptr);
			break;
		case IPOPT_RA:
			if (optlen < 4) {
				pp_ptr = optptr + 1;
				goto error;
			}
			// Only a zero value is recorded as a router alert; another value passes without error
			// and leaves the offset unset.
			if (optptr[2] == 0 && optptr[3] == 0)
				opt->router_alert = offset_of(optptr);
			break;
		case IPOPT_CIPSO:
			if ((!skb && !ns_capable(net->user_ns, CAP_NET_RAW)) || opt->cipso) {
				pp_ptr = optptr;
				goto error;
			}
			opt->cipso = offset_of(optptr);
			if (optlen <= 7) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (!optptr[2] && !optptr[3] && !optptr[4] && !optptr[5]) {
				pp_ptr = optptr + 2;
				goto error;
			}
			// Tags start at byte 6, each with its own length in its second byte. A zero length is
			// refused because the loop would never advance, and one above the remaining bytes
			// would overrun the option.
			for (int t = 6; t < optlen;) {
				int left = optlen - t;
				if (left == 1) {
					pp_ptr = optptr + t;
					goto error;
				}
				int tl = optptr[t + 1];
				if (!tl || tl > left) {
					pp_ptr = optptr + t + 1;
					goto error;
				}
				t += tl;
			}
			break;
		default:
			if (!skb && !ns_capable(net->user_ns, CAP_NET_RAW)) {
				pp_ptr = optptr;
				goto error;
			}
			break;
		}
		l -= optlen;
		optptr += optlen;
	}
eol:
	return 0;
error:
	// The offset of the offending byte goes in the top octet, where an ICMP parameter problem
	// carries its pointer: offset 22 gives 0x16000000.
	if (info)
		*info = u32(offset_of(pp_ptr)) << 24;
	return -EINVAL;
}

int ip_options_check(net_namespace *net, ipv4_options *opt, skbuff *skb)
{
	u32 info = 0;
	int err = ip_options_parse(net, opt, skb, nullptr, &info);
	if (err && skb)
		icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32(info));
	return err;
}

// Expects opt->srr to be set by an earlier parse. It consumes slots that name this host until one
// leads elsewhere, which becomes opt->nexthop for ip_forward_options, or until the list ends, when
// the packet stays here. A negative return leaves freeing the packet to the caller.
int ip_options_source_route_input(skbuff *skb, net_device *dev)
{
	ipv4_options *opt = &ipv4_cb(skb)->opt;
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	if (!rt)
		return 0;
	if (skb->pkt_type != SKB_PKT_HOST)
		return -EINVAL;
	if (rt->type == RTN_UNICAST) {
		/* Not for this host: a loose route goes on towards the header's destination; a
		 * strict one may not. */
		if (!(opt->flags & IPOPT_F_STRICT))
			return 0;
		// Byte 16 of the header is where the destination address starts, the field at fault for a
		// strict route.
		icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32(16u << 24));
		return -EINVAL;
	}
	if (rt->type != RTN_LOCAL)
		return -EINVAL;
	u8 *optptr = skb_network_header(skb) + opt->srr;
	ipv4_header *h = ip_hdr(skb);
	u32 space = optptr[1];
	for (u32 ptr = optptr[2]; ptr <= space; ptr += 4) {
		if (ptr + 3 > space) {
			icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32(u32(opt->srr + 2) << 24));
			return -EINVAL;
		}
		be32 hop;
		memcpy(&hop, &optptr[ptr - 1], 4);
		/* Routed afresh towards the slot's address, the old route kept aside. */
		unsigned long old = skb->dst_ref;
		skb->dst_ref = 0;
		u32 reason = ipv4_input_route(skb, hop, h->saddr, h->tos & 0xfc, dev);
		auto *next = reinterpret_cast<rtable *>(skb_dst(skb));
		if (reason || !next || (next->type != RTN_UNICAST && next->type != RTN_LOCAL)) {
			// Whatever the lookup attached is dropped and the old route put back, so the packet
			// again owns exactly the reference it came with.
			skb_dst_drop(skb);
			skb->dst_ref = old;
			return -EINVAL;
		}
		// A borrowed route (SKB_DST_NOREF) holds no reference, so releasing it would unbalance the
		// count.
		if (old && !(old & SKB_DST_NOREF))
			dst_release(reinterpret_cast<dst *>(old));
		if (next->type == RTN_UNICAST) {
			/* The next hop is elsewhere: forwarding rewrites the slot. */
			opt->nexthop = hop;
			opt->flags |= IPOPT_F_SRR_HIT | IPOPT_F_CHANGED;
			return 0;
		}
		/* The hop is this host: on to the next slot. */
		h->daddr = hop;
		opt->flags |= IPOPT_F_CHANGED;
	}
	return 0;
}

// The header's source address must already be in place, since it is copied into the reserved
// slots. daddr is the final destination, while the header itself may carry the first hop of a
// source route.
void ip_options_write(skbuff *skb, const ipv4_options_block *blk, be32 daddr, rtable *)
{
	ipv4_options *opt = &ipv4_cb(skb)->opt;
	*opt = blk->opt;
	u8 *h = skb_network_header(skb);
	memcpy(h + sizeof(ipv4_header), blk->data, blk->opt.optlen);
	be32 saddr = reinterpret_cast<ipv4_header *>(h)->saddr;
	if (opt->srr)
		put_addr(h + opt->srr + h[opt->srr + 1] - 4, daddr);
	if (opt->rr && (opt->flags & IPOPT_F_RR_ADDR))
		put_addr(h + opt->rr + h[opt->rr + 2] - 5, saddr);
	// The pointer is already past the reserved slot. For an address and time it went from 5 to 13,
	// so the address is at 13 - 9 = 4 and the time at 13 - 5 = 8.
	if (opt->ts) {
		if (opt->flags & IPOPT_F_TS_ADDR)
			put_addr(h + opt->ts + h[opt->ts + 2] - 9, saddr);
		if (opt->flags & IPOPT_F_TS_TIME)
			put_time(h + opt->ts + h[opt->ts + 2] - 5);
	}
}

// Undoes the parse of a socket's bytes, giving back the form the user set: the first hop returns
// to slot one, reserved slots are zeroed and pointers step back.
void ip_options_restore(ipv4_options_block *blk)
{
	ipv4_options *opt = &blk->opt;
	/* Offsets count from a 20-byte header before the option bytes. */
	auto at = [blk](u8 off) { return blk->data + off - sizeof(ipv4_header); };
	if (opt->srr) {
		u8 *p = at(opt->srr);
		// The hops must move up before faddr is written, or the hop now in slot one would be lost.
		// Length 11 moves four bytes; length 7 moves none.
		memmove(p + 7, p + 3, p[1] - 7u);
		put_addr(p + 3, opt->faddr);
	}
	if (opt->rr && (opt->flags & IPOPT_F_RR_ADDR)) {
		u8 *p = at(opt->rr);
		p[2] = u8(p[2] - 4);
		memset(&p[p[2] - 1], 0, 4);
	}
	if (opt->ts) {
		u8 *p = at(opt->ts);
		if (opt->flags & IPOPT_F_TS_TIME) {
			p[2] = u8(p[2] - 4);
			memset(&p[p[2] - 1], 0, 4);
			// Layout 3 advanced the pointer by 8 but set only the time flag, so four more bytes
			// are taken back; the preset address itself is kept.
			if ((p[3] & 15) == 3)
				p[2] = u8(p[2] - 4);
		}
		if (opt->flags & IPOPT_F_TS_ADDR) {
			p[2] = u8(p[2] - 4);
			memset(&p[p[2] - 1], 0, 4);
		}
	}
}

void ip_forward_options(skbuff *skb)
{
	ipv4_options *opt = &ipv4_cb(skb)->opt;
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	u8 *raw = skb_network_header(skb);
	ipv4_header *h = ip_hdr(skb);
	/* Each slot takes this host's address on the way out, for the header as it then is. */
	if (opt->rr && (opt->flags & IPOPT_F_RR_ADDR)) {
		// Replaces the address the parse put in this slot, the packet's destination, with the one
		// chosen for the outgoing route.
		ipv4_route_option_source(raw + opt->rr + raw[opt->rr + 2] - 5, skb, rt);
		opt->flags |= IPOPT_F_CHANGED;
	}
	if (opt->srr && (opt->flags & IPOPT_F_SRR_HIT)) {
		u8 *optptr = raw + opt->srr;
		u32 space = optptr[1], ptr = optptr[2];
		// Searches from the pointer for the slot holding the next hop chosen on input; slots
		// before it named this host.
		for (; ptr <= space && ptr + 3 <= space; ptr += 4)
			if (!memcmp(&opt->nexthop, &optptr[ptr - 1], 4))
				break;
		if (ptr + 3 <= space) {
			opt->flags |= IPOPT_F_CHANGED;
			// The next hop and this host's address trade places: the hop becomes the destination,
			// the slot records this host, and the pointer moves past it.
			h->daddr = opt->nexthop;
			ipv4_route_option_source(&optptr[ptr - 1], skb, rt);
			optptr[2] = u8(ptr + 4);
		} else if (net_ratelimit()) {
			_printk(KERN_CRIT "IPv4: %s(): Argh! Destination lost!\n",
				"ip_forward_options");
		}
		if (opt->ts && (opt->flags & IPOPT_F_TS_ADDR)) {
			ipv4_route_option_source(raw + opt->ts + raw[opt->ts + 2] - 9, skb, rt);
			opt->flags |= IPOPT_F_CHANGED;
		}
	}
	// One checksum update covers all changes, including those made during parsing and source
	// routing, so it has to come last.
	if (opt->flags & IPOPT_F_CHANGED) {
		opt->flags &= u8(~IPOPT_F_CHANGED);
		ip_send_check(h);
	}
}

// Builds options in the form a parsed socket block has, with slots reserved and flagged for
// ip_options_write. A request without options gives an empty block and 0; a slot that does not fit
// gives -EINVAL.
int ip_options_reply(net_namespace *net, ipv4_options_block *reply, skbuff *skb,
		     const ipv4_options *sopt)
{
	*reply = {};
	if (!sopt->optlen)
		return 0;
	ipv4_options *dopt = &reply->opt;
	u8 *dptr = reply->data;
	const u8 *sptr = skb_network_header(skb);
	if (sopt->rr) {
		u32 optlen = sptr[sopt->rr + 1];
		u32 soffset = sptr[sopt->rr + 2];
		dopt->rr = u8(dopt->optlen + sizeof(ipv4_header));
		memcpy(dptr, sptr + sopt->rr, optlen);
		if ((sopt->flags & IPOPT_F_RR_ADDR) && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[2] = u8(soffset + 4);
			dopt->flags |= IPOPT_F_RR_ADDR;
		}
		dptr += optlen;
		dopt->optlen = u8(dopt->optlen + optlen);
	}
	if (sopt->ts) {
		u32 optlen = sptr[sopt->ts + 1];
		u32 soffset = sptr[sopt->ts + 2];
		dopt->ts = u8(dopt->optlen + sizeof(ipv4_header));
		memcpy(dptr, sptr + sopt->ts, optlen);
		if (soffset <= optlen) {
			if (sopt->flags & IPOPT_F_TS_ADDR) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				dopt->flags |= IPOPT_F_TS_ADDR;
				soffset += 4;
			}
			if (sopt->flags & IPOPT_F_TS_TIME) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				// For layout 3 a slot is claimed only if the next preset address is not another
				// host's and all eight bytes fit, matching the parse.
				if ((dptr[3] & 0xf) != 3) {
					dopt->flags |= IPOPT_F_TS_TIME;
					soffset += 4;
				} else if (soffset + 7 <= optlen) {
					be32 addr;
					memcpy(&addr, dptr + soffset - 1, 4);
					if (fib_addr_kind(net, addr) != RTN_UNICAST) {
						dopt->flags |= IPOPT_F_TS_TIME;
						soffset += 8;
					}
				}
			}
			dptr[2] = u8(soffset);
		}
		dptr += optlen;
		dopt->optlen = u8(dopt->optlen + optlen);
	}
	if (sopt->srr) {
		const u8 *start = sptr + sopt->srr;
		u32 optlen = start[1];
		u32 soffset = start[2];
		int doffset = 0;
		// Only hops already visited are reversed. A used-up route of length 11 has pointer 12;
		// less 4 this is 8, so faddr takes the last slot, and the loop copies the earlier ones
		// backwards.
		if (soffset > optlen)
			soffset = optlen + 1;
		soffset -= 4;
		if (soffset > 3) {
			memcpy(&dopt->faddr, &start[soffset - 1], 4);
			for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
			be32 first;
			memcpy(&first, &start[soffset + 3], 4);
			// If the first recorded hop is the requester itself, it is dropped, as the final
			// destination will fill the last slot anyway. A route left with no slot is omitted.
			if (first == ip_hdr(skb)->saddr)
				doffset -= 4;
		}
		if (doffset > 3) {
			dopt->srr = u8(dopt->optlen + sizeof(ipv4_header));
			dptr[0] = start[0];
			dptr[1] = u8(doffset + 3);
			dptr[2] = 4;
			dptr += doffset + 3;
			dopt->optlen = u8(dopt->optlen + doffset + 3);
			if (sopt->flags & IPOPT_F_STRICT)
				dopt->flags |= IPOPT_F_STRICT;
		}
	}
	if (sopt->cipso) {
		u32 optlen = sptr[sopt->cipso + 1];
		dopt->cipso = u8(dopt->optlen + sizeof(ipv4_header));
		memcpy(dptr, sptr + sopt->cipso, optlen);
		dptr += optlen;
		dopt->optlen = u8(dopt->optlen + optlen);
	}
	// The header length counts 4-byte words, so 11 option bytes are padded to 12.
	while (dopt->optlen & 3) {
		*dptr++ = IPOPT_END;
		dopt->optlen++;
	}
	return 0;
}

// On success *blk is freed and replaced by the new block, or by null when len is 0. On failure the
// old block stays in force untouched.
int ip_options_from_user(net_namespace *net, ipv4_options_block **blk, sockopt_pointer bytes,
			 u32 len)
{
	if (len > IPV4_OPTIONS_MAX)
		return -EINVAL;
	if (!len) {
		kfree(*blk);
		*blk = nullptr;
		return 0;
	}
	auto *b =
	    static_cast<ipv4_options_block *>(kzalloc(sizeof(ipv4_options_block), GFP_KERNEL));
	if (!b)
		return -ENOMEM;
	if (bytes.is_kernel)
		memcpy(b->data, bytes.p, len);
	else if (_copy_from_user(b->data, bytes.p, len)) {
		kfree(b);
		return -EFAULT;
	}
	// Rounded up to whole words, 7 to 8 for example; the added bytes are zero from kzalloc and
	// read as end markers.
	b->opt.optlen = u8((len + 3) & ~3u);
	if (ip_options_parse(net, &b->opt, nullptr, b->data, nullptr)) {
		kfree(b);
		return -EINVAL;
	}
	// Checked after the parse, which is what reveals a source route.
	if (b->opt.srr && !ns_capable(net->user_ns, CAP_NET_RAW)) {
		kfree(b);
		return -EPERM;
	}
	// The old block goes only now that nothing can fail any more.
	kfree(*blk);
	*blk = b;
	return 0;
}

} // extern "C"
