/*
 * The console's part of the wrapper: heap placement, video blanking, the
 * choice of device tree, the EXI bus and the Gecko console (platform_init),
 * and the MEM2 trim below the MINI firmware's memory (platform_fixups).
 */
#ifndef BOOT_PLATFORM_H
#define BOOT_PLATFORM_H

#include "bootwrap.h"
#include "../include/hw/video_interface.h"

constexpr u32 MEM1_START = 0x00000000, MEM1_SIZE = 0x01800000;
constexpr u32 MEM2_START = 0x10000000, MEM2_SIZE = 0x04000000;
constexpr u32 MEM2_END = MEM2_START + MEM2_SIZE;

/* Where a wrapper in MEM2 ends its heap, and the MEM2 boundary assumed when
 * the firmware's header cannot be trusted. */
constexpr u32 MEM2_FALLBACK_BOUNDARY = 0x13400000;

constexpr u32 MINI_INFOHDR_PTR = 0x13fffffc;

/* The most (address, size) pairs of /memory "reg" that the MEM2 trim reads. */
constexpr int MEMORY_REG_MAX_PAIRS = 16;

/* The video interface's timing registers, where the wrapper blanks the picture. */
constexpr uptr VI_VTR_ADDR = VI_PHYS + VI_VTR;
constexpr uptr VI_VTO_ADDR = VI_PHYS + VI_VTO;
constexpr uptr VI_VTE_ADDR = VI_PHYS + VI_VTE;

constexpr unsigned long HEAP_GRANULE = 32;
constexpr unsigned long HEAP_ENTRIES = 64;

/* The RAM ranges the wrapper's mapping covers, in which a loader tree may lie. */
extern const boot_ram_range mapped_ram[2];

/* The end of the heap for a wrapper whose image ends at end, or 0: no heap. */
uptr heap_end_for(uptr end);
/* Takes the loader's picture off the screen, keeping the frame timing. */
void vi_blank(void);
/* The first MEM2 address of the firmware, or the fall-back (with a message). */
u32 mini_mem2_boundary(void);
/*
 * Makes the USB Gecko the console when one answers through the tree's EXI
 * node, or, when that is an adopted loader tree's, through the built-in
 * tree's EXI node.
 */
void platform_console_init(void);
void platform_fixups(void);

#endif
