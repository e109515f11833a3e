/*
 * The loopback device of every namespace and the stand-by blackhole
 * device (drivers/net/loopback.cc).
 */
#pragma once

#include <norva/types.h>

struct net_device;
struct net_namespace;
struct netdev_stats64;
struct skbuff;

extern "C" {
/* The device every dead route moves to; never registered. */
extern net_device *blackhole_device;

/* Makes and registers the namespace's "lo" (interface 1): 0 or an error. */
[[nodiscard]] int loopback_namespace_init(net_namespace *net);
/* Registers the above as the first per-namespace device operation. */
[[nodiscard]] int loopback_register_pernet(void);
int blackhole_device_init(void);
int loopback_transmit(skbuff *skb, net_device *dev);
int blackhole_netdev_xmit(skbuff *skb, net_device *dev);
void loopback_stats64(net_device *dev, netdev_stats64 *stats);
/* Sums the loopback counters of a device (for other virtual devices too). */
void loopback_stats_sum(const net_device *dev, u64 *packets, u64 *bytes);
}
