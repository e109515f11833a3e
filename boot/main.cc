/*
 * The wrapper's main routine: settle the command line, trim memory for the
 * firmware, place the kernel and an initial RAM image, finish the device
 * tree and enter the kernel at the first byte of its first loadable segment
 * with r3 = tree, r4 = r5 = 0.
 *
 * Everything that could make the wrapper stop is checked before the kernel's
 * memory is written: the payload's header and sizes, and the initial RAM
 * image's position (which is moved out of the kernel's way first; one that
 * the tree names outside memory, over the wrapper or in its heap is dropped
 * from the tree). The inflated kernel is entered only when the whole gzip
 * stream checked out.
 */
#include "kernel.h"

#include "bwstring.h"
#include "decompress.h"
#include "devtree.h"
#include "simple_alloc.h"
#include "stdio.h"

extern "C" {
struct platform_ops platform_ops;
struct loader_info loader_info;
/* The built-in command line: empty in this image. */
__attribute__((section("__builtin_cmdline"))) char cmdline[BOOT_CMDLINE_SIZE];
}

namespace
{

u8 elfheader[ELF_HEADER_BUF];

const u8 *payload(unsigned long *len)
{
	const boot_image_layout &img = boot_image();
	*len = img.kimage_end - img.kimage_start;
	return reinterpret_cast<const u8 *>(img.kimage_start);
}

bool overlaps(u64 a, u64 alen, u64 b, u64 blen)
{
	return a < b + blen && b < a + alen;
}

void set_cell(int node, const char *name, u32 val)
{
	u8 cell[4];
	put_be32(cell, val);
	dt_ops.setprop(node, name, cell, sizeof(cell));
}

int find_chosen(void)
{
	return dt_ops.finddevice ? dt_ops.finddevice("/chosen") : 0;
}

void settle_cmdline(void)
{
	int chosen = find_chosen();
	u32 timeout = 5000;

	if (dt_ops.getprop && chosen) {
		u8 t[4];
		if (dt_ops.getprop(chosen, "norva,cmdline-timeout", t, sizeof(t)) == sizeof(t))
			timeout = get_be32(t);
		if (!cmdline[0]) {
			memset(cmdline, 0, sizeof(cmdline));
			dt_ops.getprop(chosen, "bootargs", cmdline, sizeof(cmdline) - 1);
		}
	}
	cmdline[sizeof(cmdline) - 1] = 0;
	printf("\n\rNorva/PowerPC load: %s", cmdline);
	if (console_ops.cmdline_edit && timeout)
		console_ops.cmdline_edit(cmdline, sizeof(cmdline), timeout);
	printf("\n\r");
	if (dt_ops.setprop && chosen)
		dt_ops.setprop(chosen, "bootargs", cmdline, (int)strlen(cmdline) + 1);
}

} // namespace

void prep_kernel(struct kernel_placement *k)
{
	unsigned long len;
	const u8 *kimage = payload(&len);

	memset(elfheader, 0, sizeof(elfheader));
	k->compressed = partial_decompress(kimage, len, elfheader, sizeof(elfheader), 0) >= 0;
	if (!k->compressed) {
		memcpy(elfheader, kimage, len < sizeof(elfheader) ? len : sizeof(elfheader));
		printf("No valid compressed data found, assume uncompressed data\n\r");
	}

	if (!parse_elf64(elfheader, &k->elf) && !parse_elf32(elfheader, &k->elf)) {
		printf("Error: not a valid PPC32 or PPC64 ELF file!\n\r");
		exit();
	}
	if (platform_ops.kernel_header_hook)
		platform_ops.kernel_header_hook(elfheader);

	printf("Allocating 0x%lx bytes for kernel...\n\r", k->elf.memsize);
	k->size = k->elf.memsize;
	if (platform_ops.kernel_place) {
		k->addr = platform_ops.kernel_place(k->elf.loadsize, k->elf.memsize);
		if (!k->addr) {
			printf("Can't allocate memory for kernel image!\n\r");
			exit();
		}
		return;
	}

	const boot_image_layout &img = boot_image();
	k->addr = nullptr;
	if (k->elf.loadsize > img.start) {
		printf("Insufficient memory for kernel at address 0! (_start=%p, uncompressed "
		       "size=%08lx)\n\r",
		       reinterpret_cast<void *>(img.start), k->elf.loadsize);
		exit();
	}
	if (k->elf.memsize > img.end) {
		printf("The final kernel image would overwrite the device tree\n\r");
		exit();
	}
}

