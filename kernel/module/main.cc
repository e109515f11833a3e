/*
 * Module loading: the image call, the steps from a checked image to a
 * live module, and the unwinding of a failed load. The module list is
 * changed under the module mutex; lookups walk it with preemption off and
 * skip modules still forming.
 */
#include <asm/cacheflush.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/completion.h>
#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/moduleparam.h>
#include <norva/mm_helpers.h>
#include <norva/kstrtox.h>
#include <norva/err.h>
#include <norva/execmem.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/init.h>
#include <norva/kernel_read_file.h>
#include <norva/kobject.h>
#include <norva/list.h>
#include <norva/module_loader.h>
#include <norva/mutex.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/uts_namespace.h>
#include <norva/vmalloc.h>

// Turns a module image, read from a file descriptor or copied from user memory, into a running
// module. Both entry calls end in one path: the image is checked, laid out, placed and relocated,
// the image buffer is freed, then the module's init function runs. The state moves from forming to
// coming to live, and to going when a step after registration or init fails; the notifier chain
// hears of the last three. Registration and the export check hold the module mutex, so two loads
// cannot both claim a name or a symbol. Simultaneous loads of one inode share a single load
// through a hashed table under its own spinlock.
DEFINE_MUTEX(module_mutex);
// Nonzero makes both load calls return -EPERM, whatever the caller's capabilities.
int modules_disabled;
// Comma-separated module names that may not be loaded; null refuses nothing.
char *module_blacklist;
bool module_async_probe_default;

extern "C" bool module_name_blacklisted(const char *name)
{
	size_t len = KLIBC(strlen)(name);
	// Each round takes the item from p up to the next comma or the terminating NUL. With
	// "B,slow,,x" the items are "B", "slow", an empty one and "x".
	for (const char *p = module_blacklist; p && *p;) {
		const char *end = KLIBC(strchrnul)(p, ',');
		// The lengths are compared first, so "slo" does not match the item "slow" and "slower"
		// does not either.
		if (size_t(end - p) == len && !KLIBC(strncmp)(p, name, len))
			return true;
		// At the last item end points at the NUL, so p stays there and the loop condition ends the
		// walk.
		p = *end ? end + 1 : end;
	}
	return false;
}
notifier_chain_blocking module_notifiers = NOTIFIER_CHAIN_BLOCKING_INIT(module_notifiers);

namespace
{

// These are bit numbers, used both in a module's own taints word and for the kernel's taint:
// number 12 sets 1ul << 12.
constexpr unsigned TAINT_FORCED_MODULE = 1;
constexpr unsigned TAINT_CRAP = 10;
constexpr unsigned TAINT_OOT_MODULE = 12;
constexpr unsigned TAINT_TEST = 18;
constexpr unsigned long COPY_PIECE = 64 * 1024;
constexpr unsigned long CACHE_BLOCK = 32;

const char kernel_vermagic[] = NORVA_RELEASE MODULE_VERMAGIC_SUFFIX;

module *find_module(const char *name, bool include_forming) REQUIRES(module_mutex)
{
	list_head *pos;
	list_for_each(pos, &modules_loaded)
	{
		module *mod = list_entry(pos, module, list);
		// A forming module is listed but not yet linked, so ordinary lookups pass over it.
		if (!include_forming && mod->state == MODULE_STATE_FORMING)
			continue;
		if (KLIBC(strcmp)(mod->name, name) == 0)
			return mod;
	}
	return nullptr;
}

} // namespace

struct module *module_find_visible(const char *name)
{
	return find_module(name, false);
}

struct module *module_find_any(const char *name)
{
	return find_module(name, true);
}

