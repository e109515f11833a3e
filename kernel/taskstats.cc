/*
 * Task statistics (norva/taskstats.h): the record of a thread or a
 * process, the "TASKSTATS" family's get command with its listener
 * registration, the exit messages sent to every listener, and the memory
 * integrals. Control groups do not exist yet, so the family offers no
 * control-group command. Requests arrive over generic netlink sockets.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/genetlink.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/mm_area.h>
#include <norva/pid.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/taskstats.h>
#include <norva/timekeeping.h>
#include <norva/uidgid.h>

namespace
{

/* Task flags the record reports beside the named ones. */
constexpr u32 TASK_FLAG_DUMPED_CORE = 0x200, TASK_FLAG_SIGNALED = 0x400;
// Longest CPU list text in bytes; more gives -E2BIG before any allocation.
constexpr u32 CPU_LIST_MAX = 106;
/* The reply attributes of one record: the nest, the identifier, a pad, the record. */
constexpr u32 RECORD_ATTRS = 4 + 8 + 4 + 4 + sizeof(taskstats);
// Needed once per message, while RECORD_ATTRS is needed once per record.
constexpr u32 MESSAGE_HEADERS = sizeof(netlink_msg_header) + sizeof(genlmsg_header);

// A netlink port that gets the exit messages. valid is cleared when the port refuses one, and the
// entry is unlinked and freed later, because the sender holds the lock only for reading at that
// moment.
struct stats_listener {
	list_head link;
	u32 port;
	bool valid;
};

/* The one CPU's listeners. */
list_head listeners = LIST_HEAD_INIT(listeners);
// Held for writing to link or unlink entries; a sender holding it for reading may only clear
// valid.
DEFINE_RWSEM(listeners_lock);
// Holds the process totals that signal_state points to. The records used to build messages come
// from kzalloc and go back with kfree.
kmem_cache *taskstats_cache;
// Shared by the exit messages of all tasks; a number is used up even if the message cannot be
// allocated.
u32 exit_sequence;
// Set as the last step of initialization; task exits before that are not accounted.
bool family_registered;

// Declared ahead because the command table, which the family refers to, needs its address.
int cmd_get(skbuff *, genl_info *info);

constexpr genl_command taskstats_commands[] = {
    {TASKSTATS_CMD_GET, true, cmd_get},
};

/* The request attributes: ids are u32, CPU masks are text. */
static_assert(TASKSTATS_ATTR_PID == 1 && TASKSTATS_ATTR_TGID == 2 &&
	      TASKSTATS_ATTR_REGISTER_CPUS == 3 && TASKSTATS_ATTR_DEREGISTER_CPUS == 4);
// Indexed by attribute number, which is why the assertion above pins the four values. Slot 0 and
// the slots after 4 stay empty.
constexpr netlink_attr_policy taskstats_policy[NL_ATTR_MAX + 1] = {
    {}, {NLA_U32, 0, 0, {}}, {NLA_U32, 0, 0, {}}, {NLA_STRING, 0, 0, {}}, {NLA_STRING, 0, 0, {}},
};

genl_family taskstats_family = {
    "TASKSTATS",      1,           0,      taskstats_commands, ARRAY_SIZE(taskstats_commands),
    taskstats_policy, NL_ATTR_MAX, nullptr};

// Record counters are big-endian, so they are converted before the addition. The sum is in CPU
// order and the caller converts it back.
u64 add64(be64 a, u64 b)
{
	return be64_to_cpu(a) + b;
}

