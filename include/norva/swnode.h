/*
 * Software nodes: firmware-description nodes built by kernel code from
 * property tables rather than read from the device tree. A registered node
 * answers the ordinary property calls, appears under
 * /sys/kernel/software_nodes, and usually hangs off a device as the
 * secondary of its primary firmware node.
 */
#pragma once

#include <norva/fwnode.h>
#include <norva/types.h>

struct device;
struct kset;
struct software_node;

/* Kinds of property value. Integer reads copy raw bytes and ignore the kind. */
enum swnode_kind : u32 {
	SWNODE_KIND_U8 = 0,
	SWNODE_KIND_U16 = 1,
	SWNODE_KIND_U32 = 2,
	SWNODE_KIND_U64 = 3,
	SWNODE_KIND_STRING = 4,    /* an array of text pointers */
	SWNODE_KIND_REFERENCE = 5, /* an array of swnode_reference, never inline */
};

/* Values of at most this many bytes may live in the entry itself. */
#define SWNODE_INLINE_BYTES 8

union swnode_value {
	const void *pointer;
	u8 u8_data[SWNODE_INLINE_BYTES];
	u16 u16_data[SWNODE_INLINE_BYTES / 2];
	u32 u32_data[SWNODE_INLINE_BYTES / 4];
	u64 u64_data[1];
	const char *str[SWNODE_INLINE_BYTES / sizeof(const char *)];
};

/* One property; a table ends with an entry whose name is null. */
struct swnode_property {
	const char *name;
	u32 length; /* of the value, in bytes */
	u8 is_inline;
	u32 kind; /* swnode_kind */
	swnode_value value;
};

/* One entry of a reference property. */
struct swnode_reference {
	const software_node *node; /* the target, or null */
	fwnode *target;            /* used when there is no target software node */
	u64 args[FWNODE_REFERENCE_ARGS_MAX];
};

/* The description of a node, usually constant and owned by its creator. */
struct software_node {
	const char *name; /* null: named "node%d" by its identifier */
	const software_node *parent;
	const swnode_property *properties;
};

/* Builders of table entries. */
constexpr swnode_property swnode_prop_bool(const char *name)
{
	return {.name = name, .length = 0, .is_inline = 1, .kind = SWNODE_KIND_U8, .value = {}};
}
constexpr swnode_property swnode_prop_u32(const char *name, u32 v)
{
	return {.name = name,
		.length = 4,
		.is_inline = 1,
		.kind = SWNODE_KIND_U32,
		.value = {.u32_data = {v, 0}}};
}
constexpr swnode_property swnode_prop_u64(const char *name, u64 v)
{
	return {.name = name,
		.length = 8,
		.is_inline = 1,
		.kind = SWNODE_KIND_U64,
		.value = {.u64_data = {v}}};
}
constexpr swnode_property swnode_prop_string(const char *name, const char *s)
{
	return {.name = name,
		.length = sizeof(const char *),
		.is_inline = 1,
		.kind = SWNODE_KIND_STRING,
		.value = {.str = {s}}};
}
/* An out-of-line array: count elements of the kind's size at data. */
constexpr swnode_property swnode_prop_array(const char *name, swnode_kind kind, const void *data,
					    u32 count)
{
	u32 size = kind == SWNODE_KIND_U8       ? 1
		   : kind == SWNODE_KIND_U16    ? 2
		   : kind == SWNODE_KIND_U32    ? 4
		   : kind == SWNODE_KIND_U64    ? 8
		   : kind == SWNODE_KIND_STRING ? u32(sizeof(const char *))
						: u32(sizeof(swnode_reference));
	return {.name = name,
		.length = size * count,
		.is_inline = 0,
		.kind = kind,
		.value = {.pointer = data}};
}

extern "C" {
/* The set of every registered node: /sys/kernel/software_nodes. */
extern kset *software_nodes_kset;

bool fwnode_is_software_node(const fwnode *node);
const software_node *swnode_of_fwnode(const fwnode *node);
fwnode *swnode_fwnode_of(const software_node *desc);

/* Registers a description the caller keeps: 0, -EEXIST, -EINVAL or the add's error. */
[[nodiscard]] int swnode_register(const software_node *desc);
/* A node of its own over a copy of props: its handle or an error pointer. */
[[nodiscard]] fwnode *swnode_create(const swnode_property *props, fwnode *parent);

[[nodiscard]] int device_swnode_attach(device *dev, const software_node *desc);
[[nodiscard]] int device_swnode_create_managed(device *dev, const swnode_property *props,
					       const software_node *parent);
void software_node_detach_from_device(device *dev);

/* The device core's hooks: cross links made at add, removed at delete. */
void software_node_link_device(device *dev);
void software_node_unlink_device(device *dev);
}
