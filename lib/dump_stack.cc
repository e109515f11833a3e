/*
 * The standard stack dump: the header lines that identify the processor,
 * the task, the taint state and the kernel, then the call trace. Warnings,
 * crash reports and explicit dumps print it; the register dump reuses the
 * header.
 */
#include <asm/call_trace.h>
#include <norva/dump_stack.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/uts_namespace.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/irqflags.h>

namespace
{

char arch_desc[128];

} // namespace

extern "C" {

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(arch_desc, sizeof(arch_desc), fmt, args);
	va_end(args);
}

void stack_dump_header(const char *log_lvl)
{
	printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s%s %s %.*s %s %s\n", log_lvl, 0,
	       early_task_uid(), early_task_pid(), early_task_comm(), "", taint_describe(),
	       kernel_release, int(strcspn(kernel_version, " ")), kernel_version,
	       kernel_preempt_model, "");
	if (taint_mask_read())
		printk("%s%s\n", log_lvl, taint_describe_long());
	if (arch_desc[0])
		printk("%sHardware name: %s\n", log_lvl, arch_desc);
	workqueue_print_worker_info(log_lvl, get_current());
}

void dump_stack_level(const char *log_lvl)
{
	/* Interrupts off keeps the lines together, except on the processor handling a panic. */
	bool irqs = !panic_on_this_cpu();
	unsigned long flags = irqs ? arch_local_irq_save() : 0;
	stack_dump_header(log_lvl);
	ppc_show_stack(nullptr, nullptr, log_lvl);
	if (irqs)
		arch_local_irq_restore(flags);
}

void dump_stack(void)
{
	dump_stack_level(KERN_DEFAULT);
}
}
