/*
 * Per-user counts: the hash table of records and the bounded increment that
 * holds at every user-namespace level or changes nothing.
 */
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sysctl.h>
#include <norva/ucount.h>

#include <asm/irqflags.h>

namespace
{

hash_list_head ucount_table[UCOUNT_HASH_BUCKETS];

// The shift keeps the top 10 bits of the 32-bit product, so the index runs from 0 to 1023 and
// UCOUNT_HASH_BUCKETS must cover that. A key of 1 lands in bucket 391.
hash_list_head *ucount_bucket(user_namespace *ns, kuid_t uid)
{
	u32 key = static_cast<u32>(reinterpret_cast<uintptr_t>(ns)) + uid.val;
	return &ucount_table[(key * 0x61C88647u) >> 22];
}

/* A referenced record of the bucket, or none. Interrupts are off. */
ucounts *ucount_find(hash_list_head *bucket, user_namespace *ns, kuid_t uid)
{
	ucounts *uc;
	hash_list_for_each_entry(uc, bucket, link)
	{
		// ucounts_put() drops the count before it unlinks the record, so a dying record can still
		// be in the bucket. rcuref_get() refuses it and the walk goes on.
		if (uc->ns == ns && uid_eq(uc->uid, uid) && rcuref_get(&uc->count))
			return uc;
	}
	return nullptr;
}

void ucount_free_rcu(rcu_callback *head)
{
	// The callback is embedded in the record, so its address minus the member's offset is the
	// start of the allocation.
	kfree(reinterpret_cast<char *>(head) - __builtin_offsetof(ucounts, rcu));
}

/* Adds one below the level's maximum; false when the level is full. */
bool ucount_inc_below(atomic_t *v, int max)
{
	int old = atomic_read(v);
	do {
		// A failed exchange reloads old, so the limit is tested again on the fresh value. A
		// maximum of 0 refuses every increment.
		if (old >= max)
			return false;
	} while (!atomic_try_cmpxchg(v, &old, old + 1));
	return true;
}

/* The "user" settings: the maxima of the counter kinds, in kind order. */
const char *const ucount_setting_names[UCOUNT_KINDS] = {
    "max_user_namespaces",   "max_pid_namespaces",          "max_uts_namespaces",
    "max_ipc_namespaces",    "max_net_namespaces",          "max_mnt_namespaces",
    "max_cgroup_namespaces", "max_time_namespaces",         "max_inotify_instances",
    "max_inotify_watches",   "max_binfmt_misc_interpreters"};
// These two bounds are shared by all the settings; the handler takes them by address, so they must
// outlive every table.
int ucount_setting_min = 0;
int ucount_setting_max = UCOUNT_UNBOUNDED;

/* Every user namespace keeps its "user" settings in a set of its own. */
sysctl_set *user_set_for_caller(sysctl_root *root)
{
	// A user namespace has no set until user_ns_sysctls_register() has stored one; until then the
	// root's default set answers.
	sysctl_set *set = current_cred()->user_ns->settings_set;
	return set ? set : &root->default_set;
}

int user_set_visible(sysctl_set *set)
{
	return current_cred()->user_ns->settings_set == set;
}

sysctl_root user_settings_root = {.set_for_caller = user_set_for_caller};

/* The shared tree's "user" directory, which the sets' links live in. */
const sysctl_table_entry user_dir_table[1] = {};
// Null until the first registration. It tells user_ns_sysctls_register() whether the root's
// default set and the directory exist.
sysctl_table_header *user_settings_dir;

int user_settings_initcall(void)
{
	// A failure costs only the settings: the counters work without them, so the initcall still
	// reports success.
	if (user_ns_sysctls_register(&init_user_ns))
		pr_warn("user settings not registered\n");
	return 0;
}

} // namespace

core_initcall(user_settings_initcall);

