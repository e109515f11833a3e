/*
 * SDIO function drivers: their registration on the "sdio" bus, and the
 * I/O a bound driver does on its function (byte registers, buffers in
 * byte or block mode, enable, block size) and its card interrupt. The
 * caller holds the host (sdio_claim_host) around I/O and interrupt claims.
 */
#pragma once

#include <norva/mmc.h>

/* One row of a driver's table; 0xff / 0xffff match anything; all zero ends it. */
struct sdio_function_id {
	u8 class_code;
	u16 vendor;
	u16 device;
	unsigned long driver_data;
};
constexpr u8 SDIO_ANY_CLASS = 0xff;
constexpr u16 SDIO_ANY_ID = 0xffff;

struct sdio_function_driver {
	const char *name;
	const sdio_function_id *id_table;
	int (*probe)(sdio_function *func, const sdio_function_id *id);
	void (*remove)(sdio_function *func);
	void (*shutdown)(sdio_function *func);
	driver drv;
};

extern "C" {

[[nodiscard]] int __sdio_register_driver(sdio_function_driver *drv, module *owner);
void sdio_unregister_driver(sdio_function_driver *drv);

void sdio_claim_host(sdio_function *func);
void sdio_release_host(sdio_function *func);
[[nodiscard]] int sdio_enable_func(sdio_function *func);
[[nodiscard]] int sdio_disable_func(sdio_function *func);
[[nodiscard]] int sdio_set_block_size(sdio_function *func, unsigned size);

u8 sdio_readb(sdio_function *func, u32 addr, int *err);
void sdio_writeb(sdio_function *func, u8 value, u32 addr, int *err);
u16 sdio_readw(sdio_function *func, u32 addr, int *err);
void sdio_writew(sdio_function *func, u16 value, u32 addr, int *err);
u32 sdio_readl(sdio_function *func, u32 addr, int *err);
void sdio_writel(sdio_function *func, u32 value, u32 addr, int *err);
[[nodiscard]] int sdio_readsb(sdio_function *func, void *dst, u32 addr, unsigned count);
[[nodiscard]] int sdio_writesb(sdio_function *func, u32 addr, const void *src, unsigned count);
[[nodiscard]] int sdio_memcpy_from(sdio_function *func, void *dst, u32 addr, unsigned count);
[[nodiscard]] int sdio_memcpy_to(sdio_function *func, u32 addr, const void *src, unsigned count);

[[nodiscard]] int sdio_claim_irq(sdio_function *func, void (*handler)(sdio_function *func));
[[nodiscard]] int sdio_release_irq(sdio_function *func);

/* The host driver's card interrupt: the functions' handlers run from work. */
void sdio_irq_signal(mmc_host *host);
void sdio_irq_work_run(work_item *work);

/* CMD53: blocks of blksz bytes (block mode), or with blocks 0 one piece of blksz bytes. */
[[nodiscard]] int mmc_io_rw_extended(mmc_card_record *card, bool write, unsigned fn, u32 addr,
				     bool incr_addr, u8 *buf, unsigned blocks, unsigned blksz);

} // extern "C"
