/*
 * Hosts and card detection: the "mmc_host" class and its index, host
 * creation, registration and start, the "voltage-ranges" property, the
 * detect work that tries SDIO, SD and eMMC cards on a ladder of
 * identification clocks, card-change notification and stopping.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/idr.h>
#include <norva/interrupt.h>
#include <norva/time64.h>
#include <norva/leds.h>
#include <norva/mmc.h>
#include <norva/sdio_func.h>
#include <norva/of.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/workqueue.h>

#include "core_internal.h"

namespace
{

constinit ida host_ida = IDA_INIT(host_ida);

constexpr u32 IDENT_CLOCKS[] = {400000, 300000, 200000, 100000};

void host_dev_release(device *dev)
{
	mmc_host *host = record_of(dev, mmc_host, class_dev);
	if (host->ws)
		wakeup_source_remove_and_destroy(host->ws);
	if (!host->index_from_alias)
		ida_free(&host_ida, unsigned(host->index));
	kfree(host);
}

int host_dev_shutdown(device *dev)
{
	mmc_host_stop_detect(record_of(dev, mmc_host, class_dev));
	return 0;
}

int host_pm_prepare(device *dev)
{
	mmc_host *host = record_of(dev, mmc_host, class_dev);
	return host->bus_ops && host->bus_ops->pre_suspend ? host->bus_ops->pre_suspend(host) : 0;
}

void host_pm_complete(device *dev)
{
	mmc_card_change_schedule(record_of(dev, mmc_host, class_dev), 0, false);
}

constexpr dev_pm_operations host_pm_ops = {.prepare = host_pm_prepare,
					   .complete = host_pm_complete};

/* One try at one identification clock: whether a card kind attached. */
bool rescan_try_clock(mmc_host *host, u32 freq)
{
	host->f_init = freq;
	mmc_bus_power_up(host, host->ocr_avail);
	if (host->pwrseq && host->pwrseq->ops->reset)
		host->pwrseq->ops->reset(host);
	if ((host->caps & MMC_CAP_HW_RESET) && host->ops->card_hw_reset)
		host->ops->card_hw_reset(host);
	if (!(host->caps2 & MMC_CAP2_NO_SDIO))
		(void)sdio_io_reset(host);
	(void)mmc_cmd_go_idle(host);
	if (!(host->caps2 & MMC_CAP2_NO_SD)) {
		if (sd_if_cond_check(host, host->ocr_avail) == 0 &&
		    (host->ios.timing == MMC_TIMING_SD_EXP ||
		     host->ios.timing == MMC_TIMING_SD_EXP_1_2V))
			return true;
	}
	if (!(host->caps2 & MMC_CAP2_NO_SDIO) && !sdio_attach(host))
		return true;
	if (!(host->caps2 & MMC_CAP2_NO_SD) && !sd_attach(host))
		return true;
	if (!(host->caps2 & MMC_CAP2_NO_MMC) && !mmc_emmc_attach(host))
		return true;
	mmc_bus_power_off(host);
	return false;
}

/* The under-voltage work: the host layer's emergency stop. */
void undervoltage_work_run(work_item *work)
{
	(void)mmc_host_undervoltage(record_of(work, mmc_host, undervoltage_work));
}

void host_start(mmc_host *host)
{
	u32 f = 400000;
	if (f > host->f_max)
		f = host->f_max;
	if (f < host->f_min)
		f = host->f_min;
	host->f_init = f;
	host->rescan_disable = 0;
	if (!(host->caps2 & (MMC_CAP2_NO_PRESCAN_POWERUP | MMC_CAP2_SD_UHS2))) {
		mmc_host_claim(host);
		mmc_bus_power_up(host, host->ocr_avail);
		mmc_host_release(host);
	}
	mmc_slot_cd_irq_request(host);
	mmc_card_change_schedule(host, 0, false);
}

} // namespace

