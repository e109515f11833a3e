/*
 * The flow dissector, least form: the addresses, protocol and ports of a
 * packet's IPv4 or IPv6 header, and the flow hashes built on them (the
 * symmetric one is the same for both directions of a flow).
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

struct net_namespace;
struct skbuff;

struct flow_keys {
	be16 n_proto;
	u8 ip_proto;
	u8 addr_type; /* 4 or 6, 0 when none */
	u16 thoff;
	u16 is_fragment;
	union {
		struct {
			be32 src;
			be32 dst;
		} v4;
		struct {
			u8 src[16];
			u8 dst[16];
		} v6;
	} addrs;
	be16 sport;
	be16 dport;
};

constexpr u32 FLOW_DISSECTOR_F_STOP_AT_L3 = 0x1;

extern "C" {
/* Fills keys from the packet's network header on (protocol in network order): false when it has
 * no header the dissector knows. */
bool __skb_flow_dissect(const net_namespace *net, const skbuff *skb, flow_keys *keys, be16 proto,
			int nhoff, u32 flags);
u32 flow_keys_hash(const flow_keys *keys);
u32 __skb_get_hash_net(const net_namespace *net, skbuff *skb);
u32 __skb_get_hash_symmetric_net(const net_namespace *net, const skbuff *skb);
/* The protocol under VLAN tags and the bytes they take (none here: the packet's own). */
be16 __vlan_get_protocol_offset(const skbuff *skb, be16 type, int mac_offset, int *depth);
}
