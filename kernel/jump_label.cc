/*
 * Static keys and jump labels. Each test site is one instruction, a
 * no-operation or a branch to the taken path, with an entry in the
 * "__jump_table" of the kernel or of a module. A table is sorted by key
 * once, so that a key finds its sites as one run from its first entry;
 * a key used by modules other than its owner is linked to a chain of
 * per-module records instead. Enabling and disabling count, and the
 * sites are rewritten on 0 -> 1 and 1 -> 0 under the jump-label mutex.
 */
#include <asm/code_patching.h>
#include <asm/kernel_tables.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/init.h>
#include <norva/jump_label.h>
#include <norva/jump_label_deferred.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/module_loader.h>
#include <norva/mutex.h>
#include <norva/notifier.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/workqueue.h>

#include <limits.h>

/* A module's use of a key it does not own: its first entry of the key in that module's table. */
struct static_key_chain_record {
	static_key_chain_record *next;
	// Null when the key had no sites of its own at the time a module first used it; the rewrite
	// skips such a record.
	jump_label_entry *entries;
	module *mod; /* null: the kernel */
};

namespace
{

// Held while a key's type word or chain changes and while sites are rewritten. Counts that stay
// above 0 may move without it.
DEFINE_MUTEX(jump_label_lock);

// A field holds the distance from its own address to what it names: a field at 0x1000 holding
// -0x10 names 0xff0. An entry therefore cannot be copied elsewhere as plain bytes.
inline unsigned long field_addr(const s32 *field)
{
	return reinterpret_cast<unsigned long>(field) + (unsigned long)(long)*field;
}

// The type word holds flags in its low bits and a pointer in the rest. This flag says that the
// pointer is a chain of records and not a table entry.
bool key_linked(const static_key *key)
{
	return key->type & STATIC_KEY_TYPE_LINKED;
}

bool key_initially_true(const static_key *key)
{
	return key->type & STATIC_KEY_TYPE_TRUE;
}

// Null has two meanings here: the key is linked, or it has no sites.
jump_label_entry *key_entries(const static_key *key)
{
	if (key_linked(key))
		return nullptr;
	return reinterpret_cast<jump_label_entry *>(key->type & ~STATIC_KEY_TYPE_MASK);
}

static_key_chain_record *key_chain(const static_key *key)
{
	if (!key_linked(key))
		return nullptr;
	return reinterpret_cast<static_key_chain_record *>(key->type & ~STATIC_KEY_TYPE_MASK);
}

/* A sealed key: linked with no chain; its sites are set once and never change. */
bool key_sealed(const static_key *key)
{
	return key_linked(key) && !key_chain(key);
}

// Keeps the initial-value flag and replaces the rest of the word, so the old pointer must be read
// beforehand. A null chain leaves the key sealed.
void key_chain_set(static_key *key, static_key_chain_record *chain)
{
	key->type = (key->type & STATIC_KEY_TYPE_TRUE) | STATIC_KEY_TYPE_LINKED |
		    reinterpret_cast<unsigned long>(chain);
}

// A count of -1, set while the key is being enabled, reads as on. The rewrite runs in that state
// and relies on this to pick the enabled instruction.
bool key_enabled(static_key *key)
{
	return static_key_count_get(key) > 0;
}

// The flag sits in the low bits of the displacement. The field's address is a multiple of 4, so
// those bits come through field_addr unchanged and jump_entry_key masks them off.
void jump_entry_init_set(jump_label_entry *e, bool init)
{
	e->key = s32(init ? (u32(e->key) | JUMP_ENTRY_INIT) : (u32(e->key) & ~JUMP_ENTRY_INIT));
}

/* Exchanges two entries, keeping every displacement pointing where it did. */
void swap_entries(jump_label_entry *a, jump_label_entry *b)
{
	// If b lies 12 bytes after a and b->code is 0x20, a->code becomes 0x2c and names the same
	// address. The distance is a multiple of 4, so the flag bits in key survive the move.
	long delta = reinterpret_cast<char *>(b) - reinterpret_cast<char *>(a);
	jump_label_entry t = *a;
	a->code = s32(b->code + delta);
	a->target = s32(b->target + delta);
	a->key = s32(b->key + delta);
	b->code = s32(t.code - delta);
	b->target = s32(t.target - delta);
	b->key = s32(t.key - delta);
}

// Orders by key and then by code address. The key is compared without its flag bits, so branch and
// init marks cannot split a key's run.
bool entry_before(const jump_label_entry *a, const jump_label_entry *b)
{
	unsigned long ka = reinterpret_cast<unsigned long>(jump_entry_key(a));
	unsigned long kb = reinterpret_cast<unsigned long>(jump_entry_key(b));
	if (ka != kb)
		return ka < kb;
	return jump_entry_code(a) < jump_entry_code(b);
}

// Bounds of the kernel's own table, null until jump_label_init fetches them; loops over the table
// end at once before that.
jump_label_entry *kernel_table, *kernel_table_end;

bool kernel_init_address(unsigned long addr)
{
	unsigned long core_start, core_end, init_start, init_end;
	arch_kernel_text_bounds(&core_start, &core_end, &init_start, &init_end);
	return addr >= init_start && addr < init_end;
}

bool kernel_text_address(unsigned long addr)
{
	unsigned long core_start, core_end, init_start, init_end;
	arch_kernel_text_bounds(&core_start, &core_end, &init_start, &init_end);
	return (addr >= core_start && addr < core_end) || (addr >= init_start && addr < init_end);
}

bool patchable_text(unsigned long addr)
{
	if (kernel_text_address(addr))
		return true;
	// The module pointer is looked at with preemption off, and just the yes-or-no answer leaves
	// the section.
	preempt_disable();
	bool in_module = module_of_text_address(addr) != nullptr;
	preempt_enable();
	return in_module;
}

// With init_only the scan begins at MOD_INIT_TEXT and takes in the regions numbered after it. A
// region with a null base is skipped, and the end address is exclusive.
bool module_holds(const module *mod, unsigned long addr, bool init_only)
{
	for (unsigned r = init_only ? MOD_INIT_TEXT : 0; r < MOD_REGION_COUNT; r++) {
		unsigned long base = reinterpret_cast<unsigned long>(mod->mem[r].base);
		if (base && addr >= base && addr < base + mod->mem[r].size)
			return true;
	}
	return false;
}

jump_label_entry *module_table(const module *mod)
{
	return static_cast<jump_label_entry *>(mod->jump_entries);
}

jump_label_entry *module_table_end(const module *mod)
{
	return module_table(mod) + mod->num_jump_entries;
}

bool system_running(void)
{
	return kernel_phase >= KERNEL_PHASE_RUNNING;
}

/* Before jump_label_init a change still counts, but says who made it too early. */
void check_initialised(const char *op, static_key *key)
{
	if (!static_key_initialized)
		WARN(1, "%s(): static key '%pS' used before call to jump_label_init()", op, key);
}

/* Writes the site's instruction for its type; a branch out of reach leaves it alone. */
void jump_entry_transform(const jump_label_entry *e, int type)
{
	u32 *code = reinterpret_cast<u32 *>(jump_entry_code(e));
	u32 word = PPC_INST_NOP;
	// Type 0 keeps the no-operation. For other types a non-zero result means that no branch could
	// be built, and the old instruction stays.
	if (type && code_make_branch(&word, jump_entry_code(e), jump_entry_target(e), 0))
		return;
	// A site that already holds the wanted word is not written again.
	if (*code != word)
		(void)code_store_word(code, word);
}

/* The key's sites from entry up to stop, init sites only when they still run. */
void rewrite_from(static_key *key, jump_label_entry *entry, jump_label_entry *stop, bool init)
{
	// Depends on the table being sorted by key: the first entry of another key ends the run.
	for (jump_label_entry *e = entry; e < stop && jump_entry_key(e) == key; e++) {
		if (jump_entry_is_init(e) && !init)
			continue;
		// An init site whose text cannot be patched is passed over silently; for other sites this
		// is unexpected and warns once.
		if (!patchable_text(jump_entry_code(e))) {
			if (!jump_entry_is_init(e))
				WARN_ONCE(1, "can't patch jump_label at %pS",
					  reinterpret_cast<void *>(jump_entry_code(e)));
			continue;
		}
		jump_entry_transform(e, jump_entry_wanted_type(e));
	}
}

// The count must already show the new state, since jump_entry_wanted_type reads it for each site.
// A sealed key has an empty chain, so nothing is rewritten for it.
void static_key_rewrite_sites(static_key *key) REQUIRES(jump_label_lock)
{
	if (key_linked(key)) {
		for (static_key_chain_record *r = key_chain(key); r; r = r->next) {
			if (!r->entries)
				continue;
			jump_label_entry *stop =
			    r->mod ? module_table_end(r->mod) : kernel_table_end;
			// Each record is judged by its own user: a module's init sites count while it is
			// coming, the kernel's until the system runs.
			bool init =
			    r->mod ? r->mod->state == MODULE_STATE_COMING : !system_running();
			rewrite_from(key, r->entries, stop, init);
		}
		return;
	}
	jump_label_entry *first = key_entries(key);
	if (!first)
		return;
	// An unlinked key points into its owner's table. The kernel's bounds are the starting
	// assumption and are replaced when the key's address lies in a module.
	jump_label_entry *stop = kernel_table_end;
	bool init = !system_running();
	preempt_disable();
	module *owner = module_of_address(reinterpret_cast<unsigned long>(key));
	preempt_enable();
	if (owner) {
		stop = module_table_end(owner);
		init = owner->state == MODULE_STATE_COMING;
	}
	rewrite_from(key, first, stop, init);
}

void slow_dec_locked(static_key *key) REQUIRES(jump_label_lock)
{
	// Read again under the mutex, because the count may have moved since fast_dec_not_one gave up
	// on it.
	int v = atomic_read(&key->enabled);
	if (v <= 0) {
		WARN_ONCE(1, "static key %pS disabled more often than enabled", key);
		return;
	}
	atomic_set(&key->enabled, v - 1);
	// From 3 the count goes to 2 and the sites stay; from 1 it goes to 0 and they are rewritten,
	// after the store so that they see the key as off.
	if (v == 1)
		static_key_rewrite_sites(key);
}

/* Decrements without the mutex while the count stays above 0: whether it did. */
bool fast_dec_not_one(static_key *key)
{
	int v = atomic_read(&key->enabled);
	do {
		if (v <= 1) {
			WARN_ONCE(v == 0, "static key %pS disabled more often than enabled", key);
			WARN_ONCE(v < 0, "static key %pS disabled while being enabled", key);
			// Also true at 0, so slow_dec stops there and the count does not go negative. At 1, or
			// at -1 while another caller is enabling, the answer is false and slow_dec goes on to
			// the mutex.
			return v == 0;
		}
	} while (!atomic_try_cmpxchg(&key->enabled, &v, v - 1));
	return true;
}

// Steps from the work item to the delayed work around it and then to the static_key_deferred
// around that, so the work must be the one embedded there. It then makes the decrement that was
// put off.
void deferred_work_run(work_item *work)
{
	auto *dwork = record_of(work, delayed_work_item, work);
	auto *key = record_of(dwork, static_key_deferred, work);
	static_key_slow_dec(&key->key);
}

// A key that is already on is just counted. Otherwise the first caller takes the count from 0 to
// -1, rewrites the sites and stores 1, while others wait for the mutex.
bool slow_inc(static_key *key)
{
	if (static_key_fast_inc_not_disabled(key))
		return true;
	mutex_lock(&jump_label_lock);
	int zero = 0;
	bool ok = true;
	// The -1 makes static_key_fast_inc_not_disabled refuse, so a second caller cannot return
	// before the sites are switched.
	if (atomic_try_cmpxchg(&key->enabled, &zero, -1)) {
		static_key_rewrite_sites(key);
		// The release store comes after the rewrite: whoever sees 1 may take the fast path and
		// expect the sites to be done.
		__atomic_store_n(&key->enabled.counter, 1, __ATOMIC_RELEASE);
	} else if (!static_key_fast_inc_not_disabled(key)) {
		// Reached when the count cannot be raised, for instance at INT_MAX, where one more would
		// overflow.
		WARN_ONCE(1, "static key %pS could not be enabled", key);
		ok = false;
	}
	mutex_unlock(&jump_label_lock);
	return ok;
}

void slow_dec(static_key *key)
{
	if (fast_dec_not_one(key))
		return;
	mutex_lock(&jump_label_lock);
	slow_dec_locked(key);
	mutex_unlock(&jump_label_lock);
}

// Switches the key on without counting: a key already at 1 is left as it is, and a higher count
// warns once because the key is also in counted use.
void enable(static_key *key)
{
	int v = atomic_read(&key->enabled);
	if (v > 0) {
		WARN_ON_ONCE(v != 1);
		return;
	}
	mutex_lock(&jump_label_lock);
	// Checked again under the mutex, as another caller may have finished enabling in the meantime.
	if (atomic_read(&key->enabled) == 0) {
		atomic_set(&key->enabled, -1);
		static_key_rewrite_sites(key);
		__atomic_store_n(&key->enabled.counter, 1, __ATOMIC_RELEASE);
	}
	mutex_unlock(&jump_label_lock);
}

void disable(static_key *key)
{
	int v = atomic_read(&key->enabled);
	if (v != 1) {
		// A key already at 0 needs nothing. Other values, such as 2 or the -1 of an enable in
		// progress, warn once and stay unchanged.
		WARN_ON_ONCE(v != 0);
		return;
	}
	mutex_lock(&jump_label_lock);
	// The sites change just when this exchange took the count from 1 to 0; if it has moved since
	// the first read, nothing happens.
	if (atomic_cmpxchg(&key->enabled, 1, 0) == 1)
		static_key_rewrite_sites(key);
	mutex_unlock(&jump_label_lock);
}

/* Drops this module's records of every key from its entries first up to stop. */
void module_records_remove(module *mod, jump_label_entry *first, jump_label_entry *stop,
			   bool complain) REQUIRES(jump_label_lock)
{
	static_key *prev = nullptr;
	for (jump_label_entry *e = first; e < stop; e++) {
		static_key *key = jump_entry_key(e);
		// The table is sorted by key, so comparing with the previous key is enough to handle each
		// key once.
		if (key == prev)
			continue;
		prev = key;
		// A key inside the module itself points straight at its entries, and a sealed key has no
		// chain, so neither has a record to drop.
		if (module_holds(mod, reinterpret_cast<unsigned long>(key), false) ||
		    key_sealed(key))
			continue;
		if (!key_linked(key)) {
			// The rollback in module_coming passes false for complain; on unload a missing record
			// is unexpected.
			WARN_ON_ONCE(complain);
			continue;
		}
		static_key_chain_record *head = key_chain(key), *r = head, *before = nullptr;
		while (r && r->mod != mod) {
			before = r;
			r = r->next;
		}
		if (!r) {
			WARN_ON_ONCE(complain);
			continue;
		}
		if (before)
			before->next = r->next;
		else
			key_chain_set(key, r->next);
		kfree(r);
		/* One record left: the key points at its entries again. */
		head = key_chain(key);
		if (head && !head->next) {
			// The linked flag has to go first, because static_key_entries_set keeps the flags it
			// finds and the entry would then be read as a record.
			key->type &= STATIC_KEY_TYPE_TRUE;
			static_key_entries_set(key, head->entries);
			kfree(head);
		}
	}
}

// Sorts the table, marks its init sites and then visits each key once. The module's own keys point
// at their first entry; keys from elsewhere get a record in their chain, unless sealed. Sites that
// do not match the key's present state are rewritten at the end of each visit.
int module_coming(module *mod) REQUIRES(jump_label_lock)
{
	if (!mod->num_jump_entries)
		return 0;
	jump_label_entry *start = module_table(mod), *stop = module_table_end(mod);
	// Must come before any pointer to an entry is stored, since sorting moves entries about.
	jump_label_sort_entries(start, stop);
	for (jump_label_entry *e = start; e < stop; e++)
		jump_entry_init_set(e, module_holds(mod, jump_entry_code(e), true));

	static_key *prev = nullptr;
	for (jump_label_entry *e = start; e < stop; e++) {
		static_key *key = jump_entry_key(e);
		if (key == prev)
			continue;
		prev = key;
		if (module_holds(mod, reinterpret_cast<unsigned long>(key), false)) {
			static_key_entries_set(key, e);
		} else if (!key_sealed(key)) {
			auto *r = static_cast<static_key_chain_record *>(
			    kzalloc(sizeof(static_key_chain_record), GFP_KERNEL));
			if (!r) {
				// Undoes the keys before e; the key at e has no record of this module yet, so it
				// is outside the range.
				module_records_remove(mod, start, e, false);
				return -ENOMEM;
			}
			// The first use from outside turns the direct pointer into a chain, which begins with
			// a record for the owner.
			if (!key_linked(key)) {
				auto *owner = static_cast<static_key_chain_record *>(
				    kzalloc(sizeof(static_key_chain_record), GFP_KERNEL));
				if (!owner) {
					kfree(r);
					module_records_remove(mod, start, e, false);
					return -ENOMEM;
				}
				preempt_disable();
				owner->mod =
				    module_of_address(reinterpret_cast<unsigned long>(key));
				preempt_enable();
				// Read before key_chain_set, which overwrites the pointer in the type word.
				owner->entries = key_entries(key);
				key_chain_set(key, owner);
			}
			r->mod = mod;
			r->entries = e;
			// New records go to the head. After modules A and then B the chain runs B, A, owner.
			r->next = key_chain(key);
			key_chain_set(key, r);
		}
		/* Compiled for the key's initial value: rewrite when the key has moved since. */
		if (key_enabled(key) != key_initially_true(key))
			rewrite_from(key, e, stop, true);
	}
	return 0;
}

} // namespace

