/*
 * The USB Gecko adapter as the wrapper's console: an EXI device in one of the
 * two memory-card slots, one 32-bit immediate transfer per command.
 */
#ifndef BOOT_UGECKO_H
#define BOOT_UGECKO_H

#include "bootwrap.h"
/* The register map shared with the kernel, which needs no kernel header. */
#include "../include/hw/exi_usbgecko.h"

/* The compatible of the EXI bus node, whose "virtual-reg" is channel 0's base. */
constexpr char EXI_NODE_COMPATIBLE[] = "nintendo,flipper-exi";

/* Transmit-ready queries per byte before the byte is dropped. */
constexpr int UG_TX_POLLS = 17;
/*
 * Busy reads of a transfer before it is given up (its answer reads as 0):
 * an adapter finishes within a few, and a wrong register never ends.
 */
constexpr int UG_BUSY_POLLS = 10000;

/* The channel on which the adapter answered, or 0. */
extern uptr ug_io_base;

u32 ug_io_transaction(u32 in);
void ug_putc(char c);
void ug_console_write(const char *buf, int len);
/*
 * Finds the adapter on the tree's EXI node, slot A first; returns its base
 * or 0. The node's base is trusted only when it is one of the EXI channels
 * that the built-in tree names (a loader's tree may name anything).
 */
uptr ug_probe(void);
/* Finds the adapter on the EXI bus at base (0: none), slot A first; its base or 0. */
uptr ug_probe_at(uptr base);

#endif
