/*
 * Resolution of a loading module's symbols: each undefined symbol is
 * looked up among the exported symbols (the kernel's, then the modules'),
 * subject to the namespace rules; defined symbols are moved by their
 * section's final address. Every bad symbol is reported; the last error is
 * the result.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kernel_text.h>
#include <norva/module.h>
#include <norva/module_loader.h>
#include <norva/mutex.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/wait.h>

namespace
{

// Binds a loading module to the symbols it needs. module_symbols_simplify walks the symbol table
// and sends each undefined symbol through resolve_waiting to module_symbol_resolve, which checks
// the namespace and records the dependency under the module mutex. A symbol whose owner is still
// initialising gives -EBUSY, and the loader sleeps and tries again. Sleepers and wakers share
// module_waiters and module_wake_seq: the sequence must be read before the condition is tested.
constexpr u16 SHN_LIVEPATCH = 0xff20;

bool namespace_imported(const module_load_info *info, const char *ns)
{
	// The tag may occur several times; passing the last value back continues the search after it.
	for (const char *v = module_info_get(info, "import_ns", nullptr); v;
	     v = module_info_get(info, "import_ns", v))
		if (KLIBC(strcmp)(v, ns) == 0)
			return true;
	return false;
}

/* Records that user uses used, once per pair, with a reference on used. */
int use_link_add(module *user, module *used) REQUIRES(module_mutex)
{
	list_head *pos;
	// An existing link already holds its reference, so a module using ten symbols of another takes
	// one reference, not ten.
	list_for_each(pos, &used->source_list)
	{
		if (list_entry(pos, module_use_link, source_link)->user == user)
			return 0;
	}
	if (used->state == MODULE_STATE_COMING)
		return -EBUSY;
	// exported_symbol_find skips forming modules and the mutex is held throughout, so a forming
	// owner cannot get here.
	BUG_ON(used->state == MODULE_STATE_FORMING);
	if (!try_module_get(used))
		return -ENOENT;
	auto *link = static_cast<module_use_link *>(kmalloc(sizeof(module_use_link), GFP_ATOMIC));
	if (!link) {
		module_put(used);
		return -ENOMEM;
	}
	link->user = user;
	link->used = used;
	// One link sits on two lists: source_list of the used module names its users, target_list of
	// the user names what it depends on.
	list_add(&link->source_link, &used->source_list);
	list_add(&link->target_link, &user->target_list);
	return 0;
}

/* Bumped with every wake-up of the module waiters, so a wake between a test and a sleep counts. */
unsigned module_wake_seq;

bool resolve_busy(const ksymtab_entry *e)
{
	return is_error_ptr(e) && ptr_error(e) == -EBUSY;
}

/* Sleeps on the module waiters unless a wake-up came since seq was read; the time left. */
long module_waiters_sleep(unsigned seq, long timeout)
{
	wait_entry w;
	init_wait_entry(&w, 0);
	// Queueing comes before the sequence test: a wake-up before queueing shows in the number, and
	// a later one makes the task runnable, so neither is lost. A pending signal also skips the
	// sleep, and the time left is then returned unchanged.
	if (prepare_to_wait_event(&module_waiters, &w, TASK_INTERRUPTIBLE) == 0 &&
	    load_once(module_wake_seq) == seq)
		timeout = schedule_timeout(timeout);
	finish_wait(&module_waiters, &w);
	return timeout;
}

/*
 * The symbol's entry, waiting while its owner is still initialising: each
 * wake-up resolves again, until another answer, a signal or 30 seconds.
 */
const ksymtab_entry *resolve_waiting(module *mod, const module_load_info *info, const char *name)
{
	char owner[MODULE_NAME_LEN];
	long left = 30 * HZ;
	for (;;) {
		unsigned seq = load_once(module_wake_seq);
		const ksymtab_entry *e = module_symbol_resolve(mod, info, name, owner);
		if (!resolve_busy(e))
			return e;
		// The limit is tested after resolving, so one last attempt follows the final sleep. The 30
		// seconds are shared by all rounds, not restarted by a wake-up.
		if (left <= 0 || signal_pending_check(get_current())) {
			pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
			return e;
		}
		left = module_waiters_sleep(seq, left);
	}
}

} // namespace