extern "C" {

const device_class mmc_host_class = {
    .name = "mmc_host",
    .dev_release = host_dev_release,
    .shutdown_pre = host_dev_shutdown,
    .pm = &host_pm_ops,
};

mmc_host *mmc_host_create(size_t private_size, device *parent)
{
	mmc_host *host = static_cast<mmc_host *>(kzalloc(sizeof(*host) + private_size, GFP_KERNEL));
	if (!host)
		return nullptr;
	host->rescan_disable = 1;
	int alias = parent && parent->of_node ? of_alias_find_id(parent->of_node, "mmc") : -ENODEV;
	if (alias >= 0) {
		host->index = alias;
		host->index_from_alias = true;
	} else {
		int highest = of_alias_highest_id("mmc");
		int idx =
		    ida_alloc_min(&host_ida, highest < 0 ? 0 : unsigned(highest) + 1, GFP_KERNEL);
		if (idx < 0) {
			kfree(host);
			return nullptr;
		}
		host->index = idx;
	}
	device_initialize(&host->class_dev);
	if (dev_set_name(&host->class_dev, "mmc%d", host->index)) {
		put_device(&host->class_dev);
		return nullptr;
	}
	host->parent = parent;
	host->class_dev.parent = parent;
	host->class_dev.cls = &mmc_host_class;
	host->ws = wakeup_source_create_and_add(nullptr, mmc_hostname(host));
	host->cd_irq = -EINVAL;
	if (mmc_slot_gpio_alloc(host)) {
		put_device(&host->class_dev);
		return nullptr;
	}
	spin_lock_init(&host->lock);
	init_waitqueue_head(&host->wq);
	delayed_work_init(&host->detect, mmc_rescan_work);
	work_init(&host->sdio_irq_work, sdio_irq_work_run);
	work_init(&host->undervoltage_work, undervoltage_work_run);
	host->undervoltage_notifier.callback = mmc_supply_undervoltage_event;
	(void)mmc_supply_get(host);
	mmc_retuning_timer_init(host);
	host->max_segs = 1;
	host->max_seg_size = 4096;
	host->max_req_size = 4096;
	host->max_blk_size = 512;
	host->max_blk_count = 8;
	host->fixed_drv_type = -EINVAL;
	host->ios.power_delay_ms = 10;
	host->ios.power_mode = MMC_POWER_UNDEFINED;
	return host;
}

int mmc_host_register(mmc_host *host)
{
	if ((host->caps & MMC_CAP_SDIO_IRQ) && !host->ops->enable_sdio_irq) {
		dev_err(host->parent, "missing ->enable_sdio_irq() ops\n");
		return -EINVAL;
	}
	if (!(host->caps & (MMC_CAP_4_BIT_DATA | MMC_CAP_8_BIT_DATA)) &&
	    ((host->caps & (MMC_CAP_DDR | MMC_CAP_UHS)) || (host->caps2 & MMC_CAP2_HS200))) {
		dev_warn(host->parent, "drop UHS/DDR/HS200 support since 1-bit bus only\n");
		host->caps &= ~(MMC_CAP_DDR | MMC_CAP_UHS);
		host->caps2 &= ~MMC_CAP2_HS200;
	}
	if ((host->caps2 & (MMC_CAP2_HS400 | MMC_CAP2_HS400_ES)) &&
	    !(host->caps & MMC_CAP_8_BIT_DATA) && !(host->caps2 & MMC_CAP2_NO_MMC)) {
		dev_warn(host->parent, "drop HS400 support since no 8-bit bus\n");
		host->caps2 &= ~(MMC_CAP2_HS400 | MMC_CAP2_HS400_ES);
	}
	TRY(device_add(&host->class_dev));
	led_trigger_register_simple(mmc_hostname(host), &host->led);
	host_start(host);
	return 0;
}

void mmc_host_unregister(mmc_host *host)
{
	mmc_host_stop(host);
	device_del(&host->class_dev);
	led_trigger_unregister_simple(host->led);
	host->led = nullptr;
}

void mmc_host_destroy(mmc_host *host)
{
	(void)cancel_delayed_work_sync(&host->detect);
	put_device(&host->class_dev);
}

int mmc_of_voltage_ranges(mmc_host *host, u32 *mask)
{
	const char *prop = "voltage-ranges";
	const of_node *np = host->parent ? host->parent->of_node : nullptr;
	if (!np || !of_find_property(np, prop, nullptr))
		return 0;
	int count = of_property_count_elems_of_size(np, prop, sizeof(u32));
	if (count < 0)
		return count;
	if (count < 2) {
		dev_err(host->parent, "%s empty\n", prop);
		return -EINVAL;
	}
	if (count >= 0x40000000)
		return -ENOMEM;
	count &= ~1;
	u32 *cells = static_cast<u32 *>(kzalloc(size_t(count) * sizeof(u32), GFP_KERNEL));
	if (!cells)
		return -ENOMEM;
	int err = of_property_read_variable_u32_array(np, prop, cells, size_t(count), 0);
	if (err < 0)
		goto out;
	err = 1;
	for (int i = 0; i < count; i += 2) {
		u32 ocr = mmc_ocr_from_vdd_range(cells[i], cells[i + 1]);
		if (!ocr) {
			dev_err(host->parent, "range #%d in %s is invalid\n", i / 2, prop);
			err = -EINVAL;
			goto out;
		}
		*mask |= ocr;
	}
out:
	kfree(cells);
	return err;
}

void mmc_card_change_schedule(mmc_host *host, unsigned long delay, bool from_irq)
{
	if (from_irq && !(host->caps & MMC_CAP_NEEDS_POLL) && host->ws)
		wakeup_tracker_event(host->ws, 5000, false);
	host->detect_change = 1;
	(void)queue_delayed_work(system_freezable_wq, &host->detect, delay);
}

void mmc_card_change_notify(mmc_host *host, unsigned long delay)
{
	mmc_card_change_schedule(host, delay, true);
}

void mmc_rescan_work(work_item *work)
{
	mmc_host *host = record_of(work, mmc_host, detect.work);
	if (host->rescan_disable)
		return;
	if (host->caps & MMC_CAP_NONREMOVABLE) {
		if (host->rescan_entered)
			return;
		host->rescan_entered = 1;
	}
	if (host->trigger_card_event && host->ops->card_event) {
		mmc_host_claim(host);
		host->ops->card_event(host);
		mmc_host_release(host);
		host->trigger_card_event = false;
	}
	if (host->bus_ops)
		host->bus_ops->detect(host);
	host->detect_change = 0;
	if (!host->bus_ops) {
		mmc_host_claim(host);
		bool removable = !(host->caps & MMC_CAP_NONREMOVABLE);
		if (removable && host->ops->get_cd && host->ops->get_cd(host) == 0) {
			mmc_bus_power_off(host);
		} else if (host->ios.timing != MMC_TIMING_SD_EXP &&
			   host->ios.timing != MMC_TIMING_SD_EXP_1_2V && uhs2_attach(host)) {
			unsigned n = ARRAY_SIZE(IDENT_CLOCKS);
			for (unsigned i = 0; i < n; i++) {
				u32 freq = IDENT_CLOCKS[i];
				if (freq > host->f_max) {
					if (i + 1 < n)
						continue;
					freq = host->f_max;
				}
				u32 tried = freq > host->f_min ? freq : host->f_min;
				if (rescan_try_clock(host, tried) || tried <= host->f_min)
					break;
			}
			if (!removable && !host->bus_ops)
				printk(KERN_ERR "%s: Failed to initialize a non-removable card",
				       mmc_hostname(host));
			host->err_stats[MMC_ERR_CMD_TIMEOUT] = 0;
		}
		mmc_host_release(host);
	}
	if (host->caps & MMC_CAP_NEEDS_POLL)
		(void)queue_delayed_work(system_freezable_wq, &host->detect, HZ);
}

void mmc_host_stop_detect(mmc_host *host)
{
	if (host->rescan_disable)
		return;
	if (host->cd_irq >= 0) {
		(void)mmc_slot_cd_wake_set(host, false);
		disable_irq(unsigned(host->cd_irq));
	}
	host->rescan_disable = 1;
	(void)cancel_delayed_work_sync(&host->detect);
}

int mmc_card_gone_check(mmc_host *host)
{
	mmc_card_record *card = host->card;
	if (!card || mmc_card_removed(card))
		return 1;
	int gone = host->bus_ops && host->bus_ops->alive ? host->bus_ops->alive(host) : 0;
	if (!gone) {
		/* The detect switch and the contacts may disagree while a card slides out. */
		if (host->ops->get_cd && host->ops->get_cd(host) == 0)
			mmc_card_change_schedule(host, __msecs_to_jiffies(200), false);
	} else {
		card->state |= MMC_CARD_REMOVED;
	}
	return gone;
}

int mmc_card_gone_poll(mmc_host *host)
{
	WARN_ON(!host->claimed);
	if (!host->card)
		return 1;
	if (host->caps & MMC_CAP_NONREMOVABLE)
		return 0;
	int gone = mmc_card_removed(host->card);
	if (!host->detect_change && !(host->caps & MMC_CAP_NEEDS_POLL))
		return gone;
	host->detect_change = 0;
	if (!gone) {
		gone = mmc_card_gone_check(host);
		if (gone && (host->caps & MMC_CAP_NEEDS_POLL)) {
			(void)cancel_delayed_work(&host->detect);
			mmc_card_change_schedule(host, 0, false);
		}
	}
	return gone;
}

int mmc_host_undervoltage(mmc_host *host)
{
	mmc_host_stop_detect(host);
	if (!host->bus_ops || !host->bus_ops->handle_undervoltage)
		return 0;
	dev_warn(host->parent ? host->parent : &host->class_dev,
		 "%s: Undervoltage detected, initiating emergency stop\n", mmc_hostname(host));
	return host->bus_ops->handle_undervoltage(host);
}

int mmc_supply_get(mmc_host *host)
{
	host->supply_main = host->supply_io = host->supply_io2 = -ENODEV;
	return 0;
}

/* Hooked only with a main supply (none exists here). */
void mmc_supply_undervoltage_register(mmc_host *host)
{
	if (host->supply_main == -ENODEV)
		return;
}

void mmc_supply_undervoltage_unregister(mmc_host *host)
{
	if (host->supply_main == -ENODEV)
		return;
	(void)cancel_work_sync(&host->undervoltage_work);
}

/* The supply's event 1 (under-voltage): the flag set once, the work queued at high priority. */
int mmc_supply_undervoltage_event(notifier_entry *entry, unsigned long event, void *)
{
	if (event != 1)
		return NOTIFIER_DONE;
	mmc_host *host = record_of(entry, mmc_host, undervoltage_notifier);
	unsigned long flags = arch_local_irq_save();
	bool first = !host->undervoltage;
	host->undervoltage = true;
	arch_local_irq_restore(flags);
	if (first)
		(void)queue_work(system_highpri_wq, &host->undervoltage_work);
	return NOTIFIER_OK;
}

void mmc_host_stop(mmc_host *host)
{
	mmc_host_stop_detect(host);
	host->pm_flags = 0;
	if (host->bus_ops) {
		host->bus_ops->remove(host);
		mmc_host_claim(host);
		mmc_bus_ops_detach(host);
		mmc_bus_power_off(host);
		mmc_host_release(host);
		return;
	}
	mmc_host_claim(host);
	mmc_bus_power_off(host);
	mmc_host_release(host);
}

void mmc_card_detect_gone(mmc_host *host)
{
	/* Held for use: a card asleep since a system sleep is initialised again first. */
	mmc_card_claim(host->card, nullptr);
	int gone = mmc_card_gone_check(host);
	mmc_card_release(host->card, nullptr);
	if (!gone)
		return;
	host->bus_ops->remove(host);
	mmc_host_claim(host);
	mmc_bus_ops_detach(host);
	mmc_bus_power_off(host);
	mmc_host_release(host);
}

void mmc_bus_ops_attach(mmc_host *host, const mmc_bus_operations *ops)
{
	host->bus_ops = ops;
}

void mmc_bus_ops_detach(mmc_host *host)
{
	host->bus_ops = nullptr;
}

} // extern "C"
