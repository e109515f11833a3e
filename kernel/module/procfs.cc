/*
 * /proc/modules: one line per module that is not forming, newest first:
 * name, memory size, public reference count, users, state, text address
 * (zeros to a reader that may not see kernel addresses) and taints. The
 * walk holds the module mutex from start to stop.
 */
#include <norva/file.h>
#include <norva/init.h>
#include <norva/kernel_text.h>
#include <norva/list.h>
#include <norva/module_loader.h>
#include <norva/mutex.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>

namespace
{

// Prints the module list through the seq_file iterator: start takes the mutex and finds the
// position, next steps along the list, show prints one record and stop releases the mutex. Whether
// addresses are visible is decided at position 0 from the opener's credentials and kept in the
// iterator's private area, so later reads of the same open file reuse that answer.
struct modules_iter {
	bool show_addresses;
};

void *modules_start(seq_file *m, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS
{
	auto *it = static_cast<modules_iter *>(m->private_data);
	if (*pos == 0)
		it->show_addresses = kallsyms_may_show_addresses(m->f->f_cred);
	mutex_lock(&module_mutex);
	return seq_list_walk_to_pos(&modules_loaded, *pos);
}

void *modules_next(seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &modules_loaded, pos);
}

void modules_stop(seq_file *, void *) NO_THREAD_SAFETY_ANALYSIS
{
	// seq_file calls stop even when start returned null, so the mutex is released on an empty list
	// too.
	mutex_unlock(&module_mutex);
}

const char *state_name(module_state s)
{
	return s == MODULE_STATE_COMING  ? "Loading"
	       : s == MODULE_STATE_GOING ? "Unloading"
					 : "Live";
}

int modules_show(seq_file *m, void *v)
{
	module *mod = list_entry(static_cast<list_head *>(v), module, list);
	if (mod->state == MODULE_STATE_FORMING)
		return 0;
	unsigned size = 0;
	for (const module_memory &r : mod->mem)
		size += r.size;
	seq_printf(m, "%s %u", mod->name, size);
	// The stored count includes a base reference, so a stored 1 prints as 0.
	seq_printf(m, " %i ", atomic_read(&mod->refcnt) - 1);
	bool any = false;
	list_head *pos;
	list_for_each(pos, &mod->source_list)
	{
		const module_use_link *use = list_entry(pos, module_use_link, source_link);
		seq_printf(m, "%s,", use->user->name);
		any = true;
	}
	// A module with init but no exit cannot be unloaded normally; it is shown as having a pseudo
	// user.
	if (mod->init && !mod->exit) {
		seq_printf(m, "[permanent],");
		any = true;
	}
	// The users column must not be empty, or a reader splitting on spaces would take the state for
	// it.
	if (!any)
		seq_printf(m, "-");
	auto *it = static_cast<modules_iter *>(m->private_data);
	seq_printf(m, " %s 0x%08lx", state_name(mod->state),
		   it->show_addresses ? reinterpret_cast<unsigned long>(mod->mem[MOD_TEXT].base)
				      : 0ul);
	if (mod->taints) {
		char status[24];
		seq_printf(m, " %s", module_status_string(mod, status, true));
	}
	seq_printf(m, "\n");
	return 0;
}

constexpr seq_iterator_ops modules_seq_ops = {
    .start = modules_start,
    .stop = modules_stop,
    .next = modules_next,
    .show = modules_show,
};

int modules_proc_init(void)
{
	(void)proc_create_seq_private("modules", 0444, nullptr, &modules_seq_ops,
				      sizeof(modules_iter), nullptr);
	return 0;
}

} // namespace

fs_initcall(modules_proc_init);
