/*
 * For the boot wrapper's targets: the wrapper's host tests' stand-ins for
 * the console (fake registers and physical memory, a captured console, a
 * stop that throws) with a heap, an image, a loader's memory and a kernel
 * buffer in host memory, and a valid MINI header so that MEM2 is trimmed.
 * boot_world_start runs the wrapper's main routine until it enters the
 * kernel or stops.
 */
#pragma once

#include "../../boot/host_test_support.h"

#include "../../boot/decompress.h"
#include "../../boot/devtree.h"
#include "../../boot/kernel.h"
#include "../../boot/platform.h"
#include "../../boot/simple_alloc.h"
#include "../../boot/test_fixtures.h"

struct boot_world {
	alignas(64) static inline u8 heap[512 * 1024];
	alignas(64) static inline u8 kernel_mem[64 * 1024];
	alignas(8) static inline u8 ram[64 * 1024]; /* the loader's memory */
	alignas(8) static inline u8 image[4096];    /* stands for the wrapper image */

	/*
	 * Kernels that do not fit the buffer find no memory, as on the console,
	 * where both the bytes loaded and the image's size must fit below the
	 * wrapper (a segment may give more file bytes than memory ones).
	 */
	static void *place(unsigned long loadsize, unsigned long memsize)
	{
		return loadsize <= sizeof(kernel_mem) && memsize <= sizeof(kernel_mem) ? kernel_mem
										       : nullptr;
	}

	/* The state of a fresh boot: payload and built-in tree as given. */
	static void reset(const bytes &payload, const bytes &builtin)
	{
		boot_test_reset();
		simple_alloc_init(heap, sizeof(heap), 32, 64);
		boot_test_layout.start = (uptr)image;
		boot_test_layout.end = (uptr)image + sizeof(image);
		boot_test_layout.kimage_start = (uptr)payload.data();
		boot_test_layout.kimage_end = (uptr)payload.data() + payload.size();
		boot_test_layout.dtb_start = (uptr)builtin.data();
		boot_test_layout.dtb_end = (uptr)builtin.data() + builtin.size();
		platform_ops.kernel_place = place;
		platform_ops.fixups = platform_fixups;
		/* The firmware's header: "IPC" magic and the MEM2 boundary. */
		boot_test_io.phys[MINI_INFOHDR_PTR] = 0x13ffff00;
		boot_test_io.phys[0x13ffff00] = 0x49504301;
		boot_test_io.phys[0x13ffff04] = 0x13c00000;
	}

	/* The wrapper's main routine: whether it entered the kernel. */
	static bool start_wrapper()
	{
		try {
			start();
		} catch (const boot_kernel_entered &e) {
			/* The tree handed over must be whole. */
			if (fdt_check_header(reinterpret_cast<void *>(e.tree)))
				__builtin_trap();
			return true;
		} catch (const boot_stopped &) {
		}
		return false;
	}

	/* A small kernel: a gzip member of an ELF with one 2000-byte segment. */
	static const bytes &small_kernel()
	{
		static const bytes k = gzip(ppc_elf(pattern(2000, 7), 0x1000));
		return k;
	}
	static const bytes &builtin_tree()
	{
		static const bytes t = console_tree().packed();
		return t;
	}
};
