/*
 * SDIO functions for their drivers: binding by class, vendor and device on
 * the "sdio" bus; byte registers by CMD52 and buffers by CMD53 (whole
 * blocks in block mode when the card has it, the rest in byte mode);
 * function enable and block size; and card interrupts: a claim sets the
 * function's bit and the master bit in the CCCR, and the pending
 * functions' handlers run with the host claimed, from the host's work when
 * it signals them that way, else from the "ksdioirqd" thread, which waits
 * for the host's signal or polls the card.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/mmc.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/sdio_func.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/wait.h>

#include "core_internal.h"

namespace
{

constexpr u32 SD_IO_RW_EXTENDED = 53;
constexpr u32 CCCR_IOEx = 0x02, CCCR_IORx = 0x03, CCCR_IENx = 0x04, CCCR_INTx = 0x05;
constexpr u32 FBR_BLKSIZE = 0x10;
constexpr u32 R5_ERROR = 1u << 11, R5_FUNCTION_NUMBER = 1u << 9, R5_OUT_OF_RANGE = 1u << 8;
/* Card quirks read here. */
constexpr u32 QUIRK_BLKSZ_FOR_BYTE_MODE = 0x2, QUIRK_BROKEN_BYTE_MODE_512 = 0x100,
	      QUIRK_LENOVO_DUMMY_READ = 0x800;

int rw_direct(sdio_function *func, bool write, unsigned fn, u32 addr, u8 in, u8 *out)
{
	return mmc_io_rw_direct(func->card->host, write, fn, addr, in, out);
}

unsigned byte_mode_limit(const sdio_function *func)
{
	const mmc_card_record *card = func->card;
	unsigned mval = card->host->max_blk_size;
	unsigned fsize =
	    (card->quirks & QUIRK_BLKSZ_FOR_BYTE_MODE) ? func->cur_blksize : func->max_blksize;
	if (fsize < mval)
		mval = fsize;
	unsigned cap = (card->quirks & QUIRK_BROKEN_BYTE_MODE_512) ? 511 : 512;
	return mval < cap ? mval : cap;
}

/* A buffer in whole blocks (block mode) and the rest in byte-mode pieces. */
int rw_ext_split(sdio_function *func, bool write, u32 addr, bool incr, u8 *buf, unsigned size)
{
	if (!func || func->num > 7)
		return -EINVAL;
	mmc_card_record *card = func->card;
	if (card->cccr.multi_block && size > byte_mode_limit(func) && func->cur_blksize) {
		unsigned max_blocks =
		    card->host->max_blk_count < 511 ? card->host->max_blk_count : 511;
		while (size >= func->cur_blksize) {
			unsigned blocks = size / func->cur_blksize;
			if (blocks > max_blocks)
				blocks = max_blocks;
			unsigned len = blocks * func->cur_blksize;
			TRY(mmc_io_rw_extended(card, write, func->num, addr, incr, buf, blocks,
					       func->cur_blksize));
			size -= len;
			buf += len;
			if (incr)
				addr += len;
		}
	}
	while (size) {
		unsigned len = size < byte_mode_limit(func) ? size : byte_mode_limit(func);
		TRY(mmc_io_rw_extended(card, write, func->num, addr, incr, buf, 0, len));
		size -= len;
		buf += len;
		if (incr)
			addr += len;
	}
	return 0;
}

/* The function with the interrupt when exactly one is claimed on a host that signals it. */
sdio_function *single_irq_function(mmc_card_record *card)
{
	mmc_host *host = card->host;
	if (!(host->caps & MMC_CAP_SDIO_IRQ) || host->sdio_irqs != 1)
		return nullptr;
	for (unsigned i = 0; i < card->sdio_funcs; i++)
		if (card->sdio_func[i] && card->sdio_func[i]->irq_handler)
			return card->sdio_func[i];
	return nullptr;
}