namespace
{

/* A module of that name already listed: -EEXIST when live, -EBUSY otherwise. */
int name_check(const char *name) REQUIRES(module_mutex)
{
	// Forming modules count here. Otherwise two loads of one name could both be registered while
	// neither was ready.
	module *old = find_module(name, true);
	if (!old)
		return 0;
	return old->state == MODULE_STATE_LIVE ? -EEXIST : -EBUSY;
}

bool in_init_region(const module *mod, unsigned long addr)
{
	for (unsigned r = MOD_INIT_TEXT; r < MOD_REGION_COUNT; r++) {
		unsigned long base = reinterpret_cast<unsigned long>(mod->mem[r].base);
		// One unsigned comparison tests both ends: an address below the base wraps to a huge
		// difference. A region of size 0 matches nothing.
		if (addr - base < mod->mem[r].size)
			return true;
	}
	return false;
}

/* Drops the sorted table's entries at either end whose instruction lies in init code. */
void extable_trim_init(module *mod) REQUIRES(module_mutex)
{
	// The table is not moved, only its start and count are narrowed. This relies on the sort done
	// in load_module and on the init regions' bases and sizes still being set.
	exception_table_entry *e = mod->extable;
	unsigned n = mod->num_exentries;
	while (n && in_init_region(mod, extable_insn(e))) {
		e++;
		n--;
	}
	while (n && in_init_region(mod, extable_insn(&e[n - 1])))
		n--;
	mod->extable = e;
	mod->num_exentries = n;
}

void module_taint(module *mod, unsigned flag)
{
	mod->taints |= 1ul << flag;
	taint_add(flag, LOCK_DEBUG_STILL_OK);
}

int check_vermagic(module_load_info *info, unsigned flags)
{
	const char *magic = module_info_get(info, "vermagic", nullptr);
	// A missing "vermagic" string is treated like the ignore flag: the module is accepted but
	// taints the kernel as forced. The taint goes into the record still inside the image, before
	// placement moves it.
	if ((flags & MODULE_INIT_IGNORE_VERMAGIC) || !magic) {
		if (!taint_test(TAINT_FORCED_MODULE))
			pr_warn("%s: %s: kernel tainted.\n", info->name, "bad vermagic");
		module_taint(info->mod, TAINT_FORCED_MODULE);
		return 0;
	}
	if (KLIBC(strcmp)(magic, kernel_vermagic) != 0) {
		pr_err("%s: version magic '%s' should be '%s'\n", info->name, magic,
		       kernel_vermagic);
		return -ENOEXEC;
	}
	return 0;
}

void set_info_taints(module_load_info *info, module *mod)
{
	// The absence of "intree" is what marks a module as out of tree; the value itself is not
	// looked at.
	if (!module_info_get(info, "intree", nullptr)) {
		if (!taint_test(TAINT_OOT_MODULE))
			pr_warn("%s: loading out-of-tree module taints kernel.\n", mod->name);
		module_taint(mod, TAINT_OOT_MODULE);
	}
	if (module_info_get(info, "staging", nullptr)) {
		module_taint(mod, TAINT_CRAP);
		pr_warn("%s: module is from the staging directory, the quality is unknown, you "
			"have been warned.\n",
			mod->name);
	}
	if (module_info_get(info, "test", nullptr)) {
		if (!taint_test(TAINT_TEST))
			pr_warn("%s: loading test module taints kernel.\n", mod->name);
		module_taint(mod, TAINT_TEST);
	}
}

/*
 * The "import_ns" values, joined by newlines, kept in the record (null
 * when there are none). A module namespace names the modules that may use
 * its symbols; no module may import one.
 */
int keep_imported_namespaces(module_load_info *info, module *mod)
{
	// The first pass refuses module namespaces and adds up the size, one extra byte per value for
	// its separator. The values "A" and "B" give 4 bytes, filled as "A\nB\n", whose last newline
	// then becomes the NUL.
	size_t total = 0;
	for (const char *v = module_info_get(info, "import_ns", nullptr); v;
	     v = module_info_get(info, "import_ns", v)) {
		if (KLIBC(strncmp)(v, "module:", 7) == 0) {
			pr_err("%s: module tries to import module namespace: %s\n", mod->name, v);
			return -EPERM;
		}
		total += KLIBC(strlen)(v) + 1;
	}
	// Even an empty value adds 1, so a total of 0 means there was no "import_ns" at all. It also
	// keeps p[-1] below from reaching before the buffer.
	if (!total)
		return 0;
	char *list = static_cast<char *>(kmalloc(total, GFP_KERNEL));
	if (!list)
		return -ENOMEM;
	char *p = list;
	for (const char *v = module_info_get(info, "import_ns", nullptr); v;
	     v = module_info_get(info, "import_ns", v)) {
		size_t n = KLIBC(strlen)(v);
		KLIBC(memcpy)(p, v, n);
		p += n;
		*p++ = '\n';
	}
	p[-1] = '\0';
	mod->imported_namespaces = list;
	return 0;
}

template <typename T>
T *section_array(module_load_info *info, const char *name, unsigned int entry, unsigned int *count)
{
	// Index 0 stands for a section that was not found and yields a null pointer with a count of 0.
	// The division drops a partial last entry: 20 bytes of 8-byte entries count as 2.
	unsigned int idx = module_section_find(info, name);
	*count = idx ? mod_shdr_size(&info->sechdrs[idx]) / entry : 0;
	return idx ? reinterpret_cast<T *>((unsigned long)mod_shdr_addr(&info->sechdrs[idx]))
		   : nullptr;
}

void find_module_sections(module_load_info *info, module *mod)
{
	mod->syms = section_array<const ksymtab_entry>(info, "__ksymtab", sizeof(ksymtab_entry),
						       &mod->num_syms);
	mod->extable =
	    section_array<exception_table_entry>(info, "__ex_table", 8, &mod->num_exentries);
	mod->jump_entries = section_array<void>(info, "__jump_table", 12, &mod->num_jump_entries);
	mod->static_call_sites =
	    section_array<void>(info, ".static_call_sites", 8, &mod->num_static_call_sites);
	// With an entry size of 1 the count is the section's length in bytes.
	unsigned int size_bytes;
	mod->noinstr_text_start = section_array<void>(info, ".noinstr.text", 1, &size_bytes);
	mod->noinstr_text_size = size_bytes;
	mod->kp = section_array<kernel_param>(info, "__param", sizeof(kernel_param), &mod->num_kp);
	if (module_section_find(info, "__obsparm"))
		pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
}

/* The copied sections become visible to instruction fetch. */
void flush_module_icache(module *mod)
{
	for (const module_memory &m : mod->mem) {
		if (!m.size)
			continue;
		const u8 *p = static_cast<const u8 *>(m.base);
		// One word in each 32-byte block is enough to flush the block; a 4096-byte region takes
		// 128 steps.
		for (unsigned long off = 0; off < m.size; off += CACHE_BLOCK)
			flush_icache_word(p + off);
	}
}

/* Every export of the module must be new. */
int check_exports(module *mod) REQUIRES(module_mutex)
{
	for (unsigned int i = 0; i < mod->num_syms; i++) {
		module *owner;
		const ksymtab_entry *e;
		// The module being checked is still forming, so the search does not find its own exports.
		// A null owner means that the kernel itself exports the symbol.
		if (exported_symbol_find(mod->syms[i].name, &owner, &e)) {
			pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name,
			       mod->syms[i].name, owner ? owner->name : "kernel");
			return -ENOEXEC;
		}
	}
	return 0;
}

