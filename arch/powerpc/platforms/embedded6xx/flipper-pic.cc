/*
 * The Flipper interrupt controller: 32 level lines in the processor
 * interface, a write-1-to-clear cause register and a mask register. It is
 * the system's default domain and answers the machine's get-interrupt hook.
 */
#include <asm/io.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/init.h>
#include <norva/irq.h>
#include <norva/irqdomain.h>
#include <norva/of.h>
#include <norva/of_address.h>
#include <norva/of_irq.h>
#include <norva/printk.h>
#include <norva/syscore.h>

#include "pic.h"

namespace
{
// Drives the controller through two registers, cause and mask, and turns pending lines into
// interrupt numbers. Set-up maps the registers, silences the lines and creates the domain; only
// then are the base and the domain stored here for the get-interrupt, mask-all and suspend paths.
// The chip callbacks don't use these globals: they take the register base from the chip data that
// flipper_map() attached to the interrupt.
constinit irq_domain *flipper_domain;
constinit volatile u32 *flipper_base;
constinit u32 flipper_saved_mask;

// Register offsets are in bytes and the pointer steps in words, hence the division by 4.
volatile u32 *reg(irq_data *d, unsigned off)
{
	return static_cast<volatile u32 *>(d->chip_data) + off / 4;
}

// A number of 32 or more gives no bit at all, which avoids an undefined shift and makes the
// caller's write change no line.
u32 line_bit(irq_data *d)
{
	return d->hwirq < 32 ? 1u << d->hwirq : 0;
}

void flipper_ack(irq_data *d)
{
	// Only this line's bit is written, because a 1 clears a cause; writing back the value read
	// would also drop other pending lines.
	out_be32(reg(d, FLIPPER_ICR), line_bit(d));
}

void flipper_mask(irq_data *d)
{
	out_be32(reg(d, FLIPPER_IMR), in_be32(reg(d, FLIPPER_IMR)) & ~(1u << (d->hwirq % 32)));
}

void flipper_mask_ack(irq_data *d)
{
	// The line is masked before its cause is cleared, so it can't be delivered again in between.
	out_be32(reg(d, FLIPPER_IMR), in_be32(reg(d, FLIPPER_IMR)) & ~line_bit(d));
	out_be32(reg(d, FLIPPER_ICR), line_bit(d));
}

void flipper_unmask(irq_data *d)
{
	out_be32(reg(d, FLIPPER_IMR), in_be32(reg(d, FLIPPER_IMR)) | line_bit(d));
}

const irq_chip flipper_chip = {
    .name = "flipper-pic",
    .irq_ack = flipper_ack,
    .irq_mask = flipper_mask,
    .irq_mask_ack = flipper_mask_ack,
    .irq_unmask = flipper_unmask,
};

// Runs when a line gets its interrupt number. The domain's host data is the register base given to
// flipper_pic_init().
int flipper_map(irq_domain *d, unsigned irq, unsigned long)
{
	(void)irq_set_chip_data(irq, d->host_data);
	irq_modify_status(irq, 0, IRQ_LEVEL);
	irq_set_chip_and_handler_name(irq, &flipper_chip, handle_level_flow, nullptr);
	return 0;
}

const irq_domain_operations flipper_domain_ops = {.map = flipper_map};

void quiesce(volatile u32 *base)
{
	// Masking first means that a cause arriving during the clear is not delivered.
	out_be32(base + FLIPPER_IMR / 4, 0);
	out_be32(base + FLIPPER_ICR / 4, 0xffffffff);
}

int flipper_hook_suspend(void *)
{
	return flipper_pic_suspend();
}

void flipper_hook_resume(void *)
{
	flipper_pic_resume();
}

constexpr syscore_hook_ops flipper_hook_ops = {
    .suspend = flipper_hook_suspend,
    .resume = flipper_hook_resume,
    .shutdown = nullptr,
};

syscore_hook flipper_syscore = {{}, &flipper_hook_ops, nullptr};

int flipper_syscore_init(void)
{
	// Without a controller there are no registers to save, so the hook stays unregistered.
	if (flipper_domain)
		syscore_hook_register(&flipper_syscore);
	return 0;
}
device_initcall(flipper_syscore_init);
} // namespace

extern "C" {
// Returns null when the domain can't be created; the globals then stay null and
// flipper_pending_irq() keeps answering 0.
irq_domain *flipper_pic_init(fwnode *node, volatile void *base)
{
	auto *regs = static_cast<volatile u32 *>(base);
	quiesce(regs);
	irq_domain *d =
	    irq_domain_create_simple(node, 32, 0, &flipper_domain_ops, const_cast<u32 *>(regs));
	if (!d)
		return nullptr;
	flipper_base = regs;
	flipper_domain = d;
	irq_domain_set_default(d);
	return d;
}

// Every failure stops the boot, since this is the root controller that other interrupts depend on.
void flipper_pic_setup(void)
{
	of_node *node = of_find_node_by_compatible(nullptr, nullptr, "nintendo,flipper-pic");
	BUG_ON(!node);
	of_node *parent = of_get_parent_node(node);
	if (!parent) {
		pr_err("flipper-pic: no parent found\n");
		BUG();
	}
	if (!of_device_is_compatible(parent, "nintendo,flipper-pi")) {
		pr_err("flipper-pic: unexpected parent compatible\n");
		BUG();
	}
	resource res;
	if (of_node_address_to_resource(node, 0, &res)) {
		pr_err("flipper-pic: no io memory range found\n");
		BUG();
	}
	// The resource's end is inclusive: 0x1000 to 0x10ff is 0x100 bytes.
	void *regs = ioremap(res.start, res.end - res.start + 1);
	pr_info("flipper-pic: controller at %pa mapped to 0x%p\n", &res.start, regs);
	if (!flipper_pic_init(&node->fwnode, regs)) {
		pr_err("flipper-pic: failed to allocate irq_domain\n");
		BUG();
	}
}

unsigned flipper_pending_irq(void)
{
	if (!flipper_base)
		return 0;
	u32 pending =
	    in_be32(flipper_base + FLIPPER_ICR / 4) & in_be32(flipper_base + FLIPPER_IMR / 4);
	if (!pending)
		return 0;
	return irq_find_mapping(flipper_domain, unsigned(__builtin_ctz(pending)));
}

void flipper_mask_all(void)
{
	if (flipper_base)
		quiesce(flipper_base);
}

/* Registered only when the domain exists, so the registers are mapped. */
int flipper_pic_suspend(void)
{
	flipper_saved_mask = in_be32(flipper_base + FLIPPER_IMR / 4);
	return 0;
}

void flipper_pic_resume(void)
{
	// Causes gathered during sleep are cleared while all lines are masked; only then does the
	// saved mask return.
	quiesce(flipper_base);
	out_be32(flipper_base + FLIPPER_IMR / 4, flipper_saved_mask);
}
}