extern "C" {

bool static_key_initialized;

unsigned long jump_entry_code(const jump_label_entry *e)
{
	return field_addr(&e->code);
}

unsigned long jump_entry_target(const jump_label_entry *e)
{
	return field_addr(&e->target);
}

static_key *jump_entry_key(const jump_label_entry *e)
{
	return reinterpret_cast<static_key *>(field_addr(&e->key) & ~3ul);
}

bool jump_entry_is_branch(const jump_label_entry *e)
{
	return field_addr(&e->key) & JUMP_ENTRY_BRANCH;
}

bool jump_entry_is_init(const jump_label_entry *e)
{
	return field_addr(&e->key) & JUMP_ENTRY_INIT;
}

// Non-zero asks for a branch, zero for a no-operation. With the entry's branch bit clear, an
// enabled key gives 1 and a disabled one 0; with the bit set it is the other way round.
int jump_entry_wanted_type(const jump_label_entry *e)
{
	return key_enabled(jump_entry_key(e)) != jump_entry_is_branch(e);
}

// The entry's address must leave the flag bits free. Existing flags are kept, the linked one
// included.
void static_key_entries_set(static_key *key, jump_label_entry *entry)
{
	unsigned long p = reinterpret_cast<unsigned long>(entry);
	BUG_ON(p & STATIC_KEY_TYPE_MASK);
	key->type = (key->type & STATIC_KEY_TYPE_MASK) | p;
}

// The lock outlives the call and is paired with jump_label_mutex_release, a pattern that the
// per-function lock analysis cannot follow.
void jump_label_mutex_take(void) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&jump_label_lock);
}