extern "C" {

// Returns the record with a reference for the caller, or null when memory runs out. The allocation
// may sleep, so it runs with interrupts on between two lookups.
ucounts *ucounts_alloc(user_namespace *ns, kuid_t uid)
{
	hash_list_head *bucket = ucount_bucket(ns, uid);
	unsigned long flags = arch_local_irq_save();
	ucounts *found = ucount_find(bucket, ns, uid);
	arch_local_irq_restore(flags);
	if (found)
		return found;

	auto *fresh = static_cast<ucounts *>(kzalloc(sizeof(ucounts), GFP_KERNEL));
	if (!fresh)
		return nullptr;
	fresh->ns = ns;
	fresh->uid = uid;
	rcuref_init(&fresh->count, 1);

	flags = arch_local_irq_save();
	// Looked up again, since the same record may have been added during the allocation. Without
	// this, one user could have two records and escape the limits.
	found = ucount_find(bucket, ns, uid);
	if (!found)
		hash_list_add_head(&fresh->link, bucket);
	arch_local_irq_restore(flags);
	if (found) {
		kfree(fresh);
		return found;
	}
	/* References on other than the initial namespace come with user namespaces. */
	return fresh;
}

void ucounts_put(ucounts *uc)
{
	if (!rcuref_put(&uc->count))
		return;
	// Unlinked first and freed only after a grace period, so a reader that has already reached the
	// record can finish with it.
	unsigned long flags = arch_local_irq_save();
	hash_list_del(&uc->link);
	arch_local_irq_restore(flags);
	call_rcu(&uc->rcu, ucount_free_rcu);
}

// Charges one at this namespace and at every ancestor level. The returned record carries a
// reference that dec_ucount() later drops; null means nothing was charged.
ucounts *inc_ucount(user_namespace *ns, kuid_t uid, int kind)
{
	ucounts *uc = ucounts_alloc(ns, uid);
	if (!uc)
		return nullptr;
	for (ucounts *level = uc; level; level = level->ns->ucounts_link) {
		// Each level is held to its own namespace's maximum. With 10 in the child and 1 in a
		// parent already at 1, the child goes from 1 to 2, the parent refuses, and the child
		// returns to 1.
		if (ucount_inc_below(&level->ucount[kind], level->ns->ucount_max[kind]))
			continue;
		/* Full here: undo the levels below. */
		for (ucounts *undo = uc; undo != level; undo = undo->ns->ucounts_link)
			atomic_dec(&undo->ucount[kind]);
		ucounts_put(uc);
		return nullptr;
	}
	return uc;
}

// Adds at every level even when one is over, and undoes nothing. UCOUNT_UNBOUNDED reports the
// excess; otherwise the result is the new count of the lowest level.
long ucounts_rlimit_add(ucounts *uc, int kind, long v)
{
	long first = 0;
	bool over = false;
	long bound = UCOUNT_UNBOUNDED;
	for (ucounts *level = uc; level; level = level->ns->ucounts_link) {
		long now = atomic_add_return(int(v), &level->rlimit[kind]);
		if (level == uc)
			first = now;
		if (now < 0 || now > bound)
			over = true;
		// A namespace's maximum bounds the level above it, not its own, so the lowest level is
		// checked only against UCOUNT_UNBOUNDED.
		bound = level->ns->rlimit_max[kind];
	}
	return over ? UCOUNT_UNBOUNDED : first;
}

// True when the lowest level has come down to 0; the levels above do not affect the result.
bool ucounts_rlimit_sub(ucounts *uc, int kind, long v)
{
	bool first_zero = false;
	for (ucounts *level = uc; level; level = level->ns->ucounts_link) {
		long now = atomic_sub_return(int(v), &level->rlimit[kind]);
		WARN_ON_ONCE(now < 0);
		if (level == uc)
			first_zero = now == 0;
	}
	return first_zero;
}

} // extern "C"

/* Takes one off the resource counter from uc up to (not including) stop; a level that reaches
 * 0 gives back the reference it took when it left 0. */
static void rlimit_put_levels(ucounts *uc, ucounts *stop, int kind)
{
	for (ucounts *level = uc; level != stop;) {
		// Read before the put, which may drop the last reference to this level.
		ucounts *next = level->ns->ucounts_link;
		long now = atomic_dec_return(&level->rlimit[kind]);
		WARN_ON_ONCE(now < 0);
		if (now == 0)
			ucounts_put(level);
		level = next;
	}
}

