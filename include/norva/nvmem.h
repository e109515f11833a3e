/*
 * Non-volatile memory: providers publish a small memory (OTP, EEPROM, a
 * flash region) on the "nvmem" bus with its files, keep-out regions and
 * cells; consumers get cells by device-tree reference and read them, bit
 * fields included. Layout devices on the "nvmem-layout" bus add the cells a
 * provider's "nvmem-layout" child describes.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/device.h>
#include <norva/list.h>
#include <norva/notifier.h>
#include <norva/sysfs.h>
#include <norva/types.h>

struct module;
struct of_node;
struct gpio_line_handle;
struct nvmem_provider;

typedef int (*nvmem_reg_read_fn)(void *priv, unsigned offset, void *val, size_t bytes);
typedef int (*nvmem_reg_write_fn)(void *priv, unsigned offset, void *val, size_t bytes);
typedef int (*nvmem_cell_post_process_fn)(void *priv, const char *id, int index, unsigned offset,
					  void *buf, size_t bytes);

/* Provider types, shown by the "type" file. */
constexpr u32 NVMEM_TYPE_UNKNOWN = 0;
constexpr u32 NVMEM_TYPE_EEPROM = 1;
constexpr u32 NVMEM_TYPE_OTP = 2;
constexpr u32 NVMEM_TYPE_BATTERY_BACKED = 3;
constexpr u32 NVMEM_TYPE_FRAM = 4;

/* Identifiers of the settings: no number, or a number allocated here. */
constexpr int NVMEM_DEVID_NONE = -1;
constexpr int NVMEM_DEVID_AUTO = -2;

/* Events of the chain. */
constexpr unsigned long NVMEM_ADD = 1;
constexpr unsigned long NVMEM_REMOVE = 2;
constexpr unsigned long NVMEM_CELL_ADD = 3;
constexpr unsigned long NVMEM_CELL_REMOVE = 4;

struct nvmem_cell_description {
	const char *name;
	unsigned offset;
	size_t raw_len;
	unsigned bytes;
	unsigned bit_offset;
	unsigned nbits;
	of_node *np;
	nvmem_cell_post_process_fn read_post_process;
	void *priv;
};
static_assert(sizeof(void *) != 4 || sizeof(nvmem_cell_description) == 36);

struct nvmem_keepout_range {
	unsigned start;
	unsigned end; /* exclusive */
	u32 value;    /* the byte a read of the range returns */
};

struct nvmem_provider_config {
	device *dev;
	const char *name;
	int id;
	module *owner;
	const nvmem_cell_description *cells;
	int ncells;
	u8 add_legacy_fixed_of_cells;
	void (*fixup_dt_cell_info)(nvmem_provider *nvmem, nvmem_cell_description *cell);
	const nvmem_keepout_range *keepout;
	unsigned nkeepout;
	u32 type;
	u8 read_only;
	u8 root_only;
	u8 ignore_wp;
	void *layout;
	of_node *of_node;
	nvmem_reg_read_fn reg_read;
	nvmem_reg_write_fn reg_write;
	int size;
	int word_size;
	int stride;
	void *priv;
	u8 compat;
	device *base_dev;
};

struct nvmem_rw_pair {
	nvmem_reg_read_fn reg_read;
	nvmem_reg_write_fn reg_write;
};

struct nvmem_layout;

struct nvmem_provider {
	module *owner;
	device dev;
	int stride;
	int word_size;
	int id;
	atomic_t refcnt;
	size_t size;
	u8 read_only;
	u8 root_only;
	u32 flags; /* bit 0: the compatibility file exists */
	u32 type;
	sysfs_bin_attribute eeprom;
	device *base_dev;
	list_head cells;
	void (*fixup_dt_cell_info)(nvmem_provider *nvmem, nvmem_cell_description *cell);
	const nvmem_keepout_range *keepout;
	unsigned nkeepout;
	gpio_line_handle *wp_gpio;
	nvmem_layout *layout;
	nvmem_rw_pair *rw;
	void *priv;
	u8 sysfs_cells_populated;
	/* The "cells" directory: its group, files and the null-terminated list. */
	sysfs_attribute_group cells_group;
	const sysfs_attribute_group *cells_groups[2];
};

struct nvmem_cell_record {
	const char *name;
	int offset;
	size_t raw_len;
	int bytes;
	int bit_offset;
	int nbits;
	nvmem_cell_post_process_fn read_post_process;
	void *priv;
	of_node *np;
	nvmem_provider *nvmem;
	list_head node;
};

struct nvmem_cell {
	nvmem_cell_record *entry;
	const char *id;
	int index;
};

/* A layout device: the provider's "nvmem-layout" child on the layout bus. */
struct nvmem_layout {
	device dev;
	nvmem_provider *nvmem;
	int (*add_cells)(nvmem_layout *layout);
};

struct nvmem_layout_driver {
	driver drv;
	int (*probe)(nvmem_layout *layout);
	void (*remove)(nvmem_layout *layout);
};

extern "C" {
extern notifier_chain_blocking nvmem_event_chain;
extern const bus_type nvmem_bus_type;
extern const bus_type nvmem_layout_bus_type;

nvmem_provider *nvmem_provider_register(const nvmem_provider_config *config);
nvmem_provider *devm_nvmem_provider_register(device *dev, const nvmem_provider_config *config);
void nvmem_device_unregister(nvmem_provider *nvmem);
void devm_nvmem_provider_drop(device *dev, nvmem_provider *nvmem);

nvmem_cell *of_nvmem_cell_get(of_node *np, const char *id);
nvmem_cell *nvmem_cell_get(device *dev, const char *id);
nvmem_cell *devm_nvmem_cell_get(device *dev, const char *id);
void nvmem_cell_put(nvmem_cell *cell);
void devm_nvmem_cell_drop(device *dev, nvmem_cell *cell);
void *nvmem_cell_read(nvmem_cell *cell, size_t *len);

[[nodiscard]] int nvmem_provider_read(nvmem_provider *nvmem, unsigned offset, void *val,
				      size_t bytes);
[[nodiscard]] int nvmem_provider_write(nvmem_provider *nvmem, unsigned offset, void *val,
				       size_t bytes);
[[nodiscard]] int nvmem_cell_add(nvmem_provider *nvmem, const nvmem_cell_description *info);

[[nodiscard]] int nvmem_layout_driver_add(nvmem_layout_driver *drv);
void nvmem_layout_driver_del(nvmem_layout_driver *drv);
[[nodiscard]] int nvmem_layout_publish(nvmem_layout *layout);
/* The device-tree cells of a node's children. */
[[nodiscard]] int nvmem_cells_from_dt(nvmem_provider *nvmem, of_node *np);
/* Start-up: the two buses (subsystem level) and the fixed layout (device level). */
[[nodiscard]] int nvmem_init(void);
[[nodiscard]] int fixed_layout_init(void);
}
