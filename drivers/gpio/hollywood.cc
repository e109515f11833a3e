/*
 * The console's GPIO block ("nintendo,hollywood-gpio"): a memory-mapped
 * chip of 32-bit big-endian registers (output +0, direction +4, input +8)
 * and an interrupt controller for its lines, chained on the block's
 * Dodavaziv line.
 *
 * The block flags a line while its input equals the line's bit in the
 * level register (+12); the flag register (+16) is write-1-to-clear and
 * the mask register (+20) enables it. Level triggers map onto that
 * directly. Edge triggers are emulated: the level bit is kept opposite to
 * the input, and each time the line flags, the bit is turned before the
 * event goes out; an edge of the other direction is only turned, not
 * delivered.
 */
#include <asm/io.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/irqdomain.h>
#include <norva/platform_device.h>
#include <norva/printk.h>

#include "internal.h"

namespace
{

constexpr unsigned HLWD_GPIO_OUT = 0x00, HLWD_GPIO_DIR = 0x04, HLWD_GPIO_IN = 0x08,
		   HLWD_GPIO_INTLVL = 0x0c, HLWD_GPIO_INTFLAG = 0x10, HLWD_GPIO_INTMASK = 0x14;
constexpr unsigned HLWD_GPIO_DEFAULT_LINES = 32;

struct hlwd_gpio {
	gpio_chip gc;
	volatile u32 *regs;
	platform_device *pdev;
	unsigned parent_irq;
	u8 trigger[32]; /* each line's trigger type, under the chip lock */
};

volatile u32 *reg(hlwd_gpio *hg, unsigned off)
{
	return hg->regs + off / 4;
}

hlwd_gpio *hlwd_of(irq_data *d)
{
	return static_cast<hlwd_gpio *>(gpiochip_get_data(static_cast<gpio_chip *>(d->chip_data)));
}

u32 line_bit(irq_data *d)
{
	return 1u << (d->hwirq & 31);
}

bool is_level(u8 type)
{
	return type & IRQ_TYPE_LEVEL_MASK;
}

void hlwd_gpio_irq_mask(irq_data *d)
{
	hlwd_gpio *hg = hlwd_of(d);
	{
		spin_guard_irqsave g(&hg->gc.mmio_lock);
		out_be32(reg(hg, HLWD_GPIO_INTMASK),
			 in_be32(reg(hg, HLWD_GPIO_INTMASK)) & ~line_bit(d));
	}
	gpiochip_line_irq_disabled(&hg->gc, unsigned(d->hwirq));
}

void hlwd_gpio_irq_unmask(irq_data *d)
{
	hlwd_gpio *hg = hlwd_of(d);
	gpiochip_line_irq_enabled(&hg->gc, unsigned(d->hwirq));
	spin_guard_irqsave g(&hg->gc.mmio_lock);
	/* A level flag latched earlier is looked at again; a pending edge stays. */
	if (is_level(hg->trigger[d->hwirq & 31]))
		out_be32(reg(hg, HLWD_GPIO_INTFLAG), line_bit(d));
	out_be32(reg(hg, HLWD_GPIO_INTMASK), in_be32(reg(hg, HLWD_GPIO_INTMASK)) | line_bit(d));
}

/* Edge flags are cleared where they are turned (the cascade); levels here. */
void hlwd_gpio_irq_ack(irq_data *d)
{
	hlwd_gpio *hg = hlwd_of(d);
	if (is_level(hg->trigger[d->hwirq & 31]))
		out_be32(reg(hg, HLWD_GPIO_INTFLAG), line_bit(d));
}

int hlwd_gpio_irq_set_type(irq_data *d, u32 type)
{
	hlwd_gpio *hg = hlwd_of(d);
	u32 bit = line_bit(d);
	type &= IRQ_TYPE_SENSE_MASK;
	if ((type & IRQ_TYPE_LEVEL_MASK) == IRQ_TYPE_LEVEL_MASK ||
	    ((type & IRQ_TYPE_LEVEL_MASK) && (type & IRQ_TYPE_EDGE_BOTH)))
		return -EINVAL;
	spin_guard_irqsave g(&hg->gc.mmio_lock);
	u32 level = in_be32(reg(hg, HLWD_GPIO_INTLVL));
	if (type == IRQ_TYPE_LEVEL_HIGH)
		level |= bit;
	else if (type == IRQ_TYPE_LEVEL_LOW)
		level &= ~bit;
	else if (in_be32(reg(hg, HLWD_GPIO_IN)) & bit)
		level &= ~bit; /* an edge: wait for the input to turn */
	else
		level |= bit;
	out_be32(reg(hg, HLWD_GPIO_INTLVL), level);
	out_be32(reg(hg, HLWD_GPIO_INTFLAG), bit);
	hg->trigger[d->hwirq & 31] = u8(type);
	return IRQ_SET_MASK_OK;
}

constinit irq_chip hlwd_gpio_irq_chip = {
    .name = "GPIO",
    .irq_startup = nullptr,
    .irq_shutdown = nullptr,
    .irq_enable = nullptr,
    .irq_disable = nullptr,
    .irq_ack = hlwd_gpio_irq_ack,
    .irq_mask = hlwd_gpio_irq_mask,
    .irq_mask_ack = nullptr,
    .irq_unmask = hlwd_gpio_irq_unmask,
    .irq_eoi = nullptr,
    .irq_set_affinity = nullptr,
    .unused_11 = nullptr,
    .irq_retrigger = nullptr,
    .irq_set_type = hlwd_gpio_irq_set_type,
    .irq_set_wake = nullptr,
    .irq_bus_lock = nullptr,
    .irq_bus_sync_unlock = nullptr,
    .unused_17_21 = {},
    .irq_request_resources = gpiochip_irq_reserve_hook,
    .irq_release_resources = gpiochip_irq_unreserve_hook,
    .unused_24_25 = {},
    .irq_get_state = nullptr,
    .irq_set_state = nullptr,
    .unused_28_30 = {},
    .irq_nmi_setup = nullptr,
    .irq_nmi_teardown = nullptr,
    .unused_33 = nullptr,
    .flags = IRQCHIP_IMMUTABLE,
};

/* Which flagged lines carry an event: edges are turned here, levels pass. */
u32 hlwd_gpio_events(hlwd_gpio *hg)
{
	spin_guard_irqsave g(&hg->gc.mmio_lock);
	u32 pending = in_be32(reg(hg, HLWD_GPIO_INTFLAG)) & in_be32(reg(hg, HLWD_GPIO_INTMASK));
	u32 events = 0;
	for (u32 rest = pending; rest; rest &= rest - 1) {
		unsigned line = unsigned(__builtin_ctz(rest));
		u32 bit = 1u << line;
		u8 type = hg->trigger[line];
		if (is_level(type)) {
			events |= bit;
			continue;
		}
		u32 level = in_be32(reg(hg, HLWD_GPIO_INTLVL));
		bool rose = level & bit; /* the input matched a high level */
		out_be32(reg(hg, HLWD_GPIO_INTLVL), level ^ bit);
		out_be32(reg(hg, HLWD_GPIO_INTFLAG), bit);
		bool wanted = type == IRQ_TYPE_NONE || (rose && (type & IRQ_TYPE_EDGE_RISING)) ||
			      (!rose && (type & IRQ_TYPE_EDGE_FALLING));
		if (wanted)
			events |= bit;
	}
	return events;
}

void hlwd_gpio_cascade(irq_desc *desc)
{
	auto *hg = static_cast<hlwd_gpio *>(desc->handler_data);
	irq_data *parent = &desc->data;
	const irq_chip *pchip = parent->chip;
	if (pchip->irq_mask)
		pchip->irq_mask(parent);
	u32 events = hlwd_gpio_events(hg);
	for (; events; events &= events - 1)
		(void)generic_handle_domain_irq(hg->gc.irq.domain, unsigned(__builtin_ctz(events)));
	if (pchip->irq_ack)
		pchip->irq_ack(parent);
	if (!(desc->common_state & IRQD_DISABLED) && pchip->irq_unmask)
		pchip->irq_unmask(parent);
}

int hlwd_gpio_probe(platform_device *pdev)
{
	device *dev = &pdev->dev;
	auto *hg = static_cast<hlwd_gpio *>(devm_kzalloc(dev, sizeof(hlwd_gpio), GFP_KERNEL));
	if (!hg)
		return -ENOMEM;
	hg->pdev = pdev;
	void *regs = platform_devm_map_resource(pdev, 0);
	if (is_error_ptr(regs))
		return int(ptr_error(regs));
	hg->regs = static_cast<volatile u32 *>(regs);

	gpio_mmio_init_params params = {
	    .dev = dev,
	    .size = 4,
	    .data = reg(hg, HLWD_GPIO_IN),
	    .set = reg(hg, HLWD_GPIO_OUT),
	    .clear = nullptr,
	    .dir_out = reg(hg, HLWD_GPIO_DIR),
	    .dir_in = nullptr,
	    .flags = GPIO_MMIO_BIG_ENDIAN,
	};
	int ret = gpio_mmio_chip_init(&hg->gc, &params);
	if (ret) {
		dev_err(dev, "failed to initialize generic GPIO chip: %d\n", ret);
		return ret;
	}
	u32 lines;
	if (of_read_u32(dev->of_node, "ngpios", &lines))
		lines = HLWD_GPIO_DEFAULT_LINES;
	hg->gc.ngpio = u16(lines);

	out_be32(reg(hg, HLWD_GPIO_INTMASK), 0);
	out_be32(reg(hg, HLWD_GPIO_INTFLAG), 0xffffffff);

	if (of_property_read_bool(dev->of_node, "interrupt-controller")) {
		int irq = platform_irq_lookup(pdev, 0, nullptr);
		if (irq <= 0) {
			dev_info(dev, "platform_get_irq returned %d\n", irq);
			return irq ? irq : -ENXIO;
		}
		hg->parent_irq = unsigned(irq);
		gpio_chip_irq_part *part = &hg->gc.irq;
		part->chip = &hlwd_gpio_irq_chip;
		part->handler = handle_level_flow;
		part->default_type = IRQ_TYPE_NONE;
		part->parent_handler = hlwd_gpio_cascade;
		part->parent_handler_data = hg;
		part->num_parents = 1;
		part->parents = &hg->parent_irq;
	}
	return devm_gpiochip_register(dev, &hg->gc, hg, nullptr, nullptr);
}

const of_match_entry hlwd_gpio_ids[] = {{"", "", "nintendo,hollywood-gpio", nullptr}, {}};

constinit platform_driver hlwd_gpio_driver = {
    .probe = hlwd_gpio_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "gpio-hlwd", .of_match_table = hlwd_gpio_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};

} // namespace

extern "C" int hlwd_gpio_driver_init(void)
{
	return __platform_driver_register(&hlwd_gpio_driver, nullptr, "gpio_hlwd");
}
device_initcall(hlwd_gpio_driver_init);