/* The elapsed time, CPU times and switches of a thread, added into a process record. */
void add_thread_part(taskstats *rec, task_struct *t, u64 now)
{
	// Both callers hold the signal lock. Times are nanoseconds and are cut to microseconds per
	// thread before adding: two threads of 1500 ns give 2, not 3.
	u64 user, system;
	sched_task_cputime_adjusted(t, &user, &system);
	rec->elapsed_us = cpu_to_be64(add64(rec->elapsed_us, (now - t->start_time) / 1000));
	rec->user_us = cpu_to_be64(add64(rec->user_us, user / 1000));
	rec->system_us = cpu_to_be64(add64(rec->system_us, system / 1000));
	rec->voluntary_switches = cpu_to_be64(add64(rec->voluntary_switches, t->nvcsw));
	rec->involuntary_switches = cpu_to_be64(add64(rec->involuntary_switches, t->nivcsw));
}

// Expects a zeroed record, since some fields are set only under a condition. Process numbers are
// given as seen from pid_ns, user and group ids as seen from user_ns.
void fill_basic(user_namespace *user_ns, pid_namespace *pid_ns, task_struct *t, taskstats *rec)
{
	u64 now = u64(ktime_get());
	u64 group_elapsed = (now - t->group_leader->start_time) / 1000;
	u64 elapsed = (now - t->start_time) / 1000;
	// The start in wall-clock seconds is the present time less the whole seconds elapsed: at 1000
	// with 2500000 us elapsed it is 998.
	s64 begin = ktime_get_real_seconds() - s64(elapsed / 1000000);
	rec->group_elapsed_us = cpu_to_be64(group_elapsed);
	rec->elapsed_us = cpu_to_be64(elapsed);
	rec->begin_time64 = cpu_to_be64(u64(begin));
	// The 32-bit field is clamped at both ends instead of wrapping; begin_time64 has the full
	// value.
	rec->begin_time = cpu_to_be32(begin < 0              ? 0
				      : begin > 0xffffffffll ? 0xffffffffu
							     : u32(begin));
	// For a task that is not exiting the field stays 0.
	if (t->flags & TASK_FLAG_EXITING)
		rec->exit_code = cpu_to_be32(u32(t->exit_code));
	u8 flags = 0;
	// Only a group leader can report that it has not executed a program.
	if (t == t->group_leader && (t->flags & TASK_FLAG_NOT_EXECUTED))
		flags |= TASKSTATS_FLAG_FORKED;
	if (t->flags & TASK_FLAG_USED_SUPER)
		flags |= TASKSTATS_FLAG_SUPER;
	if (t->flags & TASK_FLAG_DUMPED_CORE)
		flags |= TASKSTATS_FLAG_CORE;
	if (t->flags & TASK_FLAG_SIGNALED)
		flags |= TASKSTATS_FLAG_SIGNAL;
	rec->flags = flags;
	rec->nice = s8(nice_of_prio(t->base_prio));
	rec->policy = u8(t->policy);
	rec->pid = cpu_to_be32(u32(__task_pid_nr_ns(t, PIDTYPE_PID, pid_ns)));
	rec->tgid = cpu_to_be32(u32(__task_pid_nr_ns(t, PIDTYPE_TGID, pid_ns)));
	const cred *c = t->real_cred;
	rec->uid = cpu_to_be32(from_kuid_munged(user_ns, c->uid));
	rec->gid = cpu_to_be32(from_kgid_munged(user_ns, c->gid));
	task_struct *parent = t->real_parent;
	// Without a thread_pid or a parent the number is 0.
	rec->ppid = cpu_to_be32(
	    t->thread_pid && parent ? u32(__task_pid_nr_ns(parent, PIDTYPE_TGID, pid_ns)) : 0);
	u64 user, system;
	sched_task_cputime_adjusted(t, &user, &system);
	// No separate scaled time is kept, so both fields get the same value.
	rec->user_us = rec->scaled_user_us = cpu_to_be64(user / 1000);
	rec->system_us = rec->scaled_system_us = cpu_to_be64(system / 1000);
	rec->minor_faults = cpu_to_be64(t->min_flt);
	rec->major_faults = cpu_to_be64(t->maj_flt);
	memcpy(rec->comm, t->comm, sizeof(t->comm));
}

