/*
 * Managed device resources: every device keeps a list of what its driver
 * acquired through it (memory, page blocks, mappings, claims, actions), in
 * acquisition order; unbinding, a failed probe or the device's deletion
 * drains it newest first. Runs of acquisitions can be bracketed in groups
 * and released or forgotten as a unit.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/types.h>

#include <stdarg.h>

struct device;
struct of_node;
struct resource;
struct devres_node;

/* Kinds of device-managed mappings; only uncached and write-combining exist here. */
constexpr unsigned devm_map_kind_uncached = 0;
constexpr unsigned devm_map_kind_write_through = 1;
constexpr unsigned devm_map_kind_write_combining = 2;
constexpr unsigned devm_map_kind_nonposted = 3;

typedef void (*devres_node_release_fn)(device *dev, devres_node *node);
typedef void (*devres_node_free_fn)(devres_node *node);
/* A resource's release: (device, payload). */
typedef void (*devres_release_fn)(device *dev, void *res);
typedef int (*devres_match_fn)(device *dev, void *res, void *match_data);

/* The header every entry of a device's list begins with. */
struct devres_node {
	list_head entry;
	devres_node_release_fn release; /* also tells the node's kind */
	devres_node_free_fn free_node;
	const char *name;
	u32 size;
};

/* The payload of a resource node starts at this offset, on the minimum DMA alignment. */
constexpr size_t DEVRES_HEADER_BYTES = 32;

extern "C" {
/* Resource nodes. */
void *__devres_alloc_node(devres_release_fn release, size_t size, gfp_mask gfp, int nid,
			  const char *name);
void devres_free(void *res);
void devres_add(device *dev, void *res);
void *devres_find(device *dev, devres_release_fn release, devres_match_fn match, void *match_data);
void *devres_unlink(device *dev, devres_release_fn release, devres_match_fn match,
		    void *match_data);
[[nodiscard]] int devres_remove_and_free(device *dev, devres_release_fn release,
					 devres_match_fn match, void *match_data);
[[nodiscard]] int devres_release(device *dev, devres_release_fn release, devres_match_fn match,
				 void *match_data);
void devres_for_each_match(device *dev, devres_release_fn release, devres_match_fn match,
			   void *match_data, void (*fn)(device *dev, void *res, void *data),
			   void *data);

/* Groups. */
void *devres_open_group(device *dev, void *id, gfp_mask gfp);
void devres_close_group(device *dev, void *id);
void devres_drop_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);
/* Releases everything, newest first: the count, or -ENODEV for a list never set up. */
int devres_drain(device *dev);

/* Actions. */
[[nodiscard]] int __devm_add_action(device *dev, void (*action)(void *), void *data,
				    const char *name);
bool devm_action_present(device *dev, void (*action)(void *), void *data);
devres_node *devm_action_unlink(device *dev, void (*action)(void *), void *data);
[[nodiscard]] int devm_remove_action_nowarn(device *dev, void (*action)(void *), void *data);
void devm_run_action(device *dev, void (*action)(void *), void *data);

/* Memory. */
void *devm_kmalloc(device *dev, size_t size, gfp_mask gfp);
void devm_kfree(device *dev, const void *p);
void *devm_kresize(device *dev, void *ptr, size_t new_size, gfp_mask gfp);
__printf(3, 4) char *devm_kasprintf(device *dev, gfp_mask gfp, const char *fmt, ...);
void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_mask gfp);
char *devm_kstrdup(device *dev, const char *s, gfp_mask gfp);
unsigned long devm_page_block_alloc(device *dev, gfp_mask gfp, unsigned order);
void devm_page_block_free(device *dev, unsigned long addr);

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

static inline void *devres_alloc(devres_release_fn release, size_t size, gfp_mask gfp)
{
	return __devres_alloc_node(release, size, gfp, -1, "devres");
}
static inline void *devm_kzalloc(device *dev, size_t size, gfp_mask gfp)
{
	return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
