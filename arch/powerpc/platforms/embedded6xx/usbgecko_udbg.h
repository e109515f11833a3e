/* The USB Gecko adapter as the early-debug console. */
#pragma once

#include <norva/types.h>

/* The early pass's window: DBAT1 maps the chipset block at this address. */
#define UG_EARLY_EXI_BASE 0xfffe6800ul
#define UG_EARLY_BAT_VIRT 0xfffe0000ul
#define UG_EARLY_BAT_PHYS 0x0d000000u
#define UG_EARLY_BAT_SIZE 0x20000ul

extern "C" {
u32 ug_io_transaction(u32 word);
void ug_putc(char c);
/* Text as ug_putc sends it, with interrupts off for the whole of it (kernel messages). */
void ug_put_text(const char *text, unsigned len);
/* One byte as it stands (no carriage return added); dropped when the adapter stays busy. */
void ug_send_raw(char c);
int ug_read_char(void);
int ug_poll_char(void);
int ug_wait_char(void);
/* The channel at base (or base + 0x14) with an adapter, or null. */
volatile u32 *ug_find_channel(volatile u32 *base);
/* The channel in use, or null. */
volatile u32 *ug_channel(void);
int ug_udbg_early(void);
void ug_udbg_init(void);
}
