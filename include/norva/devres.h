/*
 * Managed device resources: a release list of actions that run, newest
 * first, when the device is unbound. The device record embeds the list;
 * until the driver model joins them an action cannot be registered on a
 * device (lib/early_services.cc), but the list itself is complete.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/types.h>

struct device;
struct of_node;
struct resource;

/* Kinds of device-managed mappings; only uncached and write-combining exist here. */
constexpr unsigned devm_map_kind_uncached = 0;
constexpr unsigned devm_map_kind_write_through = 1;
constexpr unsigned devm_map_kind_write_combining = 2;
constexpr unsigned devm_map_kind_nonposted = 3;

struct devres_list {
	list_head entries; /* oldest first */
};

static inline void devres_list_init(devres_list *list)
{
	INIT_LIST_HEAD(&list->entries);
}

extern "C" {
/* Registers an action run when the device is released: 0 or -ENOMEM. */
[[nodiscard]] int __devm_add_action(device *dev, void (*action)(void *), void *data,
				    const char *name);

/* The same on a release list. */
[[nodiscard]] int devres_list_add(devres_list *list, void (*action)(void *), void *data,
				  const char *name);
/* Whether an action with this function and data is registered. */
bool devres_list_find(devres_list *list, void (*action)(void *), void *data);
/* Takes the newest such action off the list, without running it: 0 or -ENOENT. */
[[nodiscard]] int devres_list_remove(devres_list *list, void (*action)(void *), void *data);
/* Takes it off and runs it: 0 or -ENOENT. */
[[nodiscard]] int devres_list_release(devres_list *list, void (*action)(void *), void *data);
/* Runs and frees every action, newest first (the unbind); returns how many ran. */
int devres_list_release_all(devres_list *list);

/*
 * Register ranges mapped for as long as the device stays bound. The range
 * forms return the address or null, the resource and node forms the
 * address or an error pointer (and claim the memory region too).
 */
void *devm_map_range(device *dev, phys_addr_t phys, size_t size, unsigned kind);
void *devm_map_uncached(device *dev, phys_addr_t phys, size_t size);
void *devm_map_resource(device *dev, const resource *res, bool write_combining);
void *devm_resource_ioremap(device *dev, const resource *res);
void *devm_map_node(device *dev, of_node *node, int index, phys_addr_t *size);
/* Early release; an address these helpers did not map warns. */
void devm_unmap(device *dev, void *addr);
void devm_unmap_port(device *dev, void *addr);
}
