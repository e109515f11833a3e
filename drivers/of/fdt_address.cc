/*
 * Node lookup by compatible string and "reg" address translation over the
 * flattened tree, for the board code that runs before the live tree exists.
 * A "reg" entry is translated to a physical address through the "ranges" of
 * every bus above it (an empty "ranges" is the identity; a missing one means
 * the bus's addresses are not memory-mapped).
 */
#include <libfdt.h>
#include <norva/errno.h>
#include <norva/of_fdt.h>

namespace
{

u64 read_cells(const be32 *p, int count)
{
	return early_fdt_read_cells(count, &p);
}

} // namespace

extern "C" {

int early_fdt_find_compatible(int from, const char *compat)
{
	if (!boot_fdt)
		return -FDT_ERR_NOTFOUND;
	int node;
	for (node = fdt_next_node(boot_fdt, from, nullptr); node >= 0;
	     node = fdt_next_node(boot_fdt, node, nullptr))
		if (fdt_node_compatible_score(boot_fdt, node, compat))
			return node;
	return node;
}

int early_fdt_reg_to_phys(int node, int index, u64 *base, u64 *size)
{
	if (!boot_fdt || index < 0)
		return -ENODEV;
	int bus = fdt_parent_offset(boot_fdt, node);
	if (bus < 0)
		return -ENODEV;
	int na = fdt_address_cells(boot_fdt, bus), ns = fdt_size_cells(boot_fdt, bus);
	if (na < 1 || ns < 0)
		return -ENODEV;
	int len;
	const be32 *reg = static_cast<const be32 *>(fdt_getprop(boot_fdt, node, "reg", &len));
	if (!reg || len < (index + 1) * (na + ns) * 4)
		return -ENODEV;
	u64 addr = read_cells(reg + index * (na + ns), na);
	*size = read_cells(reg + index * (na + ns) + na, ns);

	while (bus > 0) {
		int grand = fdt_parent_offset(boot_fdt, bus);
		if (grand < 0)
			return -ENODEV;
		int pna = fdt_address_cells(boot_fdt, grand);
		const be32 *ranges =
		    static_cast<const be32 *>(fdt_getprop(boot_fdt, bus, "ranges", &len));
		if (!ranges || pna < 1)
			return -ENODEV;
		int entry = na + pna + ns;
		if (len > 0) {
			bool found = false;
			for (int i = 0; (i + 1) * entry * 4 <= len; i++) {
				const be32 *r = ranges + i * entry;
				u64 cb = read_cells(r, na), pb = read_cells(r + na, pna);
				u64 sz = read_cells(r + na + pna, ns);
				if (addr >= cb && addr - cb < sz) {
					addr = pb + (addr - cb);
					found = true;
					break;
				}
			}
			if (!found)
				return -ENODEV;
		}
		na = pna;
		ns = fdt_size_cells(boot_fdt, grand);
		bus = grand;
	}
	*base = addr;
	return 0;
}

} // extern "C"
