/* The console's USB glue: what both of its controller kinds use (the MEM2
 * bounce pool and hooks, the chip word). */
#pragma once

#include <stddef.h>

#include <norva/gfp.h>
#include <norva/types.h>

struct device;
struct gen_pool;
struct host_controller_driver;
struct platform_device;
struct urb;
struct usb_hcd;

/*
 * Clears descriptor memory word by word: it comes from the uncached
 * coherent pool, where the cache-block zeroing a memset may use faults.
 */
static inline void hlwd_clear_words(void *p, size_t bytes)
{
	auto *w = static_cast<volatile u32 *>(p);
	for (size_t i = 0; i < bytes / 4; i++)
		w[i] = 0;
}

/* The transfer flag of an URB that runs through a bounce buffer. */
constexpr u32 HLWD_XF_BOUNCED = 0x800000;

extern "C" {
/* The MEM2 bounce pool of a controller device (none clears it). */
void hlwd_bounce_pool_set(const device *dev, gen_pool *pool);
gen_pool *hlwd_bounce_pool_of(const device *dev);
[[nodiscard]] int hlwd_map_urb_for_dma(usb_hcd *hcd, urb *u, gfp_mask gfp);
void hlwd_unmap_urb_for_dma(usb_hcd *hcd, urb *u);
/* Sets `bits` in the console's chip word at 0x0d0400cc, interrupts off:
 * 0x8000 for this controller, 0x000e1800 for its companions. */
void hlwd_usb_chip_word_set(volatile u32 *word, u32 bits);
/* The MEM2 bounce pool over a controller node's second memory region,
 * shared by every controller that names it; none when there is none. */
gen_pool *hlwd_bounce_pool_attach(device *dev);
void hlwd_bounce_pool_detach(device *dev);
/* The platform driver's steps both controller kinds share: the node's
 * checks, the pools, the register window and interrupt, then `fill` puts
 * what the controller's record needs into it before the controller is
 * added. */
[[nodiscard]] int hlwd_usb_probe(platform_device *pdev, const host_controller_driver *drv,
				 void (*fill)(usb_hcd *hcd, unsigned irq));
void hlwd_usb_remove(platform_device *pdev);
void hlwd_usb_shutdown(platform_device *pdev);
}
