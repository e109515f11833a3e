/*
 * Device-tree address translation: a "reg" address is walked up the tree
 * and mapped through each bus's "ranges" (or "dma-ranges") by the rules of
 * the bus's kind, until the root gives the processor's address. On top of
 * it: register resources and mappings, the range parser that merges
 * contiguous entries, and the device-tree part of a device's DMA set-up.
 */
#include <asm/pgtable.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/errno.h>
#include <norva/logic_pio.h>
#include <norva/of.h>
#include <norva/of_address.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "of_private.h"

namespace
{

// Zero size cells are refused here, so a "ranges" entry always has a size to compare against. The
// upper bound on na keeps an address within the OF_ADDRESS_CELLS_MAX buffer of the walk.
bool counts_ok(int na, int ns)
{
	return na >= 1 && na <= OF_ADDRESS_CELLS_MAX && ns >= 1;
}

/* The default map with f flag cells before each address. */
u64 map_default_cells(const be32 *addr, const be32 *range, int na, int ns, int pna, int f)
{
	// Flag cells are skipped on both sides, so only the numeric part of the address is compared.
	u64 child = of_read_cells(range + f, na - f);
	u64 size = of_read_cells(range + na + pna, ns);
	u64 a = of_read_cells(addr + f, na - f);
	// Comparing a - child with size, instead of a with child + size, cannot overflow for a range
	// that ends at the top of 64 bits. With child 0x1000 and size 0x100, 0x1010 gives offset 0x10,
	// while 0x1100 gives 0x100 and is refused.
	if (a < child || a - child >= size)
		return OF_UNTRANSLATABLE;
	return a - child;
}

// Adds the offset to the base held in addr, in place. For na = 2, cells {1, 0xfffffff0} plus 0x20
// become {2, 0x10}. Cells above the low two are cleared, and with a single cell the upper 32 bits
// of the sum are dropped.
int translate_default(be32 *addr, u64 offset, int na)
{
	u64 a = of_read_cells(addr, na) + offset;
	KLIBC(memset)(addr, 0, size_t(na) * 4);
	if (na > 1)
		addr[na - 2] = cpu_to_be32(u32(a >> 32));
	addr[na - 1] = cpu_to_be32(u32(a));
	return 0;
}

// The first cell stays as it is, so the flags copied from the matching range survive the addition.
// Needs na of at least 2.
int translate_after_flags(be32 *addr, u64 offset, int na)
{
	return translate_default(addr + 1, offset, na - 1);
}

/* "isa": 2 address cells, the first flags I/O (bit 0) or memory space. */
bool isa_match(const of_node *node)
{
	return of_node_name_eq(node, "isa");
}

void isa_cells(const of_node *, int *na, int *ns)
{
	*na = 2;
	*ns = 1;
}

// Only bit 0 of the flag cells is compared, so an I/O address never matches a memory range even
// when the numbers agree.
u64 isa_map(const be32 *addr, const be32 *range, int na, int ns, int pna, int f)
{
	if ((be32_to_cpu(addr[0]) ^ be32_to_cpu(range[0])) & 1)
		return OF_UNTRANSLATABLE;
	return map_default_cells(addr, range, na, ns, pna, f);
}

unsigned long isa_flags(const be32 *addr)
{
	return be32_to_cpu(addr[0]) & 1 ? IORESOURCE_IO : IORESOURCE_MEM;
}

/* "default-flags": three address cells whose first carries the flags. */
bool flags_match(const of_node *node)
{
	// The property must be on the node itself, because of_addr_cells_of would otherwise climb and
	// report an ancestor's count.
	return of_find_property(node, "#address-cells", nullptr) && of_addr_cells_of(node) == 3;
}

// The counts come from the node's parent when it has one, so callers pass the child whose "reg" or
// "ranges" parent address is being read, not the bus.
void own_cells(const of_node *node, int *na, int *ns)
{
	*na = of_node_addr_cells(node);
	*ns = of_node_size_cells(node);
}

u64 flags_map(const be32 *addr, const be32 *range, int na, int ns, int pna, int f)
{
	// The whole flag cell has to be equal. Both sides are big-endian, so no conversion is needed
	// to compare them.
	if (addr[0] != range[0])
		return OF_UNTRANSLATABLE;
	return map_default_cells(addr, range, na, ns, pna, f);
}

// The first cell is handed on unchanged as resource flags. of_node_address_to_resource then
// refuses an address whose cell has neither the IORESOURCE_MEM nor the IORESOURCE_IO bit.
unsigned long flags_flags(const be32 *addr)
{
	return be32_to_cpu(addr[0]);
}

bool default_match(const of_node *node)
{
	return of_find_property(node, "#address-cells", nullptr) != nullptr;
}

u64 default_map(const be32 *addr, const be32 *range, int na, int ns, int pna, int f)
{
	return map_default_cells(addr, range, na, ns, pna, f);
}

unsigned long default_flags(const be32 *)
{
	return IORESOURCE_MEM;
}

/* Whether a missing "ranges" counts as empty on this machine (tested once). */
int missing_ranges_machine = -1;

// A missing "dma-ranges" is always taken as an identity mapping. A missing "ranges" stops the
// translation, except under the node or on the machines named here.
bool missing_ranges_as_empty(const of_node *node, const char *ranges_name)
{
	if (!KLIBC(strcmp)(ranges_name, "dma-ranges"))
		return true;
	if (of_device_is_compatible(node, "1682m-sdc"))
		return true;
	// Negative means not tested yet; afterwards the cached 0 or 1 answers without another root
	// lookup.
	if (missing_ranges_machine < 0) {
		static const char *const machines[] = {"Power Macintosh", "MacRISC", nullptr};
		missing_ranges_machine = of_machine_matches_any(machines);
	}
	return missing_ranges_machine;
}

/* One level up: maps addr (na cells under node) into the parent's pna cells. */
bool translate_one(const of_node *node, const of_bus_kind *bus, const of_bus_kind *pbus, be32 *addr,
		   int na, int ns, int pna, const char *ranges_name)
{
	int len;
	const be32 *ranges = static_cast<const be32 *>(of_get_property(node, ranges_name, &len));
	u64 offset = OF_UNTRANSLATABLE;
	if (!ranges && !missing_ranges_as_empty(node, ranges_name))
		return false;
	// An empty table is the identity: the cells after the parent's flags are zeroed and the
	// address itself becomes the offset, so the addition below restores it. len is read only when
	// ranges was found, because a failed lookup leaves it unset.
	if (!ranges || !len) {
		offset = of_read_cells(addr, na);
		KLIBC(memset)(addr + pbus->flag_cells, 0, size_t(pna - pbus->flag_cells) * 4);
	} else {
		int entry = na + pna + ns;
		// Entries are child address, parent address, size. The first one that contains the address
		// wins, and a truncated entry at the end is ignored.
		for (int left = len / 4; left >= entry; left -= entry, ranges += entry) {
			offset = bus->map(addr, ranges, na, ns, pna, bus->flag_cells);
			if (offset != OF_UNTRANSLATABLE)
				break;
		}
		if (offset == OF_UNTRANSLATABLE)
			return false;
		// The parent base of the matching entry replaces the child address, flag cells included.
		// The offset was computed beforehand, so overwriting addr loses nothing.
		KLIBC(memcpy)(addr, ranges + na, size_t(pna) * 4);
	}
	return !pbus->translate(addr, offset, pna);
}

bool ends_at_indirect_host(const of_node *node)
{
	logic_pio_range *range = logic_pio_find_range(const_cast<fwnode *>(&node->fwnode));
	return range && (range->flags & logic_pio_indirect);
}

/* The translated CPU address of one parser entry's parent address. */
u64 entry_cpu_address(const of_range_cursor *parser, const be32 *range)
{
	return parser->dma ? of_translate_dma_bus_address(parser->node, range + parser->na)
			   : of_translate_reg_address(parser->node, range + parser->na);
}

void read_entry(const of_range_cursor *parser, const be32 *range, of_range_entry *out)
{
	int flag_cells = parser->bus->flag_cells;
	out->flags = u32(parser->bus->get_flags(range));
	out->bus_addr = of_read_cells(range + flag_cells, parser->na - flag_cells);
	out->cpu_addr = entry_cpu_address(parser, range);
	out->parent_bus_addr = of_read_cells(range + parser->na, parser->pna);
	out->size = of_read_cells(range + parser->na + parser->pna, parser->ns);
}

u64 width_mask(u64 end)
{
	// __builtin_clzll is undefined for 0, and a shift by 64 is undefined as well, hence the two
	// special cases. An end of 0x4000ffff needs 31 bits and gives 0x7fffffff.
	if (!end)
		return 0;
	int bits = 64 - __builtin_clzll(end);
	return bits == 64 ? ~0ull : (1ull << bits) - 1;
}

} // namespace