void load_kernel(const struct kernel_placement *k)
{
	unsigned long len;
	const u8 *kimage = payload(&len);
	const elf_info &e = k->elf;

	if (!k->compressed) {
		if (e.elfoffset > len || len - e.elfoffset < e.loadsize) {
			printf("Error: the kernel segment lies beyond the end of the image\n\r");
			exit();
		}
		memcpy(k->addr, kimage + e.elfoffset, e.loadsize);
		printf("0x%lx bytes of uncompressed data copied\n\r", e.loadsize);
	} else {
		printf("Decompressing (0x%p <- 0x%p:0x%p)...\n\r", k->addr, kimage, kimage + len);
		long got = partial_decompress(kimage, len, k->addr, e.loadsize, e.elfoffset);
		if (got < 0) {
			printf("Decompression failed with error code %ld\n\r", got);
			exit();
		}
		if ((unsigned long)got != e.loadsize) {
			printf("Decompression error: got 0x%lx bytes, expected 0x%lx.\n\r",
			       (unsigned long)got, e.loadsize);
			exit();
		}
		printf("Done! Decompressed 0x%lx bytes\n\r", (unsigned long)got);
	}
	flush_cache(k->addr, e.loadsize);
}

namespace
{

/* Whether a range touches the wrapper image or its heap, or passes 4 GB. */
bool over_wrapper_or_heap(u64 start, u64 size)
{
	const boot_image_layout &img = boot_image();
	uptr heap = simple_alloc_base();
	return start + size > 0x100000000ULL ||
	       overlaps(start, size, img.start, img.end - img.start) ||
	       overlaps(start, size, heap, simple_alloc_end() - heap);
}

/* A one- or two-cell /chosen property; false when absent or of another length. */
bool chosen_number(int chosen, const char *name, u64 *val)
{
	u8 cells[8];
	int len = dt_ops.getprop(chosen, name, cells, sizeof(cells));
	if (len == 4)
		*val = get_be32(cells);
	else if (len == 8)
		*val = (u64)get_be32(cells) << 32 | get_be32(cells + 4);
	return len == 4 || len == 8;
}

/*
 * The image the tree's /chosen names, when it names a non-empty one (the
 * kernel ignores the others). Its contents can be trusted only in memory
 * that nothing of the wrapper writes: an image outside memory, over the
 * wrapper or in its heap (which the inflater's buffers and the tree's copy
 * take) is dropped from the tree. One under the kernel is moved by the
 * caller.
 */
bool tree_initrd(struct initrd_image *rd)
{
	int chosen = find_chosen();
	u64 start, end;

	if (!chosen || !dt_ops.getprop || !chosen_number(chosen, "norva,initrd-start", &start) ||
	    !chosen_number(chosen, "norva,initrd-end", &end) || start >= end)
		return false;
	printf("Device tree initrd at 0x%llx-0x%llx\n\r", (unsigned long long)start,
	       (unsigned long long)end);
	const char *why = nullptr;
	if (!fdt_range_in_memory(start, end - start))
		why = "lies outside memory";
	else if (over_wrapper_or_heap(start, end - start))
		why = "overlaps the boot wrapper or its heap";
	if (why) {
		printf("Ignoring the initrd: it %s\n\r", why);
		fdt_delete_prop(chosen, "norva,initrd-start");
		fdt_delete_prop(chosen, "norva,initrd-end");
		return false;
	}
	*rd = {(unsigned long)start, (unsigned long)(end - start)};
	return true;
}

} // namespace

