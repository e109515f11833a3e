/*
 * Time namespaces (norva/time_namespace.h): creation with the creator's
 * offsets, entering, release, the offsets of "timens_offsets" and the
 * namespace's page. The offsets are writable until the first task enters
 * the namespace; that entry freezes them under time_ns_offset_lock and
 * writes them into the page that the members' "[vvar]" areas then show.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/hrtimer.h>
#include <norva/kernel.h>
#include <norva/ktime.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mutex.h>
#include <norva/nsproxy.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/task_create.h>
#include <norva/task_queries.h>
#include <norva/time_namespace.h>
#include <norva/timekeeping.h>
#include <norva/ucount.h>
#include <norva/vdso_datapage.h>

#include <asm/current.h>
#include <asm/vdso.h>

namespace
{

// The kind goes to namespace_common_setup() and into the initial namespace alike, so both carry
// the same value.
constexpr u32 TIME_NS_KIND = 0x00000080;
// Index of "max_time_namespaces" in ucount_setting_names, counted from 0; the two must stay in
// step, or another setting would bound time namespaces.
constexpr int UCOUNT_TIME_NAMESPACES = 7;
constexpr s64 NSEC_IN_SEC = 1000000000;

/* Serialises offset changes against the freeze of a namespace's first entry. */
DEFINE_MUTEX(time_ns_offset_lock);

// Initial namespaces are not reference-counted: time_ns_get() and time_ns_put() both skip the
// count for them, so they are never released.
bool is_initial(const time_namespace *ns)
{
	return ns->ns.unique_id <= NS_LAST_INITIAL_ID;
}

time_namespace *time_ns_of(namespace_common *ns)
{
	return record_of(ns, time_namespace, ns);
}

// Returns a referenced namespace; the reference is given back through put_ref, that is
// time_op_put().
namespace_common *time_of_task(task_struct *t)
{
	return &time_ns_get(task_nsproxy(t)->time_ns)->ns;
}

namespace_common *time_for_children_of_task(task_struct *t)
{
	return &time_ns_get(task_nsproxy(t)->time_ns_for_children)->ns;
}

void time_op_put(namespace_common *ns)
{
	time_ns_put(time_ns_of(ns));
}

int time_op_install(namespace_set_request *req, namespace_common *ns)
{
	return time_ns_install(req, ns);
}

user_namespace *time_op_owner(namespace_common *ns)
{
	return time_ns_of(ns)->user_ns;
}

/* An offset in nanoseconds, saturating where its seconds leave the 64-bit range. */
s64 offset_nsec(const time_offset &o)
{
	if (o.sec > KTIME_SEC_MAX)
		return KTIME_MAX;
	// The nanoseconds count forward even when the seconds are negative: {-1, 500000000} gives
	// -1000000000 + 500000000 = -500000000, half a second back.
	if (o.sec < -KTIME_SEC_MAX)
		return -KTIME_MAX;
	return o.sec * NSEC_IN_SEC + o.nsec;
}

// Returns null for a clock that namespaces do not shift, so a caller that passes an arbitrary
// clock must test the result.
const time_offset *clock_offset(const time_namespace *ns, s32 clock)
{
	switch (clock) {
	case CLOCK_MONOTONIC:
	case 4: /* raw monotonic */
	case 6: /* coarse monotonic */
		return &ns->monotonic;
	case CLOCK_BOOTTIME:
	case CLOCK_BOOTTIME_ALARM:
		return &ns->boottime;
	default:
		return nullptr;
	}
}

/* The page of a namespace entered for the first time: its offsets, as the vDSO reads them. */
void write_page(time_namespace *ns) REQUIRES(time_ns_offset_lock)
{
	// Runs under the lock so that timens_offsets_set() cannot change an offset between the two
	// copies.
	timespec64 mono = {ns->monotonic.sec, ns->monotonic.nsec};
	timespec64 boot = {ns->boottime.sec, ns->boottime.nsec};
	vdso_fill_namespace_page(static_cast<u8 *>(page_address(ns->vvar_page)), &mono, &boot);
}

} // namespace