void fill_extended(task_struct *t, taskstats *rec)
{
	// Multiplying before dividing keeps precision. A sum of 256000 gives 256000 * 4096 / 1000 /
	// 1024 = 1024.
	rec->rss_integral = cpu_to_be64(t->acct_rss_integral * 4096 / 1000 / 1024);
	rec->vm_integral = cpu_to_be64(t->acct_vm_integral * 4096 / 1000 / 1024);
	// A task without an address space keeps zeros here.
	if (mm_struct *mm = t->mm) {
		u64 rss =
		    u64(mm->rss[MM_FILEPAGES] + mm->rss[MM_ANONPAGES] + mm->rss[MM_SHMEMPAGES]);
		// The stored high mark can lag behind the present count, so the larger is reported: a mark
		// of 300 with 350 pages in use gives 350.
		u64 rss_high = mm->rss_high_water > rss ? mm->rss_high_water : rss;
		u64 vm_high = mm->vm_high_water > mm->total_vm ? mm->vm_high_water : mm->total_vm;
		rec->rss_high_water_kb = cpu_to_be64((rss_high & 0x3fffff) * 4);
		rec->vm_high_water_kb = cpu_to_be64((vm_high & 0x3fffff) * 4);
	}
	/* Only block reads and writes are counted; the character and call counters stay 0. */
	rec->read_bytes = cpu_to_be64(t->read_bytes & ~u64(0x3ff));
	// Clearing the low ten bits rounds down to whole kilobytes: 5000 becomes 4096.
	rec->write_bytes = cpu_to_be64(t->write_bytes & ~u64(0x3ff));
}

void fill_exe(task_struct *t, taskstats *rec)
{
	mm_struct *mm = t->mm;
	// Without an address space or an executable, the device and inode fields stay 0.
	file *exe = mm ? mm->exe_file : nullptr;
	if (!exe)
		return;
	inode *i = exe->f_inode;
	rec->exe_dev = cpu_to_be64(dev_encode32(i->sb->dev));
	rec->exe_inode = cpu_to_be64(i->ino);
}

/* Parses a CPU list ("0", "0-0", "0,0"): the mask of CPUs, or -EINVAL. */
int parse_cpu_list(const char *s, u32 *mask)
{
	*mask = 0;
	// An empty list is an error, not an empty mask.
	if (!*s)
		return -EINVAL;
	while (*s) {
		u32 from = 0, to;
		if (*s < '0' || *s > '9')
			return -EINVAL;
		while (*s >= '0' && *s <= '9') {
			from = from * 10 + u32(*s++ - '0');
			// Checked after each digit, so a long run of digits cannot overflow the number.
			if (from > 1000)
				return -EINVAL;
		}
		to = from;
		if (*s == '-') {
			s++;
			// A dash needs a number after it: "0-" is refused.
			if (*s < '0' || *s > '9')
				return -EINVAL;
			to = 0;
			while (*s >= '0' && *s <= '9') {
				to = to * 10 + u32(*s++ - '0');
				if (to > 1000)
					return -EINVAL;
			}
		}
		if (to < from)
			return -EINVAL;
		/* Only CPU 0 is possible. */
		if (to > 0)
			return -EINVAL;
		*mask |= 1;
		// After an item comes a comma, a newline or the end. A newline must be the last character,
		// so "0\n" passes and "0\n0" does not; a trailing comma as in "0," is accepted.
		if (*s == ',')
			s++;
		else if (*s && *s != '\n')
			return -EINVAL;
		else if (*s == '\n' && s[1])
			return -EINVAL;
		else if (*s)
			s++;
	}
	return 0;
}

// The text follows the attribute header directly and may lack a terminator, so it must be used
// together with len.
const char *attr_text(const netlink_attr *a, u32 *len)
{
	*len = a->len - sizeof(netlink_attr);
	return reinterpret_cast<const char *>(a + 1);
}

