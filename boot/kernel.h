/*
 * Preparing the kernel: probing the payload's ELF header, choosing where its
 * first loadable segment goes, placing an initial RAM image out of its way,
 * and inflating the segment there.
 */
#ifndef BOOT_KERNEL_H
#define BOOT_KERNEL_H

#include "bootwrap.h"
#include "elf.h"

/* Where the kernel goes (also the address jumped to) and what it spans. */
struct kernel_placement {
	void *addr;
	unsigned long size; /* the segment's memory size */
	elf_info elf;
	bool compressed;
};

/* Probes the payload and fixes the placement; writes nothing there. */
void prep_kernel(struct kernel_placement *k);
/* Places the segment (inflated or copied), checked and flushed. */
void load_kernel(const struct kernel_placement *k);

/* An initial RAM image for the kernel, or size 0. */
struct initrd_image {
	unsigned long start, size;
};

/*
 * Finds the attached, loader-supplied or tree-named image and moves it out
 * of the kernel's way into the heap. A loader-supplied image that overlaps
 * the wrapper or its heap stops the wrapper; a tree-named one that does, or
 * that lies outside the tree's memory, is dropped from /chosen. Must run
 * before load_kernel writes anything.
 */
struct initrd_image prep_initrd(const struct kernel_placement *k);

#endif
