/*
 * The console's SD host controllers ("nintendo,hollywood-sdhci"): the
 * platform layer's part (mapping, interrupt, registration and removal of
 * the controller) and the glue's register accessors.
 *
 * The chipset's bus answers aligned 32-bit accesses only, and each
 * big-endian word holds the standard's bytes of its registers: narrow
 * reads take their bits from the word, narrow writes read, modify and
 * write it. TRANSFER_MODE shares its word with COMMAND, whose write starts
 * the command, so it is kept in a shadow and stored with COMMAND in one
 * word. The controllers' DMA reaches MEM2 only: ADMA stays off, and SDMA
 * carries one segment at a time through a 64 KiB bounce buffer taken from
 * the coherent memory of the node's region (in MEM2).
 */
#include <asm/io.h>
#include <norva/dma-mapping.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/of.h>
#include <norva/of_reserved_mem.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/sdhci.h>
#include <norva/workqueue.h>

namespace
{

constexpr u32 BOUNCE_BYTES = 65536;

/* The platform layer's area of the glue. */
struct hlwd_sdhci {
	u16 xfer_mode_shadow;
	platform_device *pdev;
};

hlwd_sdhci *glue_of(sdhci_host_state *host)
{
	return static_cast<hlwd_sdhci *>(sdhci_private(host));
}

volatile u32 *word_at(sdhci_host_state *host, unsigned reg)
{
	return reinterpret_cast<volatile u32 *>(static_cast<u8 *>(host->ioaddr) + (reg & ~3u));
}

u32 hlwd_read_l(sdhci_host_state *host, unsigned reg)
{
	return in_be32(word_at(host, reg));
}

u16 hlwd_read_w(sdhci_host_state *host, unsigned reg)
{
	if (reg == SDHCI_TRANSFER_MODE)
		return glue_of(host)->xfer_mode_shadow;
	return u16(in_be32(word_at(host, reg)) >> ((reg & 2) * 8));
}

u8 hlwd_read_b(sdhci_host_state *host, unsigned reg)
{
	return u8(in_be32(word_at(host, reg)) >> ((reg & 3) * 8));
}

void hlwd_write_l(sdhci_host_state *host, u32 val, unsigned reg)
{
	out_be32(word_at(host, reg), val);
}

void hlwd_write_w(sdhci_host_state *host, u16 val, unsigned reg)
{
	if (reg == SDHCI_TRANSFER_MODE) {
		glue_of(host)->xfer_mode_shadow = val;
		return;
	}
	if (reg == SDHCI_COMMAND) {
		out_be32(word_at(host, reg), u32(val) << 16 | glue_of(host)->xfer_mode_shadow);
		return;
	}
	unsigned shift = (reg & 2) * 8;
	u32 word = in_be32(word_at(host, reg));
	out_be32(word_at(host, reg), (word & ~(0xffffu << shift)) | u32(val) << shift);
}

void hlwd_write_b(sdhci_host_state *host, u8 val, unsigned reg)
{
	unsigned shift = (reg & 3) * 8;
	u32 word = in_be32(word_at(host, reg));
	out_be32(word_at(host, reg), (word & ~(0xffu << shift)) | u32(val) << shift);
}

} // namespace

extern "C" const sdhci_operations sdhci_hlwd_ops = {
    .read_l = hlwd_read_l,
    .read_w = hlwd_read_w,
    .read_b = hlwd_read_b,
    .write_l = hlwd_write_l,
    .write_w = hlwd_write_w,
    .write_b = hlwd_write_b,
    .set_clock = sdhci_set_clock_default,
    .set_power = nullptr,
    .irq = nullptr,
    .set_dma_mask = nullptr,
    .enable_dma = nullptr,
    .get_max_clock = nullptr,
    .get_min_clock = nullptr,
    .get_timeout_clock = nullptr,
    .get_max_timeout_count = nullptr,
    .set_timeout = nullptr,
    .set_bus_width = sdhci_set_bus_width_default,
    .voltage_switch_clocks = nullptr,
    .get_ro = nullptr,
    .reset = sdhci_reset_default,
    .platform_execute_tuning = nullptr,
    .set_uhs_signaling = sdhci_set_uhs_default,
    .hw_reset = nullptr,
    .adma_workaround = nullptr,
    .card_event = nullptr,
    .voltage_switch = nullptr,
    .adma_write_desc = nullptr,
    .copy_to_bounce_buffer = nullptr,
    .request_done = nullptr,
    .dump_vendor_regs = nullptr,
    .dump_uhs2_regs = nullptr,
};

/* The controller node's properties as quirks. */
void sdhci_pltfm_read_properties(platform_device *pdev, sdhci_host_state *host)
{
	const of_node *np = pdev->dev.of_node;
	if (!np)
		return;
	u32 width = 0;
	if (of_property_read_bool(np, "sdhci,auto-cmd12"))
		host->quirks |= 1u << 28;
	if (of_property_read_bool(np, "sdhci,1-bit-only") ||
	    (!of_read_u32(np, "bus-width", &width) && width == 1))
		host->quirks |= 1u << 22;
	if (of_property_read_bool(np, "sdhci,wp-inverted") ||
	    of_property_read_bool(np, "wp-inverted"))
		host->quirks |= 1u << 16;
	if (of_property_read_bool(np, "broken-cd"))
		host->quirks |= 1u << 15;
	if (of_property_read_bool(np, "no-1-8-v"))
		host->quirks2 |= 1u << 2;
	if (of_device_is_compatible(np, "fsl,p2020-rev1-esdhc"))
		host->quirks |= 1u << 5;
	if (of_device_is_compatible(np, "fsl,p2020-esdhc") ||
	    of_device_is_compatible(np, "fsl,p1010-esdhc") ||
	    of_device_is_compatible(np, "fsl,t4240-esdhc") ||
	    of_device_is_compatible(np, "fsl,mpc8536-esdhc"))
		host->quirks |= 1u << 12;
}

