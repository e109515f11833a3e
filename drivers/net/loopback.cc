/*
 * The loopback device "lo", made with every network namespace (first
 * among the per-namespace devices, so it is interface 1 everywhere):
 * whatever it transmits enters the receive backlog at once. Beside it the
 * stand-by "blackhole_dev", never registered, drops what reaches it;
 * entries of vanishing devices are moved onto it.
 */
#include <norva/dst.h>
#include <norva/errno.h>
#include <norva/ethtool.h>
#include <norva/init.h>
#include <norva/loopback.h>
#include <norva/neighbour.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/net_utils.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/qdisc.h>
#include <norva/rtnetlink.h>

extern "C" {
// Builds two software devices from one common set-up. Registering loopback_net_ops makes
// loopback_namespace_init create "lo" in a namespace and store it in net->loopback_dev, until
// loopback_destructor clears that pointer. A packet sent on "lo" is detached from its sender,
// stripped of its Ethernet header and handed to the receive side, and is counted only if accepted
// there. The blackhole device is built once by an initcall and published through this pointer,
// which is null until then.
constinit net_device *blackhole_device = nullptr;
}

namespace
{

/* The feature masks of both devices (bits of the feature-name table). */
constexpr netdev_features LOOPBACK_HW_FEATURES = (netdev_features(0xe) << 32) | 0x401d0000u;
// Contains every bit of LOOPBACK_HW_FEATURES, so those features start out enabled.
constexpr netdev_features LOOPBACK_FEATURES = (netdev_features(0x52e) << 32) | 0x401d0469u;
constexpr u32 LOOPBACK_GSO_MAX = 524280;

int loopback_dev_init(net_device *)
{
	return 0;
}

void loopback_get_stats64(net_device *dev, netdev_stats64 *stats)
{
	loopback_stats64(dev, stats);
}

u32 loopback_link_state(net_device *)
{
	return 1;
}

constexpr net_device_operations loopback_ops = {
    .init = loopback_dev_init,
    .start_xmit = loopback_transmit,
    .set_mac_address = eth_mac_addr,
    .get_stats64 = loopback_get_stats64,
};

constexpr ethtool_operations loopback_ethtool_ops = [] {
	ethtool_operations e{};
	e.read_link_state = loopback_link_state;
	e.read_timestamping_info = ethtool_op_get_ts_info;
	return e;
}();

// Returns 0 although the packet is gone, so the sender sees no error to act on.
int blackhole_neigh_output(neighbour *, skbuff *skb)
{
	sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
	return 0;
}

int blackhole_neigh_construct(net_device *, neighbour *n)
{
	n->output = blackhole_neigh_output;
	return 0;
}

constexpr net_device_operations blackhole_ops = {
    .start_xmit = blackhole_netdev_xmit,
    .neigh_construct = blackhole_neigh_construct,
};

// Keeps the namespace from holding a pointer to a freed device. It goes through dev->net, which
// loopback_namespace_init sets before registering.
void loopback_destructor(net_device *dev)
{
	dev->net->loopback_dev = nullptr;
}

/* The set-up both devices share; they differ in the MTU and their operations. */
void common_setup(net_device *dev, u32 mtu, const net_device_operations *ops,
		  const header_operations *hdr_ops, const ethtool_operations *eth_ops,
		  void (*destructor)(net_device *))
{
	dev->mtu = mtu;
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->type = ARPHRD_LOOPBACK;
	dev->flags = IFF_LOOPBACK;
	dev->priv_flags |= NETDEV_PRIV_LIVE_ADDR_CHANGE | NETDEV_PRIV_NO_QUEUE;
	// With these flags set, the route would be dropped before transmit; here it has to travel with
	// the packet to the receive side.
	dev->priv_flags &= ~(NETDEV_PRIV_XMIT_DST_RELEASE | NETDEV_PRIV_XMIT_DST_RELEASE_PERM);
	// The core takes no transmit lock, so loopback_transmit may run on several CPUs at once.
	dev->lltx = 1;
	dev->netns_local = 1;
	dev->hw_features = LOOPBACK_HW_FEATURES;
	dev->features = LOOPBACK_FEATURES;
	dev->tso_max_size = LOOPBACK_GSO_MAX;
	// Only lowers the limits; smaller values already set are kept.
	if (dev->gso_max_size > LOOPBACK_GSO_MAX)
		dev->gso_max_size = LOOPBACK_GSO_MAX;
	if (dev->gso_ipv4_max_size > LOOPBACK_GSO_MAX)
		dev->gso_ipv4_max_size = LOOPBACK_GSO_MAX;
	dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
	dev->needs_free_netdev = 1;
	dev->netdev_ops = ops;
	dev->header_ops = hdr_ops;
	dev->ethtool_ops = eth_ops;
	dev->priv_destructor = destructor;
}

void loopback_setup(net_device *dev)
{
	common_setup(dev, 65536, &loopback_ops, &eth_header_ops, &loopback_ethtool_ops,
		     loopback_destructor);
}

void blackhole_setup(net_device *dev)
{
	// No destructor, as no namespace points at this device.
	common_setup(dev, ETH_MIN_MTU, &blackhole_ops, nullptr, nullptr, nullptr);
}

pernet_ops loopback_net_ops = {
    .list = LIST_HEAD_INIT(loopback_net_ops.list),
    .init = loopback_namespace_init,
    .pre_exit = nullptr,
    .exit = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" {

int loopback_namespace_init(net_namespace *net)
{
	int err = -ENOMEM;
	net_device *dev = netdev_alloc(0, "lo", NET_NAME_PREDICTABLE, loopback_setup, 1, 1);
	if (dev) {
		dev->net = net;
		err = register_netdev(dev);
		if (err)
			free_netdev(dev);
	}
	if (err) {
		// The first namespace cannot do without its loopback device, so boot stops; for others the
		// error goes to the caller.
		if (net == &init_net)
			panic("loopback: Failed to register netdevice: %d\n", err);
		return err;
	}
	BUG_ON(dev->ifindex != 1);
	net->loopback_dev = dev;
	return 0;
}

int loopback_transmit(skbuff *skb, net_device *dev)
{
	// Must come before skb_orphan, which detaches the socket that the timestamp is reported to.
	if (skb_shinfo(skb)->tx_flags & SKB_TX_SW_TSTAMP)
		skb_tstamp_tx(skb, nullptr);
	if (!skb->tstamp_type)
		skb->tstamp = 0;
	skb_orphan(skb);
	/* A borrowed route reference becomes a counted one, or goes with a route being
	 * released; a counted one (what the transmit path passes on) stays as it is. */
	if (skb->dst_ref & SKB_DST_NOREF)
		(void)skb_dst_force(skb);
	// eth_type_trans reads the 14-byte header from the linear area. A 60-byte packet with 4 linear
	// bytes has 10 more pulled in; one shorter than 14 in total is dropped.
	if (skb_headlen(skb) < ETH_HLEN) {
		if (skb->len < u32(ETH_HLEN)) {
			netdev_core_stats_inc(dev, CORE_TX_DROPPED);
			sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
			// A dropped packet is consumed too, so the answer is OK and not a request to send it
			// again.
			return NETDEV_TX_OK;
		}
		if (!__pskb_pull_tail(skb, ETH_HLEN - skb_headlen(skb))) {
			netdev_core_stats_inc(dev, CORE_TX_DROPPED);
			sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
			return NETDEV_TX_OK;
		}
	}
	skb->protocol = eth_type_trans(skb, dev);
	// Read after eth_type_trans has taken off the header, so a 74-byte frame counts as 60, and
	// before __netif_rx, after which the packet may be gone.
	u32 len = skb->len;
	if (__netif_rx(skb) == NET_RX_SUCCESS)
		dev_lstats_add(dev, len);
	return NETDEV_TX_OK;
}

void loopback_stats_sum(const net_device *dev, u64 *packets, u64 *bytes)
{
	*packets = 0;
	*bytes = 0;
	const auto *l = static_cast<const netdev_lstats *>(dev->pcpu_stats);
	// Without a statistics record both sums stay 0.
	if (!l)
		return;
	u64 p, b;
	u32 seq;
	// Repeats when a writer was active meanwhile, so packets and bytes belong to the same moment.
	do {
		seq = seqcount_read_begin(&l->seq);
		p = l->packets;
		b = l->bytes;
	} while (seqcount_read_retry(&l->seq, seq));
	*packets += p;
	*bytes += b;
}

void loopback_stats64(net_device *dev, netdev_stats64 *stats)
{
	u64 packets, bytes;
	loopback_stats_sum(dev, &packets, &bytes);
	// Whatever is sent here is also received, so one pair of counters serves both directions.
	stats->rx_packets = stats->tx_packets = packets;
	stats->rx_bytes = stats->tx_bytes = bytes;
}

int blackhole_netdev_xmit(skbuff *skb, net_device *)
{
	sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
	if (net_ratelimit())
		_printk(KERN_WARNING "%s(): Dropping skb.\n", "blackhole_netdev_xmit");
	return NETDEV_TX_OK;
}

int blackhole_device_init(void)
{
	net_device *dev = netdev_alloc(0, "blackhole_dev", NET_NAME_UNKNOWN, blackhole_setup, 1, 1);
	if (!dev)
		return -ENOMEM;
	// The queueing set-up expects the rtnl lock to be held.
	rtnl_lock();
	netdev_qdisc_setup(dev);
	netdev_qdisc_activate(dev);
	rtnl_unlock();
	// Set by hand, since a device that is never registered is not brought up the usual way.
	dev->flags |= IFF_UP | IFF_RUNNING;
	// Published last, so that users of the pointer find a finished device.
	blackhole_device = dev;
	return 0;
}

int loopback_register_pernet(void)
{
	return register_pernet_device(&loopback_net_ops);
}

} // extern "C"

device_initcall(blackhole_device_init);
