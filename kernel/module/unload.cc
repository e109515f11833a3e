/*
 * Module references and removal: the reference count that pins a module
 * while its code or objects are in use, the removal call, the teardown
 * shared with a failed load, and the loaded-modules line of the crash and
 * warning reports.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/list.h>
#include <norva/module.h>
#include <norva/module_loader.h>
#include <norva/notifier.h>
#include <norva/mutex.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_exit.h>
#include <norva/user_string.h>

namespace
{

constexpr unsigned STATUS_TAINT_BITS = 20;

char last_unloaded_name[MODULE_NAME_LEN];
char last_unloaded_status[24];

/* Takes the base reference off an unused module: false when something holds it. */
bool release_base_reference(module *mod)
{
	int left = atomic_sub_return(1, &mod->refcnt);
	BUG_ON(left < 0);
	if (left == 0)
		return true;
	/* Give it back unless the last holder went meanwhile. */
	return !atomic_add_unless(&mod->refcnt, 1, 0);
}

} // namespace

extern "C" {

bool try_module_get(module *mod)
{
	if (!mod)
		return true;
	if (mod->state == MODULE_STATE_GOING)
		return false;
	return atomic_inc_not_zero(&mod->refcnt);
}

void __module_get(module *mod)
{
	if (mod)
		atomic_inc(&mod->refcnt);
}

void module_put(module *mod)
{
	if (!mod)
		return;
	for (;;) {
		int count = atomic_read(&mod->refcnt);
		if (count < 1) {
			WARN_ON(1);
			return;
		}
		if (atomic_cmpxchg(&mod->refcnt, count, count - 1) == count)
			return;
	}
}

const char *module_status_string(const module *mod, char *buf, bool show_states)
{
	BUG_ON(mod->state == MODULE_STATE_FORMING);
	size_t n = 0;
	for (unsigned bit = 0; bit < STATUS_TAINT_BITS; bit++)
		if (mod->taints & (1ul << bit))
			buf[1 + n++] = taint_letter(bit);
	if (show_states && mod->state == MODULE_STATE_GOING)
		buf[1 + n++] = '-';
	else if (show_states && mod->state == MODULE_STATE_COMING)
		buf[1 + n++] = '+';
	if (!n) {
		buf[0] = '\0';
		return buf;
	}
	buf[0] = '(';
	buf[1 + n] = ')';
	buf[2 + n] = '\0';
	return buf;
}

void module_teardown(module *mod)
{
	module_sysfs_remove(mod);
	mutex_lock(&module_mutex);
	mod->state = MODULE_STATE_FORMING;
	mutex_unlock(&module_mutex);
	/* The uses of other modules go, with their references. */
	list_head *pos, *next;
	list_for_each_safe(pos, next, &mod->target_list)
	{
		module_use_link *use = list_entry(pos, module_use_link, target_link);
		module_put(use->used);
		mutex_lock(&module_mutex);
		list_del(&use->source_link);
		list_del(&use->target_link);
		mutex_unlock(&module_mutex);
		kfree(use);
	}
	mutex_lock(&module_mutex);
	list_del(&mod->list);
	bug_table_module_cleanup(&mod->bug_sites);
	mutex_unlock(&module_mutex);
	synchronize_rcu();
	module_memory_release(mod);
	module_waiters_wake();
}

void __module_put_and_kthread_exit(module *mod, int code)
{
	module_put(mod);
	exit_current_task(code);
}

long delete_module_call(unsigned long uname, unsigned int flags)
{
	(void)flags; /* forced removal is refused as without it: it would free code in use */
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	char name[MODULE_NAME_LEN];
	long len = user_strncpy(name, reinterpret_cast<const char *>(uname), MODULE_NAME_LEN);
	if (len < 0)
		return len;
	if (len == 0 || len == MODULE_NAME_LEN)
		return -ENOENT;
	if (mutex_lock_interruptible(&module_mutex))
		return -EINTR;
	module *mod = module_find_visible(name);
	long err = 0;
	if (!mod)
		err = -ENOENT;
	else if (!list_empty(&mod->source_list))
		err = -EWOULDBLOCK;
	else if (mod->state != MODULE_STATE_LIVE)
		err = -EBUSY;
	else if (mod->init && !mod->exit)
		err = -EBUSY;
	else if (!release_base_reference(mod))
		err = -EWOULDBLOCK;
	if (err) {
		mutex_unlock(&module_mutex);
		return err;
	}
	mod->state = MODULE_STATE_GOING;
	mutex_unlock(&module_mutex);
	if (mod->exit)
		mod->exit();
	(void)blocking_notifier_call_chain(&module_notifiers, MODULE_STATE_GOING, mod);
	(void)sized_strscpy(last_unloaded_name, mod->name, sizeof(last_unloaded_name));
	char status[24];
	(void)sized_strscpy(last_unloaded_status, module_status_string(mod, status, false),
			    sizeof(last_unloaded_status));
	module_teardown(mod);
	return 0;
}

void module_print_loaded(void)
{
	printk("Modules linked in:");
	preempt_disable();
	list_head *pos;
	list_for_each(pos, &modules_loaded)
	{
		module *mod = list_entry(pos, module, list);
		if (mod->state == MODULE_STATE_FORMING)
			continue;
		char status[24];
		pr_cont(" %s%s", mod->name, module_status_string(mod, status, true));
	}
	preempt_enable();
	if (last_unloaded_name[0])
		pr_cont(" [last unloaded: %s%s]", last_unloaded_name, last_unloaded_status);
	pr_cont("\n");
}

} /* extern "C" */