/* The pending functions' handlers, host claimed: the count run, 0, or an error. */
int irq_pending_run(mmc_host *host)
{
	mmc_card_record *card = host->card;
	if (!card || (card->state & MMC_CARD_SUSPENDED))
		return 0;
	bool signalled = host->sdio_irq_pending;
	host->sdio_irq_pending = false;
	if (sdio_function *f = single_irq_function(card); signalled && f) {
		f->irq_handler(f);
		return 1;
	}
	u8 pending = 0;
	TRY(mmc_io_rw_direct(host, false, 0, CCCR_INTx, 0, &pending));
	if (pending && (card->quirks & QUIRK_LENOVO_DUMMY_READ) &&
	    !(host->caps & MMC_CAP_SDIO_IRQ)) {
		u8 dummy;
		(void)mmc_io_rw_direct(host, false, 0, 0xff, 0, &dummy);
	}
	int count = 0, ret = 0;
	for (unsigned i = 1; i <= 7; i++) {
		if (!(pending & (1u << i)))
			continue;
		sdio_function *f = i <= card->sdio_funcs ? card->sdio_func[i - 1] : nullptr;
		if (!f) {
			pr_warn("%s: pending IRQ for non-existent function\n",
				dev_name(&card->dev));
			ret = -EINVAL;
		} else if (f->irq_handler) {
			f->irq_handler(f);
			count++;
		} else {
			pr_warn("%s: pending IRQ with no handler\n", dev_name(&f->dev));
			ret = -EINVAL;
		}
	}
	return count ? count : ret;
}

sdio_function_driver *sdio_driver_of(const driver *drv)
{
	return record_of(const_cast<driver *>(drv), sdio_function_driver, drv);
}

const sdio_function_id *id_lookup(const sdio_function_id *ids, const sdio_function *f)
{
	for (; ids && (ids->class_code || ids->vendor || ids->device); ids++) {
		if (ids->class_code != SDIO_ANY_CLASS && ids->class_code != f->class_code)
			continue;
		if (ids->vendor != SDIO_ANY_ID && ids->vendor != f->vendor)
			continue;
		if (ids->device != SDIO_ANY_ID && ids->device != f->device_id)
			continue;
		return ids;
	}
	return nullptr;
}

sdio_function *func_of(device *dev)
{
	return record_of(dev, sdio_function, dev);
}

/* Whether the host runs card interrupts from work instead of the thread. */
bool irq_without_thread(const mmc_host *host)
{
	return host->caps2 & MMC_CAP2_SDIO_IRQ_NOTHREAD;
}

/* The host's card interrupt on or off, on hosts that signal it. */
void card_irq_enable(mmc_host *host, int on)
{
	if ((host->caps & MMC_CAP_SDIO_IRQ) && host->ops->enable_sdio_irq)
		host->ops->enable_sdio_irq(host, on);
}

/* One sleep of the thread, interruptible, unless it is told to stop meanwhile. */
void irq_thread_sleep(long timeout)
{
	store_once(get_current()->run_state, u32(TASK_INTERRUPTIBLE));
	if (!kthread_should_stop())
		(void)schedule_timeout(timeout);
	store_once(get_current()->run_state, u32(TASK_RUNNING));
}

/*
 * "ksdioirqd/<host>": claims the host (giving up once the abort word is
 * set), runs the pending functions' handlers and sleeps. A host that
 * signals the card's interrupt wakes it and has it re-armed after each
 * round; without that the card is polled, the period halved after a round
 * that found work and grown by 1 ms up to 10 ms after one that found none.
 * An error backs off for a second.
 */
int irq_thread(void *data)
{
	auto *host = static_cast<mmc_host *>(data);
	sched_set_fifo_low(get_current());
	bool signalled = host->caps & MMC_CAP_SDIO_IRQ;
	long period = signalled ? SCHEDULE_TIMEOUT_INFINITE : 10;
	do {
		if (mmc_host_claim_ctx(host, nullptr, &host->sdio_irq_thread_abort))
			break;
		int ret = irq_pending_run(host);
		mmc_host_release(host);
		if (ret < 0)
			irq_thread_sleep(long(HZ));
		if (!signalled) {
			if (ret > 0)
				period /= 2;
			else if (period < 10)
				period++;
		} else {
			card_irq_enable(host, 1);
		}
		irq_thread_sleep(period);
	} while (!kthread_should_stop());
	if (signalled)
		card_irq_enable(host, 0);
	return 0;
}

} // namespace

