/* The device layer's internal calls between its files. */
#pragma once

#include <norva/types.h>

struct net_device;

extern "C" {
/* The transmit and receive soft interrupts and the per-CPU queues (dev_paths.cc). */
void net_dev_paths_init(void);
/* Drops a device's pending link event without handling it (unregistration, link_watch.cc). */
void linkwatch_forget_device(net_device *dev);
}
