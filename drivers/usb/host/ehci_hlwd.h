/* The console's USB glue: the MEM2 bounce hooks both of its controller kinds use. */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

struct device;
struct gen_pool;
struct urb;
struct usb_hcd;

/* The transfer flag of an URB that runs through a bounce buffer. */
constexpr u32 HLWD_XF_BOUNCED = 0x800000;

extern "C" {
/* The MEM2 bounce pool of a controller device (none clears it). */
void hlwd_bounce_pool_set(const device *dev, gen_pool *pool);
gen_pool *hlwd_bounce_pool_of(const device *dev);
[[nodiscard]] int hlwd_map_urb_for_dma(usb_hcd *hcd, urb *u, gfp_mask gfp);
void hlwd_unmap_urb_for_dma(usb_hcd *hcd, urb *u);
}
