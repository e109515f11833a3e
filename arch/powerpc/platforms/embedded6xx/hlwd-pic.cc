/*
 * The Dodavaziv interrupt controller: 32 lines shared with the ARM
 * co-processor, cascaded into one Flipper line. Unmasking a line takes it
 * from the co-processor; the cascade dispatches one pending line per
 * parent event.
 */
#include <asm/io.h>
#include <asm/pgtable.h>
#include <norva/init.h>
#include <norva/irq.h>
#include <norva/irqdomain.h>
#include <norva/of.h>
#include <norva/of_address.h>
#include <norva/of_irq.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/syscore.h>

#include "pic.h"

namespace
{
// Handles the second-level controller, whose lines reach the processor through a single parent
// interrupt. Set-up finds the cascaded node, maps it, silences it and installs hlwd_cascade() on
// the parent with the domain as its data. The cascade masks the parent, dispatches one pending
// line through the domain and then opens the parent again. The globals serve the mask-all and
// suspend paths, while the cascade and the chip callbacks get the registers from the domain and
// the chip data.
constinit irq_domain *hlwd_domain;
constinit volatile u32 *hlwd_base;
constinit u32 saved_ppc_mask, saved_arm_mask;

volatile u32 *reg(volatile u32 *base, unsigned off)
{
	return base + off / 4;
}

volatile u32 *base_of(irq_data *d)
{
	return static_cast<volatile u32 *>(d->chip_data);
}

u32 line_bit(irq_data *d)
{
	return d->hwirq < 32 ? 1u << d->hwirq : 0;
}

// Only the processor's mask changes; the line is not handed back to the co-processor.
void hlwd_mask(irq_data *d)
{
	volatile u32 *m = reg(base_of(d), HLWD_PPC_MASK);
	out_be32(m, in_be32(m) & ~line_bit(d));
}

void hlwd_unmask(irq_data *d)
{
	volatile u32 *b = base_of(d);
	// The latched flag is cleared before the line is enabled, so an old event isn't delivered at
	// once. The chip has no acknowledge callback, which makes this the place where a served line's
	// flag is dropped.
	out_be32(reg(b, HLWD_PPC_FLAG), line_bit(d));
	out_be32(reg(b, HLWD_PPC_MASK), in_be32(reg(b, HLWD_PPC_MASK)) | line_bit(d));
	// Clearing the line in the co-processor's mask leaves the processor as its receiver.
	out_be32(reg(b, HLWD_ARM_MASK), in_be32(reg(b, HLWD_ARM_MASK)) & ~line_bit(d));
}

const irq_chip hlwd_chip = {
    .name = "hlwd-pic",
    .irq_mask = hlwd_mask,
    .irq_unmask = hlwd_unmask,
};

int hlwd_map(irq_domain *d, unsigned irq, unsigned long)
{
	(void)irq_set_chip_data(irq, d->host_data);
	irq_modify_status(irq, 0, IRQ_LEVEL);
	irq_set_chip_and_handler_name(irq, &hlwd_chip, handle_level_flow, nullptr);
	return 0;
}

const irq_domain_operations hlwd_domain_ops = {.map = hlwd_map};

// Silences the processor's side only; the co-processor's mask keeps its value.
void quiesce(volatile u32 *base)
{
	out_be32(reg(base, HLWD_PPC_MASK), 0);
	out_be32(reg(base, HLWD_PPC_FLAG), 0xffffffff);
}

int hlwd_hook_suspend(void *)
{
	return hlwd_pic_suspend();
}

void hlwd_hook_resume(void *)
{
	hlwd_pic_resume();
}

constexpr syscore_hook_ops hlwd_hook_ops = {
    .suspend = hlwd_hook_suspend,
    .resume = hlwd_hook_resume,
    .shutdown = nullptr,
};

syscore_hook hlwd_syscore = {{}, &hlwd_hook_ops, nullptr};

void left_out(of_node *node)
{
	pr_err("hlwd-pic: %pOF not started, its devices get no interrupt\n", node);
}

int hlwd_syscore_init(void)
{
	// The domain is set only after a complete start, so a controller that was left out gets no
	// suspend hook.
	if (hlwd_domain)
		syscore_hook_register(&hlwd_syscore);
	return 0;
}
device_initcall(hlwd_syscore_init);
} // namespace

