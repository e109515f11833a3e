/*
 * Why TCP freed a received segment. The codes sit in TCP's own range of
 * the buffer-free reasons (protocol number 6 in the upper 16 bits, the
 * core's reasons below 0x10000) and go to sk_skb_reason_drop with the
 * segment; a drop with a reason also counts on the socket's drop count.
 */
#pragma once

#include <norva/types.h>

enum class tcp_drop_reason : u32 {
	TCP_FLAGS = 6u << 16 | 1, /* flags that make no sense in this state */
	TCP_RESET,                /* a reset, taken or answered by a challenge */
	TCP_INVALID_SYN,          /* a SYN inside the window: answered by a challenge */
	TCP_CLOSE,                /* a segment for a closed socket */
	TCP_FASTOPEN,             /* Fast Open data the listener refused */
	TCP_OLD_ACK,              /* an ACK below SND.UNA where none may be */
	TCP_TOO_OLD_ACK,          /* an ACK further below SND.UNA than ever acknowledged */
	TCP_ACK_UNSENT_DATA,      /* an ACK of data never sent */
	TCP_INVALID_ACK_SEQUENCE, /* an ACK a handshake cannot take */
	TCP_RFC7323_PAWS,         /* an old timestamp on a segment */
	TCP_RFC7323_PAWS_ACK,     /* an old timestamp on an old ACK */
	TCP_OLD_SEQUENCE,         /* a segment wholly before the window */
	TCP_INVALID_SEQUENCE,     /* a segment starting past the window */
	TCP_INVALID_END_SEQUENCE, /* a segment ending past the window */
	TCP_ABORT_ON_DATA,        /* new data for a socket that will never read it */
	TCP_ZEROWINDOW,           /* data while the offered window is closed */
	TCP_OLD_DATA,             /* data that arrived already */
	TCP_OVERWINDOW,           /* data beyond the window */
	TCP_OFOMERGE,             /* out-of-order data already held */
	TCP_OFO_DROP,             /* out-of-order data overtaken by the in-order stream */
	TCP_OFO_QUEUE_PRUNE,      /* out-of-order data freed for memory */
	TCP_CSUM,                 /* a bad checksum */
	PROTO_MEM,                /* no receive memory left */
	TCP_RFC7323_TSECR,        /* a timestamp echo no SYN-ACK of the request carried */
	TCP_LISTEN_OVERFLOW,      /* a final ACK with the accept queue full */
};
