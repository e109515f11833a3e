/*
 * The network device, least form: its embedded device record and its
 * interface index. The network core fills in the rest.
 */
#pragma once

#include <norva/device.h>

struct net_device {
	device dev;
	s32 ifindex;
};

static inline net_device *net_device_of(const device *dev)
{
	return record_of(const_cast<device *>(dev), net_device, dev);
}
