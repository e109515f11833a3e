/*
 * Receive coalescing: a receiver (one device queue) holds packets of the
 * flows it has seen in this poll, and the protocol layers, through the
 * packet offloads' receive operations, merge each arriving packet into a
 * held one of its flow or ask for the held one to be completed and handed
 * up at once. The per-packet state lives in the control area: the
 * gro_control_block of netdevice.h, then gro_packet_state.
 */
#pragma once

#include <norva/list.h>
#include <norva/netdevice.h>
#include <norva/skbuff.h>
#include <norva/types.h>

/* What a held packet carries beyond gro_control_block, right after it in the control area. */
struct gro_packet_state {
	u16 count;    /* segments merged into it (1: only itself) */
	u8 fixed_id;  /* IPv4 identifications that stay fixed: bit 0 outer header, bit 1 inner */
	u8 csum_cnt;  /* checksum levels verified and not yet used by a layer */
	u8 is_ipv6;   /* set by the UDP layer: the datagram travels over IPv6 */
	skbuff *last; /* the last packet chained behind it, or itself */
};
static_assert(sizeof(gro_control_block) % alignof(gro_packet_state) == 0 &&
	      sizeof(gro_control_block) + sizeof(gro_packet_state) <= SKB_CB_SIZE);
static inline gro_packet_state *gro_state(skbuff *skb)
{
	return reinterpret_cast<gro_packet_state *>(skb->cb + sizeof(gro_control_block));
}

/* Packets a receiver holds at most; a new flow beyond them completes the oldest. */
constexpr u32 GRO_HELD_MAX = 8;
/* Datagrams one coalesced UDP packet holds at most (its true size stays bounded under floods
 * of small datagrams). */
constexpr u32 GRO_UDP_MAX_SEGMENTS = 64;

struct sock;
struct udp_header;

/* One device queue's held packets and where completed packets go. */
struct gro_receiver {
	list_head held;
	u32 held_count;
	net_device *dev;
	int (*deliver)(skbuff *skb); /* the device's receive entry: netif_receive_skb */
};

extern "C" {

void gro_receiver_init(gro_receiver *r, net_device *dev, int (*deliver)(skbuff *skb));
/* Takes a received packet (data at the network header, protocol set): merged, held, or handed
 * up with whatever held packet it completes. Returns the delivery result of the packet itself
 * (NET_RX_SUCCESS when merged or held). */
int gro_receive(gro_receiver *r, skbuff *skb);
/* Completes and hands up every held packet, oldest first (the end of a poll). */
void gro_flush_all(gro_receiver *r);
/* Appends skb's data past its coalescing offset to the held packet p (as a chained buffer) and
 * marks skb same-flow: 0, or -E2BIG when p would pass the device's coalescing size. */
[[nodiscard]] int gro_merge(skbuff *p, skbuff *skb);
/* Verifies the transport checksum from the coalescing offset to the end, pseudo the unfolded
 * pseudo-header sum: 0 when good. A verified level is used up, or the packet gains one. */
[[nodiscard]] int gro_checksum_complete(skbuff *skb, u32 pseudo);
/* The len bytes at the packet's coalescing offset, pulled into its linear part; none, with the
 * packet marked for flush, when it is shorter. */
void *gro_header_pull(skbuff *skb, u32 len);
/* Whether the network header nh of a new packet may not join the held packet p whose header at
 * the same place is held_nh: IPv4 TTL, TOS, don't-fragment bit and an identification grown by
 * the segments p holds (or fixed, noted on p at its second segment; inner marks the inner header
 * of a tunnel); IPv6 traffic class and hop limit. 0: compatible. */
int gro_network_flush(const u8 *nh, const u8 *held_nh, skbuff *p, bool inner);

/* UDP's core, shared by both families: merges a datagram whose header uh was checked by the
 * family layer into a held one of its flow (sk: the socket found for it, or none); returns the
 * held packet to complete now, or none. */
skbuff *udp_coalesce_receive(list_head *head, skbuff *skb, udp_header *uh, sock *sk);
/* Finishes a coalesced UDP packet whose header is at offset: its length (0 above 65535); a
 * tunnel socket (found by lookup from the header's ports) with a completion hook finishes it as
 * a tunnel packet, else it becomes a train of datagrams of one size with the checksum partial
 * from the header. */
int udp_coalesce_complete(skbuff *skb, int offset, sock *(*lookup)(skbuff *, be16, be16));

} // extern "C"
