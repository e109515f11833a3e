/*
 * The processor as a device: the record the architecture registers, the
 * system buses "cpu" and "container", and the per-processor cache record.
 */
#pragma once

#include <norva/device.h>

/* The hot-plug steps of the topology files and the cache information. */
#define CPUHP_TOPOLOGY_PREPARE 51
#define CPUHP_CACHEINFO_ONLINE 190

struct cpu {
	int node_id;
	int hotpluggable;
	device dev;
};

/* A container device: its offline hook is asked when the container goes offline. */
struct container_device {
	device dev;
	int (*offline)(container_device *cdev);
};

struct cpu_cache_leaf;

/* What cache detection found; it stays empty, no cache levels being described. */
struct cpu_cache_record {
	cpu_cache_leaf *leaves;
	u32 per_cpu_data_slice_size;
	u32 num_levels;
	u32 num_leaves;
	u32 flags;
};

extern "C" {
/* Start-up steps: the "cpu" bus (its failure stops the kernel) and the "container" bus. */
void cpu_bus_start(void);
void container_dev_init(void);
[[nodiscard]] int cpu_register_device(cpu *c, int num);
device *cpu_device_lookup(unsigned num);
cpu_cache_record *cpu_cache_info_get(unsigned cpu);
}