extern "C" {
void hlwd_cascade(irq_desc *desc)
{
	auto *d = static_cast<irq_domain *>(desc->handler_data);
	auto *b = static_cast<volatile u32 *>(d->host_data);
	irq_data *parent = &desc->data;
	const irq_chip *pchip = parent->chip;

	preempt_disable();
	// The parent stays masked while the child is served, so the cascade isn't entered again for
	// the same event.
	pchip->irq_mask(parent);
	preempt_enable();

	u32 pending = in_be32(reg(b, HLWD_PPC_FLAG)) & in_be32(reg(b, HLWD_PPC_MASK));
	if (!pending)
		pr_err("hlwd-pic: spurious interrupt!\n");
	else
		(void)generic_handle_domain_irq(d, unsigned(__builtin_ctz(pending)));

	preempt_disable();
	// The acknowledge follows the child's handler, since a child line still raised would set the
	// parent's cause again.
	pchip->irq_ack(parent);
	// If the parent was disabled while the child ran, it has to stay masked.
	if (!(desc->common_state & IRQD_DISABLED))
		pchip->irq_unmask(parent);
	preempt_enable();
}

irq_domain *hlwd_pic_init(fwnode *node, volatile void *base, unsigned parent_irq)
{
	auto *regs = static_cast<volatile u32 *>(base);
	quiesce(regs);
	irq_domain *d =
	    irq_domain_create_simple(node, 32, 0, &hlwd_domain_ops, const_cast<u32 *>(regs));
	if (!d)
		return nullptr;
	// The domain travels as handler data, so the cascade works without the globals set below. The
	// lines are still masked at this point.
	irq_set_chained_handler_with_data(parent_irq, hlwd_cascade, d);
	hlwd_base = regs;
	hlwd_domain = d;
	return d;
}

void hlwd_pic_setup(void)
{
	of_node *node = nullptr;
	// Each search continues after the previous node until one has an "interrupts" property, which
	// a cascaded controller needs for its parent line. Without such a node nothing is set up.
	do {
		node = of_find_node_by_compatible(node, nullptr, "nintendo,hollywood-pic");
		if (!node)
			return;
	} while (!of_get_property(node, "interrupts", nullptr));
	/*
	 * A controller that cannot start is left out: the devices behind it
	 * find no interrupt domain and get no interrupt, and the boot goes on.
	 */
	resource res;
	if (of_node_address_to_resource(node, 0, &res)) {
		pr_err("hlwd-pic: no io memory range found\n");
		return left_out(node);
	}
	void *regs = ioremap(res.start, res.end - res.start + 1);
	if (!regs) {
		pr_err("hlwd-pic: ioremap failed\n");
		return left_out(node);
	}
	pr_info("hlwd-pic: controller at %pa mapped to 0x%p\n", &res.start, regs);
	unsigned parent = irq_of_parse_and_map(node, 0);
	// A parent number of 0 means the line could not be mapped. In both failures no domain was
	// published, so the mapping can be dropped.
	if (!parent || !hlwd_pic_init(&node->fwnode, regs, parent)) {
		pr_err("hlwd-pic: failed to allocate irq_domain\n");
		iounmap(regs);
		return left_out(node);
	}
}

void hlwd_mask_all(void)
{
	if (hlwd_base)
		quiesce(hlwd_base);
}

int hlwd_pic_suspend(void)
{
	saved_ppc_mask = in_be32(reg(hlwd_base, HLWD_PPC_MASK));
	saved_arm_mask = in_be32(reg(hlwd_base, HLWD_ARM_MASK));
	return 0;
}

void hlwd_pic_resume(void)
{
	// Both masks are restored after the stale flags are cleared, and the processor's own mask
	// comes last.
	quiesce(hlwd_base);
	out_be32(reg(hlwd_base, HLWD_ARM_MASK), saved_arm_mask);
	out_be32(reg(hlwd_base, HLWD_PPC_MASK), saved_ppc_mask);
}
}
