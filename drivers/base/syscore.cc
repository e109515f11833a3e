/* The registry of system-core operations and its suspend, resume and shut-down passes. */
#include <norva/printk.h>
#include <norva/syscore.h>

namespace
{
LIST_HEAD(syscore_list);
} // namespace

extern "C" {
void register_syscore(syscore_ops *ops)
{
	list_add_tail(&ops->node, &syscore_list);
}

void unregister_syscore(syscore_ops *ops)
{
	list_del(&ops->node);
}

int syscore_suspend(void)
{
	syscore_ops *ops;
	list_for_each_entry_reverse(ops, &syscore_list, node)
	{
		if (!ops->suspend)
			continue;
		int ret = ops->suspend();
		if (ret) {
			pr_err("PM: System core suspend callback %s failed.\n", ops->name);
			list_for_each_entry_continue(ops, &syscore_list, node) if (ops->resume)
			    ops->resume();
			return ret;
		}
	}
	return 0;
}

void syscore_resume(void)
{
	syscore_ops *ops;
	list_for_each_entry(ops, &syscore_list, node) if (ops->resume) ops->resume();
}

void syscore_shutdown(void)
{
	syscore_ops *ops;
	list_for_each_entry_reverse(ops, &syscore_list, node) if (ops->shutdown) ops->shutdown();
}
}