void jump_label_mutex_release(void) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&jump_label_lock);
}

// Works in place through swap_entries, which corrects the displacements; a general sort that
// copies bytes would leave them pointing elsewhere.
void jump_label_sort_entries(jump_label_entry *start, jump_label_entry *stop)
{
	/* Insertion sort: a table is sorted once, and most of it already is. */
	for (jump_label_entry *i = start + 1; i < stop; i++)
		for (jump_label_entry *j = i; j > start && entry_before(j, j - 1); j--)
			swap_entries(j, j - 1);
}

void jump_label_init(void)
{
	if (static_key_initialized)
		return;
	mutex_lock(&jump_label_lock);
	arch_jump_table_bounds(&kernel_table, &kernel_table_end);
	// Sorted before the loop, which takes the first entry seen for a key as the start of its run.
	jump_label_sort_entries(kernel_table, kernel_table_end);
	static_key *prev = nullptr;
	for (jump_label_entry *e = kernel_table; e < kernel_table_end; e++) {
		jump_entry_init_set(e, kernel_init_address(jump_entry_code(e)));
		static_key *key = jump_entry_key(e);
		if (key != prev)
			static_key_entries_set(key, e);
		prev = key;
	}
	/* The sites already match: the compiler emitted each key's initial form. */
	static_key_initialized = true;
	mutex_unlock(&jump_label_lock);
}

