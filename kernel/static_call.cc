/*
 * Static calls: the sites of the kernel and of the loaded modules grouped
 * by key, and their retargeting. The kernel's sites of a key are found
 * from the key itself (its first site, bit 0 set); a key that modules
 * call as well keeps a chain of per-owner records instead. The instruction
 * rewriting is the architecture's arch_static_call_transform.
 */
#include <asm/kernel_tables.h>
#include <asm/static_call.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/module_loader.h>
#include <norva/mutex.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/static_call.h>

// One owner's link in a key's chain. It names only the first site: the owner's table is sorted by
// key, so the run of sites ends where the key changes or the table stops. New records go in at the
// head, which leaves the kernel's record behind those of the modules.
struct static_call_chain_record {
	static_call_chain_record *next;
	module *mod; /* null: the kernel */
	static_call_site *sites;
};

namespace
{

// Held while tables are sorted, chains are edited and sites are rewritten, so that an update
// cannot walk a chain that a module load or removal is changing.
DEFINE_MUTEX(static_call_lock);

/* Pairs of self-relative offsets (trampoline, key); none in this system. */
struct tramp_key_pair {
	s32 tramp;
	s32 key;
};
constexpr tramp_key_pair *tramp_key_table = nullptr;
// With a count of zero the lookup in trampoline_sites_fix finds no key, so a module site that
// names kernel text fails with -EINVAL.
constexpr unsigned tramp_key_count = 0;

// Filled in by static_call_init_sites. Until then both are null, and a walk from one to the other
// visits nothing.
static_call_site *kernel_sites, *kernel_sites_end;

// Resolves an offset stored relative to its own address: a field at 0x1000 holding -16 names
// 0xff0. The cast through long extends the sign before the unsigned addition.
inline unsigned long field_addr(const s32 *field)
{
	return reinterpret_cast<unsigned long>(field) + (unsigned long)(long)*field;
}

// Tells the two forms of key->sites apart. Bit 0 is free for this because sites and records are
// both aligned to at least four bytes.
bool key_has_kernel_sites(const static_call_target *key)
{
	return key->sites & 1;
}

static_call_site *key_kernel_sites(const static_call_target *key)
{
	return key_has_kernel_sites(key) ? reinterpret_cast<static_call_site *>(key->sites & ~1ul)
					 : nullptr;
}

// Null both for a key in the kernel-only form and for a key with no sites, so callers can walk the
// result without a further test.
static_call_chain_record *key_chain(const static_call_target *key)
{
	return key_has_kernel_sites(key) ? nullptr
					 : reinterpret_cast<static_call_chain_record *>(key->sites);
}

// Changes the flag in the stored offset, not in the resolved address. The two agree because the
// field itself lies on a four-byte boundary and adds nothing to the low two bits.
void site_flag_set(static_call_site *s, u32 flag, bool on)
{
	s->key = s32(on ? (u32(s->key) | flag) : (u32(s->key) & ~flag));
}

/* Points the site's key field at key, keeping its flags. */
void site_key_set(static_call_site *s, static_call_target *key)
{
	// The flags must be read before the field is overwritten, since they live in the same word as
	// the offset.
	u32 flags = u32(field_addr(&s->key)) & 3u;
	unsigned long field = reinterpret_cast<unsigned long>(&s->key);
	s->key = s32(reinterpret_cast<unsigned long>(key) + flags - field);
}

void swap_sites(static_call_site *a, static_call_site *b)
{
	// Both fields are relative to where they lie, so a plain exchange would make them name other
	// addresses. An entry moving from b to a gains the distance b - a, and the other loses it. The
	// distance is a multiple of four, so the flag bits travel unchanged.
	long delta = reinterpret_cast<char *>(b) - reinterpret_cast<char *>(a);
	static_call_site t = *a;
	a->addr = s32(b->addr + delta);
	a->key = s32(b->key + delta);
	b->addr = s32(t.addr - delta);
	b->key = s32(t.key - delta);
}

bool kernel_text(unsigned long addr, bool init_only)
{
	unsigned long core_start, core_end, init_start, init_end;
	arch_kernel_text_bounds(&core_start, &core_end, &init_start, &init_end);
	// Init text is tested first and counts in both modes; init_only leaves out just the core
	// range. The end addresses are exclusive.
	if (addr >= init_start && addr < init_end)
		return true;
	return !init_only && addr >= core_start && addr < core_end;
}

bool module_init_address(const module *mod, unsigned long addr)
{
	// Regions numbered from MOD_INIT_TEXT up to the count are taken as init memory, so the order
	// of the region constants matters here. A region with a null base is skipped.
	for (unsigned r = MOD_INIT_TEXT; r < MOD_REGION_COUNT; r++) {
		unsigned long base = reinterpret_cast<unsigned long>(mod->mem[r].base);
		if (base && addr >= base && addr < base + mod->mem[r].size)
			return true;
	}
	return false;
}

bool patchable_text(unsigned long addr)
{
	if (kernel_text(addr, false))
		return true;
	// The lookup runs with preemption off, and only whether a module was found is kept; the
	// pointer is not used after preemption is back on.
	preempt_disable();
	bool in_module = module_of_text_address(addr) != nullptr;
	preempt_enable();
	return in_module;
}

static_call_site *module_sites(const module *mod)
{
	return static_cast<static_call_site *>(mod->static_call_sites);
}

static_call_site *module_sites_end(const module *mod)
{
	return module_sites(mod) + mod->num_static_call_sites;
}

bool system_running(void)
{
	return kernel_phase >= KERNEL_PHASE_RUNNING;
}

/*
 * Points the site at func; with the key's trampoline known, a function out
 * of a direct branch's reach is called through the trampoline rather than
 * leaving the site on its old target.
 */
void site_rewrite(const static_call_site *s, void *func, void *tramp = nullptr)
{
	// A nonzero result is warned about once and otherwise dropped, so one site that cannot be
	// patched does not stop the walk over the others.
	if (arch_static_call_transform(reinterpret_cast<void *>(static_call_site_addr(s)), tramp,
				       func, static_call_site_is_tail(s)))
		WARN_ONCE(1, "can't patch static call site at %pS",
			  reinterpret_cast<void *>(static_call_site_addr(s)));
}

/* Drops this module's record from each key among its sites from first up to stop. */
void module_records_remove(module *mod, static_call_site *first, static_call_site *stop)
    REQUIRES(static_call_lock)
{
	static_call_target *prev = nullptr;
	for (static_call_site *s = first; s < stop; s++) {
		static_call_target *key = static_call_site_key(s);
		// Sites of one key are adjacent after sorting, so each key's chain is searched once.
		if (key == prev)
			continue;
		prev = key;
		if (key_has_kernel_sites(key))
			break; /* records of this key were never made */
		static_call_chain_record *r = key_chain(key), *before = nullptr;
		while (r && r->mod != mod) {
			before = r;
			r = r->next;
		}
		if (!r)
			continue;
		// Unlinking the head writes the next record, or null, back to key->sites with bit 0 clear.
		// A kernel record left alone stays as a chain of one; the key does not return to the
		// marked form.
		if (before)
			before->next = r->next;
		else
			key->sites = reinterpret_cast<unsigned long>(r->next);
		kfree(r);
	}
}

/* Sorts, marks and links a table of sites (mod null: the kernel's), then rewrites them. */
int site_table_init(module *mod, static_call_site *start, static_call_site *stop)
    REQUIRES(static_call_lock)
{
	// Covers a module without sites, whose table may be null at both ends.
	if (start == stop)
		return 0;
	// Sorting comes first: the linking below stores pointers to the first site of each key, and
	// later swaps would leave them at the wrong entries.
	static_call_sort_sites(start, stop);
	for (static_call_site *s = start; s < stop; s++) {
		unsigned long addr = static_call_site_addr(s);
		site_flag_set(s, STATIC_CALL_SITE_INIT,
			      mod ? module_init_address(mod, addr) : kernel_text(addr, true));
	}
	static_call_target *prev = nullptr;
	for (static_call_site *s = start; s < stop; s++) {
		static_call_target *key = static_call_site_key(s);
		if (key != prev) {
			prev = key;
			if (!mod) {
				key->sites = reinterpret_cast<unsigned long>(s) | 1;
			} else {
				auto *r = static_cast<static_call_chain_record *>(
				    kzalloc(sizeof(static_call_chain_record), GFP_KERNEL));
				// Records made for earlier keys stay linked on this return; module_coming removes
				// them.
				if (!r)
					return -ENOMEM;
				// The first module to call a key the kernel also calls turns the marked pointer
				// into a kernel record, so the chain becomes module, then kernel. Both allocations
				// succeed before the key is touched, so a failure leaves it in its old form.
				if (key_has_kernel_sites(key)) {
					auto *kr = static_cast<static_call_chain_record *>(
					    kzalloc(sizeof(static_call_chain_record), GFP_KERNEL));
					if (!kr) {
						kfree(r);
						return -ENOMEM;
					}
					kr->sites = key_kernel_sites(key);
					key->sites = reinterpret_cast<unsigned long>(kr);
				}
				r->mod = mod;
				r->sites = s;
				r->next = key_chain(key);
				key->sites = reinterpret_cast<unsigned long>(r);
			}
		}
		// Uses the key's present function, so sites also catch up with updates made before their
		// table was set up.
		site_rewrite(s, key->func);
	}
	return 0;
}

/* A site whose key field names a trampoline in kernel text: its key from the table. */
int trampoline_sites_fix(module *mod)
{
	// Must run before site_table_init, which writes to the sites member of whatever each key field
	// names; for a trampoline that would be a write into kernel text.
	for (static_call_site *s = module_sites(mod); s < module_sites_end(mod); s++) {
		unsigned long named = reinterpret_cast<unsigned long>(static_call_site_key(s));
		if (!kernel_text(named, false))
			continue;
		static_call_target *found = nullptr;
		for (unsigned i = 0; i < tramp_key_count; i++)
			if (field_addr(&tramp_key_table[i].tramp) == named)
				found = reinterpret_cast<static_call_target *>(
				    field_addr(&tramp_key_table[i].key));
		if (!found) {
			pr_warn("Failed to fixup __raw_static_call() usage at: %ps\n",
				reinterpret_cast<void *>(static_call_site_addr(s)));
			return -EINVAL;
		}
		site_key_set(s, found);
	}
	return 0;
}

int module_coming(module *mod) REQUIRES(static_call_lock)
{
	int err = trampoline_sites_fix(mod);
	if (err) {
		/* No record was made yet: the sites' keys may not even be keys. */
		pr_warn("Failed to allocate memory for static calls\n");
		return err;
	}
	err = site_table_init(mod, module_sites(mod), module_sites_end(mod));
	if (err) {
		pr_warn("Failed to allocate memory for static calls\n");
		module_records_remove(mod, module_sites(mod), module_sites_end(mod));
	}
	return err;
}

/* Rewrites the key's sites from first up to stop; init sites only while they run. */
void rewrite_from(static_call_target *key, static_call_site *first, static_call_site *stop,
		  bool init, void *tramp)
{
	// Relies on the table being sorted: the walk ends at the first site of another key.
	for (static_call_site *s = first; s < stop && static_call_site_key(s) == key; s++) {
		if (static_call_site_is_init(s) && !init)
			continue;
		// An init site outside known text is passed over in silence, while for a lasting site it
		// is worth a warning.
		if (!patchable_text(static_call_site_addr(s))) {
			if (!static_call_site_is_init(s))
				WARN_ONCE(1, "can't patch static call site at %pS",
					  reinterpret_cast<void *>(static_call_site_addr(s)));
			continue;
		}
		site_rewrite(s, key->func, tramp);
	}
}

} // namespace

