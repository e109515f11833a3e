/*
 * The text of /proc/interrupts and of a line's "spurious" file. The pseudo
 * file systems that will show them do not exist yet: the producers write
 * into a sequence buffer.
 */
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/irqdomain.h>
#include <norva/jiffies.h>
#include <norva/seq_buf.h>
#include <norva/string.h>

#include "internals.h"
#include "proc.h"

namespace
{
constinit unsigned prec = 3; /* digits of nr_irqs: the number column (at least 4 wide) */
constinit unsigned chip_width;

unsigned digits(unsigned n)
{
	unsigned d = 1;
	while (n >= 10) {
		n /= 10;
		d++;
	}
	return d;
}

unsigned number_width(void)
{
	unsigned p =
	    prec < digits(irq_get_nr_descriptors()) ? digits(irq_get_nr_descriptors()) : prec;
	return p < 4 ? 4 : p;
}
} // namespace

extern "C" {
void irq_proc_update_width(unsigned nr)
{
	unsigned d = digits(nr);
	if (d > prec)
		prec = d;
}

void irq_proc_note_chip(const irq_chip *chip)
{
	if (chip && chip->name && strlen(chip->name) > chip_width)
		chip_width = unsigned(strlen(chip->name));
}

int irq_proc_show_header(seq_buf *s)
{
	int ret = seq_buf_format(s, "%*s", int(number_width() + 8), "");
	if (ret < 0)
		return ret;
	return seq_buf_format(s, "CPU%-8d\n", 0);
}

int irq_proc_show_line(seq_buf *s, unsigned irq)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc || !(desc->status & IRQ_STATUS_SHOW_IN_PROC))
		return 0;
	unsigned w = number_width();
	const irq_chip *chip = desc->data.chip;
	int err = 0;
	err |= seq_buf_format(s, "%*d:", int(w), int(irq));
	err |= seq_buf_format(s, " %10u", irq_desc_count(desc));
	err |=
	    seq_buf_format(s, "  %-*s", int(chip_width), chip && chip->name ? chip->name : "None");
	err |= seq_buf_put_char(s, ' ');
	if (desc->data.domain)
		err |= seq_buf_format(s, "%*u", int(w), desc->data.hwirq);
	else
		err |= seq_buf_format(s, "%*s", int(w), "");
	err |= seq_buf_format(s, " %-8s", (desc->common_state & IRQD_LEVEL) ? "Level" : "Edge");
	if (desc->name)
		err |= seq_buf_format(s, "-%-8s", desc->name);
	for (irq_action *a = desc->action; a; a = a->next)
		err |= seq_buf_format(s, a == desc->action ? "  %s" : ", %s", a->name);
	err |= seq_buf_put_char(s, '\n');
	return err < 0 ? -EOVERFLOW : 0;
}

int irq_proc_show_spurious(seq_buf *s, unsigned irq)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc)
		return -EINVAL;
	return seq_buf_format(s, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count,
			      desc->irqs_unhandled, desc->last_unhandled * (1000 / HZ));
}

int irq_sysfs_show(seq_buf *s, unsigned irq, const char *attr)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc)
		return -EINVAL;
	const irq_chip *chip = desc->data.chip;
	int err = 0;
	if (!strcmp(attr, "per_cpu_count"))
		err = seq_buf_format(s, "%s%u\n", "", irq_desc_count(desc));
	else if (!strcmp(attr, "chip_name"))
		err = seq_buf_format(s, "%s\n", chip && chip->name ? chip->name : "");
	else if (!strcmp(attr, "hwirq"))
		err = desc->data.domain
			  ? seq_buf_format(s, "%lu\n", (unsigned long)desc->data.hwirq)
			  : seq_buf_put_string(s, "\n");
	else if (!strcmp(attr, "type"))
		err = seq_buf_put_string(s, desc->common_state & IRQD_LEVEL ? "level\n" : "edge\n");
	else if (!strcmp(attr, "wakeup"))
		err = seq_buf_put_string(s, desc->common_state & IRQD_WAKEUP_SET ? "enabled\n"
										 : "disabled\n");
	else if (!strcmp(attr, "name"))
		err = seq_buf_format(s, "%s\n", desc->name ? desc->name : "");
	else if (!strcmp(attr, "actions")) {
		for (irq_action *a = desc->action; a && err >= 0; a = a->next)
			err = seq_buf_format(s, a == desc->action ? "%s" : ",%s", a->name);
		if (err >= 0)
			err = seq_buf_put_char(s, '\n');
	} else
		return -ENOENT;
	return err < 0 ? err : 0;
}
}
