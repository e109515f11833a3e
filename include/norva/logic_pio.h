/*
 * Logical I/O-port ranges: the registry that maps the I/O-port ranges of
 * firmware-described buses onto one logical port space. Only the lookup and
 * translation side exists; nothing registers a range on this machine, so
 * the registry stays empty and every translation fails.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

struct fwnode;

/* Indirect access through host callbacks. */
constexpr unsigned long logic_pio_indirect = 1;

struct logic_pio_range {
	list_head list;
	struct fwnode *fwnode;
	phys_addr_t hw_start;
	phys_addr_t io_start;
	phys_addr_t size;
	unsigned long flags;
	void *hostdata;
	const void *ops;
};

extern "C" {
/* The registered ranges, read under RCU. */
extern list_head logic_pio_range_list;

logic_pio_range *logic_pio_find_range(fwnode *fwnode);
/* The logical port of a bus address, or all ones. */
unsigned long logic_pio_translate(fwnode *fwnode, phys_addr_t addr, phys_addr_t size);
}