int cpu_list_request(genl_info *info, const netlink_attr *a, bool add)
{
	u32 len;
	const char *text = attr_text(a, &len);
	if (len > CPU_LIST_MAX)
		return -E2BIG;
	if (len < 1)
		return -EINVAL;
	// The parser stops at a zero byte, so the text is copied with one added.
	auto *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	memcpy(buf, text, len);
	buf[len] = 0;
	u32 mask;
	// The mask serves only to check the text: with one CPU there is one listener list.
	int err = parse_cpu_list(buf, &mask);
	kfree(buf);
	if (err)
		return err;
	const cred *c = current_cred();
	// Exit messages carry ids of the initial namespaces, so only callers from there may register
	// or deregister.
	if (c->user_ns != &init_user_ns || task_active_pid_ns(get_current()) != &init_pid_ns)
		return -EINVAL;
	u32 port = info->snd_port;
	// Removing a port that is not listed also returns 0.
	if (!add) {
		down_write(&listeners_lock);
		list_head *n;
		for (n = listeners.next; n != &listeners; n = n->next) {
			auto *l = record_of(n, stats_listener, link);
			if (l->port == port) {
				list_del(&l->link);
				kfree(l);
				break;
			}
		}
		up_write(&listeners_lock);
		return 0;
	}
	/* One CPU: one listener, unless a valid one with the port is there already. */
	auto *l = static_cast<stats_listener *>(kmalloc(sizeof(stats_listener), GFP_KERNEL));
	if (!l)
		return -ENOMEM;
	l->port = port;
	l->valid = true;
	down_write(&listeners_lock);
	bool present = false;
	for (list_head *n = listeners.next; n != &listeners; n = n->next) {
		auto *other = record_of(n, stats_listener, link);
		// An entry that has become invalid does not count, so a port can register again before the
		// old entry is swept out.
		if (other->valid && other->port == port)
			present = true;
	}
	if (!present)
		list_add(&l->link, &listeners);
	up_write(&listeners_lock);
	// Registering twice succeeds and leaves one entry; the spare, allocated before taking the
	// lock, is freed.
	if (present)
		kfree(l);
	return 0;
}

/* Appends a nested record (type 4 per thread, 5 per process) for id: 0 or -EINVAL. */
int put_record(skbuff *skb, u16 nest_type, u32 id, const taskstats *rec)
{
	// A failure below leaves a half-built nest in the buffer, so callers drop the whole buffer on
	// error.
	netlink_attr *nest = nla_nest_start_plain(skb, nest_type);
	if (!nest)
		return -EINVAL;
	u16 id_type =
	    nest_type == TASKSTATS_ATTR_AGGR_PID ? TASKSTATS_ATTR_PID : TASKSTATS_ATTR_TGID;
	if (nla_put_u32(skb, id_type, id))
		return -EINVAL;
	/* The record's payload starts at a multiple of 8: a pad attribute first when needed. */
	if ((skb->len + sizeof(netlink_attr)) % 8 && !nla_reserve(skb, TASKSTATS_ATTR_PAD, 0))
		return -EINVAL;
	if (nla_put(skb, TASKSTATS_ATTR_STATS, sizeof(taskstats), rec))
		return -EINVAL;
	// Closed last, once the identifier, the pad and the record are all inside it.
	nla_nest_end(skb, nest);
	return 0;
}

/* A reply or exit message with room for records: the buffer and its payload start. */
skbuff *message_new(u32 records, u32 port, u32 seq, void **payload)
{
	// Sized for exactly this number of records; a caller must not append more than it asked for.
	skbuff *skb = __alloc_skb(MESSAGE_HEADERS + records * RECORD_ATTRS, GFP_KERNEL);
	if (!skb)
		return nullptr;
	*payload = genlmsg_put(skb, port, seq, taskstats_family.desc, 0, TASKSTATS_CMD_NEW);
	if (!*payload) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return nullptr;
	}
	return skb;
}

