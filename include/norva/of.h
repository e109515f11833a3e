/*
 * Device-tree lookups over the boot loader's flattened tree, least form:
 * a node record per visited node (from a fixed table: no allocation), the
 * compatible and property lookups, register ranges, and interrupt
 * specifiers mapped through the interrupt domains.
 */
#pragma once

#include <norva/ioport.h>
#include <norva/irqdomain.h>
#include <norva/types.h>

#define OF_NODE_PATH_MAX 96

struct device_node {
	fwnode_handle fwnode; /* first: a domain's node is this record */
	int offset;           /* in the flattened tree */
	char full_name[OF_NODE_PATH_MAX];
	u32 flags; /* OF_NODE_* */
};

/* Node state bits. */
#define OF_NODE_DYNAMIC       0x1u /* created at run time */
#define OF_NODE_DETACHED      0x2u /* removed from the tree */
#define OF_NODE_POPULATED     0x4u /* a device was made for it */
#define OF_NODE_POPULATED_BUS 0x8u /* its children's devices were made */
static_assert(__builtin_offsetof(device_node, fwnode) == 0);

extern "C" {
/* The record of the node at a tree offset, or null (bad offset, table full). */
device_node *of_node_at(int offset);
/* The next node after `from` (null: from the start) compatible with compat. */
device_node *of_find_node_by_compatible(device_node *from, const char *compat);
device_node *of_node_parent_get(device_node *node);
bool of_device_is_compatible(const device_node *node, const char *compat);
const void *of_get_property(const device_node *node, const char *name, int *len);
/* The index-th register range as a physical resource: 0 or -ENODEV / -EINVAL. */
[[nodiscard]] int of_node_address_to_resource(device_node *node, int index, resource *r);
void *of_iomap(device_node *node, int index);
/* The index-th interrupt of the node mapped to an interrupt number, or 0. */
unsigned irq_of_parse_and_map(device_node *node, int index);
/* Forgets every record (the tests change the tree). */
void of_nodes_reset(void);
}