struct initrd_image prep_initrd(const struct kernel_placement *k)
{
	const boot_image_layout &img = boot_image();
	initrd_image rd{0, 0};

	if (img.initrd_end > img.initrd_start) {
		printf("Attached initrd image at 0x%p-0x%p\n\r",
		       reinterpret_cast<void *>(img.initrd_start),
		       reinterpret_cast<void *>(img.initrd_end));
		rd = {img.initrd_start, img.initrd_end - img.initrd_start};
	} else if (loader_info.ramdisk_size) {
		rd = {loader_info.ramdisk_start, loader_info.ramdisk_size};
		printf("Using loader supplied ramdisk at 0x%lx-0x%lx\n\r", rd.start,
		       rd.start + rd.size);
		/*
		 * The wrapper image and its heap have been written over it, or
		 * will be before the kernel runs: its contents cannot be trusted.
		 */
		if (over_wrapper_or_heap(rd.start, rd.size)) {
			printf(
			    "Initial ramdisk 0x%lx-0x%lx overlaps the boot wrapper or its heap\n\r",
			    rd.start, rd.start + rd.size);
			exit();
		}
	} else if (!tree_initrd(&rd)) {
		return rd;
	}

	if (overlaps(rd.start, rd.size, (uptr)k->addr, k->size)) {
		printf("Allocating 0x%lx bytes for initrd ...\n\r", rd.size);
		void *moved = platform_ops.malloc ? platform_ops.malloc(rd.size) : nullptr;
		if (!moved) {
			printf("Can't allocate memory for initial ramdisk !\n\r");
			exit();
		}
		printf("Relocating initrd 0x%lx <- 0x%p (0x%lx bytes)\n\r",
		       (unsigned long)(uptr)moved, reinterpret_cast<void *>(rd.start), rd.size);
		memmove(moved, reinterpret_cast<void *>(rd.start), rd.size);
		rd.start = (uptr)moved;
	}
	printf("initrd head: 0x%lx\n\r",
	       (unsigned long)get_be32(reinterpret_cast<const void *>(rd.start)));
	return rd;
}

extern "C" [[noreturn]] void start(void)
{
	if ((s32)loader_info.args_len > 0 && !cmdline[0]) {
		size_t n = strnlen(loader_info.args, loader_info.args_len);
		n = n < sizeof(cmdline) - 1 ? n : sizeof(cmdline) - 1;
		memcpy(cmdline, loader_info.args, n);
		cmdline[n] = 0;
	}
	if (console_ops.open && console_ops.open() < 0)
		exit();
	if (platform_ops.fixups)
		platform_ops.fixups();

	printf("\n\rbootwrap starting: loaded at 0x%p (sp: 0x%p)\n\r",
	       reinterpret_cast<void *>(boot_image().start), __builtin_frame_address(0));

	if (!find_chosen() && dt_ops.create_node)
		dt_ops.create_node(0, "chosen");

	kernel_placement k;
	prep_kernel(&k);
	initrd_image rd = prep_initrd(&k);
	load_kernel(&k);
	int chosen = find_chosen();
	if (rd.size && dt_ops.setprop && chosen) {
		set_cell(chosen, "norva,initrd-start", (u32)rd.start);
		set_cell(chosen, "norva,initrd-end", (u32)(rd.start + rd.size));
	}

	settle_cmdline();

	printf("Finalizing device tree...");
	unsigned long ft = dt_ops.finalize ? dt_ops.finalize() : (unsigned long)(uptr)fdt_current();
	printf(" flat tree at 0x%lx\n\r", ft);
	if (console_ops.close)
		console_ops.close();
	if (platform_ops.kentry)
		platform_ops.kentry(ft, k.addr);
	else
		boot_call_kernel(k.addr, ft);

	printf("Error: Norva kernel returned to bootwrap boot wrapper!\n\r");
	exit();
}