extern "C" {

// Returns the lowest level's new count, or 0 with every level restored. Override lifts the
// namespaces' maxima but not the UCOUNT_UNBOUNDED check.
long ucounts_rlimit_get(ucounts *uc, int kind, bool override)
{
	long first = 0;
	long bound = UCOUNT_UNBOUNDED;
	for (ucounts *level = uc; level; level = level->ns->ucounts_link) {
		long now = atomic_inc_return(&level->rlimit[kind]);
		if (level == uc)
			first = now;
		// The step from 0 to 1 takes a reference that keeps the record alive while it is charged.
		// It comes last in the test, so a level that is over its bound has taken none.
		if (now < 0 || now > bound || (now == 1 && !rcuref_get(&level->count))) {
			// Undone by hand because this level holds no new reference; rlimit_put_levels() would
			// drop one on reaching 0.
			atomic_dec(&level->rlimit[kind]);
			rlimit_put_levels(uc, level, kind);
			return 0;
		}
		if (!override)
			bound = level->ns->rlimit_max[kind];
	}
	return first;
}

void ucounts_rlimit_put(ucounts *uc, int kind)
{
	rlimit_put_levels(uc, nullptr, kind);
}

bool ucounts_rlimit_over(ucounts *uc, int kind, unsigned long limit)
{
	// The limit applies to the lowest level only and is cut to the counters' range, so ~0ul means
	// no limit of the caller's own. A count equal to its bound is not over.
	long bound = limit > UCOUNT_UNBOUNDED ? UCOUNT_UNBOUNDED : long(limit);
	for (ucounts *level = uc; level; level = level->ns->ucounts_link) {
		long now = atomic_read(&level->rlimit[kind]);
		if (now < 0 || now > bound)
			return true;
		bound = level->ns->rlimit_max[kind];
	}
	return false;
}

void dec_ucount(ucounts *uc, int kind)
{
	// The decrement itself sits inside the warning's condition, so the two cannot be removed
	// separately.
	for (ucounts *level = uc; level; level = level->ns->ucounts_link)
		WARN_ON_ONCE(atomic_dec_return(&level->ucount[kind]) < 0);
	ucounts_put(uc);
}

int user_ns_sysctls_register(user_namespace *ns)
{
	if (!user_settings_dir) {
		sysctl_set_init(&user_settings_root.default_set, &user_settings_root, nullptr);
		user_settings_dir = register_sysctl_sz("user", user_dir_table, 0);
		if (!user_settings_dir)
			return -ENOMEM;
	}
	auto *set = static_cast<sysctl_set *>(kzalloc(sizeof(sysctl_set), GFP_KERNEL));
	auto *table = static_cast<sysctl_table_entry *>(
	    kcalloc(UCOUNT_KINDS, sizeof(sysctl_table_entry), GFP_KERNEL));
	if (!set || !table) {
		kfree(set);
		kfree(table);
		return -ENOMEM;
	}
	sysctl_set_init(set, &user_settings_root, user_set_visible);
	// The entries point straight into this namespace's ucount_max, so each namespace needs its own
	// table, and must unregister it before its memory goes.
	for (int kind = 0; kind < UCOUNT_KINDS; kind++)
		table[kind] = {ucount_setting_names[kind],
			       &ns->ucount_max[kind],
			       sizeof(int),
			       0644,
			       proc_dointvec_minmax,
			       nullptr,
			       &ucount_setting_min,
			       &ucount_setting_max};
	ns->settings = sysctl_register_table_in_set(set, "user", table, UCOUNT_KINDS);
	if (!ns->settings) {
		kfree(table);
		kfree(set);
		return -ENOMEM;
	}
	ns->settings_set = set;
	ns->settings_table = table;
	return 0;
}

void user_ns_sysctls_unregister(user_namespace *ns)
{
	// Covers a namespace that was never registered, and a second call, since the pointers are
	// cleared below.
	if (!ns->settings)
		return;
	// The header goes first: it refers to the set and the table, which are freed only after it is
	// gone.
	unregister_sysctl_table(ns->settings);
	sysctl_set_retire(ns->settings_set);
	kfree(ns->settings_set);
	kfree(ns->settings_table);
	ns->settings = nullptr;
	ns->settings_set = nullptr;
	ns->settings_table = nullptr;
}

} // extern "C"
