/*
 * Device-tree addresses: "reg" entries translated to processor physical
 * addresses through the buses' "ranges", register resources and mappings,
 * the "ranges"/"dma-ranges" parser, and a device's DMA ranges and masks.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/compiler.h>
#include <norva/ioport.h>
#include <norva/types.h>

struct device;
struct of_node;

/* The address that cannot be translated. */
#define OF_UNTRANSLATABLE (~0ull)
/* At most this many cells make an address. */
#define OF_ADDRESS_CELLS_MAX 4

/* A kind of bus, chosen by its node. */
struct of_bus_kind {
	const char *name;
	const char *addresses; /* the property holding addresses */
	bool (*match)(const of_node *node);
	void (*count_cells)(const of_node *node, int *na, int *ns);
	u64 (*map)(const be32 *addr, const be32 *range, int na, int ns, int pna, int flag_cells);
	int (*translate)(be32 *addr, u64 offset, int na);
	int flag_cells;
	unsigned long (*get_flags)(const be32 *addr);
};

/* One entry from the range parser. */
struct of_range_entry {
	u32 flags;
	u64 bus_addr;
	u64 cpu_addr;
	u64 parent_bus_addr;
	u64 size;
};

struct of_range_cursor {
	const of_node *node;
	const of_bus_kind *bus;
	const be32 *range;
	const be32 *end;
	int na;
	int ns;
	int pna;
	bool dma;
};

extern "C" {
extern const of_bus_kind of_bus_kinds[3];

u64 of_read_cells(const be32 *cells, int count);
const of_bus_kind *of_match_bus_kind(const of_node *node);
const be32 *of_node_reg_entry(const of_node *node, int index, int bar, u64 *size,
			      unsigned long *flags);
u64 of_translate_address_walk(const of_node *node, of_node *(*get_parent)(const of_node *),
			      const be32 *address, const char *ranges_name, of_node **host);
u64 of_translate_reg_address(const of_node *node, const be32 *address);
u64 of_translate_dma_bus_address(const of_node *node, const be32 *address);
[[nodiscard]] int of_node_address_to_resource(const of_node *node, int index, resource *r);
void *of_iomap(const of_node *node, int index);

[[nodiscard]] int of_range_cursor_setup(of_range_cursor *parser, const of_node *node,
					const char *property);
[[nodiscard]] int of_dma_range_cursor_setup(of_range_cursor *parser, const of_node *node);
of_range_entry *of_range_cursor_next(of_range_cursor *parser, of_range_entry *range);

of_node *of_dma_parent_node(const of_node *node);
bool of_dma_coherent(const of_node *node);
[[nodiscard]] int of_dma_range_map_build(const of_node *node, dma_range_entry **map);
[[nodiscard]] int of_dma_setup(device *dev, const of_node *node, bool force_dma);
}