extern "C" {

constexpr namespace_operations time_ns_ops = {.kind_name = "time",
					      .display_name = nullptr,
					      .get_of_task = time_of_task,
					      .put_ref = time_op_put,
					      .install_in = time_op_install,
					      .owner_ns = time_op_owner,
					      .parent_ns = nullptr};
// Differs from time_ns_ops in the task field it reads. Both hand out the same type of object, so
// release, install and owner are shared.
constexpr namespace_operations time_for_children_ns_ops = {.kind_name = "time_for_children",
							   .display_name = "time",
							   .get_of_task = time_for_children_of_task,
							   .put_ref = time_op_put,
							   .install_in = time_op_install,
							   .owner_ns = time_op_owner,
							   .parent_ns = nullptr};

// Starts out frozen, so timens_offsets_set() answers -EACCES and the offsets stay 0. It has no
// ucounts record and no page, which is why time_ns_put() must not get past its is_initial() test
// here.
constinit time_namespace initial_time_ns = {
    .user_ns = &init_user_ns,
    .ucounts_ref = nullptr,
    .ns = NS_COMMON_INITIAL(TIME_NS_KIND, time_ns_ops, 0xeffffffa, 6),
    .monotonic = {0, 0},
    .boottime = {0, 0},
    .vvar_page = nullptr,
    .frozen = true,
};

time_namespace *time_ns_get(time_namespace *ns)
{
	if (!is_initial(ns))
		refcount_inc(&ns->ns.ref_count);
	return ns;
}

// Returns a referenced namespace or an error pointer, not null. Without CL_NEWTIME the result is
// the old namespace with one more reference.
time_namespace *time_ns_copy(u64 flags, user_namespace *user_ns, time_namespace *old)
{
	if (!(flags & CL_NEWTIME))
		return time_ns_get(old);
	ucounts *uc = inc_ucount(user_ns, current_cred()->euid, UCOUNT_TIME_NAMESPACES);
	// inc_ucount() returns null both for a full level and for a failed allocation; either one
	// becomes -ENOSPC here.
	if (!uc)
		return error_ptr<time_namespace>(-ENOSPC);
	auto *ns = static_cast<time_namespace *>(kzalloc(sizeof(time_namespace), GFP_KERNEL));
	// Stays -ENOMEM if either allocation fails; otherwise the setup's own result replaces it, so
	// one cleanup path serves all three failures.
	int err = -ENOMEM;
	if (ns)
		ns->vvar_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (ns && ns->vvar_page)
		err = namespace_common_setup(&ns->ns, TIME_NS_KIND, &time_ns_ops, 0);
	if (err) {
		if (ns && ns->vvar_page)
			__free_page(ns->vvar_page);
		kfree(ns);
		dec_ucount(uc, UCOUNT_TIME_NAMESPACES);
		return error_ptr<time_namespace>(err);
	}
	ns->user_ns = user_ns_get(user_ns);
	ns->ucounts_ref = uc;
	// The old namespace may not be frozen yet, and a write to its offsets could run now. The lock
	// makes the copied pair belong to one state.
	mutex_lock(&time_ns_offset_lock);
	ns->monotonic = old->monotonic;
	ns->boottime = old->boottime;
	mutex_unlock(&time_ns_offset_lock);
	ns->frozen = false;
	// Linked last, once the owner, offsets and flag are set, so that a walk of the tree does not
	// meet a half-filled namespace.
	ns_tree_link(&ns->ns);
	return ns;
}

void time_ns_put(time_namespace *ns)
{
	if (!ns || is_initial(ns) || !refcount_dec_and_test(&ns->ns.ref_count))
		return;
	ns_tree_unlink(&ns->ns);
	// Must precede user_ns_put(): dec_ucount() walks up through the record's user namespace, which
	// the reference dropped next may be keeping alive.
	dec_ucount(ns->ucounts_ref, UCOUNT_TIME_NAMESPACES);
	user_ns_put(ns->user_ns);
	namespace_common_release(&ns->ns);
	__free_page(ns->vvar_page);
	kfree(ns);
}

int time_ns_install(namespace_set_request *req, namespace_common *common)
{
	/* Other threads, or processes sharing the map, would keep the old clocks. */
	if (!current_single_threaded())
		return -EUSERS;
	// Nothing in the set has changed up to here, so a refused request leaves both of its
	// namespaces as they were.
	TRY(ns_install_check(req, common));
	time_namespace *ns = time_ns_of(common);
	nsproxy *set = req->set;
	time_ns_put(set->time_ns);
	// Each of the two fields owns a reference of its own, hence the two separate gets for one
	// namespace.
	set->time_ns = time_ns_get(ns);
	time_ns_put(set->time_ns_for_children);
	set->time_ns_for_children = time_ns_get(ns);
	return 0;
}

void time_ns_join_for_children(nsproxy *set, task_struct *t)
{
	// A difference between the fields means that the namespace for children was replaced but not
	// yet entered; with equal fields there is nothing to join or freeze.
	time_namespace *children = set->time_ns_for_children;
	if (children == set->time_ns)
		return;
	(void)time_ns_get(children);
	// The new reference is taken before the old one is dropped. It belongs to time_ns; the one
	// behind time_ns_for_children stays with that field.
	time_ns_put(set->time_ns);
	set->time_ns = children;
	time_ns_commit(t, children);
}

void time_ns_commit(task_struct *t, time_namespace *ns) NO_THREAD_SAFETY_ANALYSIS
{
	// The unlocked read spares later entries the mutex. Two first entries may both pass it, so the
	// flag is tested again under the lock and only one of them writes the page.
	if (!is_initial(ns) && !load_once(ns->frozen)) {
		mutex_lock(&time_ns_offset_lock);
		if (!ns->frozen) {
			write_page(ns);
			store_once(ns->frozen, true);
		}
		mutex_unlock(&time_ns_offset_lock);
	}
	/* The next access of a "[vvar]" area faults in the page of the new namespace. */
	mm_struct *mm = t->mm;
	// A task without a memory map has no "[vvar]" area to refresh.
	if (!mm)
		return;
	// Only the mapped pages are dropped. The areas themselves stay, so holding the map lock for
	// reading is enough.
	down_read(&mm->map_lock);
	area_iterator it;
	area_iter_init(&it, mm, 0);
	while (vm_area_struct *a = area_iter_next(&it))
		if (vdso_area_is_vvar(a))
			vma_zap_range(a, a->start, a->end - a->start);
	up_read(&mm->map_lock);
}

// Host time is namespace time minus offset. With an offset of 100 s, 150 s becomes 50 s and 40 s
// becomes 0 rather than a negative time; with -100 s, 40 s becomes 140 s.
s64 timens_to_host_time(const time_namespace *ns, s32 clock, s64 nsec)
{
	// Clocks let through here all have an entry in clock_offset(), so its result can be
	// dereferenced below without a null test.
	if (clock != CLOCK_MONOTONIC && clock != CLOCK_BOOTTIME && clock != CLOCK_BOOTTIME_ALARM)
		return nsec;
	s64 offset = offset_nsec(*clock_offset(ns, clock));
	if (nsec < offset)
		return 0;
	s64 host;
	/* An overflowing subtraction (a negative offset) saturates. */
	if (__builtin_sub_overflow(nsec, offset, &host))
		return KTIME_MAX;
	return host;
}

s64 time_ns_current_to_host(s32 clock, s64 nsec)
{
	const time_namespace *ns = task_nsproxy(get_current())->time_ns;
	return is_initial(ns) ? nsec : timens_to_host_time(ns, clock, nsec);
}

// The amount to add to a host time to get the caller's view of the clock; 0 for clocks without an
// offset.
s64 time_ns_clock_offset(s32 clock)
{
	const time_namespace *ns = task_nsproxy(get_current())->time_ns;
	if (is_initial(ns))
		return 0;
	const time_offset *o = clock_offset(ns, clock);
	return o ? offset_nsec(*o) : 0;
}

void timens_offsets_show(task_struct *t, seq_file *m) NO_THREAD_SAFETY_ANALYSIS
{
	time_namespace *ns = task_nsproxy(t)->time_ns_for_children;
	// Both offsets are copied in one locked step, so the two lines come from the same state, and
	// the printing runs without the mutex.
	mutex_lock(&time_ns_offset_lock);
	time_offset mono = ns->monotonic, boot = ns->boottime;
	mutex_unlock(&time_ns_offset_lock);
	seq_printf(m, "%-10s %10lld %9ld\n", "monotonic", (long long)mono.sec, mono.nsec);
	seq_printf(m, "%-10s %10lld %9ld\n", "boottime", (long long)boot.sec, boot.nsec);
}

int timens_offsets_set(const file *f, task_struct *t, const time_offset_entry *e, unsigned n)
{
	// SEC_LIMIT is the whole seconds in the largest signed 64-bit nanosecond count,
	// 9223372036854775807 / 1000000000. SUM_LIMIT is half of it.
	constexpr s64 SEC_LIMIT = 9223372036, SUM_LIMIT = 4611686018;
	time_namespace *ns = t->nsproxy ? t->nsproxy->time_ns_for_children : nullptr;
	if (!ns)
		return -ESRCH;
	if (!file_cred_ns_capable(f, ns->user_ns, CAP_SYS_TIME))
		return -EPERM;
	/* Every entry is checked before any is stored. */
	for (unsigned k = 0; k < n; k++) {
		s64 now;
		if (e[k].clock == CLOCK_MONOTONIC)
			now = ktime_get();
		else if (e[k].clock == CLOCK_BOOTTIME)
			now = ktime_get_boottime();
		else
			return -EINVAL;
		const time_offset &o = e[k].offset;
		// Bounding the seconds first also keeps the sum below from overflowing.
		if (o.sec < -SEC_LIMIT || o.sec > SEC_LIMIT)
			return -ERANGE;
		if (o.nsec < 0 || o.nsec >= NSEC_IN_SEC)
			return -EINVAL;
		/* The clock's time with the offset, normalised to whole seconds. */
		s64 sec = now / NSEC_IN_SEC + o.sec;
		// The carry can decide the result. At 5.7 s, {-6, 500000000} gives -1 plus a carry, so 0,
		// and is accepted; {-6, 200000000} has no carry, stays at -1 and fails with -ERANGE.
		if (now % NSEC_IN_SEC + o.nsec >= NSEC_IN_SEC)
			sec++;
		if (sec < 0 || sec > SUM_LIMIT)
			return -ERANGE;
	}
	mutex_lock(&time_ns_offset_lock);
	int err = 0;
	// Tested under the lock because time_ns_commit() sets the flag there: a write lands wholly
	// before the page is filled or not at all.
	if (ns->frozen) {
		err = -EACCES;
	} else {
		// Entries are stored in order, so if a clock appears twice the last entry wins.
		for (unsigned k = 0; k < n; k++)
			(e[k].clock == CLOCK_MONOTONIC ? ns->monotonic : ns->boottime) =
			    e[k].offset;
	}
	mutex_unlock(&time_ns_offset_lock);
	return err;
}

} // extern "C"