extern "C" {

// The order matters, as of_match_bus_kind takes the first match. "default" accepts whatever node
// has "#address-cells", so in front of the others it would hide the kinds that carry flags.
const of_bus_kind of_bus_kinds[3] = {
    {
	.name = "isa",
	.addresses = "reg",
	.match = isa_match,
	.count_cells = isa_cells,
	.map = isa_map,
	.translate = translate_after_flags,
	.flag_cells = 1,
	.get_flags = isa_flags,
    },
    {
	.name = "default-flags",
	.addresses = "reg",
	.match = flags_match,
	.count_cells = own_cells,
	.map = flags_map,
	.translate = translate_after_flags,
	.flag_cells = 1,
	.get_flags = flags_flags,
    },
    {
	.name = "default",
	.addresses = "reg",
	.match = default_match,
	.count_cells = own_cells,
	.map = default_map,
	.translate = translate_default,
	.flag_cells = 0,
	.get_flags = default_flags,
    },
};

// Cells are big-endian with the most significant first. Beyond two cells only the low 64 bits
// remain, and a count of 0 gives 0.
u64 of_read_cells(const be32 *cells, int count)
{
	u64 v = 0;
	for (int i = 0; i < count; i++)
		v = (v << 32) | be32_to_cpu(cells[i]);
	return v;
}

const of_bus_kind *of_match_bus_kind(const of_node *node)
{
	if (!node)
		return nullptr;
	for (const of_bus_kind &kind : of_bus_kinds)
		if (kind.match(node))
			return &kind;
	return nullptr;
}

// Finds entry index of the node's "reg" in the layout set by the parent's bus kind. The result
// points into the property itself, still untranslated; size and flags may be null and are written
// only on success.
const be32 *of_node_reg_entry(const of_node *node, int index, int bar, u64 *size,
			      unsigned long *flags)
{
	const of_bus_kind *bus = of_match_bus_kind(of_get_parent_node(node));
	if (!bus || bar >= 0 || index < 0)
		return nullptr;
	int len;
	const be32 *prop = static_cast<const be32 *>(of_get_property(node, bus->addresses, &len));
	if (!prop)
		return nullptr;
	int na, ns;
	bus->count_cells(node, &na, &ns);
	// Unlike counts_ok this accepts ns = 0, for buses whose addresses have no size; the size then
	// reads as 0.
	if (na < 1 || na > OF_ADDRESS_CELLS_MAX || ns < 0)
		return nullptr;
	int entry = na + ns;
	for (int i = 0, left = len / 4; left >= entry; left -= entry, prop += entry, i++) {
		if (i != index)
			continue;
		if (size)
			*size = of_read_cells(prop + na, ns);
		if (flags)
			*flags = bus->get_flags(prop);
		return prop;
	}
	return nullptr;
}

// Climbs with the given parent function, one bus per turn. The result is the address at the root,
// or, when *host is set, an address local to that indirect I/O host that still needs
// logic_pio_translate.
u64 of_translate_address_walk(const of_node *node, of_node *(*get_parent)(const of_node *),
			      const be32 *address, const char *ranges_name, of_node **host)
{
	*host = nullptr;
	const of_node *parent = get_parent(node);
	const of_bus_kind *bus = of_match_bus_kind(parent);
	if (!bus)
		return OF_UNTRANSLATABLE;
	int na, ns;
	bus->count_cells(node, &na, &ns);
	// Must come before the copy, since na sizes the memcpy into the fixed buffer.
	if (!counts_ok(na, ns))
		return OF_UNTRANSLATABLE;
	be32 addr[OF_ADDRESS_CELLS_MAX];
	KLIBC(memcpy)(addr, address, size_t(na) * 4);

	// At the top of each turn addr holds na cells in the address space of cur, and bus is the kind
	// of cur. na, ns and bus therefore have to advance together at the end of the turn.
	for (;;) {
		const of_node *cur = parent;
		parent = get_parent(cur);
		if (!parent)
			return of_read_cells(addr, na);
		if (ends_at_indirect_host(cur)) {
			*host = const_cast<of_node *>(cur);
			// The first cell holds the flags, so the host's local address is read from the cells
			// after it.
			return of_read_cells(addr + 1, na - 1);
		}
		const of_bus_kind *pbus = of_match_bus_kind(parent);
		if (!pbus)
			return OF_UNTRANSLATABLE;
		int pna, pns;
		pbus->count_cells(cur, &pna, &pns);
		if (!counts_ok(pna, pns)) {
			_printk(KERN_ERR "OF: Bad cell count for %pOF\n", cur);
			return OF_UNTRANSLATABLE;
		}
		if (!translate_one(cur, bus, pbus, addr, na, ns, pna, ranges_name))
			return OF_UNTRANSLATABLE;
		na = pna;
		ns = pns;
		bus = pbus;
	}
}

u64 of_translate_reg_address(const of_node *node, const be32 *address)
{
	of_node *host;
	u64 a = of_translate_address_walk(node, of_get_parent_node, address, "ranges", &host);
	// An address that ended at an indirect host is no processor address, so plain translation
	// reports failure.
	return host ? OF_UNTRANSLATABLE : a;
}

u64 of_translate_dma_bus_address(const of_node *node, const be32 *address)
{
	of_node *host;
	u64 a = of_translate_address_walk(node, of_dma_parent_node, address, "dma-ranges", &host);
	return host ? OF_UNTRANSLATABLE : a;
}

// Turns one "reg" entry into a resource. Errors found before the reset leave *r untouched, but
// -EOVERFLOW comes after flags and name, and perhaps start, are stored, so callers must check the
// result before using *r.
int of_node_address_to_resource(const of_node *node, int index, resource *r)
{
	u64 size;
	unsigned long flags;
	const be32 *addr = of_node_reg_entry(node, index, -1, &size, &flags);
	if (!addr)
		return -EINVAL;
	const char *name = nullptr;
	if (index >= 0 && of_property_read_string_helper(node, "reg-names", &name, 1, index) < 0)
		name = nullptr;

	u64 taddr;
	if (flags & IORESOURCE_MEM) {
		taddr = of_translate_reg_address(node, addr);
		if (taddr == OF_UNTRANSLATABLE)
			return -EINVAL;
	} else if (flags & IORESOURCE_IO) {
		of_node *host;
		// I/O space is accepted only when the walk ends at an indirect host; the logical PIO layer
		// then turns the host's local address into a port.
		taddr = of_translate_address_walk(node, of_get_parent_node, addr, "ranges", &host);
		if (!host)
			return -EINVAL;
		taddr = logic_pio_translate(&host->fwnode, phys_addr_t(taddr), phys_addr_t(size));
		if (taddr == ~0ul)
			return -EINVAL;
	} else {
		return -EINVAL;
	}

	*r = resource{};
	if (of_property_read_bool(node, "nonposted-mmio") ||
	    of_property_read_bool(node->parent, "nonposted-mmio"))
		flags |= IORESOURCE_MEM_NONPOSTED;
	r->flags = flags;
	r->name = name ? name : node->full_name;
	if (taddr >> 32)
		return -EOVERFLOW;
	r->start = phys_addr_t(taddr);
	// Size 0 is an empty resource whose end lies one below its start, such as start 0x20000200 and
	// end 0x200001ff.
	if (!size) {
		r->end = r->start - 1;
		return 0;
	}
	// The last byte is tested, not the one after it. Start 0xfffff000 with size 0x1000 ends at
	// 0xffffffff and fits; size 0x2000 overflows.
	if ((taddr + size - 1) >> 32)
		return -EOVERFLOW;
	r->end = phys_addr_t(taddr + size - 1);
	return 0;
}

void *of_iomap(const of_node *node, int index)
{
	resource r;
	// Resources marked nonposted are refused here, because plain ioremap is the only mapping this
	// function makes.
	if (of_node_address_to_resource(node, index, &r) || (r.flags & IORESOURCE_MEM_NONPOSTED))
		return nullptr;
	return ioremap(r.start, (unsigned long)(r.end + 1 - r.start));
}

int of_range_cursor_setup(of_range_cursor *parser, const of_node *node, const char *property)
{
	*parser = {};
	parser->node = node;
	parser->bus = of_match_bus_kind(node);
	// na and ns describe the node's own children, while pna belongs to the bus above; together
	// they give the length of one entry.
	parser->na = of_addr_cells_of(node);
	parser->ns = of_size_cells_of(node);
	parser->pna = of_node_addr_cells(node);
	parser->dma = !KLIBC(strcmp)(property, "dma-ranges");
	int len;
	const be32 *ranges = static_cast<const be32 *>(of_get_property(node, property, &len));
	// range is still null on both error returns, so of_range_cursor_next on a failed cursor gives
	// null.
	if (!ranges)
		return -ENOENT;
	if (!parser->bus || !counts_ok(parser->na, parser->ns) || parser->pna < 1 ||
	    parser->pna > OF_ADDRESS_CELLS_MAX)
		return -EINVAL;
	parser->range = ranges;
	parser->end = ranges + len / 4;
	return 0;
}

int of_dma_range_cursor_setup(of_range_cursor *parser, const of_node *node)
{
	return of_range_cursor_setup(parser, node, "dma-ranges");
}

// Fills *range with the next entry and absorbs the following ones while they continue it. Returns
// null at the end or when only part of an entry is left.
of_range_entry *of_range_cursor_next(of_range_cursor *parser, of_range_entry *range)
{
	int entry = parser->na + parser->pna + parser->ns;
	if (!range || !parser->range || parser->end - parser->range < entry)
		return nullptr;
	read_entry(parser, parser->range, range);
	parser->range += entry;
	while (parser->end - parser->range >= entry) {
		of_range_entry next;
		read_entry(parser, parser->range, &next);
		// Flags, bus address and processor address must all continue. Bus 0 and 0x100000, each
		// 0x100000 long, merge into 0x200000 only if their processor addresses are adjacent too.
		if (next.flags != range->flags || next.bus_addr != range->bus_addr + range->size ||
		    next.cpu_addr != range->cpu_addr + range->size)
			break;
		range->size += next.size;
		parser->range += entry;
	}
	return range;
}

// A "dma-mem" interconnect names the node through which the device masters memory, which can
// differ from its tree parent. Without one the tree parent is used.
of_node *of_dma_parent_node(const of_node *node)
{
	int index = of_property_match_string_index(node, "interconnect-names", "dma-mem");
	if (index >= 0) {
		of_reference_args args;
		if (!__of_parse_phandle_with_args(node, "interconnects", "#interconnect-cells", 0,
						  index, &args) &&
		    args.node)
			return args.node;
	}
	return of_get_parent_node(node);
}

bool of_dma_coherent(const of_node *node)
{
	// The nearest node with either property decides, starting with the node itself; "dma-coherent"
	// wins if one node has both.
	for (const of_node *np = node; np; np = of_dma_parent_node(np)) {
		if (of_find_property(np, "dma-coherent", nullptr))
			return true;
		if (of_find_property(np, "dma-noncoherent", nullptr))
			return false;
	}
	return false; /* the processor's caches are not coherent with DMA */
}

// On success *map is a kzalloc'd array that the caller owns, ended by an entry of size 0. On error
// *map is not written.
int of_dma_range_map_build(const of_node *node, dma_range_entry **map)
{
	const of_node *found = nullptr;
	for (const of_node *np = node; np; np = of_dma_parent_node(np)) {
		int len;
		const void *ranges = of_get_property(np, "dma-ranges", &len);
		if (ranges && len > 0) {
			found = np;
			break;
		}
		// Only the starting node may lack "dma-ranges". An ancestor without it ends the search,
		// whereas an empty property passes the search on to the next parent.
		if (!ranges && np != node)
			return -ENODEV;
	}
	if (!found)
		return -ENODEV;

	of_range_cursor parser;
	of_range_entry range;
	int err = of_dma_range_cursor_setup(&parser, found);
	if (err)
		return err;
	// The copy lets the counting pass run to the end while parser stays at the first entry for the
	// filling pass.
	of_range_cursor counter = parser;
	size_t usable = 0;
	while (of_range_cursor_next(&counter, &range)) {
		if (range.cpu_addr == OF_UNTRANSLATABLE)
			_printk(KERN_ERR "OF: translation of DMA address(%llx) to CPU address "
					 "failed node(%pOF)\n",
				(unsigned long long)range.bus_addr, found);
		else
			usable++;
	}
	if (!usable)
		return -EINVAL;
	// One extra zeroed entry is the terminator. Both passes merge and skip alike, so the second
	// cannot write past usable entries.
	auto *out = static_cast<dma_range_entry *>(
	    kzalloc((usable + 1) * sizeof(dma_range_entry), GFP_KERNEL));
	if (!out)
		return -ENOMEM;
	dma_range_entry *e = out;
	while (of_range_cursor_next(&parser, &range)) {
		if (range.cpu_addr == OF_UNTRANSLATABLE)
			continue;
		e->cpu_start = u32(range.cpu_addr);
		e->dma_start = u32(range.bus_addr);
		e->size = range.size;
		e++;
	}
	*map = out;
	return 0;
}

// Builds the range map unless the device already has one, then narrows both DMA masks to the
// highest reachable bus address. Nothing in dev changes when it returns early.
int of_dma_setup(device *dev, const of_node *node, bool force_dma)
{
	dma_range_entry *map = nullptr;
	u64 end = 0;
	if (!dev->dma_range_map) {
		// For the device's own node the search starts at its DMA parent, since "dma-ranges"
		// describes a bus to its children. Another node is taken as the bus itself.
		const of_node *bus = node == dev->of_node ? of_dma_parent_node(node) : node;
		int err = of_dma_range_map_build(bus, &map);
		// Without force_dma, -ENODEV means the tree describes no DMA and counts as success. With
		// force_dma every error is ignored and set-up goes on without a map.
		if (err && !force_dma)
			return err == -ENODEV ? 0 : err;
		for (const dma_range_entry *e = map; e && e->size; e++)
			if (u64(e->dma_start) + e->size - 1 > end)
				end = u64(e->dma_start) + e->size - 1;
	}
	if (!dev->dma_mask) {
		_printk(KERN_WARNING "%s: DMA mask not set\n", dev_name(dev));
		dev->dma_mask = &dev->coherent_dma_mask;
	}
	// With no new map the device's coherent mask sets the limit, or 32 bits if that mask is 0.
	if (!map)
		end = dev->coherent_dma_mask ? dev->coherent_dma_mask : 0xffffffffull;
	u64 mask = width_mask(end);
	// dma_mask may point at coherent_dma_mask; applying the same mask twice is harmless then.
	dev->coherent_dma_mask &= mask;
	*dev->dma_mask &= mask;
	if (map) {
		dev->bus_dma_limit = end;
		dev->dma_range_map = map;
	}
	return 0;
}

} // extern "C"