// The -1 of an enable in progress is reported as 1, so callers do not see a negative count from
// it.
int static_key_count_get(static_key *key)
{
	int v = atomic_read(&key->enabled);
	return v == -1 ? 1 : v;
}

bool static_key_fast_inc_not_disabled(static_key *key)
{
	int v = atomic_read(&key->enabled);
	do {
		// Refuses a key that is off or still being enabled, and one whose count would overflow. A
		// failed exchange reloads v, so the test is repeated on the fresh value.
		if (v <= 0 || v == INT_MAX)
			return false;
	} while (!atomic_try_cmpxchg(&key->enabled, &v, v + 1));
	return true;
}

// Goes the same way as static_key_slow_inc and may take the jump-label mutex itself, so the caller
// must not hold it.
bool static_key_slow_inc_locked(static_key *key)
{
	check_initialised(__func__, key);
	return slow_inc(key);
}

bool static_key_slow_inc(static_key *key)
{
	check_initialised(__func__, key);
	return slow_inc(key);
}

// Same path as static_key_slow_dec; what differs is the name that check_initialised prints.
void static_key_slow_dec_cpuslocked(static_key *key)
{
	check_initialised(__func__, key);
	slow_dec(key);
}

void static_key_slow_dec(static_key *key)
{
	check_initialised(__func__, key);
	slow_dec(key);
}

