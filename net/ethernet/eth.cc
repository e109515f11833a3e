/*
 * Ethernet helpers: the link-layer header operations of Ethernet-like
 * devices, the receive-side protocol and packet-type decision, the
 * common device set-up and the hardware-address calls.
 */
#include <norva/errno.h>
#include <norva/neighbour.h>
#include <norva/netdevice.h>
#include <norva/random.h>
#include <norva/string.h>

namespace
{

bool is_multicast_ether(const u8 *a)
{
	return a[0] & 1;
}

bool is_broadcast_ether(const u8 *a)
{
	return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff;
}

bool is_zero_ether(const u8 *a)
{
	return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
}

bool is_valid_ether(const u8 *a)
{
	return !is_multicast_ether(a) && !is_zero_ether(a);
}

be16 eth_header_parse_protocol(const skbuff *skb)
{
	return reinterpret_cast<const eth_header *>(skb_mac_header(skb))->proto;
}

bool eth_header_validate(const char *, u32 len)
{
	return len >= ETH_HLEN;
}

/* The cached header ends at the 16th byte of the cache, so that one 16-byte copy puts it
 * right before the network header. */
eth_header *cached_eth_header(void *hh)
{
	return reinterpret_cast<eth_header *>(static_cast<hh_cache *>(hh)->data + 16 - ETH_HLEN);
}

/* The header create would write for the neighbour's address. */
int eth_header_cache(const neighbour *n, void *hh, be16 type)
{
	if (type == cpu_to_be16(ETH_P_802_3))
		return -1;
	const net_device *dev = n->dev;
	eth_header *eth = cached_eth_header(hh);
	eth->proto = type;
	memcpy(eth->source, dev->dev_addr, ETH_ALEN);
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		memset(eth->dest, 0, ETH_ALEN);
	else
		memcpy(eth->dest, n->ha, ETH_ALEN);
	static_cast<hh_cache *>(hh)->hh_len = ETH_HLEN;
	return 0;
}

void eth_header_cache_update(void *hh, const net_device *dev, const u8 *haddr)
{
	if (!(dev->flags & (IFF_LOOPBACK | IFF_NOARP)))
		memcpy(cached_eth_header(hh)->dest, haddr, ETH_ALEN);
}

} // namespace

extern "C" {

int eth_header_create(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr,
		      u32 len)
{
	auto *eth = static_cast<eth_header *>(skb_push(skb, ETH_HLEN));
	eth->proto = cpu_to_be16(type != ETH_P_802_3 && type != ETH_P_802_2 ? type : u16(len));
	memcpy(eth->source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth->dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	if (daddr) {
		memcpy(eth->dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	return -ETH_HLEN;
}

int eth_header_parse(const skbuff *skb, u8 *haddr)
{
	memcpy(haddr, reinterpret_cast<const eth_header *>(skb_mac_header(skb))->source, ETH_ALEN);
	return int(ETH_ALEN);
}

constinit const header_operations eth_header_ops = {
    .create = eth_header_create,
    .parse = eth_header_parse,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
    .validate = eth_header_validate,
    .parse_protocol = eth_header_parse_protocol,
};

/* Whether two link addresses differ, without a call for each received frame. */
static inline bool eth_addr_differs(const u8 *a, const u8 *b)
{
	return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]) | (a[4] ^ b[4]) |
		(a[5] ^ b[5])) != 0;
}

be16 eth_type_trans(skbuff *skb, net_device *dev)
{
	skb->dev = dev;
	skb_reset_mac_header(skb);
	auto *eth = reinterpret_cast<const eth_header *>(skb->data);
	/* The pull, in place: every received frame passes here. */
	if (skb_headlen(skb) >= ETH_HLEN) {
		skb->data += ETH_HLEN;
		skb->len -= ETH_HLEN;
	}
	if (is_multicast_ether(eth->dest))
		skb->pkt_type =
		    is_broadcast_ether(eth->dest) ? SKB_PKT_BROADCAST : SKB_PKT_MULTICAST;
	else if (eth_addr_differs(eth->dest, dev->dev_addr))
		skb->pkt_type = SKB_PKT_OTHERHOST;
	else
		skb->pkt_type = SKB_PKT_HOST;
	if (be16_to_cpu(eth->proto) >= ETH_P_802_3_MIN)
		return eth->proto;
	/* Below the minimum the field is a length: raw 802.3 or 802.2 frames. */
	if (skb_headlen(skb) >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff)
		return cpu_to_be16(ETH_P_802_3);
	return cpu_to_be16(ETH_P_802_2);
}

void ether_setup(net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->min_mtu = ETH_MIN_MTU;
	dev->max_mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xff, ETH_ALEN);
}

int eth_mac_addr(net_device *dev, void *p)
{
	const u8 *addr = static_cast<const u8 *>(p) + 2; /* after the family word */
	if (!(dev->priv_flags & NETDEV_PRIV_LIVE_ADDR_CHANGE) && netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether(addr))
		return -EADDRNOTAVAIL;
	memcpy(dev->dev_addr, addr, ETH_ALEN);
	return 0;
}

int eth_validate_addr(net_device *dev)
{
	return is_valid_ether(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

void eth_random_addr(u8 *addr)
{
	get_random_bytes(addr, ETH_ALEN);
	addr[0] &= 0xfe; /* unicast */
	addr[0] |= 0x02; /* locally administered */
}

} // extern "C"