/* Sends rec (freed here) as the reply's one nested record to the requester. */
int reply_send(genl_info *info, u16 nest_type, u32 nr, taskstats *rec)
{
	void *payload;
	// The requester's own port and sequence number go into the reply, so it can match the two.
	skbuff *skb = message_new(1, info->snd_port, info->snd_seq, &payload);
	int err = skb ? put_record(skb, nest_type, nr, rec) : -ENOMEM;
	// The record has been copied into the message by now, or will not be sent, so it is freed on
	// both paths.
	kfree(rec);
	if (err) {
		if (skb)
			sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return err;
	}
	genlmsg_end(skb, payload);
	return genl_port_unicast(skb, info->snd_port);
}

int reply_thread(genl_info *info, u32 nr)
{
	// The number is looked up in the caller's pid namespace.
	task_struct *t = pid_find_task_in_current_ns(int(nr));
	if (!t)
		return -ESRCH;
	auto *rec = static_cast<taskstats *>(kzalloc(sizeof(taskstats), GFP_KERNEL));
	if (!rec)
		return -ENOMEM;
	taskstats_fill(current_cred()->user_ns, task_active_pid_ns(get_current()), t, rec);
	return reply_send(info, TASKSTATS_ATTR_AGGR_PID, nr, rec);
}

// Adds the totals saved from exited threads to those of the threads still listed: 300 us saved and
// 200 us live give 500. The number may belong to any thread, because the signal state is shared.
int reply_process(genl_info *info, u32 nr)
{
	task_struct *t = pid_find_task_in_current_ns(int(nr));
	// A task that has given up its handler table has no lock to take, so it counts as not found.
	if (!t || !t->sighand)
		return -ESRCH;
	auto *rec = static_cast<taskstats *>(kzalloc(sizeof(taskstats), GFP_KERNEL));
	if (!rec)
		return -ENOMEM;
	signal_state *sig = t->signal;
	spin_lock(&t->sighand->siglock);
	if (sig->stats)
		memcpy(rec, sig->stats, sizeof(taskstats));
	// One clock reading serves all the threads, so their elapsed times end at the same moment.
	u64 now = u64(ktime_get());
	for (list_head *n = sig->thread_head.next; n != &sig->thread_head; n = n->next)
		add_thread_part(
		    rec, static_cast<task_struct *>(record_of(n, task_head, thread_node)), now);
	spin_unlock(&t->sighand->siglock);
	// Set after the copy, because the saved totals carry no version and would overwrite it with 0.
	rec->version = cpu_to_be16(TASKSTATS_VERSION);
	return reply_send(info, TASKSTATS_ATTR_AGGR_TGID, nr, rec);
}

// The policy declares these attributes as u32, so the length is not checked again here.
u32 attr_u32(const netlink_attr *a)
{
	u32 v;
	memcpy(&v, a + 1, sizeof(v));
	return v;
}

// The first attribute found in this order decides, and the rest are ignored. A request with none
// of the four is invalid.
int cmd_get(skbuff *, genl_info *info)
{
	if (const netlink_attr *a = info->attrs[TASKSTATS_ATTR_REGISTER_CPUS])
		return cpu_list_request(info, a, true);
	if (const netlink_attr *a = info->attrs[TASKSTATS_ATTR_DEREGISTER_CPUS])
		return cpu_list_request(info, a, false);
	if (const netlink_attr *a = info->attrs[TASKSTATS_ATTR_PID])
		return reply_thread(info, attr_u32(a));
	if (const netlink_attr *a = info->attrs[TASKSTATS_ATTR_TGID])
		return reply_process(info, attr_u32(a));
	return -EINVAL;
}