void static_key_enable_cpuslocked(static_key *key)
{
	check_initialised(__func__, key);
	enable(key);
}

void static_key_enable_now(static_key *key)
{
	check_initialised(__func__, key);
	enable(key);
}

void static_key_disable_cpuslocked(static_key *key)
{
	check_initialised(__func__, key);
	disable(key);
}

void static_key_disable_now(static_key *key)
{
	check_initialised(__func__, key);
	disable(key);
}

void __static_key_slow_dec_deferred(static_key *key, delayed_work_item *work, unsigned long timeout)
{
	check_initialised(__func__, key);
	int v = atomic_read(&key->enabled);
	// A count of 3 drops to 2 at once. At 1 the count and the sites stay as they are, and the last
	// decrement is left to the queued work.
	while (v > 1) {
		if (atomic_try_cmpxchg(&key->enabled, &v, v - 1))
			return;
	}
	(void)queue_delayed_work(system_percpu_wq, work, timeout);
}

void __static_key_deferred_flush(static_key *key, delayed_work_item *work)
{
	check_initialised(__func__, key);
	(void)flush_delayed_work(work);
}

// Has to run before a deferred decrement is queued, since it is what ties the work item to
// deferred_work_run.
void jump_label_rate_limit(static_key_deferred *key, unsigned long timeout)
{
	check_initialised(__func__, &key->key);
	key->timeout = timeout;
	delayed_work_init(&key->work, deferred_work_run);
}

