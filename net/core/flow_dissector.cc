/*
 * The flow dissector (norva/flow_dissector.h): reads the network and
 * transport headers a flow is told apart by, and hashes them with a key
 * drawn once.
 */
#include <norva/flow_dissector.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/random.h>
#include <norva/siphash.h>
#include <norva/string.h>

namespace
{

constinit siphash_key_t flow_key = {};
constinit bool flow_key_ready = false;

// The key is filled in before the flag is set with release order, so a caller that reads the flag
// as true with acquire order also sees the whole key.
const siphash_key_t *hash_key(void)
{
	if (!__atomic_load_n(&flow_key_ready, __ATOMIC_ACQUIRE)) {
		siphash_key_t k;
		get_random_bytes(&k, sizeof(k));
		flow_key = k;
		__atomic_store_n(&flow_key_ready, true, __ATOMIC_RELEASE);
	}
	return &flow_key;
}

bool read_at(const skbuff *skb, int offset, void *to, u32 len)
{
	// A negative offset is refused before the cast, which would turn it into a huge unsigned one.
	return offset >= 0 && skb_copy_bits(skb, u32(offset), to, len) == 0;
}

// Protocols whose header opens with the source and destination ports, two bytes each, as the
// dissector reads them.
bool has_ports(u8 proto)
{
	return proto == 6 || proto == 17 || proto == 132 || proto == 33 || proto == 136;
}

/* The keys with each pair in one order, so both directions hash alike. */
void make_symmetric(flow_keys *k)
{
	if (k->addr_type == 4) {
		// Addresses and ports are swapped together, so each port stays with its address. With
		// equal addresses the ports decide: 80 to 53 becomes 53 to 80, which is also what the
		// reply gives.
		if (be32_to_cpu(k->addrs.v4.dst) < be32_to_cpu(k->addrs.v4.src) ||
		    (k->addrs.v4.dst == k->addrs.v4.src &&
		     be16_to_cpu(k->dport) < be16_to_cpu(k->sport))) {
			be32 a = k->addrs.v4.src;
			k->addrs.v4.src = k->addrs.v4.dst;
			k->addrs.v4.dst = a;
			be16 p = k->sport;
			k->sport = k->dport;
			k->dport = p;
		}
	} else if (k->addr_type == 6) {
		int c = memcmp(k->addrs.v6.dst, k->addrs.v6.src, 16);
		if (c < 0 || (c == 0 && be16_to_cpu(k->dport) < be16_to_cpu(k->sport))) {
			u8 a[16];
			memcpy(a, k->addrs.v6.src, 16);
			memcpy(k->addrs.v6.src, k->addrs.v6.dst, 16);
			memcpy(k->addrs.v6.dst, a, 16);
			be16 p = k->sport;
			k->sport = k->dport;
			k->dport = p;
		}
	}
}

} // namespace

extern "C" {

bool __skb_flow_dissect(const net_namespace *, const skbuff *skb, flow_keys *keys, be16 proto,
			int nhoff, u32 flags)
{
	// The hash covers every byte of the structure, so fields that are not filled in, and any
	// padding, must be zero for equal flows to hash alike.
	memset(keys, 0, sizeof(*keys));
	keys->n_proto = proto;
	u16 p = be16_to_cpu(proto);
	int thoff;
	if (p == ETH_P_IP) {
		u8 h[20];
		if (!read_at(skb, nhoff, h, sizeof(h)))
			return false;
		// The low four bits count 4-byte words: 0x45 gives 5 * 4 = 20, the smallest valid header.
		u32 ihl = (h[0] & 0xf) * 4u;
		if ((h[0] >> 4) != 4 || ihl < 20)
			return false;
		keys->addr_type = 4;
		keys->ip_proto = h[9];
		memcpy(&keys->addrs.v4.src, h + 12, 4);
		memcpy(&keys->addrs.v4.dst, h + 16, 4);
		u16 frag = u16(h[6] << 8 | h[7]);
		// The mask takes the more-fragments bit and the offset but not don't-fragment. A first
		// fragment (0x2000) is marked and still goes on to its ports.
		keys->is_fragment = (frag & 0x3fff) != 0;
		if (frag & 0x1fff)
			return true; /* a later fragment carries no ports */
		thoff = nhoff + int(ihl);
	} else if (p == ETH_P_IPV6) {
		u8 h[40];
		if (!read_at(skb, nhoff, h, sizeof(h)) || (h[0] >> 4) != 6)
			return false;
		keys->addr_type = 6;
		keys->ip_proto = h[6];
		memcpy(keys->addrs.v6.src, h + 8, 16);
		memcpy(keys->addrs.v6.dst, h + 24, 16);
		thoff = nhoff + 40;
	} else {
		return false;
	}
	keys->thoff = u16(thoff);
	if (!(flags & FLOW_DISSECTOR_F_STOP_AT_L3) && has_ports(keys->ip_proto)) {
		u8 ports[4];
		// A packet too short for its ports still counts as dissected, with both ports left at 0.
		if (read_at(skb, thoff, ports, sizeof(ports))) {
			memcpy(&keys->sport, ports, 2);
			memcpy(&keys->dport, ports + 2, 2);
		}
	}
	return true;
}

u32 flow_keys_hash(const flow_keys *keys)
{
	u32 h = u32(siphash_buffer(keys, sizeof(*keys), hash_key()));
	// 0 is what the callers below return when dissection fails, so a real hash of 0 becomes 1.
	return h ? h : 1;
}

u32 __skb_get_hash_net(const net_namespace *net, skbuff *skb)
{
	flow_keys keys;
	int nhoff = skb_network_offset(skb);
	if (!__skb_flow_dissect(net, skb, &keys, skb->protocol, nhoff, 0)) {
		skb->hash = 0;
		return 0;
	}
	skb->hash = flow_keys_hash(&keys);
	skb->sw_hash = 1;
	skb->l4_hash = has_ports(keys.ip_proto);
	return skb->hash;
}

u32 __skb_get_hash_symmetric_net(const net_namespace *net, const skbuff *skb)
{
	flow_keys keys;
	if (!__skb_flow_dissect(net, skb, &keys, skb->protocol, skb_network_offset(skb), 0))
		return 0;
	// Works on the local keys only; the packet is const and its stored hash is not touched.
	make_symmetric(&keys);
	return flow_keys_hash(&keys);
}

be16 __vlan_get_protocol_offset(const skbuff *skb, be16 type, int, int *depth)
{
	// The depth is optional, and the type comes back as given.
	if (depth)
		*depth = skb_network_offset(skb);
	return type;
}

} // extern "C"