/* The process record of exited threads, allocated on first use outside the signal lock. */
taskstats *process_record(task_struct *t)
{
	signal_state *sig = t->signal;
	taskstats *rec = load_once(sig->stats);
	// A process that has had only one thread gets no separate record; its thread record says the
	// same.
	if (rec || sig->nr_threads <= 1)
		return rec;
	auto *fresh = static_cast<taskstats *>(kmem_cache_zalloc(taskstats_cache, GFP_KERNEL));
	spin_lock(&t->sighand->siglock);
	rec = sig->stats;
	// Another thread may have stored its record between the first look and the lock. Then that one
	// is used and the fresh one is freed. If the allocation failed, the result can be null.
	if (!rec) {
		rec = sig->stats = fresh;
		fresh = nullptr;
	}
	spin_unlock(&t->sighand->siglock);
	if (fresh)
		kmem_cache_free(taskstats_cache, fresh);
	return rec;
}

/* Sends msg to every listener (cloned for all but the last); drops those that refuse. */
void send_to_listeners(skbuff *msg)
{
	down_read(&listeners_lock);
	bool stale = false;
	for (list_head *n = listeners.next; n != &listeners; n = n->next) {
		auto *l = record_of(n, stats_listener, link);
		if (!l->valid)
			continue;
		// The last valid listener gets the original message, so three listeners need only two
		// clones.
		bool last = true;
		for (list_head *m = n->next; m != &listeners; m = m->next)
			if (record_of(m, stats_listener, link)->valid)
				last = false;
		skbuff *skb = msg;
		if (!last) {
			skb = skb_clone(msg, GFP_KERNEL);
			// Without memory for a clone, the remaining listeners miss this message and the
			// original is dropped below.
			if (!skb)
				break;
		}
		// Only a refused connection marks the listener as gone; after other errors it stays
		// registered.
		if (genl_port_unicast(skb, l->port) == -ECONNREFUSED) {
			l->valid = false;
			stale = true;
		}
		if (last) {
			// The send has taken the buffer over, so it must not be dropped again below.
			msg = nullptr;
			break;
		}
	}
	up_read(&listeners_lock);
	// Still held here if no listener was valid or a clone failed.
	if (msg)
		sk_skb_reason_drop(nullptr, msg, DROP_NOT_SPECIFIED);
	if (!stale)
		return;
	// The list may have changed while the lock was released, so it is walked again from the start,
	// going by valid.
	down_write(&listeners_lock);
	for (list_head *n = listeners.next; n != &listeners;) {
		auto *l = record_of(n, stats_listener, link);
		// Step on before the entry is freed.
		n = n->next;
		if (!l->valid) {
			list_del(&l->link);
			kfree(l);
		}
	}
	up_write(&listeners_lock);
}

} // namespace

extern "C" int taskstats_init(void)
{
	cache_create_args args{};
	taskstats_cache = __kmem_cache_create_args("taskstats", sizeof(taskstats), &args, 0);
	if (!taskstats_cache || genl_family_register(&taskstats_family))
		return -ENOMEM;
	// Last, so that an exiting task that sees the flag also finds the cache and the family ready.
	store_once(family_registered, true);
	return 0;
}