int jump_label_range_has_site(unsigned long start, unsigned long end)
{
	auto overlaps = [&](jump_label_entry *from, jump_label_entry *stop, bool init) {
		for (jump_label_entry *e = from; e < stop; e++) {
			if (jump_entry_is_init(e) && !init)
				continue;
			unsigned long code = jump_entry_code(e);
			// The end is inclusive and a site is 4 bytes long. For 0x100 to 0x103 a site at 0x100
			// overlaps, while one at 0xfc ends exactly at 0x100 and does not.
			if (code <= end && code + 4 > start)
				return true;
		}
		return false;
	};
	mutex_lock(&jump_label_lock);
	int found = overlaps(kernel_table, kernel_table_end, !system_running());
	if (!found) {
		if (module *mod = module_text_range_get(start, end)) {
			found = overlaps(module_table(mod), module_table_end(mod),
					 mod->state == MODULE_STATE_COMING);
			// Gives back the module reference that module_text_range_get took for the search.
			module_put(mod);
		}
	}
	mutex_unlock(&jump_label_lock);
	return found;
}

// Call it once these keys have their final value: their sites keep the form they have, since a
// later rewrite finds an empty chain.
void jump_label_seal_ro_keys(void)
{
	if (!static_key_initialized) {
		WARN_ONCE(1, "%s called before jump_label_init", __func__);
		return;
	}
	mutex_lock(&jump_label_lock);
	unsigned long ro_start, ro_end;
	arch_ro_after_init_bounds(&ro_start, &ro_end);
	for (jump_label_entry *e = kernel_table; e < kernel_table_end; e++) {
		static_key *key = jump_entry_key(e);
		unsigned long at = reinterpret_cast<unsigned long>(key);
		// The range test is on the key's address, not the site's. The entry pointer is dropped and
		// the initial-value flag stays.
		if (at >= ro_start && at < ro_end && !key_sealed(key))
			key->type = (key->type & STATIC_KEY_TYPE_TRUE) | STATIC_KEY_TYPE_LINKED;
	}
	mutex_unlock(&jump_label_lock);
}

