/*
 * The "mmc" bus, on which every card is a device: its uevent variables,
 * the "type" attribute, driver dispatch and power management; card
 * creation, publication and withdrawal; the "sdio" bus; and the start-up
 * of the card layer (the buses and the host class).
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mmc.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sysfs.h>

#include "core_internal.h"

namespace
{

mmc_card_record *card_of(device *dev)
{
	return record_of(dev, mmc_card_record, dev);
}

const mmc_card_record *card_of(const device *dev)
{
	return record_of(dev, mmc_card_record, dev);
}

mmc_card_driver *card_driver_of(const driver *drv)
{
	return record_of(const_cast<driver *>(drv), mmc_card_driver, drv);
}

const char *kind_name(u32 type)
{
	switch (type) {
	case MMC_TYPE_MMC:
		return "MMC";
	case MMC_TYPE_SD:
		return "SD";
	case MMC_TYPE_SDIO:
		return "SDIO";
	case MMC_TYPE_SD_COMBO:
		return "SDcombo";
	default:
		return nullptr;
	}
}

int bus_uevent(const device *dev, uevent_environment *env)
{
	const mmc_card_record *card = card_of(dev);
	if (const char *kind = kind_name(card->type))
		TRY(add_uevent_var(env, "MMC_TYPE=%s", kind));
	if (card->type == MMC_TYPE_SDIO || card->type == MMC_TYPE_SD_COMBO) {
		TRY(add_uevent_var(env, "SDIO_ID=%04X:%04X", unsigned(card->cis.vendor),
				   unsigned(card->cis.device)));
		TRY(sdio_product_uevent(&card->cis.product, env));
		if (card->type == MMC_TYPE_SDIO)
			return 0;
	}
	TRY(add_uevent_var(env, "MMC_NAME=%s", card->prod_name));
	return add_uevent_var(env, "MODALIAS=mmc:block");
}

int bus_probe(device *dev)
{
	return card_driver_of(dev->driver)->probe(card_of(dev));
}

void bus_remove(device *dev)
{
	mmc_card_driver *drv = card_driver_of(dev->driver);
	if (drv->remove)
		drv->remove(card_of(dev));
}

void bus_shutdown(device *dev)
{
	mmc_card_record *card = card_of(dev);
	mmc_host *host = card->host;
	if (dev->driver) {
		mmc_card_driver *drv = card_driver_of(dev->driver);
		if (drv->shutdown)
			drv->shutdown(card);
	}
	mmc_host_stop_detect(host);
	if (host->bus_ops && host->bus_ops->shutdown) {
		int err = host->bus_ops->shutdown(host);
		if (err)
			printk(KERN_WARNING "%s: error %d during shutdown\n", mmc_hostname(host),
			       err);
	}
}

int bus_pm_suspend(device *dev)
{
	mmc_host *host = card_of(dev)->host;
	TRY(pm_driver_suspend(dev));
	if (host->bus_ops && host->bus_ops->suspend) {
		int err = host->bus_ops->suspend(host);
		if (err) {
			(void)pm_driver_resume(dev);
			return err;
		}
	}
	return 0;
}

int bus_pm_resume(device *dev)
{
	mmc_host *host = card_of(dev)->host;
	if (host->bus_ops && host->bus_ops->resume) {
		int err = host->bus_ops->resume(host);
		if (err)
			printk(KERN_WARNING "%s: error %d during resume (card was removed?)\n",
			       mmc_hostname(host), err);
	}
	return pm_driver_resume(dev);
}

int bus_runtime_suspend(device *dev)
{
	mmc_host *host = card_of(dev)->host;
	return host->bus_ops && host->bus_ops->runtime_suspend
		   ? host->bus_ops->runtime_suspend(host)
		   : 0;
}

int bus_runtime_resume(device *dev)
{
	mmc_host *host = card_of(dev)->host;
	return host->bus_ops && host->bus_ops->runtime_resume ? host->bus_ops->runtime_resume(host)
							      : 0;
}

constexpr dev_pm_operations bus_pm_ops = {
    .suspend = bus_pm_suspend,
    .resume = bus_pm_resume,
    .freeze = bus_pm_suspend,
    .thaw = bus_pm_resume,
    .poweroff = bus_pm_suspend,
    .restore = bus_pm_resume,
    .runtime_suspend = bus_runtime_suspend,
    .runtime_resume = bus_runtime_resume,
};

/* SDIO functions: every sleep and runtime step goes to the bound driver's own callback. */
template <int (*dev_pm_operations::*slot)(device *)>
int sdio_forward(device *dev)
{
	const dev_pm_operations *ops = dev->driver ? dev->driver->pm : nullptr;
	return ops && ops->*slot ? (ops->*slot)(dev) : 0;
}

