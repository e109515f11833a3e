/*
 * The generic property interface: drivers read their configuration from a
 * firmware node, whatever kind describes the hardware, with a node's
 * secondary consulted where the primary lacks a property.
 */
#pragma once

#include <norva/fwnode.h>
#include <norva/types.h>

/* Declares two parallel sets of calls, one starting from a firmware node and one from a device,
   that read typed properties, follow references and walk the node tree. __dev_fwnode leads from a
   device to its node, which opens up node calls that have no device form, such as the u8 array
   read. Value readers fill storage the caller supplies and return an int that must be checked. */
struct device;

extern "C" {
fwnode *__dev_fwnode(device *dev);
/* C linkage rules out overloading on const, so the read-only form needs its own name. */
const fwnode *__dev_fwnode_ro(const device *dev);

fwnode *fwnode_handle_get(fwnode *node);
void fwnode_handle_put(fwnode *node);
bool fwnode_node_available(const fwnode *node);

bool fwnode_property_present(const fwnode *node, const char *name);
/* The plain bool result leaves no room for an error code, unlike the int readers below. */
bool fwnode_property_read_bool(const fwnode *node, const char *name);
/* The buffer is untyped, so the element width comes only from elem_size; four u32 values need 16
   bytes in buf. */
[[nodiscard]] int fwnode_read_int_array(const fwnode *node, const char *name, unsigned elem_size,
					void *buf, size_t count);
[[nodiscard]] int fwnode_property_read_u8_array(const fwnode *node, const char *name, u8 *buf,
						size_t count);
[[nodiscard]] int fwnode_property_read_u32_array(const fwnode *node, const char *name, u32 *buf,
						 size_t count);
[[nodiscard]] int fwnode_property_read_u64_array(const fwnode *node, const char *name, u64 *buf,
						 size_t count);
/* Fills array with pointers, not characters, so the caller provides room for count pointers and
   must not write through them. */
[[nodiscard]] int fwnode_property_read_strings(const fwnode *node, const char *name,
					       const char **array, size_t count);
[[nodiscard]] int fwnode_property_read_string(const fwnode *node, const char *name,
					      const char **text);
[[nodiscard]] int fwnode_property_match_string(const fwnode *node, const char *name,
					       const char *text);
[[nodiscard]] int fwnode_property_reference_with_args(const fwnode *node, const char *prop,
						      const char *nargs_prop, unsigned nargs,
						      int index, fwnode_reference_result *result);
fwnode *fwnode_find_reference(const fwnode *node, const char *prop, int index);

const char *fwnode_node_name(const fwnode *node);
const char *fwnode_name_prefix(const fwnode *node);
fwnode *fwnode_parent_get(const fwnode *node);
fwnode *fwnode_parent_next(fwnode *node);
unsigned fwnode_parent_count(const fwnode *node);
fwnode *fwnode_parent_nth(fwnode *node, unsigned depth);
/* The walk's position is the child argument itself: each result is passed back in to reach the
   next one. */
fwnode *fwnode_child_next(const fwnode *node, fwnode *child);
fwnode *fwnode_available_child_next(const fwnode *node, fwnode *child);
unsigned fwnode_child_count(const fwnode *node);
fwnode *fwnode_get_named_child_node(const fwnode *node, const char *name);
[[nodiscard]] int fwnode_irq_get(const fwnode *node, int index);
[[nodiscard]] int fwnode_irq_by_name(const fwnode *node, const char *name);

/* The device forms. */
bool device_property_present(device *dev, const char *name);
bool device_property_read_boolean(device *dev, const char *name);
[[nodiscard]] int device_property_read_u32_array(device *dev, const char *name, u32 *buf,
						 size_t count);
[[nodiscard]] int device_property_read_u64_array(device *dev, const char *name, u64 *buf,
						 size_t count);
[[nodiscard]] int device_property_read_strings(device *dev, const char *name, const char **array,
					       size_t count);
/* Only the pointer is stored in text; no character buffer is passed in. */
[[nodiscard]] int device_property_read_string(device *dev, const char *name, const char **text);
fwnode *device_child_node_next(device *dev, fwnode *child);
fwnode *device_get_named_child_node(device *dev, const char *name);
}