extern "C" {

void taskstats_fill(user_namespace *user_ns, pid_namespace *pid_ns, task_struct *t, taskstats *rec)
{
	// The whole record is cleared first, so the caller need not do it and fields left unset read
	// as 0.
	memset(rec, 0, sizeof(*rec));
	rec->version = cpu_to_be16(TASKSTATS_VERSION);
	rec->voluntary_switches = cpu_to_be64(t->nvcsw);
	rec->involuntary_switches = cpu_to_be64(t->nivcsw);
	fill_basic(user_ns, pid_ns, t, rec);
	fill_extended(t, rec);
	fill_exe(t, rec);
}

void taskstats_on_exit(task_struct *t, bool group_dead)
{
	if (!load_once(family_registered))
		return;
	// The totals are updated even when nobody listens, because a later process request reads them.
	taskstats *proc = process_record(t);
	if (proc) {
		spin_lock(&t->sighand->siglock);
		add_thread_part(proc, t, u64(ktime_get()));
		spin_unlock(&t->sighand->siglock);
	}
	down_read(&listeners_lock);
	// Only a shortcut to save building a message; the sender takes the lock again and looks at the
	// list itself.
	bool none = list_empty(&listeners);
	up_read(&listeners_lock);
	if (none)
		return;
	// The second record goes out with the last thread only, and only if the process has kept
	// totals.
	bool with_process = proc && group_dead;
	auto *rec = static_cast<taskstats *>(kzalloc(sizeof(taskstats), GFP_KERNEL));
	if (!rec)
		return;
	void *payload;
	skbuff *skb = message_new(with_process ? 2 : 1, 0, exit_sequence++, &payload);
	if (!skb) {
		kfree(rec);
		return;
	}
	taskstats_fill(&init_user_ns, &init_pid_ns, t, rec);
	if (group_dead)
		rec->flags |= TASKSTATS_FLAG_GROUP;
	int err = put_record(skb, TASKSTATS_ATTR_AGGR_PID,
			     u32(__task_pid_nr_ns(t, PIDTYPE_PID, &init_pid_ns)), rec);
	if (!err && with_process) {
		spin_lock(&t->sighand->siglock);
		// The thread's record is already in the message, so the same memory is used again for the
		// process. The copy also clears the flags set above.
		memcpy(rec, proc, sizeof(*rec));
		spin_unlock(&t->sighand->siglock);
		rec->version = cpu_to_be16(TASKSTATS_VERSION);
		err = put_record(skb, TASKSTATS_ATTR_AGGR_TGID,
				 u32(__task_pid_nr_ns(t, PIDTYPE_TGID, &init_pid_ns)), rec);
	}
	kfree(rec);
	if (err) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return;
	}
	genlmsg_end(skb, payload);
	send_to_listeners(skb);
}

void taskstats_release(signal_state *sig)
{
	// Only processes that had several threads own a record here.
	if (sig->stats)
		kmem_cache_free(taskstats_cache, sig->stats);
	sig->stats = nullptr;
}

int taskstats_request(u8 cmd, genl_info *info)
{
	return genl_family_request(&taskstats_family, cmd, info);
}

void tsacct_accumulate_mm_integrals(task_struct *t, u64 user_ns, u64 system_ns)
{
	// Kernel threads and tasks without an address space have no memory to integrate.
	mm_struct *mm = t->mm;
	if ((t->flags & TASK_FLAG_KERNEL_THREAD) || !mm)
		return;
	u64 time = user_ns + system_ns;
	u64 delta = time - t->acct_last_cputime;
	// Less than a millisecond is left for later: the last time is not moved, so two steps of 0.6
	// ms are counted together as 1.2 ms.
	if (delta < 1000000)
		return;
	t->acct_last_cputime = time;
	u64 rss = u64(mm->rss[MM_FILEPAGES] + mm->rss[MM_ANONPAGES] + mm->rss[MM_SHMEMPAGES]);
	// Pages times units of 1024 ns: 2048000 ns with 100 pages adds 200000.
	t->acct_rss_integral += (delta * rss) >> 10;
	t->acct_vm_integral += (delta * mm->total_vm) >> 10;
}

void tsacct_update_integrals(task_struct *t)
{
	// Interrupts stay off so that nothing on this CPU can change the sums between reading and
	// storing them.
	unsigned long irq = arch_local_irq_save();
	u64 user, system;
	sched_task_cputime_adjusted(t, &user, &system);
	tsacct_accumulate_mm_integrals(t, user, system);
	arch_local_irq_restore(irq);
}

// Works from the task's raw CPU times, not the adjusted ones, and leaves the interrupt state
// alone.
void tsacct_account_cputime(task_struct *t)
{
	tsacct_accumulate_mm_integrals(t, t->user_ns, t->system_ns);
}

void tsacct_clear_integrals(task_struct *t)
{
	// Suits a task whose CPU time starts at 0; otherwise the next step would count all its earlier
	// time again.
	t->acct_last_cputime = 0;
	t->acct_rss_integral = 0;
	t->acct_vm_integral = 0;
}

} // extern "C"

core_initcall(taskstats_init);