extern "C" {

int mmc_io_rw_extended(mmc_card_record *card, bool write, unsigned fn, u32 addr, bool incr_addr,
		       u8 *buf, unsigned blocks, unsigned blksz)
{
	if (fn > 7 || addr > 0x1ffff || !blksz || blocks > 511 || blksz > 512)
		return -EINVAL;
	mmc_host *host = card->host;
	bool block_mode = blocks != 0;
	unsigned n = block_mode ? blocks : 1;
	mmc_cmd cmd = {};
	cmd.opcode = SD_IO_RW_EXTENDED;
	cmd.arg = (write ? 1u << 31 : 0) | (fn << 28) | (incr_addr ? 1u << 26 : 0) | (addr << 9);
	if (block_mode)
		cmd.arg |= (1u << 27) | blocks;
	else
		cmd.arg |= blksz == 512 ? 0 : blksz;
	cmd.flags = mmc_host_is_spi(host)
			? (MMC_SPI_S1 | MMC_SPI_S2 | MMC_CMD_ADTC)
			: (MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE | MMC_CMD_ADTC);
	mmc_data_xfer data = {};
	scatterlist sg;
	sg_init_one(&sg, buf, n * blksz);
	data.blksz = blksz;
	data.blocks = n;
	data.flags = write ? MMC_DATA_WRITE : MMC_DATA_READ;
	data.sg = &sg;
	data.sg_len = 1;
	mmc_data_set_timeout(&data, card);
	mmc_req req = {};
	req.cmd = &cmd;
	req.data = &data;
	mmc_req_run(host, &req);
	if (cmd.error)
		return cmd.error;
	if (data.error)
		return data.error;
	if (!mmc_host_is_spi(host)) {
		if (cmd.resp[0] & R5_ERROR)
			return -EIO;
		if (cmd.resp[0] & R5_FUNCTION_NUMBER)
			return -EINVAL;
		if (cmd.resp[0] & R5_OUT_OF_RANGE)
			return -ERANGE;
	}
	return 0;
}

void sdio_claim_host(sdio_function *func)
{
	if (WARN_ON(!func))
		return;
	mmc_host_claim(func->card->host);
}

void sdio_release_host(sdio_function *func)
{
	if (WARN_ON(!func))
		return;
	mmc_host_release(func->card->host);
}

int sdio_enable_func(sdio_function *func)
{
	if (!func)
		return -EINVAL;
	u8 reg;
	TRY(rw_direct(func, false, 0, CCCR_IOEx, 0, &reg));
	reg = u8(reg | (1u << func->num));
	TRY(rw_direct(func, true, 0, CCCR_IOEx, reg, nullptr));
	unsigned long deadline =
	    jiffies + __msecs_to_jiffies(func->enable_timeout_ms ? func->enable_timeout_ms : 1000);
	for (;;) {
		TRY(rw_direct(func, false, 0, CCCR_IORx, 0, &reg));
		if (reg & (1u << func->num))
			return 0;
		if (time_after(jiffies, deadline))
			return -ETIME;
	}
}

int sdio_disable_func(sdio_function *func)
{
	if (!func)
		return -EINVAL;
	u8 reg;
	TRY(rw_direct(func, false, 0, CCCR_IOEx, 0, &reg));
	reg = u8(reg & ~(1u << func->num));
	return rw_direct(func, true, 0, CCCR_IOEx, reg, nullptr);
}

int sdio_set_block_size(sdio_function *func, unsigned size)
{
	if (!func)
		return -EINVAL;
	mmc_host *host = func->card->host;
	if (size > host->max_blk_size)
		return -EINVAL;
	if (!size) {
		size =
		    func->max_blksize < host->max_blk_size ? func->max_blksize : host->max_blk_size;
		if (size > 512)
			size = 512;
	}
	u32 fbr = func->num * 0x100 + FBR_BLKSIZE;
	TRY(rw_direct(func, true, 0, fbr, u8(size), nullptr));
	TRY(rw_direct(func, true, 0, fbr + 1, u8(size >> 8), nullptr));
	func->cur_blksize = size;
	return 0;
}

u8 sdio_readb(sdio_function *func, u32 addr, int *err)
{
	u8 v = 0xff;
	int e = func ? rw_direct(func, false, func->num, addr, 0, &v) : -EINVAL;
	if (e)
		v = 0xff;
	if (err)
		*err = e;
	return v;
}

void sdio_writeb(sdio_function *func, u8 value, u32 addr, int *err)
{
	int e = func ? rw_direct(func, true, func->num, addr, value, nullptr) : -EINVAL;
	if (err)
		*err = e;
}

int sdio_memcpy_from(sdio_function *func, void *dst, u32 addr, unsigned count)
{
	return rw_ext_split(func, false, addr, true, static_cast<u8 *>(dst), count);
}

int sdio_memcpy_to(sdio_function *func, u32 addr, const void *src, unsigned count)
{
	return rw_ext_split(func, true, addr, true, static_cast<u8 *>(const_cast<void *>(src)),
			    count);
}

int sdio_readsb(sdio_function *func, void *dst, u32 addr, unsigned count)
{
	return rw_ext_split(func, false, addr, false, static_cast<u8 *>(dst), count);
}

int sdio_writesb(sdio_function *func, u32 addr, const void *src, unsigned count)
{
	return rw_ext_split(func, true, addr, false, static_cast<u8 *>(const_cast<void *>(src)),
			    count);
}

u16 sdio_readw(sdio_function *func, u32 addr, int *err)
{
	int e = func && func->tmpbuf ? sdio_memcpy_from(func, func->tmpbuf, addr, 2) : -EINVAL;
	if (err)
		*err = e;
	return e ? 0xffff : u16(func->tmpbuf[0] | func->tmpbuf[1] << 8);
}

void sdio_writew(sdio_function *func, u16 value, u32 addr, int *err)
{
	int e = -EINVAL;
	if (func && func->tmpbuf) {
		func->tmpbuf[0] = u8(value);
		func->tmpbuf[1] = u8(value >> 8);
		e = sdio_memcpy_to(func, addr, func->tmpbuf, 2);
	}
	if (err)
		*err = e;
}

u32 sdio_readl(sdio_function *func, u32 addr, int *err)
{
	int e = func && func->tmpbuf ? sdio_memcpy_from(func, func->tmpbuf, addr, 4) : -EINVAL;
	if (err)
		*err = e;
	if (e)
		return 0xffffffff;
	const u8 *b = func->tmpbuf;
	return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}

void sdio_writel(sdio_function *func, u32 value, u32 addr, int *err)
{
	int e = -EINVAL;
	if (func && func->tmpbuf) {
		for (unsigned i = 0; i < 4; i++)
			func->tmpbuf[i] = u8(value >> (8 * i));
		e = sdio_memcpy_to(func, addr, func->tmpbuf, 4);
	}
	if (err)
		*err = e;
}

/*
 * A function's interrupt: its bit and the master bit in the CCCR, the
 * handler stored. The host's first claim starts the interrupt thread, or
 * on a host that runs them from work, turns its card interrupt on.
 */
int sdio_claim_irq(sdio_function *func, void (*handler)(sdio_function *func))
{
	if (!func || !handler)
		return -EINVAL;
	if (func->irq_handler)
		return -EBUSY;
	mmc_host *host = func->card->host;
	u8 reg;
	TRY(rw_direct(func, false, 0, CCCR_IENx, 0, &reg));
	reg = u8(reg | (1u << func->num) | 1u);
	TRY(rw_direct(func, true, 0, CCCR_IENx, reg, nullptr));
	func->irq_handler = handler;
	WARN_ON(!host->claimed);
	if (host->sdio_irqs++)
		return 0;
	if (irq_without_thread(host)) {
		card_irq_enable(host, 1);
		return 0;
	}
	host->sdio_irq_thread_abort = 0;
	task_struct *t =
	    kthread_create_on_node(irq_thread, host, -1, "ksdioirqd/%s", mmc_hostname(host));
	if (is_error_ptr(t)) {
		host->sdio_irqs--;
		func->irq_handler = nullptr;
		return int(ptr_error(t));
	}
	host->sdio_irq_thread = t;
	(void)wake_up_process(t);
	return 0;
}

/*
 * The handler dropped; the host's last one stops the thread (or turns the
 * card interrupt off). The function's bit is cleared, and the master bit
 * with it when no function's bit is left.
 */
int sdio_release_irq(sdio_function *func)
{
	if (!func)
		return -EINVAL;
	mmc_host *host = func->card->host;
	if (func->irq_handler) {
		func->irq_handler = nullptr;
		WARN_ON(!host->claimed);
		if (host->sdio_irqs && !--host->sdio_irqs) {
			if (!irq_without_thread(host) && host->sdio_irq_thread) {
				store_once(host->sdio_irq_thread_abort, 1);
				wake_up(&host->wq);
				(void)kthread_stop_put(host->sdio_irq_thread);
				host->sdio_irq_thread = nullptr;
			} else if (irq_without_thread(host)) {
				card_irq_enable(host, 0);
			}
		}
	}
	u8 reg;
	TRY(rw_direct(func, false, 0, CCCR_IENx, 0, &reg));
	reg = u8(reg & ~(1u << func->num));
	if (!(reg & 0xfe))
		reg = 0;
	return rw_direct(func, true, 0, CCCR_IENx, reg, nullptr);
}

/*
 * The host driver's signal of a card interrupt: the pending flag set and
 * the interrupt thread woken, or on hosts without it the interrupt work
 * queued.
 */
void sdio_irq_signal(mmc_host *host)
{
	host->sdio_irq_pending = true;
	if (host->sdio_irq_thread)
		(void)wake_up_process(host->sdio_irq_thread);
	else
		(void)schedule_work(&host->sdio_irq_work);
}

void sdio_irq_work_run(work_item *work)
{
	mmc_host *host = record_of(work, mmc_host, sdio_irq_work);
	mmc_host_claim(host);
	if (host->sdio_irqs) {
		(void)irq_pending_run(host);
		if (!host->sdio_irq_pending && host->ops->ack_sdio_irq)
			host->ops->ack_sdio_irq(host);
	}
	mmc_host_release(host);
}

/* A driver that has only the driver core's shutdown gets it called with its device. */
static void sdio_legacy_shutdown(sdio_function *func)
{
	func->dev.driver->shutdown(&func->dev);
}

int __sdio_register_driver(sdio_function_driver *drv, module *owner)
{
	drv->drv.name = drv->name;
	drv->drv.bus = &sdio_bus_type;
	drv->drv.owner = owner;
	if (!drv->shutdown && drv->drv.shutdown)
		drv->shutdown = sdio_legacy_shutdown;
	return driver_register(&drv->drv);
}

void sdio_unregister_driver(sdio_function_driver *drv)
{
	driver_unregister(&drv->drv);
}

int sdio_bus_match(device *dev, const driver *drv)
{
	return id_lookup(sdio_driver_of(drv)->id_table, func_of(dev)) ? 1 : 0;
}

/*
 * Binding: the device's power domain, the function counted as probed,
 * with power-off-card a runtime hold on the device, the default block
 * size with the host claimed, then the driver's probe; any failure undoes
 * the rest.
 */
int sdio_bus_probe(device *dev)
{
	sdio_function *func = func_of(dev);
	sdio_function_driver *drv = sdio_driver_of(dev->driver);
	const sdio_function_id *id = id_lookup(drv->id_table, func);
	if (!id)
		return -ENODEV;
	TRY(pm_domain_attach_device(dev, true));
	mmc_card_record *card = func->card;
	mmc_host *host = card->host;
	atomic_inc(&card->sdio_funcs_probed);
	bool hold = host->caps & MMC_CAP_POWER_OFF_CARD;
	int err = hold ? mmc_pm_get(dev) : 0;
	if (!err) {
		mmc_host_claim(host);
		err = mmc_card_removed(card) ? -ENOMEDIUM : sdio_set_block_size(func, 0);
		mmc_host_release(host);
	}
	if (!err)
		err = drv->probe(func, id);
	if (err) {
		atomic_dec(&card->sdio_funcs_probed);
		if (hold)
			mmc_pm_put(dev, false);
		pm_domain_detach_device(dev, false);
	}
	return err;
}

void sdio_bus_remove(device *dev)
{
	sdio_function *func = func_of(dev);
	sdio_function_driver *drv = sdio_driver_of(dev->driver);
	bool hold = func->card->host->caps & MMC_CAP_POWER_OFF_CARD;
	if (hold)
		(void)mmc_pm_get(dev);
	if (drv->remove)
		drv->remove(func);
	atomic_dec(&func->card->sdio_funcs_probed);
	if (func->irq_handler) {
		pr_warn("WARNING: driver %s did not remove its interrupt handler!\n", drv->name);
		mmc_host_claim(func->card->host);
		(void)sdio_release_irq(func);
		mmc_host_release(func->card->host);
	}
	if (hold) {
		mmc_pm_put(dev, false);
		mmc_pm_put(dev, true);
	}
	pm_domain_detach_device(dev, false);
}

void sdio_bus_shutdown(device *dev)
{
	if (!dev->driver)
		return;
	sdio_function_driver *drv = sdio_driver_of(dev->driver);
	if (drv->shutdown)
		drv->shutdown(func_of(dev));
}

} // extern "C"