namespace
{

int hlwd_sdhci_probe(platform_device *pdev)
{
	device *dev = &pdev->dev;
	int irq = platform_get_irq_reported(pdev, 0);
	if (irq < 0)
		return irq;
	sdhci_host_state *host = sdhci_host_alloc(dev, sizeof(hlwd_sdhci));
	if (is_error_ptr(host))
		return int(ptr_error(host));
	int err;
	resource *res = nullptr;
	void *regs = platform_devm_map_resource_at(pdev, 0, &res);
	if (is_error_ptr(regs)) {
		err = int(ptr_error(regs));
		goto free_host;
	}
	host->ioaddr = regs;
	host->mapbase = phys_addr_t(res->start);
	host->irq = irq;
	host->hw_name = dev_name(dev);
	host->ops = &sdhci_hlwd_ops;
	host->quirks |= SDHCI_QUIRK_BROKEN_ADMA;
	host->quirks2 |= SDHCI_QUIRK2_NO_64BIT_DMA;
	glue_of(host)->pdev = pdev;
	sdhci_pltfm_read_properties(pdev, host);
	/* The detect work powers the slot up when it looks: the probe does not wait for it. */
	host->mmc->caps2 |= MMC_CAP2_NO_PRESCAN_POWERUP;
	err = dma_set_mask(dev, 0xffffffffull);
	if (!err)
		err = dma_set_coherent_mask(dev, 0xffffffffull);
	if (err)
		goto free_host;
	/* The bounce buffer in MEM2, before set-up sizes the limits by it. */
	if (!of_reserved_mem_device_init_by_idx(dev, dev->of_node, 0)) {
		dma_addr_t bus = 0;
		void *buf = dmam_alloc_attrs(dev, BOUNCE_BYTES, &bus, GFP_KERNEL, 0);
		if (buf) {
			host->bounce_buffer = static_cast<u8 *>(buf);
			host->bounce_addr = bus;
			host->bounce_buffer_size = BOUNCE_BYTES;
		}
	}
	if (!host->bounce_buffer)
		pr_err("%s: failed to allocate %u bytes for bounce buffer, falling back to single "
		       "segments\n",
		       mmc_hostname(host->mmc), BOUNCE_BYTES);
	err = sdhci_host_add(host);
	if (err)
		goto free_host;
	dev_set_drvdata(dev, host);
	/*
	 * The probe runs asynchronously and ends after the first look at the
	 * slot: the cards present at start-up are announced before the first
	 * program runs, without holding up the other drivers.
	 */
	(void)flush_delayed_work(&host->mmc->detect);
	return 0;
free_host:
	sdhci_host_free(host);
	return err;
}

} // namespace

/* Removal: a controller whose registers read all ones is gone, and its card is left alone. */
void sdhci_pltfm_unbind(platform_device *pdev)
{
	auto *host = static_cast<sdhci_host_state *>(dev_get_drvdata(&pdev->dev));
	bool dead = sdhci_readl(host, SDHCI_INT_STATUS) == 0xffffffff;
	sdhci_host_remove(host, dead);
	sdhci_host_free(host);
	dev_set_drvdata(&pdev->dev, nullptr);
}

namespace
{

/* System sleep of the platform layer: a card's tuning is not trusted after it. */
int sdhci_pltfm_pm_suspend(device *dev)
{
	auto *host = static_cast<sdhci_host_state *>(dev_get_drvdata(dev));
	if (host->mmc->can_retune)
		host->mmc->need_retune = 1;
	return sdhci_suspend(host);
}

int sdhci_pltfm_pm_resume(device *dev)
{
	return sdhci_resume(static_cast<sdhci_host_state *>(dev_get_drvdata(dev)));
}

constexpr dev_pm_operations sdhci_pltfm_pm_operations = {
    .suspend = sdhci_pltfm_pm_suspend,
    .resume = sdhci_pltfm_pm_resume,
    .freeze = sdhci_pltfm_pm_suspend,
    .thaw = sdhci_pltfm_pm_resume,
    .poweroff = sdhci_pltfm_pm_suspend,
    .restore = sdhci_pltfm_pm_resume,
};

const of_match_entry hlwd_sdhci_ids[] = {{"", "", "nintendo,hollywood-sdhci", nullptr}, {}};
constinit platform_driver hlwd_sdhci_driver = {
    .probe = hlwd_sdhci_probe,
    .remove = sdhci_pltfm_unbind,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "sdhci-hlwd",
	    .probe_type = 1,
	    .of_match_table = hlwd_sdhci_ids,
	    .pm = &sdhci_pltfm_pm_operations},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};

} // namespace

extern "C" int sdhci_hlwd_init(void)
{
	return __platform_driver_register(&hlwd_sdhci_driver, nullptr, nullptr);
}
device_initcall(sdhci_hlwd_init);