int run_init(module *mod)
{
	// A module without an init function counts as successfully initialised.
	int ret = mod->init ? mod->init() : 0;
	if (ret < 0) {
		// The state changes first, so that new references are refused; the grace period then lets
		// lookups that saw the earlier state finish before the teardown.
		mod->state = MODULE_STATE_GOING;
		synchronize_rcu();
		// Drops both references set by load_module at once, the module's own and the loader's.
		atomic_set(&mod->refcnt, 0);
		(void)blocking_notifier_call_chain(&module_notifiers, MODULE_STATE_GOING, mod);
		module_teardown(mod);
		module_waiters_wake();
		// name_check uses -EEXIST for a module that is already live, so the same code from a
		// failed init is changed to keep the two apart.
		return ret == -EEXIST ? -EBUSY : ret;
	}
	if (ret > 0)
		pr_warn("%s: init suspiciously returned %d, it should follow 0/-E convention\n",
			mod->name, ret);
	// The state is set before the notifier blocks and the uevent, so whoever reacts to them finds
	// the module live.
	mod->state = MODULE_STATE_LIVE;
	(void)blocking_notifier_call_chain(&module_notifiers, MODULE_STATE_LIVE, mod);
	(void)kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
	/* The init regions are given back once no reader can still be in them. */
	void *init_bases[MOD_REGION_COUNT - MOD_INIT_TEXT];
	mutex_lock(&module_mutex);
	atomic_dec(&mod->refcnt); /* the loader's reference */
	// Must come before the loop below, because the trimming compares addresses with the init
	// regions that the loop clears.
	extable_trim_init(mod);
	module_kallsyms_init_done(mod);
	for (unsigned r = MOD_INIT_TEXT; r < MOD_REGION_COUNT; r++) {
		// The bases are saved, then cleared under the mutex, so new address lookups no longer
		// match these regions while their memory still exists.
		init_bases[r - MOD_INIT_TEXT] = mod->mem[r].base;
		mod->mem[r].base = nullptr;
		mod->mem[r].size = 0;
	}
	mutex_unlock(&module_mutex);
	module_waiters_wake();
	// Waiting outside the mutex leaves other loads free to go on during the grace period.
	synchronize_rcu();
	for (void *base : init_bases)
		if (base)
			execmem_release(base);
	return 0;
}

