/* Producers of the interrupt core's /proc text. */
#pragma once

#include <norva/seq_buf.h>

struct irq_action;
struct irq_desc;

extern "C" {
[[nodiscard]] int irq_proc_show_header(seq_buf *s);
/* One /proc/interrupts row; nothing for a line that is not shown. */
[[nodiscard]] int irq_proc_show_line(seq_buf *s, unsigned irq);
[[nodiscard]] int irq_proc_show_spurious(seq_buf *s, unsigned irq);
/* The architecture's own rows, last in /proc/interrupts, in the rows' number width. */
[[nodiscard]] int irq_proc_show_arch(seq_buf *s);
/* The /proc/irq tree: lines with a real controller, their "spurious" file, named actions. */
void irq_proc_register_action(unsigned irq, irq_desc *desc, irq_action *action);
void irq_proc_unregister_action(irq_desc *desc, irq_action *action);
void irq_proc_unregister_line(unsigned irq, irq_desc *desc);
/* One attribute of a line's sysfs directory: 0, -EINVAL (no line), -ENOENT (no attribute). */
[[nodiscard]] int irq_sysfs_show(seq_buf *s, unsigned irq, const char *attr);
}
