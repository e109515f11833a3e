/*
 * Socket buffers, least form: one linear data area with its length, for
 * the kernel's own netlink messages. The network core replaces it.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

struct sock;

struct sk_buff {
	u8 *data;
	u32 len;  /* bytes used */
	u32 size; /* room */
};

/* Why a buffer is dropped (a reason word the drop reports). */
enum skb_drop_reason : u32 {
	SKB_CONSUMED = 0,
	SKB_DROP_REASON_NOT_SPECIFIED = 2,
};

extern "C" {
/* A buffer with size bytes of room, or none. */
sk_buff *skbuff_alloc(u32 size, gfp_mask flags);
/* A copy of skb's bytes in a buffer of its own, or none. */
sk_buff *skb_clone(const sk_buff *skb, gfp_mask flags);
/* Cuts the used bytes to len (never lengthens). */
void skb_trim(sk_buff *skb, u32 len);
/* Room for len more bytes at the end: their address, or none when it does not fit. */
void *skb_put_room(sk_buff *skb, u32 len);
/* Frees skb (none: nothing) for the given reason. */
void sk_skb_reason_drop(sock *sk, sk_buff *skb, skb_drop_reason reason);
}
