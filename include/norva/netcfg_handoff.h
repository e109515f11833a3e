/*
 * The network-configuration hand-off: a loader's reserved region whose
 * configuration user space reads once through a misc device.
 */
#pragma once

#include <norva/types.h>

struct reserved_mem;
struct reserved_mem_callbacks;

#define NETCFG_REGION_SIZE 7012u
#define NETCFG_DATA_SIZE   7004u

extern "C" {
/* The reserved-memory hooks of compatible "nintendo,dav-aduvuv". */
extern const reserved_mem_callbacks netcfg_reserved_mem_ops;
/* Records the region: 0, -EBUSY (a second one) or -EINVAL (wrong size or alignment). */
[[nodiscard]] int netcfg_reserve(reserved_mem *rmem);
/* Start-up at device level: the device when the region holds a configuration. */
int netcfg_setup(void);
}