int jump_label_module_event(notifier_entry *, unsigned long event, void *data)
{
	auto *mod = static_cast<module *>(data);
	int ret = 0;
	mutex_lock(&jump_label_lock);
	if (event == MODULE_STATE_COMING) {
		ret = module_coming(mod);
		if (ret)
			pr_warn("Failed to allocate memory: jump_label may not work properly.\n");
	} else if (event == MODULE_STATE_GOING) {
		module_records_remove(mod, module_table(mod), module_table_end(mod), true);
	}
	mutex_unlock(&jump_label_lock);
	// An error is packed with the stop flag: -ENOMEM, which is -12, becomes 13 combined with that
	// flag.
	return ret ? NOTIFIER_STOP_FLAG | (1 - ret) : NOTIFIER_OK;
}

} // extern "C"

namespace
{

notifier_entry jump_label_module_notifier = {
    .callback = jump_label_module_event, .next = nullptr, .priority = 1};

int jump_label_notifier_init(void)
{
	return module_notifier_register(&jump_label_module_notifier);
}

} // namespace

early_initcall(jump_label_notifier_init);

KERNEL_EXPORT(static_key_slow_inc);
KERNEL_EXPORT(static_key_slow_dec);
KERNEL_EXPORT(static_key_count_get);
KERNEL_EXPORT(static_key_enable_now);
KERNEL_EXPORT(static_key_disable_now);