extern "C" {

// 0 before start-up and 1 once the sites are set up. A reinit request raises it above 1, which
// lets static_call_init_sites run again without registering the notifier twice.
int static_call_initialized;

unsigned long static_call_site_addr(const static_call_site *s)
{
	return field_addr(&s->addr);
}

static_call_target *static_call_site_key(const static_call_site *s)
{
	return reinterpret_cast<static_call_target *>(field_addr(&s->key) & ~3ul);
}

bool static_call_site_is_tail(const static_call_site *s)
{
	return field_addr(&s->key) & STATIC_CALL_SITE_TAIL;
}

bool static_call_site_is_init(const static_call_site *s)
{
	return field_addr(&s->key) & STATIC_CALL_SITE_INIT;
}

// Insertion sort by key address with the flags masked off. The strict comparison keeps sites of
// the same key in their order, and a table already sorted costs one comparison per entry.
void static_call_sort_sites(static_call_site *start, static_call_site *stop)
{
	for (static_call_site *i = start + 1; i < stop; i++)
		for (static_call_site *j = i;
		     j > start && static_call_site_key(j) < static_call_site_key(j - 1); j--)
			swap_sites(j, j - 1);
}

void __static_call_update(static_call_target *key, void *tramp, void *func)
{
	mutex_lock(&static_call_lock);
	if (key->func == func) {
		mutex_unlock(&static_call_lock);
		return;
	}
	// Stored before any rewriting, because rewrite_from takes the new target from the key.
	key->func = func;
	if (arch_static_call_transform(nullptr, tramp, func, false))
		WARN_ONCE(1, "static call %pS: trampoline %px cannot be patched", key, tramp);
	if (!static_call_initialized) {
		/* The sites still go through the trampoline, which now branches right. */
		WARN_ONCE(1, "static call %pS updated before static_call_init_sites()", key);
		mutex_unlock(&static_call_lock);
		return;
	}
	// A key is in one form or the other, so when this branch runs the chain loop below is empty,
	// and the kernel's sites are not rewritten twice.
	if (static_call_site *first = key_kernel_sites(key))
		rewrite_from(key, first, kernel_sites_end, !system_running(), tramp);
	for (static_call_chain_record *r = key_chain(key); r; r = r->next) {
		static_call_site *stop = r->mod ? module_sites_end(r->mod) : kernel_sites_end;
		// Init sites are rewritten only while their owner is still starting: a module in the
		// coming state, or the kernel before its running phase.
		bool init = r->mod ? r->mod->state == MODULE_STATE_COMING : !system_running();
		if (r->sites)
			rewrite_from(key, r->sites, stop, init, tramp);
	}
	mutex_unlock(&static_call_lock);
}

int static_call_range_has_site(unsigned long start, unsigned long end)
{
	auto overlaps = [&](static_call_site *from, static_call_site *stop, bool init) {
		for (static_call_site *s = from; s < stop; s++) {
			if (static_call_site_is_init(s) && !init)
				continue;
			unsigned long addr = static_call_site_addr(s);
			// The end is inclusive and a site covers four bytes. For a site at 0x100, the range
			// 0x103 to 0x110 overlaps it, while 0x104 to 0x110 does not.
			if (addr <= end && addr + 4 > start)
				return true;
		}
		return false;
	};
	mutex_lock(&static_call_lock);
	int found = overlaps(kernel_sites, kernel_sites_end, !system_running());
	if (!found) {
		// Modules are searched only when the kernel's table had no match. The module obtained here
		// is given back with module_put once its sites have been read.
		if (module *mod = module_text_range_get(start, end)) {
			found = overlaps(module_sites(mod), module_sites_end(mod),
					 mod->state == MODULE_STATE_COMING);
			module_put(mod);
		}
	}
	mutex_unlock(&static_call_lock);
	return found;
}

void static_call_reinit_request(void)
{
	if (!static_call_initialized)
		WARN_ONCE(1, "%s called before static_call_init_sites()", __func__);
	// After a normal start-up this goes from 1 to 2, which gets static_call_init_sites past its
	// early return.
	static_call_initialized++;
}

int static_call_module_event(notifier_entry *, unsigned long event, void *data)
{
	auto *mod = static_cast<module *>(data);
	int ret = 0;
	mutex_lock(&static_call_lock);
	if (event == MODULE_STATE_COMING)
		ret = module_coming(mod);
	else if (event == MODULE_STATE_GOING)
		module_records_remove(mod, module_sites(mod), module_sites_end(mod));
	mutex_unlock(&static_call_lock);
	// Packs a negative error into a stopping result: -22 becomes the stop flag with 1 + 22 = 23.
	// Events other than coming and going leave ret at 0 and give NOTIFIER_OK.
	return ret ? NOTIFIER_STOP_FLAG | (1 - ret) : NOTIFIER_OK;
}

} // extern "C"

namespace
{

notifier_entry static_call_module_notifier = {
    .callback = static_call_module_event, .next = nullptr, .priority = 0};

} // namespace

extern "C" void static_call_init_sites(void)
{
	if (static_call_initialized == 1)
		return;
	mutex_lock(&static_call_lock);
	arch_static_call_sites_bounds(&kernel_sites, &kernel_sites_end);
	if (site_table_init(nullptr, kernel_sites, kernel_sites_end)) {
		pr_err("Failed to allocate memory for static_call!\n");
		BUG();
	}
	mutex_unlock(&static_call_lock);
	// Only the first run registers the notifier. A failed registration is reported, but start-up
	// goes on.
	if (static_call_initialized == 0 &&
	    module_notifier_register(&static_call_module_notifier) < 0)
		pr_err("%s: no module notifier\n", __func__);
	static_call_initialized = 1;
}

namespace
{

int static_call_early_init(void)
{
	static_call_init_sites();
	return 0;
}

} // namespace

early_initcall(static_call_early_init);

KERNEL_EXPORT(__static_call_update);