/* Names the module does not know: "async_probe" and "dyndbg" are the loader's own. */
int unknown_module_param(char *param, char *val, const char *doing, void *arg)
{
	module *mod = static_cast<module *>(arg);
	if (KLIBC(strcmp)(param, "async_probe") == 0) {
		bool on = true;
		// Both a bare "async_probe" and a value kstrtobool cannot read turn the option on; only a
		// readable false value turns it off.
		if (val && kstrtobool(val, &on))
			on = true;
		mod->async_probe_requested = on;
	} else if (KLIBC(strcmp)(param, "dyndbg") == 0) {
		pr_warn("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
	} else {
		pr_warn("%s: unknown parameter '%s' ignored\n", doing, param);
	}
	// Returning 0 lets parsing continue, so an unknown parameter does not fail the load.
	return 0;
}

int parse_module_params(module *mod, char *args)
{
	// The default is set before parsing so that an "async_probe" parameter can override it.
	mod->async_probe_requested = module_async_probe_default;
	char *after = params_parse_string(mod->name, args, mod->kp, mod->num_kp, -32768, 32767, mod,
					  unknown_module_param);
	// The parser's result is an error pointer, null, or the text that follows "--", which is
	// reported but not used.
	if (is_error_ptr(after))
		return int(ptr_error(after));
	if (after)
		pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after);
	return 0;
}

