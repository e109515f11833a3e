/*
 * Console set-up of the wrapper and the MEM2 fix-up. The MINI firmware on the
 * co-processor owns the top of MEM2; it publishes where its memory starts in
 * an information header found through the word at 0x13fffffc. The wrapper
 * trusts the header only when it lies wholly in MEM2, carries its magic and
 * names a boundary strictly inside MEM2; otherwise it assumes the firmware
 * owns the top 12 MB.
 */
#include "platform.h"

#include "devtree.h"
#include "io.h"
#include "simple_alloc.h"
#include "stdio.h"
#include "ugecko.h"

const boot_ram_range mapped_ram[2] = {
    {MEM1_START, MEM1_SIZE},
    {MEM2_START, MEM2_SIZE},
};

uptr heap_end_for(uptr end)
{
	if (end < MEM1_START + MEM1_SIZE)
		return MEM1_START + MEM1_SIZE;
	if (end < MEM2_FALLBACK_BOUNDARY)
		return MEM2_FALLBACK_BOUNDARY;
	return 0;
}

void vi_blank(void)
{
	u16 vtr = in_be16(VI_VTR_ADDR);
	u32 active = (vtr >> 4) & 0x3ff;

	if (!active)
		return;
	/* The blanking intervals take over the active lines: same frame timing. */
	u32 grow = 0x00020000 + 2 * active - 2;
	u32 vto = in_be32(VI_VTO_ADDR);
	u32 vte = in_be32(VI_VTE_ADDR);
	out_be16(VI_VTR_ADDR, vtr & 0xc00f);
	out_be32(VI_VTO_ADDR, vto + grow);
	out_be32(VI_VTE_ADDR, vte + grow);
}

extern "C" void platform_init(unsigned long r3, unsigned long r4, unsigned long r5,
			      unsigned long r6, unsigned long r7)
{
	uptr end = boot_image().end;
	uptr heap_end = heap_end_for(end);

	if (!heap_end) {
		printf("no heap\n");
		exit();
	}
	vi_blank();
	simple_alloc_init(reinterpret_cast<void *>(end), heap_end - end, HEAP_GRANULE,
			  HEAP_ENTRIES);
	fdt_init_from_loader(reinterpret_cast<void *>(r3), r4, r5, mapped_ram,
			     (int)BOOT_ARRAY_SIZE(mapped_ram));
	out_be32(EXI_CONTROL_PHYS, in_be32(EXI_CONTROL_PHYS) | EXI_CONTROL_PPC);
	platform_console_init();
	platform_ops.fixups = platform_fixups;
}

void platform_console_init(void)
{
	if (ug_probe()) {
		console_ops.write = ug_console_write;
		return;
	}
	/* A loader's tree may lack the EXI node or name it wrongly. */
	u32 base;
	if (!fdt_loader_tree_adopted() ||
	    !builtin_tree_cell(EXI_NODE_COMPATIBLE, "virtual-reg", &base) || !ug_probe_at(base))
		return;
	console_ops.write = ug_console_write;
	printf("USB Gecko found through the built-in device tree\n");
}

u32 mini_mem2_boundary(void)
{
	u32 hdr = read_phys32(MINI_INFOHDR_PTR);

	/* The magic and the boundary word (8 bytes) must lie inside MEM2. */
	if ((hdr & 3) || hdr < MEM2_START || hdr > MEM2_END - 8) {
		printf("mini: invalid hdr %08X\n", hdr);
		return MEM2_FALLBACK_BOUNDARY;
	}
	if ((read_phys32(hdr) >> 8) != 0x495043) { /* "IPC" */
		printf("mini: invalid magic\n");
		return MEM2_FALLBACK_BOUNDARY;
	}
	u32 boundary = read_phys32(hdr + 4);
	if (boundary <= MEM2_START || boundary > MEM2_END) {
		printf("mini: invalid mem2_boundary %08X\n", boundary);
		return MEM2_FALLBACK_BOUNDARY;
	}
	return boundary;
}

void platform_fixups(void)
{
	u8 reg[MEMORY_REG_MAX_PAIRS * 8];
	int mem = dt_ops.finddevice ? dt_ops.finddevice("/memory") : 0;

	if (!mem) {
		printf("Can't find memory node\n");
		exit();
	}
	int len = dt_ops.getprop ? dt_ops.getprop(mem, "reg", reg, sizeof(reg)) : -1;
	if (len <= 0 || len % 8)
		return;
	if (len > (int)sizeof(reg)) {
		printf("memory node: %d pairs are too many to trim MEM2\n", len / 8);
		return;
	}

	u32 boundary = mini_mem2_boundary();
	if (boundary != MEM2_END && fdt_range_is_reserved(boundary, MEM2_END - boundary))
		return; /* the firmware's memory is reserved already */

	/*
	 * Whichever pair holds the boundary is cut there; a pair of the
	 * firmware's own memory (from the boundary to the end of MEM2) keeps
	 * no size.
	 */
	bool cut = false;
	for (u8 *pair = reg; pair < reg + len; pair += 8) {
		u32 start = get_be32(pair);
		u64 end = (u64)start + get_be32(pair + 4);
		if (boundary > start && boundary < end) {
			put_be32(pair + 4, boundary - start);
			cut = true;
		} else if (start >= boundary && start < MEM2_END && end > start) {
			put_be32(pair + 4, 0);
			cut = true;
		}
	}
	if (cut) {
		printf("top of MEM2 @ %08X\n", boundary);
		if (dt_ops.setprop)
			dt_ops.setprop(mem, "reg", reg, len);
	}
}