extern "C" {

waitqueue_head module_waiters = WAITQUEUE_HEAD_INIT(module_waiters);

void module_waiters_wake(void)
{
	// The number changes before the wake-up, so a woken task that reads it again sees the new
	// value.
	store_once(module_wake_seq, module_wake_seq + 1);
	wake_up_all(&module_waiters);
}

int module_name_check_wait(const char *name)
{
	mutex_lock(&module_mutex);
	module *old = module_find_any(name);
	bool waited = false;
	while (old && (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_FORMING)) {
		// Read while the mutex still covers the state just tested; reading it after the unlock
		// could miss a wake-up in between.
		unsigned seq = load_once(module_wake_seq);
		mutex_unlock(&module_mutex);
		(void)module_waiters_sleep(seq, SLEEP_FOREVER);
		if (signal_pending_check(get_current()))
			return -ERESTARTSYS;
		waited = true;
		mutex_lock(&module_mutex);
		// The record may have gone during the sleep, so it is looked up afresh and the old pointer
		// is not used.
		old = module_find_any(name);
	}
	// No such module gives 0 without a wait but -EBUSY after one, as the load waited for did not
	// last. A live module gives -EEXIST, one being unloaded -EBUSY. Nothing reserves the name once
	// the mutex is dropped.
	int err = !old ? (waited ? -EBUSY : 0) : old->state == MODULE_STATE_LIVE ? -EEXIST : -EBUSY;
	mutex_unlock(&module_mutex);
	return err;
}

void *__symbol_get(const char *name)
{
	module *owner;
	const ksymtab_entry *e;
	void *value = nullptr;
	preempt_disable();
	// Preemption stays off from the lookup until the owner is pinned. A kernel symbol has no owner
	// and needs no reference; a failed pin gives null, just like an unknown name.
	if (exported_symbol_find(name, &owner, &e) && (!owner || try_module_get(owner)))
		value = reinterpret_cast<void *>(e->value);
	preempt_enable();
	return value;
}

void __symbol_put(const char *name)
{
	module *owner;
	const ksymtab_entry *e;
	preempt_disable();
	BUG_ON(!exported_symbol_find(name, &owner, &e));
	module_put(owner);
	preempt_enable();
}

void module_put_by_address(unsigned long addr)
{
	// The kernel's own text belongs to no module, so there is no reference to drop.
	if (kernel_text_is_core(addr))
		return;
	preempt_disable();
	module *mod = module_of_text_address(addr);
	BUG_ON(!mod);
	module_put(mod);
	preempt_enable();
}

const ksymtab_entry *module_symbol_resolve(module *mod, const module_load_info *info,
					   const char *name, char owner_name[MODULE_NAME_LEN])
{
	module *owner;
	const ksymtab_entry *e;
	mutex_lock(&module_mutex);
	if (!exported_symbol_find(name, &owner, &e)) {
		mutex_unlock(&module_mutex);
		return nullptr;
	}
	const char *ns = e->name_space;
	// The namespace is checked before the link is made, so a refused symbol leaves no dependency
	// behind. A "module:" namespace lists its permitted users itself; other names must be imported
	// by the loading module.
	if (ns && *ns) {
		bool allowed = KLIBC(strncmp)(ns, "module:", 7) == 0
				   ? module_namespace_allows(ns, mod->name)
				   : namespace_imported(info, ns);
		if (!allowed) {
			pr_err("%s: module uses symbol (%s) from namespace %s, but does not import "
			       "it.\n",
			       mod->name, name, ns);
			mutex_unlock(&module_mutex);
			return error_ptr<const ksymtab_entry>(-EINVAL);
		}
	}
	if (owner) {
		int err = use_link_add(mod, owner);
		if (err) {
			mutex_unlock(&module_mutex);
			return error_ptr<const ksymtab_entry>(err);
		}
	}
	mutex_unlock(&module_mutex);
	(void)sized_strscpy(owner_name, owner ? owner->name : "kernel",
			    MODULE_NAME_LEN); /* a long name is cut */
	return e;
}

int module_symbols_simplify(module *mod, const module_load_info *info)
{
	const mod_elf_shdr *symsec = &info->sechdrs[info->index.sym];
	mod_elf_sym *syms = reinterpret_cast<mod_elf_sym *>((unsigned long)mod_shdr_addr(symsec));
	unsigned int count = mod_shdr_size(symsec) / sizeof(mod_elf_sym);
	unsigned int shnum = mod_shnum(info->hdr);
	int ret = 0;
	// Entry 0 of an ELF symbol table is the reserved null symbol.
	for (unsigned int i = 1; i < count; i++) {
		mod_elf_sym *sym = &syms[i];
		const char *name = info->strtab + be32_to_cpu(sym->st_name);
		u16 shndx = be16_to_cpu(sym->st_shndx);
		switch (shndx) {
		case MOD_SHN_COMMON:
			if (KLIBC(strncmp)(name, "__gnu_lto", 9) == 0)
				break;
			pr_warn("%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case MOD_SHN_ABS:
		case SHN_LIVEPATCH:
			break;
		case MOD_SHN_UNDEF: {
			const ksymtab_entry *e = resolve_waiting(mod, info, name);
			if (e && !is_error_ptr(e)) {
				sym->st_value = cpu_to_be32(u32(e->value));
				break;
			}
			// Only a weak symbol that was not found may stay unresolved, with its value untouched;
			// a namespace or link error fails the load even for a weak one.
			if (!e && (sym->st_info >> 4) == MOD_STB_WEAK)
				break;
			int err = e ? int(ptr_error(e)) : -ENOENT;
			pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, err);
			ret = err;
			break;
		}
		default:
			// The special indexes were handled above; this bound keeps the lookup inside the
			// section header array.
			if (shndx >= shnum) {
				pr_err("%s: Symbol %s has an invalid section index %u (max %u)\n",
				       mod->name, name, unsigned(shndx), shnum - 1);
				ret = -ENOEXEC;
				break;
			}
			// The value was an offset in its section: 0x10 in a section placed at 0xc1000000
			// becomes 0xc1000010, stored big-endian.
			sym->st_value = cpu_to_be32(be32_to_cpu(sym->st_value) +
						    mod_shdr_addr(&info->sechdrs[shndx]));
			break;
		}
	}
	return ret;
}

} /* extern "C" */