int load_module(module_load_info *info, unsigned long uargs, unsigned flags)
{
	// Failures before registration return directly. Once the module is listed, errors are
	// collected in err and lead to the single unwinding at the end.
	int err = module_image_check(info, flags);
	if (err)
		return err;
	module_image_set_addresses(info);
	err = check_vermagic(info, flags);
	if (err)
		return err;
	if (module_info_get(info, "livepatch", nullptr)) {
		pr_err(
		    "%s: module is marked as livepatch module, but livepatch support is disabled\n",
		    info->name);
		return -ENOEXEC;
	}
	/* The record's name must end inside its field. */
	if (KLIBC(strnlen)(info->mod->name, MODULE_NAME_LEN) == MODULE_NAME_LEN) {
		pr_err("%s: module name is not terminated\n", info->name);
		return -ENOEXEC;
	}
	if (module_name_blacklisted(info->mod->name)) {
		pr_err("Module %s is blacklisted\n", info->mod->name);
		return -EPERM;
	}
	// This early check comes before any module memory is placed. It does not reserve the name, so
	// name_check repeats the test under the mutex.
	err = module_name_check_wait(info->mod->name);
	if (err)
		return err;
	// The trampoline sections get their sizes here from the relocations, so this must precede the
	// layout that assigns offsets.
	err = module_plt_sections_size(info->hdr, info->sechdrs, info->secstrings, info->mod);
	if (err)
		return err;
	module_image_layout(info, info->mod);
	// Runs after the sections' layout because the kept symbols are appended behind the data
	// region's contents.
	module_kallsyms_layout(info, info->mod);
	err = module_image_place(info);
	if (err)
		return err;
	// Placement moves the record into the module's own memory, so the pointer must be read again;
	// the earlier one led into the image buffer.
	module *mod = info->mod;
	info->name = mod->name;

	/* Registration: listed but invisible to lookups until formed. */
	mod->state = MODULE_STATE_FORMING;
	// The name check and the listing share one hold of the mutex, otherwise another load could
	// register the same name in between.
	mutex_lock(&module_mutex);
	err = name_check(mod->name);
	if (!err) {
		module_bounds_widen(mod);
		list_add(&mod->list, &modules_loaded);
	}
	mutex_unlock(&module_mutex);
	if (err) {
		// The module is not on the list yet, so its memory is all there is to undo and the full
		// teardown is not used.
		module_memory_release(mod);
		return err;
	}
	set_info_taints(info, mod);
	atomic_set(&mod->refcnt, 2); /* one for the module, one held by the loader */
	INIT_LIST_HEAD(&mod->source_list);
	INIT_LIST_HEAD(&mod->target_list);
	/* Unlinked until formation, so that the teardown may always unlink it. */
	mod->bug_sites = {};
	INIT_LIST_HEAD(&mod->bug_sites.bug_list);
	find_module_sections(info, mod);
	module_info_attrs_setup(mod, info);

	mutex_init_generic(&mod->param_lock);
	err = keep_imported_namespaces(info, mod);
	if (!err)
		err = module_symbols_simplify(mod, info);
	if (!err)
		module_kallsyms_build(info, mod);
	// Relocations take their values from the symbol table, so they follow module_symbols_simplify,
	// which resolves the undefined symbols.
	if (!err)
		err = module_relocations_apply(info, mod);
	if (!err) {
		/* Relocated entries are searched by instruction address. */
		extable_sort(mod->extable, mod->extable + mod->num_exentries);
		module_arch_finalize(info->hdr, info->sechdrs, mod);
		// Follows the relocations and the architecture's own changes, since both may rewrite
		// instructions.
		flush_module_icache(mod);
		// Checking the exports and leaving the forming state happen in one critical section. Of
		// two modules exporting the same symbol, the second to get here finds the first one's
		// export and fails.
		mutex_lock(&module_mutex);
		err = check_exports(mod);
		if (!err) {
			bug_table_module_add(info->hdr, info->sechdrs, &mod->bug_sites);
			mod->state = MODULE_STATE_COMING;
		}
		mutex_unlock(&module_mutex);
	}
	bool notified = false;
	if (!err) {
		/* A refusing block's error; the blocks before it were told going. */
		int ret = blocking_notifier_call_with_rollback(
		    &module_notifiers, MODULE_STATE_COMING, MODULE_STATE_GOING, mod);
		if (ret & NOTIFIER_STOP_FLAG)
			err = module_notifier_error(ret);
		// After a refusal the rollback has already told the earlier blocks that the module is
		// going, so the unwinding must not tell them again.
		notified = !err;
	}
	if (!err) {
		char *args = strndup_user(reinterpret_cast<const char *>(uargs), 0x7fffffff);
		if (is_error_ptr(args)) {
			err = int(ptr_error(args));
		} else {
			err = parse_module_params(mod, args);
			kfree(args); /* parameters that keep text have copied it */
		}
	}
	if (!err)
		err = module_sysfs_add(mod);
	if (!err)
		err = module_sysfs_add_sections(mod, info);
	if (err) {
		mod->state = MODULE_STATE_GOING;
		if (notified)
			(void)blocking_notifier_call_chain(&module_notifiers, MODULE_STATE_GOING,
							   mod);
		module_teardown(mod);
		return err;
	}
	return 0;
}

