/*
 * The text of /proc/interrupts and of a line's "spurious" file, written
 * into a sequence buffer, and the /proc/irq tree: a directory per line
 * with a real controller, its "spurious" file, and a directory per named
 * action.
 */
#include <asm/hw_irq.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/irqdomain.h>
#include <norva/jiffies.h>
#include <norva/mutex.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/sprintf.h>
#include <norva/seq_buf.h>
#include <norva/string.h>

#include "internals.h"
#include "proc.h"

namespace
{
constinit unsigned prec = 3; /* digits of nr_irqs: the number column (at least 4 wide) */
// Length of the longest chip name noted so far; it pads the chip column and never shrinks.
constinit unsigned chip_width;
/* Guards the tree's directories and the descriptors' and actions' links to them. */
DEFINE_MUTEX(irq_proc_lock);

// Formats straight into the free part of the seq_file's buffer. The line number travels in the
// data pointer itself, so nothing is allocated or freed for it.
int spurious_show(seq_file *m, void *data)
{
	char *at;
	size_t space = seq_get_buffer_space(m, &at);
	// A commit of -1 reports that the text did not fit, here and on overflow below; the return
	// value stays 0 in both cases.
	if (!at) {
		seq_commit_length(m, -1);
		return 0;
	}
	seq_buf s;
	seq_buf_init(&s, at, unsigned(space));
	(void)irq_proc_show_spurious(&s, unsigned(reinterpret_cast<uintptr_t>(data)));
	seq_commit_length(m, seq_buf_has_overflowed(&s) ? -1 : int(seq_buf_used(&s)));
	return 0;
}

/* The line's directory and its "spurious" file; irq_proc_lock is held. */
void line_register(unsigned irq, irq_desc *desc)
{
	// Until irq_proc_setup has made the root directory this does nothing, and setup later picks up
	// the lines that exist by then. The proc_dir test makes repeated calls harmless.
	if (!proc_irq_dir || desc->proc_dir || desc->data.chip == &no_irq_chip)
		return;
	// Ten digits of a 32-bit number and the terminator fit.
	char name[12];
	(void)snprintf(name, sizeof(name), "%u", irq);
	proc_dir_entry *dir = proc_mkdir(name, proc_irq_dir);
	// proc_dir stays null on failure, so a later call for the line tries again.
	if (!dir)
		return;
	(void)proc_create_single_data("spurious", 0444, dir, spurious_show,
				      reinterpret_cast<void *>(uintptr_t(irq)));
	desc->proc_dir = dir;
}

/* A directory named by the action, unless another action of the line has the name. */
void action_register(unsigned irq, irq_desc *desc, irq_action *action)
{
	// The line may have had no real controller when the tree was built, so its directory is tried
	// again here.
	line_register(irq, desc);
	if (!desc->proc_dir || !action->name || action->dir)
		return;
	for (irq_action *a = desc->action; a; a = a->next)
		if (a != action && a->dir && a->name && !KLIBC(strcmp)(a->name, action->name))
			return;
	char name[128];
	(void)snprintf(name, sizeof(name), "%s", action->name);
	action->dir = proc_mkdir(name, static_cast<proc_dir_entry *>(desc->proc_dir));
}

// Decimal digits of n: 512 goes to 51, then 5, giving 3; 0 gives 1.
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
	// The current descriptor count is measured too, so the column fits even if prec was not
	// updated: 512 lines give 4 (the minimum), 100000 give 6.
	unsigned p =
	    prec < digits(irq_get_nr_descriptors()) ? digits(irq_get_nr_descriptors()) : prec;
	return p < 4 ? 4 : p;
}
} // namespace

extern "C" {
constinit proc_dir_entry *proc_irq_dir;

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
	// With width 4 this pads 12 columns and "CPU0" ends in column 16, just where a row's count
	// ends (4 digits, colon, space, 10 digits).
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
	// Results are OR-ed together: one negative value keeps the sign bit set, so a single test at
	// the end catches a failure of any step.
	err |= seq_buf_format(s, "%*d:", int(w), int(irq));
	err |= seq_buf_format(s, " %10u", irq_desc_count(desc));
	err |=
	    seq_buf_format(s, "  %-*s", int(chip_width), chip && chip->name ? chip->name : "None");
	err |= seq_buf_put_char(s, ' ');
	// Without a domain there is no hardware number to show; blanks of equal width keep the later
	// columns aligned.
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

int irq_proc_show_arch(seq_buf *s)
{
	return ppc_show_interrupts(s, int(number_width()));
}

int irq_proc_show_spurious(seq_buf *s, unsigned irq)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc)
		return -EINVAL;
	// last_unhandled holds jiffies; with HZ at 250, for instance, each counts 4 ms.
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
		// Stops at the first failure so that a later success cannot overwrite err. Names are
		// joined by a bare comma, and a line without actions gives just a newline.
		for (irq_action *a = desc->action; a && err >= 0; a = a->next)
			err = seq_buf_format(s, a == desc->action ? "%s" : ",%s", a->name);
		if (err >= 0)
			err = seq_buf_put_char(s, '\n');
	} else
		return -ENOENT;
	return err < 0 ? err : 0;
}

void irq_proc_setup(void)
{
	// Must be set before the loop, since line_register does nothing while it is null.
	proc_irq_dir = proc_mkdir("irq", nullptr);
	if (!proc_irq_dir)
		return;
	mutex_lock(&irq_proc_lock);
	unsigned irq = 0;
	for (irq_desc *desc; (desc = irq_desc_next(&irq)); irq++) {
		line_register(irq, desc);
		for (irq_action *a = desc->action; a; a = a->next)
			action_register(irq, desc, a);
	}
	mutex_unlock(&irq_proc_lock);
}

void irq_proc_register_action(unsigned irq, irq_desc *desc, irq_action *action)
{
	// This mutex can sleep, so callers must not hold a descriptor's spinlock.
	mutex_lock(&irq_proc_lock);
	action_register(irq, desc, action);
	mutex_unlock(&irq_proc_lock);
}

void irq_proc_unregister_action(irq_desc *desc, irq_action *action)
{
	mutex_lock(&irq_proc_lock);
	// Only the action that owns the directory has dir set, so one that merely shares the name
	// leaves it alone. A null proc_dir means the whole line was already removed. The name is cut
	// to 127 characters exactly as at creation, so it matches the entry.
	if (action->dir && desc->proc_dir) {
		char name[128];
		(void)snprintf(name, sizeof(name), "%s", action->name);
		(void)remove_proc_entry(name, static_cast<proc_dir_entry *>(desc->proc_dir));
	}
	action->dir = nullptr;
	mutex_unlock(&irq_proc_lock);
}

void irq_proc_unregister_line(unsigned irq, irq_desc *desc)
{
	mutex_lock(&irq_proc_lock);
	// Removing the subtree also takes the action directories. Their dir pointers are left set, but
	// irq_proc_unregister_action does not act on them once proc_dir is null.
	if (desc->proc_dir && proc_irq_dir) {
		char name[12];
		(void)snprintf(name, sizeof(name), "%u", irq);
		(void)remove_proc_subtree(name, proc_irq_dir);
	}
	desc->proc_dir = nullptr;
	mutex_unlock(&irq_proc_lock);
}
}