constexpr dev_pm_operations sdio_bus_pm_ops = {
    .suspend = sdio_forward<&dev_pm_operations::suspend>,
    .resume = sdio_forward<&dev_pm_operations::resume>,
    .freeze = sdio_forward<&dev_pm_operations::freeze>,
    .thaw = sdio_forward<&dev_pm_operations::thaw>,
    .poweroff = sdio_forward<&dev_pm_operations::poweroff>,
    .restore = sdio_forward<&dev_pm_operations::restore>,
    .runtime_suspend = sdio_forward<&dev_pm_operations::runtime_suspend>,
    .runtime_resume = sdio_forward<&dev_pm_operations::runtime_resume>,
};

ssize_t type_show(device *dev, device_attr_file *, char *buf)
{
	const char *kind = kind_name(card_of(dev)->type);
	return kind ? sysfs_emit(buf, "%s\n", kind) : -EFAULT;
}

/* The card's OCR and relative address, for every card kind. */
ssize_t ocr_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%08x\n", card_of(dev)->ocr);
}

ssize_t rca_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", card_of(dev)->rca);
}

constinit device_attr_file type_attr = {{"type", 0444}, type_show, nullptr};
constinit device_attr_file ocr_attr = {{"ocr", 0444}, ocr_show, nullptr};
constinit device_attr_file rca_attr = {{"rca", 0444}, rca_show, nullptr};
constinit sysfs_attribute *card_attrs[] = {&type_attr.attr, &ocr_attr.attr, &rca_attr.attr,
					   nullptr};
constinit const sysfs_attribute_group card_attr_group = {.attrs = card_attrs};
constinit const sysfs_attribute_group *const card_groups[] = {&card_attr_group, nullptr};

void card_dev_release(device *dev)
{
	mmc_card_record *card = card_of(dev);
	kfree(card->ext_csd_raw); /* an eMMC's EXT_CSD copy */
	kfree(card);
}

} // namespace

