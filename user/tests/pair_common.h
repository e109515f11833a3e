/*
 * What the programs over the network test image's device pairs share: the
 * device requests of one end by name (its index, its flags and MTU) and
 * the fault settings of its link (tests/net/tpair_faults.h).
 */
#pragma once

#include <errno.h>
#include <sockets.h>
#include <string.h>
#include <unistd.h>

#include "../../tests/net/tpair_faults.h"

/* The interface request of the device ioctls (32 bytes). */
struct if_request {
	char name[16];
	union {
		short flags;
		int value;
		void *data;
	};
	char pad[12];
};
static_assert(sizeof(if_request) == 32);

constexpr unsigned SIOC_IF_FLAGS = 0x8913, SIOC_SET_IF_FLAGS = 0x8914, SIOC_SET_IF_MTU = 0x8922,
		   SIOC_IF_INDEX = 0x8933;
constexpr short IF_UP = 0x1, IF_RUNNING = 0x40;

/* A device request on dev through a local socket: 0 or -errno. */
inline int device_ioctl(const char *dev, unsigned cmd, if_request *r)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (fd < 0)
		return -errno;
	strncpy(r->name, dev, sizeof(r->name) - 1);
	int err = ioctl(fd, cmd, r) ? -errno : 0;
	close(fd);
	return err;
}

/* The index of dev in the caller's namespace, or -errno. */
inline int device_index(const char *dev)
{
	if_request r = {};
	int err = device_ioctl(dev, SIOC_IF_INDEX, &r);
	return err ? err : r.value;
}

/* Sets dev's MTU (when mtu is not 0) and brings it up or down: 0 or -errno. */
inline int device_up(const char *dev, bool up = true, int mtu = 0)
{
	if_request r = {};
	if (mtu) {
		r.value = mtu;
		if (int err = device_ioctl(dev, SIOC_SET_IF_MTU, &r))
			return err;
	}
	if (int err = device_ioctl(dev, SIOC_IF_FLAGS, &r))
		return err;
	r.flags = short(up ? r.flags | IF_UP : r.flags & ~IF_UP);
	return device_ioctl(dev, SIOC_SET_IF_FLAGS, &r);
}

/* Waits (bounded) until dev runs: both ends of its pair are up and the carrier is seen. */
inline bool device_running(const char *dev)
{
	for (int i = 0; i < 300; i++) {
		if_request r = {};
		if (device_ioctl(dev, SIOC_IF_FLAGS, &r) == 0 && (r.flags & IF_RUNNING))
			return true;
		timespec ten_ms = {0, 10000000};
		if (nanosleep(&ten_ms, nullptr) != 0)
			return false;
	}
	return false;
}

/* Sets what dev's link does to the frames dev sends: 0 or -errno. */
inline int set_faults(const char *dev, const tpair_faults &f)
{
	if_request r = {};
	r.data = const_cast<tpair_faults *>(&f);
	return device_ioctl(dev, TPAIR_SET_FAULTS, &r);
}

/* dev's settings with the counts of what its link did (all 0 when the request fails). */
inline tpair_faults faults_of(const char *dev)
{
	tpair_faults f = {};
	if_request r = {};
	r.data = &f;
	if (device_ioctl(dev, TPAIR_GET_FAULTS, &r))
		f = {};
	return f;
}
