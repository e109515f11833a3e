/* The ordered list of system-core hooks and its suspend, resume and shut-down walks. */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/syscore.h>

#include <asm/irqflags.h>

namespace
{
LIST_HEAD(syscore_hooks);
DEFINE_MUTEX(syscore_mutex);

/* One flag per message and walk: the first offender is reported once per boot. */
bool warned_before_suspend, warned_after_suspend, warned_before_resume, warned_after_resume;

void irqs_on_check(bool *warned, const void *fn)
{
	if (!arch_irqs_disabled_flags(arch_local_save_flags()) && !*warned) {
		*warned = true;
		_printk(KERN_WARNING "Interrupts enabled after %pS\n", fn);
	}
}
} // namespace

extern "C" {

void syscore_hook_register(syscore_hook *hook)
{
	mutex_lock(&syscore_mutex);
	list_add_tail(&hook->node, &syscore_hooks);
	mutex_unlock(&syscore_mutex);
}

void syscore_hook_unregister(syscore_hook *hook)
{
	mutex_lock(&syscore_mutex);
	list_del(&hook->node);
	mutex_unlock(&syscore_mutex);
}

int syscore_suspend_all(void)
{
	if (pm_wakeup_check_pending())
		return -EBUSY;
	if (!arch_irqs_disabled_flags(arch_local_save_flags()) && !warned_before_suspend) {
		warned_before_suspend = true;
		_printk(KERN_WARNING "Interrupts enabled before system core suspend.\n");
	}
	syscore_hook *hook;
	list_for_each_entry_reverse(hook, &syscore_hooks, node)
	{
		if (!hook->ops->suspend)
			continue;
		int ret = hook->ops->suspend(hook->data);
		irqs_on_check(&warned_after_suspend, (const void *)hook->ops->suspend);
		if (ret) {
			pr_err("PM: System core suspend callback %pS failed.\n",
			       (const void *)hook->ops->suspend);
			list_for_each_entry_continue(hook, &syscore_hooks,
						     node) if (hook->ops->resume)
			    hook->ops->resume(hook->data);
			return ret;
		}
	}
	return 0;
}

void syscore_resume_all(void)
{
	if (!arch_irqs_disabled_flags(arch_local_save_flags()) && !warned_before_resume) {
		warned_before_resume = true;
		_printk(KERN_WARNING "Interrupts enabled before system core resume.\n");
	}
	syscore_hook *hook;
	list_for_each_entry(hook, &syscore_hooks, node)
	{
		if (!hook->ops->resume)
			continue;
		hook->ops->resume(hook->data);
		irqs_on_check(&warned_after_resume, (const void *)hook->ops->resume);
	}
}

void syscore_shutdown_all(void)
{
	mutex_lock(&syscore_mutex);
	syscore_hook *hook;
	list_for_each_entry_reverse(hook, &syscore_hooks, node)
	{
		if (!hook->ops->shutdown)
			continue;
		if (initcall_debug)
			pr_info("PM: Calling %pS\n", (const void *)hook->ops->shutdown);
		hook->ops->shutdown(hook->data);
	}
	mutex_unlock(&syscore_mutex);
}

} // extern "C"