extern "C" {

const bus_type mmc_bus_type = {
    .name = "mmc",
    .dev_groups = card_groups,
    .uevent = bus_uevent,
    .probe = bus_probe,
    .remove = bus_remove,
    .shutdown = bus_shutdown,
    .pm = &bus_pm_ops,
};

const bus_type sdio_bus_type = {
    .name = "sdio",
    .match = sdio_bus_match,
    .probe = sdio_bus_probe,
    .remove = sdio_bus_remove,
    .shutdown = sdio_bus_shutdown,
    .pm = &sdio_bus_pm_ops,
};

mmc_card_record *mmc_card_create(mmc_host *host, const device_type *type)
{
	auto *card = static_cast<mmc_card_record *>(kzalloc(sizeof(mmc_card_record), GFP_KERNEL));
	if (!card)
		return error_ptr<mmc_card_record>(-ENOMEM);
	card->host = host;
	device_initialize(&card->dev);
	card->dev.parent = &host->class_dev;
	card->dev.bus = &mmc_bus_type;
	card->dev.release = card_dev_release;
	card->dev.type = type;
	return card;
}

int mmc_card_publish(mmc_card_record *card)
{
	mmc_host *host = card->host;
	TRY(dev_set_name(&card->dev, "%s:%04x", mmc_hostname(host), card->rca));
	card->dev.removable = host->caps & MMC_CAP_NONREMOVABLE ? DEVICE_FIXED : DEVICE_REMOVABLE;
	const char *kind = "?";
	bool blockaddr = card->state & MMC_CARD_BLOCKADDR;
	switch (card->type) {
	case MMC_TYPE_MMC:
		kind = "MMC";
		break;
	case MMC_TYPE_SD:
		kind = !blockaddr                      ? "SD"
		       : (card->state & MMC_CARD_SDUC) ? "SDUC"
		       : (card->state & MMC_CARD_SDXC) ? "SDXC"
						       : "SDHC";
		break;
	case MMC_TYPE_SDIO:
		kind = "SDIO";
		break;
	case MMC_TYPE_SD_COMBO:
		kind = blockaddr ? "SDHC-combo" : "SD-combo";
		break;
	}
	static constexpr const char *bus_speeds[] = {"SDR12 ", "SDR25 ", "SDR50 ", "SDR104 ",
						     "DDR50 "};
	const char *speed = "", *uhs_bus = "";
	u8 t = host->ios.timing;
	if (t == MMC_TIMING_MMC_HS || t == MMC_TIMING_SD_HS) {
		speed = "high speed ";
	} else if (t >= MMC_TIMING_UHS_SDR12 && t <= MMC_TIMING_UHS_DDR50) {
		speed = "UHS-I speed ";
		if (card->sd_bus_speed < ARRAY_SIZE(bus_speeds))
			uhs_bus = bus_speeds[card->sd_bus_speed];
	} else if (t == MMC_TIMING_MMC_DDR52) {
		speed = "high speed DDR ";
	} else if (t == MMC_TIMING_MMC_HS200) {
		speed = "HS200 ";
	} else if (t >= MMC_TIMING_UHS2_SPEED_A && t <= MMC_TIMING_UHS2_SPEED_B_HD) {
		speed = "UHS-II speed ";
	} else if (host->ios.enhanced_strobe) {
		speed = "HS400 Enhanced strobe ";
	} else if (t == MMC_TIMING_MMC_HS400) {
		speed = "HS400 ";
	}
	if (mmc_host_is_spi(host))
		printk(KERN_INFO "%s: new %s%s card on SPI\n", mmc_hostname(host), speed, kind);
	else
		printk(KERN_INFO "%s: new %s%s%s card at address %04x\n", mmc_hostname(host), speed,
		       uhs_bus, kind, card->rca);
	TRY(device_add(&card->dev));
	card->state |= MMC_CARD_PRESENT;
	if (card->type == MMC_TYPE_MMC && card->ext_csd.power_off_notification)
		mmc_supply_undervoltage_register(host);
	return 0;
}

void mmc_card_withdraw(mmc_card_record *card)
{
	mmc_host *host = card->host;
	if (card->state & MMC_CARD_PRESENT) {
		mmc_supply_undervoltage_unregister(host);
		if (mmc_host_is_spi(host))
			printk(KERN_INFO "%s: SPI card removed\n", mmc_hostname(host));
		else
			printk(KERN_INFO "%s: card %04x removed\n", mmc_hostname(host), card->rca);
		device_del(&card->dev);
	}
	if (host->cqe_enabled) {
		host->cqe_ops->cqe_disable(host);
		host->cqe_enabled = false;
	}
	put_device(&card->dev);
}

int mmc_card_driver_register(mmc_card_driver *drv)
{
	drv->drv.bus = &mmc_bus_type;
	return driver_register(&drv->drv);
}

int mmc_core_setup(void)
{
	TRY(bus_register(&mmc_bus_type));
	int err = class_register(&mmc_host_class);
	if (err)
		goto fail_bus;
	err = bus_register(&sdio_bus_type);
	if (err)
		goto fail_class;
	return 0;
fail_class:
	class_unregister(&mmc_host_class);
fail_bus:
	bus_unregister(&mmc_bus_type);
	return err;
}
subsys_initcall(mmc_core_setup);

} // extern "C"
