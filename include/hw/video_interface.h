/*
 * The console's video interface (physical 0x0C002000): the registers that
 * the boot wrapper's blanking and the kernel's video driver use, the one
 * register map they share. Self-contained like the wrapper needs it: only
 * the compiler's fixed-width types. Offsets are bytes from the base.
 *
 * The interface scans a Y'CbCr 4:2:2 frame from memory, two pixels in one
 * 32-bit word (Y0, Cb, Y1, Cr from the most significant byte), line after
 * line, STRIDE x 32 bytes apart, WIDTH pixels a line and twice the active
 * line count of VTR lines a frame (two interlaced fields).
 */
#ifndef HW_VIDEO_INTERFACE_H
#define HW_VIDEO_INTERFACE_H

#include <stdint.h>

constexpr uint32_t VI_PHYS = 0x0c002000;
constexpr uint32_t VI_SIZE = 0x100;

/* 16-bit: equalisation half-lines in bits 3-0, active lines a field in bits 13-4. */
constexpr uint32_t VI_VTR = 0x00;
constexpr uint32_t VI_VTR_ACTIVE_SHIFT = 4, VI_VTR_ACTIVE_MASK = 0x3ff;
/* 16-bit display configuration: bit 0 enables the scan-out. */
constexpr uint32_t VI_DCR = 0x02;
constexpr uint16_t VI_DCR_ENABLE = 0x0001;
/* 32-bit odd- and even-field vertical timing (the blanking intervals). */
constexpr uint32_t VI_VTO = 0x0c, VI_VTE = 0x10;
/* 32-bit physical address of the frame's first line. */
constexpr uint32_t VI_FRAME_ADDR = 0x1c;
/* 16-bit: the distance of two lines, in 32-byte units. */
constexpr uint32_t VI_STRIDE = 0x48;
/* 16-bit: pixels a line. */
constexpr uint32_t VI_WIDTH = 0x4a;

#endif
