/*
 * Resource limits, usage and system identification: the common limit
 * step and the limit calls, getrusage, and the uname calls with the
 * old-release rewrite over the UTS record.
 */
#include <norva/swap_area.h>
#include <norva/capability.h>
#include <norva/clocksource.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/mm_area.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/nsproxy.h>
#include <norva/task_fs.h>
#include <norva/timekeeping.h>
#include <norva/vmstat.h>
#include <norva/resource.h>
#include <norva/task_create.h>
#include <norva/user_copy.h>
#include <norva/uts_namespace.h>

#include <asm/current.h>
#include <asm/thread_info.h>

namespace
{

/* The open-file ceiling (the nr_open setting of the file systems). */
constexpr unsigned long NR_OPEN_DEFAULT = 1048576;
/* Personality: report a 2.6 release; the 32-bit personality's low byte. */
constexpr unsigned PERSONALITY_UNAME26 = 0x20000;
constexpr unsigned PERSONALITY_LINUX32 = 8;
constexpr unsigned UNAME26_SUBLEVEL = 63;

// The 32-bit pair that setrlimit and both getrlimit calls exchange with user space.
struct user_limit32 {
	u32 cur, max;
};

// The 64-bit pair of prlimit, where all ones stands for no limit.
struct user_limit64 {
	u64 cur, max;
};

// The caller's real ids must equal the target's real, effective and saved ids alike, so a task
// that has changed any of them is not matched by its starter's ids.
bool ids_match(const cred *mine, const cred *theirs)
{
	return uid_eq(mine->uid, theirs->euid) && uid_eq(mine->uid, theirs->suid) &&
	       uid_eq(mine->uid, theirs->uid) && gid_eq(mine->gid, theirs->egid) &&
	       gid_eq(mine->gid, theirs->sgid) && gid_eq(mine->gid, theirs->gid);
}

/* The release field rewritten for the 2.6-release personality; false leaves it. */
bool release_rewrite(char *field, size_t size)
{
	if (!(get_current()->personality & PERSONALITY_UNAME26))
		return false;
	const char *rest = kernel_release;
	for (int dots = 0; *rest && (*rest == '.' || (*rest >= '0' && *rest <= '9')); rest++)
		if (*rest == '.' && ++dots == 3)
			break;
	char buf[UTS_FIELD_SIZE] = {};
	int n = KLIBC(snprintf)(buf, sizeof(buf), "2.6.%u%s", UNAME26_SUBLEVEL, rest);
	// The text is built aside and copied only if it fits with its terminator; otherwise the field
	// keeps what it had. With the nine-byte field of oldest_uname_call, eight characters are the
	// limit.
	if (n < 0 || size_t(n) >= size)
		return false;
	memcpy(field, buf, size_t(n) + 1);
	return true;
}

/* The raw figures behind a usage record. */
struct usage_totals {
	u64 user_ns, system_ns;
	usage_counters counts;
	u32 maxrss; /* pages */
};

void counters_add(usage_counters *to, const usage_counters &from)
{
	to->min_flt += from.min_flt;
	to->maj_flt += from.maj_flt;
	to->nvcsw += from.nvcsw;
	to->nivcsw += from.nivcsw;
	to->inblock += from.inblock;
	to->oublock += from.oublock;
}

usage_counters counters_of_thread(const task_struct *t)
{
	// Threads carry no block counts here, so both are given as zero.
	return {t->min_flt, t->maj_flt, t->nvcsw, t->nivcsw, 0, 0};
}

u32 larger(u32 a, u32 b)
{
	return a > b ? a : b;
}

/* The resident set of an address space: its high-water mark or its present size, in pages. */
u32 mm_maxrss(const mm_struct *mm)
{
	// A task without an address space counts as zero pages, which leaves a maximum taken over it
	// unchanged.
	if (!mm)
		return 0;
	// The mark may lag behind the present size, so the larger is used: a mark of 100 with 120
	// pages resident gives 120. The sum is signed, and a negative one counts as zero.
	s64 now = mm->rss[MM_FILEPAGES] + mm->rss[MM_ANONPAGES] + mm->rss[MM_SHMEMPAGES];
	return larger(mm->rss_high_water, now > 0 ? u32(now) : 0);
}

void usage_gather(task_struct *t, int who, usage_totals *out)
{
	*out = {};
	// A single thread needs neither the group totals nor the lock.
	if (who == USAGE_THREAD) {
		sched_task_cputime_adjusted(t, &out->user_ns, &out->system_ns);
		out->counts = counters_of_thread(t);
		out->maxrss = mm_maxrss(t->mm);
		return;
	}
	if (who != USAGE_CHILDREN)
		sched_thread_group_cputime_adjusted(t, &out->user_ns, &out->system_ns);
	/* The signal lock holds the thread list and the totals still. */
	signal_state *sig = t->signal;
	unsigned long irq = spin_lock_irqsave_flags(&t->sighand->siglock);
	// True for the children alone and for USAGE_BOTH, which adds reaped children to the group's
	// own figures.
	if (who != USAGE_SELF) {
		out->user_ns += sig->children.user_ns;
		out->system_ns += sig->children.system_ns;
		counters_add(&out->counts, sig->children.counts);
		out->maxrss = sig->child_maxrss;
	}
	if (who != USAGE_CHILDREN) {
		// Exited threads have left their counts in dead_counts through usage_fold_exited_thread,
		// and the live ones are added from the list. The total is right only if a thread is in one
		// of the two places, not both.
		counters_add(&out->counts, sig->dead_counts);
		for (list_head *n = sig->thread_head.next; n != &sig->thread_head; n = n->next)
			counters_add(&out->counts, counters_of_thread(static_cast<task_struct *>(
						       record_of(n, task_head, thread_node))));
		// Sizes are compared, not added: the result is the largest single resident set among those
		// asked for.
		out->maxrss = larger(out->maxrss, larger(sig->maxrss, mm_maxrss(t->mm)));
	}
	spin_unlock_irqrestore(&t->sighand->siglock, irq);
}

void usage_of_times(user_usage *u, u64 user_ns, u64 system_ns)
{
	// Microseconds are cut off, not rounded: 1234567890 ns gives 1 s and 234567 us.
	u->utime_sec = s32(user_ns / 1000000000ull);
	u->utime_usec = s32(user_ns % 1000000000ull / 1000);
	u->stime_sec = s32(system_ns / 1000000000ull);
	u->stime_usec = s32(system_ns % 1000000000ull / 1000);
}

/* Host or domain name: the system-administration capability, at most 64 bytes. */
long uts_name_set(char *(*field)(uts_fields *), int slot, unsigned long name, long length)
{
	uts_namespace *uts = current_uts_ns();
	// The capability is checked against the initial user namespace, whichever namespace holds the
	// names being changed.
	if (!ns_capable(&init_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// A length equal to the field size is refused, so the zeroed buffer keeps at least one
	// terminating byte.
	if (length < 0 || length >= UTS_FIELD_SIZE)
		return -EINVAL;
	char buf[UTS_FIELD_SIZE] = {};
	// Copied in before the semaphore is taken, so a fault on the user's page neither holds up
	// readers nor leaves a half-written name.
	if (_copy_from_user(buf, reinterpret_cast<const void *>(name), unsigned(length)))
		return -EFAULT;
	down_write(&uts->sem);
	// Copies the whole buffer, zeros included, so that no tail of a longer old name remains behind
	// a shorter one.
	memcpy(field(&uts->name), buf, sizeof(buf));
	up_write(&uts->sem);
	uts_change_notify(slot);
	return 0;
}

/* The process-times record: four counts of 100 Hz clock ticks. */
struct user_times {
	s32 utime, stime, cutime, cstime;
};
static_assert(sizeof(user_times) == 16);

// Nanoseconds in one 100 Hz tick. Division drops the remainder, so 25 ms is reported as 2 ticks.
constexpr u64 NS_PER_CLOCK_TICK = 10000000;

/* The system-information record (64 bytes). */
struct user_sysinfo {
	// The padding has a name so that zero-initialising the record clears it too; the whole 64
	// bytes are copied to user space.
	s32 uptime;
	u32 loads[3];
	u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	u16 procs;
	u16 pad;
	u32 totalhigh, freehigh, mem_unit;
	u8 tail[8];
};
static_assert(sizeof(user_sysinfo) == 64);
// Pins the offsets user programs rely on: ten 32-bit words put procs at 40, and the two 16-bit
// members and two more words put mem_unit at 52.
static_assert(__builtin_offsetof(user_sysinfo, procs) == 40);
static_assert(__builtin_offsetof(user_sysinfo, mem_unit) == 52);

/* Memory figures in bytes with unit 1 when the total still fits in 32 bits. */
void sysinfo_scale_to_bytes(user_sysinfo *si)
{
	u32 total = si->totalram + si->totalswap;
	// A sum that wrapped is smaller than either part, so the figures stay in pages.
	if (total < si->totalram)
		return;
	unsigned shift = 0;
	// Counts the doublings from pages to bytes and gives up before one would overflow. With
	// 4096-byte units, 0x40000 pages become 0x40000000 bytes after 12 doublings; 0x100000 pages
	// reach 0x80000000 after 11 and are refused. Nothing has been written by then, so the record
	// is never half converted.
	for (u32 unit = si->mem_unit; unit > 1; unit >>= 1, shift++) {
		if (total > 0x7fffffffu)
			return;
		total <<= 1;
	}
	u32 *fields[] = {&si->totalram,  &si->freeram,  &si->sharedram, &si->bufferram,
			 &si->totalswap, &si->freeswap, &si->totalhigh, &si->freehigh};
	for (u32 *f : fields)
		*f <<= shift;
	si->mem_unit = 1;
}

} // namespace

extern "C" {

constinit uts_namespace init_uts_ns = {
    .name = {"Norva", "(none)", "", "", "ppc", "(none)"},
    .sem = RWSEM_INIT(init_uts_ns.sem),
};

// Fills in the two fields that the static initialiser leaves empty, the release and the version.
void uts_ns_boot_init(void)
{
	down_write(&init_uts_ns.sem);
	(void)strscpy(init_uts_ns.name.release, kernel_release);
	(void)strscpy(init_uts_ns.name.version, kernel_version);
	up_write(&init_uts_ns.sem);
}

int limit_change(task_struct *t, unsigned resource, const resource_limit *new_limit,
		 resource_limit *old)
{
	// The shared step of the limit calls: a null new_limit only reads, a null old skips the
	// report. All checks come before the first write, so a refused change leaves both the limit
	// and old as they were.
	if (resource >= RLIMIT_COUNT)
		return -EINVAL;
	if (new_limit) {
		if (new_limit->cur > new_limit->max)
			return -EINVAL;
		// This ceiling holds even for callers with CAP_SYS_RESOURCE, since it is checked before
		// the capability.
		if (resource == RLIMIT_NOFILE && new_limit->max > NR_OPEN_DEFAULT)
			return -EPERM;
	}
	resource_limit *r = &t->signal->rlim[resource];
	// Lowering the hard limit is open to anyone; only raising it takes the capability. The soft
	// limit may move freely up to the hard one.
	if (new_limit && new_limit->max > r->max && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	// Read before the new value is stored, so the caller sees the limit that was in force until
	// now.
	if (old)
		*old = *r;
	if (new_limit)
		*r = *new_limit;
	return 0;
}

long setrlimit_call(unsigned resource, unsigned long user_pair)
{
	user_limit32 u;
	if (_copy_from_user(&u, reinterpret_cast<const void *>(user_pair), sizeof(u)))
		return -EFAULT;
	resource_limit r = {u.cur, u.max};
	return limit_change(get_current(), resource, &r, nullptr);
}

long old_getrlimit_call(unsigned resource, unsigned long user_pair)
{
	if (resource >= RLIMIT_COUNT)
		return -EINVAL;
	resource_limit r = get_current()->signal->rlim[resource];
	// This older call reports values that fit a signed 32-bit number, so anything above
	// 0x7fffffff, an unlimited value included, is shown as 0x7fffffff.
	user_limit32 u = {u32(r.cur > 0x7fffffff ? 0x7fffffff : r.cur),
			  u32(r.max > 0x7fffffff ? 0x7fffffff : r.max)};
	return _copy_to_user(reinterpret_cast<void *>(user_pair), &u, sizeof(u)) ? -EFAULT : 0;
}

long getrlimit_call(unsigned resource, unsigned long user_pair)
{
	resource_limit r;
	int err = limit_change(get_current(), resource, nullptr, &r);
	if (err)
		return err;
	user_limit32 u = {u32(r.cur), u32(r.max)};
	return _copy_to_user(reinterpret_cast<void *>(user_pair), &u, sizeof(u)) ? -EFAULT : 0;
}

long prlimit_call(int upid, unsigned resource, unsigned long new_addr, unsigned long old_addr)
{
	resource_limit fresh, old;
	if (new_addr) {
		user_limit64 u;
		if (_copy_from_user(&u, reinterpret_cast<const void *>(new_addr), sizeof(u)))
			return -EFAULT;
		// Values that do not fit in 32 bits become unlimited instead of being cut: 0x100000000
		// would otherwise turn into a limit of 0.
		fresh.cur =
		    u.cur >= (1ull << 32) ? RLIM_INFINITY : static_cast<unsigned long>(u.cur);
		fresh.max =
		    u.max >= (1ull << 32) ? RLIM_INFINITY : static_cast<unsigned long>(u.max);
	}
	task_struct *me = get_current();
	// Number 0 means the caller and takes no reference. For any other number, the caller's own
	// included, the lookup's reference is dropped at the end, which is why that test looks at upid
	// and not at t.
	task_struct *t = upid ? pid_get_task_by_number(upid) : me;
	if (!t)
		return -ESRCH;
	long err = 0;
	// Acting on oneself needs no check. For another task, either the ids match or the caller has
	// the capability in the target's user namespace. A task whose sighand is gone is reported as
	// not found.
	if (t != me && !ids_match(current_cred(), t->real_cred) &&
	    !ns_capable(t->real_cred->user_ns, CAP_SYS_RESOURCE))
		err = -EPERM;
	else if (!t->sighand)
		err = -ESRCH;
	else
		err = limit_change(t, resource, new_addr ? &fresh : nullptr,
				   old_addr ? &old : nullptr);
	// The copy out comes after the change, so -EFAULT here does not undo a new limit that was
	// already set.
	if (!err && old_addr) {
		user_limit64 u = {old.cur == RLIM_INFINITY ? ~0ull : old.cur,
				  old.max == RLIM_INFINITY ? ~0ull : old.max};
		if (_copy_to_user(reinterpret_cast<void *>(old_addr), &u, sizeof(u)))
			err = -EFAULT;
	}
	if (upid)
		task_put(t);
	return err;
}

long getrusage_call(int who, unsigned long record)
{
	// USAGE_BOTH is refused: it serves usage_add_reaped_child and is not offered to user space.
	if (who != USAGE_THREAD && who != USAGE_SELF && who != USAGE_CHILDREN)
		return -EINVAL;
	user_usage u;
	usage_collect(get_current(), who, &u);
	return _copy_to_user(reinterpret_cast<void *>(record), &u, sizeof(u)) ? -EFAULT : 0;
}

long uname_call(unsigned long buffer)
{
	uts_namespace *uts = current_uts_ns();
	uts_fields f;
	down_read(&uts->sem);
	// A private copy is taken under the semaphore, so the rewrites touch only this caller's view
	// and the copy to user space runs without the lock.
	f = uts->name;
	up_read(&uts->sem);
	(void)release_rewrite(f.release, sizeof(f.release));
	if ((get_current()->personality & 0xff) == PERSONALITY_LINUX32) {
		// The three letters are copied without their terminator; the zeroed bytes supply it.
		memset(f.machine, 0, 6);
		memcpy(f.machine, "ppc", 3);
	}
	return _copy_to_user(reinterpret_cast<void *>(buffer), &f, sizeof(f)) ? -EFAULT : 0;
}

long old_uname_call(unsigned long buffer)
{
	uts_namespace *uts = current_uts_ns();
	if (!buffer)
		return -EFAULT;
	uts_fields f;
	down_read(&uts->sem);
	f = uts->name;
	up_read(&uts->sem);
	(void)release_rewrite(f.release, sizeof(f.release));
	// Copies the first five fields and leaves out the domain name, which is last in the record.
	return _copy_to_user(reinterpret_cast<void *>(buffer), &f, 5 * UTS_FIELD_SIZE) ? -EFAULT
										       : 0;
}

long oldest_uname_call(unsigned long buffer)
{
	uts_namespace *uts = current_uts_ns();
	if (!buffer)
		return -EFAULT;
	// Nine bytes per field, of which at most eight are filled below, so the ninth stays zero:
	// "longhostname" is reported as "longhost".
	char out[5][9] = {};
	down_read(&uts->sem);
	const char *fields[5] = {uts->name.sysname, uts->name.nodename, uts->name.release,
				 uts->name.version, uts->name.machine};
	for (int i = 0; i < 5; i++)
		memcpy(out[i], fields[i], 8);
	up_read(&uts->sem);
	(void)release_rewrite(out[2], sizeof(out[2]));
	if ((get_current()->personality & 0xff) == PERSONALITY_LINUX32) {
		memset(out[4], 0, 6);
		memcpy(out[4], "ppc", 3);
	}
	return _copy_to_user(reinterpret_cast<void *>(buffer), out, sizeof(out)) ? -EFAULT : 0;
}

// Swaps in the new mask and returns the old one in a single atomic step. Bits outside the
// permissions are dropped, so 01022 is stored as 022.
long umask_call(unsigned mask)
{
	/* Threads sharing the record may exchange at the same time. */
	return __atomic_exchange_n(&get_current()->fs->umask, mask & 0777, __ATOMIC_RELAXED);
}

long getcpu_call(unsigned long cpu, unsigned long node, unsigned long)
{
	// Processor and node are both reported as 0. A null pointer means that the caller does not
	// want that value, and the third argument is ignored.
	u32 zero = 0;
	if (cpu && _copy_to_user(reinterpret_cast<void *>(cpu), &zero, sizeof(zero)))
		return -EFAULT;
	if (node && _copy_to_user(reinterpret_cast<void *>(node), &zero, sizeof(zero)))
		return -EFAULT;
	return 0;
}

} // extern "C"

extern "C" {

long sethostname_call(unsigned long name, long length)
{
	// The lambda is called on the namespace's names inside uts_name_set, under the write lock; the
	// number is handed to the change notification.
	return uts_name_set([](uts_fields *f) { return f->nodename; }, 4, name, length);
}

long setdomainname_call(unsigned long name, long length)
{
	return uts_name_set([](uts_fields *f) { return f->domainname; }, 5, name, length);
}

long sysinfo_call(unsigned long buffer)
{
	user_sysinfo si{};
	s64 boot = ktime_get_boottime();
	// Rounds up to whole seconds, so an uptime of 5.2 s is reported as 6.
	si.uptime = s32(boot / 1000000000 + (boot % 1000000000 ? 1 : 0));
	/* The scheduler's fixed-point averages, shifted to 16 fraction bits. */
	unsigned long loads[3];
	sched_get_load_average(loads, 0, 5);
	for (int i = 0; i < 3; i++)
		si.loads[i] = u32(loads[i]);
	si.procs = u16(task_count);
	sysinfo_memory mem;
	mm_fill_sysinfo(&mem);
	si.totalram = u32(mem.totalram);
	si.freeram = u32(mem.freeram);
	si.sharedram = u32(mem.sharedram);
	si.bufferram = u32(mem.bufferram);
	si.totalhigh = u32(mem.totalhigh);
	si.freehigh = u32(mem.freehigh);
	si.mem_unit = mem.mem_unit;
	/* Swap in pages, the unit of the memory figures. */
	swap_fill_sysinfo(&si.totalswap, &si.freeswap);
	// Must follow the swap figures: the scaling decides on memory and swap together and shifts all
	// of them by the same amount.
	sysinfo_scale_to_bytes(&si);
	return _copy_to_user(reinterpret_cast<void *>(buffer), &si, sizeof(si)) ? -EFAULT : 0;
}

long times_call(unsigned long buffer)
{
	task_struct *me = get_current();
	// A null buffer is allowed; the call then only returns the tick count.
	if (buffer) {
		u64 user = 0, system = 0;
		sched_thread_group_cputime_adjusted(me, &user, &system);
		unsigned long irq = spin_lock_irqsave_flags(&me->sighand->siglock);
		// The children's totals are copied under the lock so that the user and system times belong
		// together; the divisions and the user copy happen after it is released.
		usage_children kids = me->signal->children;
		spin_unlock_irqrestore(&me->sighand->siglock, irq);
		user_times t = {s32(user / NS_PER_CLOCK_TICK), s32(system / NS_PER_CLOCK_TICK),
				s32(kids.user_ns / NS_PER_CLOCK_TICK),
				s32(kids.system_ns / NS_PER_CLOCK_TICK)};
		if (_copy_to_user(reinterpret_cast<void *>(buffer), &t, sizeof(t)))
			return -EFAULT;
	}
	// The tick count can grow into values that look like negative error numbers, so the thread is
	// marked to have the result taken as a success.
	thread_flags_set(&me->thread_info, THREAD_NO_ERROR);
	// Converts jiffies to 100 Hz ticks: with HZ at 1000 it divides by 10.
	return long(get_jiffies_64() / (HZ / 100));
}

void usage_collect(task_struct *t, int who, user_usage *out)
{
	usage_totals got;
	// Sets every member of got, starting from zero, so the local needs no initialiser.
	usage_gather(t, who, &got);
	*out = {};
	usage_of_times(out, got.user_ns, got.system_ns);
	// Pages to KiB: with 4096-byte pages, 300 pages are reported as 1200.
	out->maxrss = s32(got.maxrss * (PAGE_SIZE / 1024));
	out->minflt = s32(got.counts.min_flt);
	out->majflt = s32(got.counts.maj_flt);
	out->inblock = s32(got.counts.inblock);
	out->oublock = s32(got.counts.oublock);
	out->nvcsw = s32(got.counts.nvcsw);
	out->nivcsw = s32(got.counts.nivcsw);
}

void usage_add_reaped_child(task_struct *p)
{
	usage_totals got;
	// Gathered before the parent's lock is taken, because usage_gather takes the child's own
	// signal lock and the two are not nested this way. USAGE_BOTH includes the children p reaped
	// itself, so usage passes up through the generations.
	usage_gather(p, USAGE_BOTH, &got);
	signal_state *sig = get_current()->signal;
	unsigned long irq = spin_lock_irqsave_flags(&get_current()->sighand->siglock);
	// The lock keeps other writers out, and the sequence count lets readers without the lock
	// notice a change and try again.
	seqcount_write_begin(&sig->exited_times.stats_seq);
	sig->children.user_ns += got.user_ns;
	sig->children.system_ns += got.system_ns;
	// Guest time is not among the gathered totals, so it is added here from p itself, its exited
	// threads and its reaped children.
	sig->children.guest_ns +=
	    p->guest_ns + p->signal->exited_times.guest_ns + p->signal->children.guest_ns;
	counters_add(&sig->children.counts, got.counts);
	sig->child_maxrss = larger(sig->child_maxrss, got.maxrss);
	seqcount_write_end(&sig->exited_times.stats_seq);
	spin_unlock_irqrestore(&get_current()->sighand->siglock, irq);
}

// Keeps a thread's counts in the group after the thread is gone. It takes no lock itself, and a
// sequence count allows one writer at a time, so the caller must already keep other writers out.
// CPU times are not added here.
void usage_fold_exited_thread(task_struct *t)
{
	signal_state *sig = t->signal;
	seqcount_write_begin(&sig->exited_times.stats_seq);
	counters_add(&sig->dead_counts, counters_of_thread(t));
	sig->dead_read_bytes += t->read_bytes;
	sig->dead_write_bytes += t->write_bytes;
	seqcount_write_end(&sig->exited_times.stats_seq);
}

void usage_note_maxrss(signal_state *sig, const mm_struct *mm)
{
	// Records the size for later reports, since usage_gather can read only the address space the
	// task has at that moment. A null mm leaves the mark as it is.
	sig->maxrss = larger(sig->maxrss, mm_maxrss(mm));
}

} // extern "C"
