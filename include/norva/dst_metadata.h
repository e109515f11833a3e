/*
 * Metadata destinations: a packet's route that carries no route but what
 * a metadata tunnel received it with (or what a reply is to be sent
 * with): the tunnel key (id, the outer addresses, flags, TOS and TTL), the
 * mode (transmit, IPv6) and the tunnel options after the record.
 */
#pragma once
#include <norva/dst.h>
#include <norva/gfp.h>
#include <norva/skbuff.h>
#include <norva/types.h>

struct ip_tunnel_key {
	u64 tun_id;
	union {
		struct {
			be32 src, dst;
		} ipv4;
		struct {
			u8 src[16], dst[16];
		} ipv6;
	} u;
	u16 tun_flags;
	u8 tos;
	u8 ttl;
	be32 label;
	be16 tp_src, tp_dst;
};

/* Mode bits. */
constexpr u8 IP_TUNNEL_INFO_TX = 0x1, IP_TUNNEL_INFO_IPV6 = 0x2;

struct ip_tunnel_info {
	ip_tunnel_key key;
	u8 options_len;
	u8 mode;
};

constexpr u32 METADATA_IP_TUNNEL = 0, METADATA_HW_PORT_MUX = 1;

struct metadata_dst {
	dst d;
	u32 type;
	ip_tunnel_info tun_info;
	/* options_len bytes of tunnel options follow */
};

extern "C" {
/* A new metadata destination with room for optslen option bytes (one reference), or none. */
[[nodiscard]] metadata_dst *metadata_dst_create(u8 optslen, u32 type, gfp_mask gfp);
}

static inline u8 *ip_tunnel_info_opts(metadata_dst *md)
{
	return reinterpret_cast<u8 *>(md + 1);
}

/* The packet's route when it is a metadata destination, else none. */
static inline metadata_dst *skb_metadata_dst(const skbuff *skb)
{
	dst *d = skb_dst(skb);
	return d && (d->flags & DST_METADATA) ? reinterpret_cast<metadata_dst *>(d) : nullptr;
}
