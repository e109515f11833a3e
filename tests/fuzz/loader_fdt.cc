/*
 * The boot loader's device tree: the input lies in the loader's memory
 * where r3 points, and the wrapper decides whether to adopt it (its header
 * and blocks checked, clear of the wrapper), then runs its main routine on
 * the tree it took: the MEM2 trim of /memory, /chosen's command line and
 * initial RAM image, the finished tree. An initial RAM image the tree
 * places outside the loader's memory is dropped first: there is no host
 * memory behind it (on the console the loader's /memory tells the truth).
 */
#include "boot_world.h"

#include <libfdt.h>

namespace
{

bool cells_value(const void *p, int len, u64 *v)
{
	if (len == 4)
		*v = get_be32(p);
	else if (len == 8)
		*v = (u64)get_be32(p) << 32 | get_be32(static_cast<const u8 *>(p) + 4);
	return len == 4 || len == 8;
}

/* Drops /chosen's initial RAM image unless it lies in the loader's memory. */
void keep_initrd_in_ram(void)
{
	void *t = fdt_current();
	int chosen = fdt_path_offset(t, "/chosen");
	if (chosen < 0)
		return;
	int slen, elen;
	const void *s = fdt_getprop(t, chosen, "norva,initrd-start", &slen);
	const void *e = fdt_getprop(t, chosen, "norva,initrd-end", &elen);
	u64 start, end;
	uptr ram = (uptr)boot_world::ram;
	if (s && e && cells_value(s, slen, &start) && cells_value(e, elen, &end) && start >= ram &&
	    end <= ram + sizeof(boot_world::ram))
		return;
	fdt_delprop(t, chosen, "norva,initrd-start");
	chosen = fdt_path_offset(t, "/chosen");
	fdt_delprop(t, chosen, "norva,initrd-end");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	if (size > sizeof(boot_world::ram) - 64)
		return -1;
	boot_world::reset(boot_world::small_kernel(), boot_world::builtin_tree());
	memset(boot_world::ram, 0, sizeof(boot_world::ram));
	memcpy(boot_world::ram + 64, data, size);
	const boot_ram_range ranges[] = {
	    {(u32)(uptr)boot_world::ram, sizeof(boot_world::ram)},
	    {(u32)(uptr)boot_world::heap, sizeof(boot_world::heap)},
	    {(u32)(uptr)boot_world::image, sizeof(boot_world::image)},
	};
	try {
		fdt_init_from_loader(boot_world::ram + 64, 0, 0, ranges, 3);
	} catch (const boot_stopped &) {
		return 0;
	}
	keep_initrd_in_ram();
	(void)boot_world::start_wrapper();
	return 0;
}
