/*
 * /sys/kernel/irq: a read-only directory "N" per interrupt descriptor,
 * added at start-up for the descriptors that exist and afterwards as
 * descriptors are made, removed when they are freed.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/irq.h>
#include <norva/kobject.h>
#include <norva/printk.h>
#include <norva/sysfs.h>

#include "internals.h"
#include "proc.h"

namespace
{

// Gives interrupt descriptors their sysfs directories under one kset, which stays null until
// irq_sysfs_init creates it. An add before then does nothing, so the initialiser walks the
// descriptors that already exist and adds them itself. IRQS_SYSFS in a descriptor's istate records
// a successful add, and lets a repeated add or delete return at once. A read of a file goes
// through irq_attr_show, which hands the attribute's name to irq_sysfs_show and returns the bytes
// written or the negative error.
kset *irq_kset;

ssize_t irq_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
	irq_desc *desc = record_of(kobj, irq_desc, kobj);
	seq_buf s;
	seq_buf_init(&s, buf, 4096);
	int err = irq_sysfs_show(&s, desc->data.irq, attr->name);
	return err < 0 ? err : ssize_t(seq_buf_used(&s));
}

/* The descriptor's memory follows its own count; the directory's object only names it. */
void irq_kobj_release(kobject *) {}

constexpr sysfs_show_store_ops irq_sysfs_ops = {.show = irq_attr_show, .store = nullptr};

sysfs_attribute irq_attrs[] = {{"per_cpu_count", 0444}, {"chip_name", 0444}, {"hwirq", 0444},
			       {"type", 0444},          {"wakeup", 0444},    {"name", 0444},
			       {"actions", 0444}};
sysfs_attribute *irq_attr_list[] = {&irq_attrs[0], &irq_attrs[1], &irq_attrs[2], &irq_attrs[3],
				    &irq_attrs[4], &irq_attrs[5], &irq_attrs[6], nullptr};
const sysfs_attribute_group irq_attr_group = {.name = nullptr, .attrs = irq_attr_list};
const sysfs_attribute_group *const irq_attr_groups[] = {&irq_attr_group, nullptr};

const ktype irq_kobj_type = {.release = irq_kobj_release,
			     .sysfs_ops = &irq_sysfs_ops,
			     .default_groups = irq_attr_groups,
			     .child_ns_type = nullptr,
			     .ns_tag = nullptr,
			     .owner_ids = nullptr};

int irq_sysfs_init(void)
{
	irq_kset = kset_create_and_add("irq", nullptr, kernel_kobj);
	if (!irq_kset)
		return -ENOMEM;
	unsigned irq = 0;
	// The search starts at irq, so the increment steps past the descriptor just added; without it
	// the same one would be found again.
	for (irq_desc *desc; (desc = irq_desc_next(&irq)); irq++)
		irq_sysfs_add(desc);
	return 0;
}

} // namespace

extern "C" {

void irq_sysfs_add(irq_desc *desc)
{
	if (!irq_kset || (desc->istate & IRQS_SYSFS))
		return;
	desc->kobj.set = irq_kset;
	if (kobject_init_and_add(&desc->kobj, &irq_kobj_type, nullptr, "%u", desc->data.irq)) {
		_printk(KERN_WARNING "Failed to add kobject for irq %u\n", desc->data.irq);
		return;
	}
	// Set after the add has succeeded, so irq_sysfs_del leaves alone a descriptor whose add
	// failed.
	desc->istate |= IRQS_SYSFS;
}

void irq_sysfs_del(irq_desc *desc)
{
	if (!(desc->istate & IRQS_SYSFS))
		return;
	desc->istate &= ~IRQS_SYSFS;
	kobject_del(&desc->kobj);
	// Drops the reference taken at initialisation; irq_kobj_release is empty, so the descriptor's
	// memory stays.
	kobject_put(&desc->kobj);
}
}

postcore_initcall(irq_sysfs_init);