/* The image buffer's load and initialisation: the calls' common end. */
int load_and_init(void *image, unsigned long len, unsigned long uargs, unsigned flags)
{
	module_load_info info{};
	info.hdr = static_cast<mod_elf_hdr *>(image);
	info.len = len;
	int err = load_module(&info, uargs, flags);
	// The image is consumed on success and failure alike, so callers must not free it. By now the
	// module runs from its placed copy.
	vfree(image);
	if (err)
		return err;
	return run_init(info.mod);
}

/*
 * Loads of one file (one inode) at once: the first caller loads, the
 * others wait for its result.
 */
struct idempotent_entry {
	// Emptied by list_del_init when the result is delivered, which is how an interrupted waiter
	// sees that it is no longer listed.
	list_head link;
	const void *key;
	completion done;
	// Written and, by waiters, read under idempotent_lock.
	int ret;
};

constexpr unsigned IDEMPOTENT_BITS = 8;
list_head idempotent_table[1u << IDEMPOTENT_BITS];
DEFINE_SPINLOCK(idempotent_lock);

list_head *idempotent_bucket(const void *key)
{
	// The top 8 bits of the 32-bit product choose one of 256 buckets. Key 0x1000 gives 0x88647000
	// and so bucket 0x88.
	u32 h = u32(reinterpret_cast<unsigned long>(key)) * 0x61c88647u;
	return &idempotent_table[h >> (32 - IDEMPOTENT_BITS)];
}

/* Lists the entry: true when an earlier caller is already loading the same file. */
bool idempotent_join(idempotent_entry *e, const void *key)
{
	e->key = key;
	// This is what an interrupted waiter returns if no result arrives before it leaves.
	e->ret = -EINTR;
	completion_init(&e->done);
	list_head *bucket = idempotent_bucket(key);
	spin_guard guard(&idempotent_lock);
	// The table starts zeroed; a bucket's list head is set up by the first caller that uses it,
	// under the lock.
	if (!bucket->next)
		INIT_LIST_HEAD(bucket);
	bool earlier = false;
	list_head *pos;
	list_for_each(pos, bucket)
	{
		if (list_entry(pos, idempotent_entry, link)->key == key)
			earlier = true;
	}
	// The loading caller is listed too, which is what later callers find. The entry lives on its
	// caller's stack, so it must be unlinked before that caller returns.
	list_add_tail(&e->link, bucket);
	return earlier;
}

/* The loader's result to every caller of its key. */
void idempotent_finish(const void *key, int ret)
{
	list_head *bucket = idempotent_bucket(key);
	spin_guard guard(&idempotent_lock);
	list_head *pos, *next;
	list_for_each_safe(pos, next, bucket)
	{
		idempotent_entry *e = list_entry(pos, idempotent_entry, link);
		if (e->key != key)
			continue;
		list_del_init(&e->link);
		e->ret = ret;
		// Completed with the lock held: the waiter takes the same lock before returning, so its
		// stack entry stays valid until this function is done with it.
		complete(&e->done);
	}
}

int idempotent_wait(idempotent_entry *e)
{
	if (wait_for_completion_interruptible(&e->done)) {
		// This guard ends with the block, so the lock is free when it is taken again below.
		spin_guard guard(&idempotent_lock);
		if (!list_empty(&e->link))
			list_del_init(&e->link);
	}
	/* Finished meanwhile, the entry holds the result; interrupted, -EINTR. */
	spin_guard guard(&idempotent_lock);
	return e->ret;
}

