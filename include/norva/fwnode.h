/*
 * Firmware nodes: the handle every description of hardware (a device-tree
 * node, a controller named by the interrupt code) embeds, and the table of
 * operations through which generic code reads the description behind it.
 * A kind is known by its operations table; an empty slot means the kind
 * does not support the operation.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/types.h>

struct device;
struct fwnode_callbacks;

/* Flag bits of a firmware node's device-link processing (changed atomically). */
enum fwnode_flag : u8 {
	FWNODE_LINKS_PARSED = 0x01,       /* the node's references were turned into dependencies */
	FWNODE_NO_DEVICE = 0x02,          /* no bus device will ever be made for the node */
	FWNODE_PROVIDER_READY = 0x04,     /* the provider runs without a bound driver */
	FWNODE_WAITS_FOR_CHILDREN = 0x08, /* its device expects its children to probe first */
	FWNODE_BEST_EFFORT_PROBE = 0x10,  /* probe even while suppliers are missing */
	FWNODE_CYCLE_MARK = 0x20,         /* the cycle scan has visited the node */
};

struct fwnode {
	fwnode *secondary; /* consulted when this node lacks a property */
	const fwnode_callbacks *ops;
	device *dev;         /* the device made for the node */
	list_head suppliers; /* dependencies in which the node is the consumer */
	list_head consumers; /* dependencies in which it is the supplier */
	u8 flags;            /* fwnode_flag bits */
};

#define FWNODE_REFERENCE_ARGS_MAX 16

/* The result of resolving one reference with its argument cells. */
struct fwnode_reference_result {
	fwnode *node;
	u32 nargs;
	u64 args[FWNODE_REFERENCE_ARGS_MAX];
};

/* What parsing a graph endpoint gives. */
struct fwnode_endpoint_info {
	u32 port;
	u32 id;
	const fwnode *local;
};

/* How a device reaches memory. */
enum class fwnode_dma_kind : int {
	none = 0,
	non_coherent = 1,
	coherent = 2,
};

/* The operations of one kind of firmware node, in slot order. */
struct fwnode_callbacks {
	fwnode *(*get)(fwnode *node);
	void (*put)(fwnode *node);
	bool (*available)(const fwnode *node);
	const void *(*match_data)(const fwnode *node, const device *dev);
	bool (*dma_supported)(const fwnode *node);
	fwnode_dma_kind (*dma_kind)(const fwnode *node);
	bool (*property_present)(const fwnode *node, const char *name);
	bool (*property_read_bool)(const fwnode *node, const char *name);
	int (*read_int_array)(const fwnode *node, const char *name, unsigned elem_size, void *buf,
			      size_t count);
	int (*read_string_array)(const fwnode *node, const char *name, const char **array,
				 size_t count);
	const char *(*name)(const fwnode *node);
	const char *(*name_prefix)(const fwnode *node);
	fwnode *(*parent)(const fwnode *node);
	fwnode *(*next_child)(const fwnode *node, fwnode *prev);
	fwnode *(*child_by_name)(const fwnode *node, const char *name);
	int (*reference_args)(const fwnode *node, const char *prop, const char *nargs_prop,
			      unsigned nargs, int index, fwnode_reference_result *result);
	fwnode *(*next_endpoint)(const fwnode *node, fwnode *prev);
	fwnode *(*remote_endpoint)(const fwnode *node);
	fwnode *(*port_owner)(fwnode *port);
	int (*parse_endpoint)(const fwnode *node, fwnode_endpoint_info *endpoint);
	void *(*map_registers)(fwnode *node, int index);
	int (*irq)(const fwnode *node, int index);
	int (*add_links)(fwnode *node);
};

/* Bits of a dependency's flag byte. */
#define FWNODE_DEPENDENCY_CYCLE  0x1u /* part of a cycle: kept only for sync_state */
#define FWNODE_DEPENDENCY_IGNORE 0x2u /* never blocks probing */

/* One node's need of another, kept until the devices exist to link. */
struct fwnode_dependency {
	fwnode *supplier;
	list_head supplier_link; /* in the supplier's consumer list */
	fwnode *consumer;
	list_head consumer_link; /* in the consumer's supplier list */
	u8 flags;
};

extern "C" {
/* Records that `consumer` depends on `supplier`: 0 or -ENOMEM. */
[[nodiscard]] int fwnode_dependency_add(fwnode *consumer, fwnode *supplier, u8 flags);
/* The same with the firmware-link lock held. */
[[nodiscard]] int fwnode_dependency_insert(fwnode *consumer, fwnode *supplier, u8 flags);
void fwnode_dependency_free(fwnode_dependency *dep);
void fwnode_dependencies_drop_suppliers(fwnode *node);
void fwnode_dependencies_drop_consumers(fwnode *node);
void fwnode_dependencies_drop(fwnode *node);
/* The first supplier that still holds the node's probe back, or null. */
fwnode *fwnode_first_blocking_supplier(fwnode *node);
/* Whether optional dependencies are parsed too ("fw_devlink.strict" with a blocking mode). */
bool fw_devlink_strict_mode(void);
/* Called when driver registration is over, and when probing is complete. */
void fw_devlink_drivers_registered(void);
void fw_devlink_probing_complete(void);
/* Probes what start-up needs even with suppliers missing. */
void fw_devlink_wait_for_init_devices(void);
/* For a node changed at run time. */
void fw_devlink_rescan_node(fwnode *node);
/* The options "fw_devlink", "fw_devlink.strict" and "fw_devlink.sync_state". */
int fw_devlink_option(char *value);
int fw_devlink_strict_option(char *value);
int fw_devlink_sync_state_option(char *value);
}

static inline void fwnode_setup(fwnode *node, const fwnode_callbacks *ops)
{
	node->secondary = nullptr;
	node->ops = ops;
	node->dev = nullptr;
	INIT_LIST_HEAD(&node->suppliers);
	INIT_LIST_HEAD(&node->consumers);
	node->flags = 0;
}