int load_from_file(file *f, unsigned long uargs, unsigned flags)
{
	void *buf = nullptr;
	size_t size = 0;
	kernel_read_file_id id =
	    (flags & MODULE_INIT_COMPRESSED_FILE) ? READING_MODULE_COMPRESSED : READING_MODULE;
	ssize_t len = kernel_read_file(f, 0, &buf, 0x7fffffff, &size, id);
	if (len < 0)
		return int(len);
	if (flags & MODULE_INIT_COMPRESSED_FILE) {
		vfree(buf);
		return -EOPNOTSUPP;
	}
	return load_and_init(buf, (unsigned long)len, uargs, flags);
}

} // namespace

extern "C" {

int module_relocations_apply(module_load_info *info, module *mod)
{
	unsigned int n = mod_shnum(info->hdr);
	// Starts at 1 because section 0 is the reserved null header.
	for (unsigned int i = 1; i < n; i++) {
		const mod_elf_shdr *s = &info->sechdrs[i];
		u32 target = be32_to_cpu(s->sh_info);
		u32 type = mod_shdr_type(s);
		// The range test comes first so that the index is valid for the flags. Sections not loaded
		// into memory, such as debug information, need no relocation.
		if (target >= n || !(mod_shdr_flags(&info->sechdrs[target]) & MOD_SHF_ALLOC))
			continue;
		if (mod_shdr_flags(s) & MOD_SHF_RELA_LIVEPATCH)
			continue;
		if (type == MOD_SHT_REL) {
			pr_err("module %s: REL relocation unsupported\n", mod->name);
			return -ENOEXEC;
		}
		if (type == MOD_SHT_RELA) {
			int err = module_relocate_add(info->sechdrs, info->strtab, info->index.sym,
						      i, mod);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

int module_notifier_register(notifier_entry *entry)
{
	return blocking_notifier_chain_register(&module_notifiers, entry);
}

long module_load_fd_call(int fd, unsigned long uargs, int flags)
{
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	if (unsigned(flags) & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC |
				MODULE_INIT_COMPRESSED_FILE))
		return -EINVAL;
	file *f = fd >= 0 ? fget(u32(fd)) : nullptr;
	if (!f)
		return -EBADF;
	if (!(f->mode & FM_READ)) {
		fput(f);
		return -EBADF;
	}
	idempotent_entry e;
	// The inode is the key, so separate opens of one file share a load. A caller that joins gets
	// the first caller's result; its own arguments and flags are not used. The reference on f
	// keeps the inode in place until fput.
	const void *key = f->f_inode;
	int ret;
	if (idempotent_join(&e, key)) {
		ret = idempotent_wait(&e);
	} else {
		ret = load_from_file(f, uargs, unsigned(flags));
		idempotent_finish(key, ret);
	}
	fput(f);
	return ret;
}

long init_module_call(unsigned long umod, unsigned long len, unsigned long uargs)
{
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	if (len < sizeof(mod_elf_hdr))
		return -ENOEXEC;
	u8 *image = static_cast<u8 *>(vmalloc(len));
	if (!image)
		return -ENOMEM;
	for (unsigned long done = 0; done < len;) {
		// Copies at most 64 KiB at a time: 150000 bytes go as 65536, 65536 and 18928.
		unsigned long n = len - done < COPY_PIECE ? len - done : COPY_PIECE;
		if (_copy_from_user(image + done, reinterpret_cast<const void *>(umod + done), n)) {
			vfree(image);
			return -EFAULT;
		}
		done += n;
	}
	return load_and_init(image, len, uargs, 0);
}

} /* extern "C" */

namespace
{
/* The executable-memory allocator over the kernel's vmalloc range. */
int module_memory_setup(void)
{
	execmem_init(nullptr);
	return 0;
}
} // namespace
core_initcall(module_memory_setup);
