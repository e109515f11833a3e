/*
 * The smaller per-process files: the argument, environment and auxiliary
 * vector texts, the memory file, resource limits, the out-of-memory
 * score and adjustments, the command name, and the small reports and
 * settings (scheduling, timer slack, dump filter, I/O counts, the current
 * call, wait channel, kernel stack, personality, id maps).
 */
#include <norva/capability.h>
#include <norva/cgroup.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/gup.h>
#include <norva/kallsyms.h>
#include <norva/kstrtox.h>
#include <norva/libfs.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mutex.h>
#include <norva/nsproxy.h>
#include <norva/time_namespace.h>
#include <norva/oom.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/stacktrace.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/task_create.h>
#include <norva/user_copy.h>

#include <norva/mm_helpers.h>
#include <norva/scanf.h>
#include <norva/sprintf.h>
#include "internal.h"

namespace
{

// Serves reads and writes of per-process files, whose handlers reach their target in different
// ways. The environment, auxiliary vector and memory files pin an mm_struct at open, and the id
// map and setgroups files pin a user namespace; release drops either. Command line, name,
// scheduling, timer slack and out-of-memory files look the task up from the inode on each call, so
// they answer -ESRCH once it is gone. The show functions at the end are handed a task by their
// caller, and several take its exec lock while reading. Remote memory passes through a kernel
// bounce page in steps of at most 4096 bytes.
enum mem_policy { MEM_FORCE_ALWAYS, MEM_FORCE_PTRACE, MEM_FORCE_NEVER };
constinit int mem_force_policy = MEM_FORCE_PTRACE;
// Makes the permission check and the store in oom_adj_set one step, and guards its warn-once flag.
constinit DEFINE_MUTEX(oom_adj_mutex);

/* Files that keep the address space of their open: a structural reference. */
int mm_file_open(inode *i, file *f, unsigned mode)
{
	mm_struct *mm = proc_mem_open(i, mode);
	// A null mm is not an error here: it is stored as it is, the read handlers then report end of
	// file, and release skips the drop.
	if (is_error_ptr(mm))
		return int(ptr_error(mm));
	f->private_data = mm;
	return 0;
}

int mm_file_release(inode *, file *f)
{
	if (auto *mm = static_cast<mm_struct *>(f->private_data))
		mm_ref_drop(mm);
	return 0;
}

int environ_open(inode *i, file *f)
{
	// Also serves auxv, which needs the same ACCESS_READ check and the same pinned mm.
	return mm_file_open(i, f, ACCESS_READ);
}

/* Copies [addr, addr + count) of mm to the caller in page chunks; the bytes copied or the error. */
ssize_t remote_read(mm_struct *mm, unsigned long addr, char *ubuf, size_t count, u32 flags)
{
	char *page = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t done = 0;
	while (count) {
		// A count of 10000 is moved as 4096, 4096 and 1808 bytes.
		int chunk = int(count < 4096 ? count : 4096);
		int got = mm_access_remote(mm, addr, page, chunk, flags);
		if (got <= 0) {
			// An error is reported only when nothing was copied before it; otherwise the caller
			// gets the short count and meets the error on its next read.
			if (!done)
				done = got ? got : 0;
			break;
		}
		if (_copy_to_user(ubuf + done, page, unsigned(got))) {
			done = done ? done : -EFAULT;
			break;
		}
		done += got;
		addr += unsigned(got);
		count -= unsigned(got);
		// A short transfer means the range stopped being readable, so the bytes so far are
		// returned without another attempt.
		if (got < chunk)
			break;
	}
	kfree(page);
	return done;
}

ssize_t environ_read(file *f, char *buf, size_t count, s64 *pos)
{
	auto *mm = static_cast<mm_struct *>(f->private_data);
	// The reference taken at open keeps only the structure, so a user reference is needed before
	// touching the memory itself. It is the last test in the chain, so the early return never
	// leaves one held.
	if (!mm || !mm->env_end || !proc_mm_get_user(mm))
		return 0;
	unsigned long start = mm->env_start, end = mm->env_end;
	ssize_t ret = 0;
	// The position is an offset from env_start. The unsigned comparison also turns a negative
	// position into a huge one, which reads as end of file.
	if (u64(*pos) < end - start) {
		size_t left = size_t(end - start - u64(*pos));
		ret = remote_read(mm, start + (unsigned long)(*pos), buf,
				  count < left ? count : left, GUP_ANON);
		if (ret > 0)
			*pos += ret;
	}
	mm_users_put(mm);
	return ret;
}

ssize_t auxv_read(file *f, char *buf, size_t count, s64 *pos)
{
	auto *mm = static_cast<mm_struct *>(f->private_data);
	if (!mm)
		return 0;
	unsigned words = 0;
	// Entries are type and value pairs, and a zero type ends the vector. With two entries before
	// the terminator the loop stops at 4 words, and the step after it makes 6 so that the reader
	// sees the terminating pair too.
	while (words + 2 <= MM_SAVED_AUXV_WORDS && mm->saved_auxv[words])
		words += 2;
	words += 2;
	return simple_read_from_buffer(buf, count, pos, mm->saved_auxv, words * 4);
}

ssize_t cmdline_read(file *f, char *buf, size_t count, s64 *pos)
{
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ESRCH;
	// The mm reference stands on its own, so the task can be released before the slow remote
	// copies. A task without an mm reads as an empty file.
	mm_struct *mm = task_mm_acquire(t);
	task_put(t);
	if (!mm)
		return 0;
	ssize_t ret = 0;
	unsigned long as = mm->arg_start, ae = mm->arg_end, es = mm->env_start, ee = mm->env_end;
	if (ee && as < ae) {
		// When the environment starts exactly where the arguments end, a program may have written
		// a long title across both, so the range runs to the end of the environment. With
		// arguments of 16 bytes followed by 64 bytes of environment, len is 80; with a gap between
		// them it is 16.
		unsigned long len = (es == ae && ee >= es) ? ee - as : ae - as;
		if (u64(*pos) < len) {
			size_t left = size_t(len - u64(*pos));
			if (count > left)
				count = left;
			char last = 0;
			// Intact arguments end in a NUL. A non-zero last byte means the program has
			// overwritten the area, and the text is then taken as one string that may run on into
			// the environment.
			if (mm_access_remote(mm, ae - 1, &last, 1, GUP_ANON) == 1 && last) {
				/* Overwritten arguments: the first string within the first page. */
				char *page = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
				if (!page) {
					// Positions from 4096 on fall through with ret still 0, because the
					// overwritten form never shows more than the first page.
					ret = -ENOMEM;
				} else if (*pos < 4096) {
					unsigned want = unsigned(len < 4096 ? len : 4096);
					int got =
					    mm_access_remote(mm, as, page, int(want), GUP_ANON);
					if (got > 0) {
						// The terminating NUL is counted when it lies within the bytes read: a
						// title of 20 characters gives n = 21, while a page without a NUL gives n
						// = got.
						size_t n = KLIBC(strnlen)(page, size_t(got));
						if (n < size_t(got))
							n++;
						if (u64(*pos) < n) {
							size_t c = n - size_t(*pos);
							if (c > count)
								c = count;
							ret = _copy_to_user(buf, page + *pos,
									    unsigned(c))
								  ? -EFAULT
								  : ssize_t(c);
						}
					}
				}
				kfree(page);
			} else {
				// Intact arguments stop at arg_end even though len may include the environment.
				// With 16 argument bytes, position 10 leaves a cap of 6, and position 16 or more
				// leaves 0, which ends the file.
				size_t cap = ae - as > u64(*pos) ? size_t(ae - as - u64(*pos)) : 0;
				if (count > cap)
					count = cap;
				ret = remote_read(mm, as + (unsigned long)(*pos), buf, count,
						  GUP_ANON);
			}
			if (ret > 0)
				*pos += ret;
		}
	}
	mm_users_put(mm);
	return ret;
}

int mem_open(inode *i, file *f)
{
	// Asks for ACCESS_ATTACH, where the environment and auxiliary vector files ask for
	// ACCESS_READ, since this file can also write the memory.
	TRY(mm_file_open(i, f, ACCESS_ATTACH));
	return 0;
}

// Moves data between the caller and the pinned address space, the file position being the remote
// address. The bounce page is filled from the source first and then emptied to the destination, so
// the direction decides which user copy runs. Once some bytes have moved, a failure returns their
// count instead of the error.
ssize_t mem_rw(file *f, char *buf, size_t count, s64 *pos, bool write)
{
	auto *mm = static_cast<mm_struct *>(f->private_data);
	if (!mm)
		return 0;
	char *page = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t done = 0;
	// Fails when the address space has no users left; the call then returns 0 and leaves the
	// position alone.
	if (proc_mm_get_user(mm)) {
		u32 flags = (mem_force_policy == MEM_FORCE_ALWAYS ? GUP_FORCE : 0) |
			    (write ? GUP_WRITE : 0);
		unsigned long addr = (unsigned long)(*pos);
		while (count) {
			int chunk = int(count < 4096 ? count : 4096);
			// Refilled from buf + done on each pass, so after a short remote write the bytes that
			// did not fit are fetched again and retried at the new address.
			if (write && _copy_from_user(page, buf + done, unsigned(chunk))) {
				done = done ? done : -EFAULT;
				break;
			}
			int got = mm_access_remote(mm, addr, page, chunk, flags);
			if (got <= 0) {
				done = done ? done : -EIO;
				break;
			}
			if (!write && _copy_to_user(buf + done, page, unsigned(got))) {
				done = done ? done : -EFAULT;
				break;
			}
			// Advanced only after both halves of a chunk succeed. If a 5000 byte write fails in
			// its second chunk, it returns 4096 and the position ends 4096 further on.
			addr += unsigned(got);
			done += got;
			count -= unsigned(got);
		}
		*pos = s64(addr);
		mm_users_put(mm);
	}
	kfree(page);
	return done;
}

ssize_t mem_read(file *f, char *buf, size_t count, s64 *pos)
{
	return mem_rw(f, buf, count, pos, false);
}

ssize_t mem_write(file *f, const char *buf, size_t count, s64 *pos)
{
	// Dropping const is sound because mem_rw only reads from buf when write is true.
	return mem_rw(f, const_cast<char *>(buf), count, pos, true);
}

/* Single-record files of the inode's task. */
int task_show_open(file *f, inode *i, int (*show)(seq_file *, void *))
{
	// The seq_file carries the inode, not the task, so an open file does not hold the task and
	// each show must look it up and handle its absence.
	return single_open(f, show, i);
}

int comm_show(seq_file *m, void *)
{
	task_struct *t = proc_inode_task(static_cast<inode *>(m->private_data));
	if (!t)
		return -ESRCH;
	proc_name_text(m, t, false);
	seq_putc(m, '\n');
	task_put(t);
	return 0;
}

int comm_open(inode *i, file *f)
{
	return task_show_open(f, i, comm_show);
}

ssize_t comm_write(file *f, const char *buf, size_t count, s64 *)
{
	char name[16] = {};
	// At most 15 bytes are taken, so the zeroed 16 byte buffer stays terminated. A longer name is
	// cut without an error: writing 20 bytes stores 15 and still returns 20.
	size_t n = count < 15 ? count : 15;
	if (_copy_from_user(name, buf, n))
		return -EFAULT;
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ESRCH;
	ssize_t ret = ssize_t(count);
	// Only threads of the same process may rename each other; others get -EINVAL even if the file
	// mode let them open it.
	if (t->tgid == get_current()->tgid) {
		// The user copy is done by now, as it may fault and sleep; only the fixed 16 byte store
		// runs with local interrupts off.
		unsigned long irq = arch_local_irq_save();
		__builtin_memcpy(t->comm, name, sizeof(name));
		arch_local_irq_restore(irq);
	} else {
		ret = -EINVAL;
	}
	task_put(t);
	return ret;
}

int comm_permission(mnt_idmap *idmap, inode *i, int mask)
{
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ESRCH;
	bool same = t->tgid == get_current()->tgid;
	task_put(t);
	// Threads of the task's own process skip the mode bits for reading and writing, which is what
	// lets them reach comm_write for a sibling. Execute requests still go through the ordinary
	// check.
	if (same && !(mask & PERM_EXEC))
		return 0;
	return generic_permission(idmap, i, mask);
}

/* The scheduler's own report of the task, its process number as the mount sees it. */
int sched_show(seq_file *m, void *)
{
	inode *i = static_cast<inode *>(m->private_data);
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ESRCH;
	sched_task_state_show(t, proc_sb_info(i->sb)->pid_ns, m);
	task_put(t);
	return 0;
}

int sched_open(inode *i, file *f)
{
	return task_show_open(f, i, sched_show);
}

// The written text is ignored: the write itself is the request to reset the task's scheduler
// figures.
ssize_t sched_write(file *f, const char *, size_t count, s64 *)
{
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ESRCH;
	int err = sched_task_state_reset(t);
	task_put(t);
	return err ? err : ssize_t(count);
}

int timens_show(seq_file *m, void *)
{
	task_struct *t = proc_inode_task(static_cast<inode *>(m->private_data));
	if (!t)
		return -ESRCH;
	timens_offsets_show(t, m);
	task_put(t);
	return 0;
}

int timens_open(inode *i, file *f)
{
	return task_show_open(f, i, timens_show);
}

/* At most two lines "clock seconds nanoseconds"; text after them is left unread. */
ssize_t timens_write(file *f, const char *buf, size_t count, s64 *pos)
{
	if (*pos != 0 || count > 4095)
		return -EINVAL;
	char *text = static_cast<char *>(memdup_user_nul(buf, count));
	if (is_error_ptr(text))
		return ptr_error(text);
	time_offset_entry e[2];
	unsigned n = 0;
	char *p = text;
	for (; n < 2 && *p; n++) {
		// The line is cut at its newline for the scan, so that sscanf cannot take missing fields
		// from the next line. The saved byte is put back because the step to the next line tests
		// it.
		char *end = KLIBC(strchrnul)(p, '\n');
		char save = *end;
		*end = 0;
		char clock[10];
		long long sec;
		unsigned long nsec;
		int fields = sscanf(p, "%9s %lld %lu", clock, &sec, &nsec);
		*end = save;
		// Zero marks a line as rejected. The clock name and numbers are looked at only when all
		// three fields were scanned, since sscanf leaves the others unset.
		e[n].clock = 0;
		if (fields == 3 &&
		    (!KLIBC(strcmp)(clock, "monotonic") || !KLIBC(strcmp)(clock, "1")))
			e[n].clock = 1;
		else if (fields == 3 &&
			 (!KLIBC(strcmp)(clock, "boottime") || !KLIBC(strcmp)(clock, "7")))
			e[n].clock = 7;
		// The nanoseconds must stay below one second. One bad line rejects the whole write before
		// any offset is applied.
		if (!e[n].clock || nsec > 999999999) {
			kfree(text);
			return -EINVAL;
		}
		e[n].offset = {sec, long(nsec)};
		p = *end ? end + 1 : end;
	}
	// Counts only the lines consumed: "monotonic 5 0" and "boottime 7 0", each with a newline,
	// give 14 + 13 = 27, even if more text follows.
	ssize_t used = p - text;
	kfree(text);
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ESRCH;
	int err = timens_offsets_set(f, t, e, n);
	task_put(t);
	return err ? err : used;
}

int slack_show(seq_file *m, void *)
{
	task_struct *t = proc_inode_task(static_cast<inode *>(m->private_data));
	if (!t)
		return -ESRCH;
	seq_printf(m, "%llu\n", (unsigned long long)t->timer_slack_ns);
	task_put(t);
	return 0;
}

int slack_open(inode *i, file *f)
{
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ESRCH;
	// Checked once at open, for reading as well as writing; slack_show and slack_write rely on it.
	// A task may always open its own file, while others need CAP_SYS_NICE in the target's user
	// namespace.
	bool allowed = t == get_current() || ns_capable(t->real_cred->user_ns, CAP_SYS_NICE);
	task_put(t);
	if (!allowed)
		return -EPERM;
	return task_show_open(f, i, slack_show);
}

ssize_t slack_write(file *f, const char *buf, size_t count, s64 *)
{
	unsigned long long v;
	// Parsed before the task is looked up, so a malformed number returns with no reference to
	// drop.
	TRY(kstrtoull_from_user(buf, count, 10, &v));
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ESRCH;
	// Under these policies the slack is held at 0 whatever was written. Under the others, writing
	// 0 restores the task's default.
	if (t->policy == 1 || t->policy == 2 || t->policy == 6)
		t->timer_slack_ns = 0;
	else
		t->timer_slack_ns = v ? v : t->default_timer_slack_ns;
	task_put(t);
	return ssize_t(count);
}

/* The adjustments: oom_score_adj and its legacy scale. */
ssize_t oom_read(file *f, char *buf, size_t count, s64 *pos, bool legacy)
{
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ESRCH;
	int adj = t->signal->oom_score_adj;
	task_put(t);
	char text[16];
	int len;
	if (legacy) {
		// Maps -1000..1000 to -17..15, truncating toward zero: 500 gives 8 and -1000 gives -17.
		// The maximum is handled apart, and 999 would give 16, hence the clamp to 15.
		int v = adj == 1000 ? 15 : adj * 17 / 1000;
		len = snprintf(text, sizeof(text), "%d\n", v > 15 ? 15 : v);
	} else {
		len = snprintf(text, sizeof(text), "%hd\n", short(adj));
	}
	return simple_read_from_buffer(buf, count, pos, text, size_t(len));
}

// Stores an adjustment already converted to the -1000..1000 scale. The value lives in the signal
// state, so it applies to the whole process and not just to the thread named by the inode.
int oom_adj_set(inode *i, int value, bool legacy)
{
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ESRCH;
	mutex_lock(&oom_adj_mutex);
	int err = 0;
	signal_state *sig = t->signal;
	if (legacy) {
		// The legacy file needs the capability for any decrease below the current value; the newer
		// file compares with the recorded minimum instead.
		if (value < sig->oom_score_adj && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		static bool warned;
		if (!err && !warned) {
			warned = true;
			_printk(KERN_WARNING "%s (%d): /proc/%d/oom_adj is deprecated, please use "
					     "/proc/%d/oom_score_adj instead.\n",
				get_current()->comm, get_current()->pid, t->pid, t->pid);
		}
	} else if (value < sig->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
		err = -EACCES;
	}
	if (!err) {
		sig->oom_score_adj = s16(value);
		// A capable writer also moves the floor for later writers. After it sets -500, a process
		// without the capability can raise the value to 300 and return to -500, but not go to
		// -501. The quiet form of the check is used because lacking the capability is no refusal
		// here.
		if (!legacy && capable_noaudit(CAP_SYS_RESOURCE))
			sig->oom_score_adj_min = s16(value);
	}
	mutex_unlock(&oom_adj_mutex);
	task_put(t);
	return err;
}

ssize_t oom_write(file *f, const char *buf, size_t count, bool legacy)
{
	char text[13] = {};
	// Longer input is cut to 12 bytes, leaving the last byte of the zeroed buffer as terminator,
	// and the cut count is what the write returns.
	if (count > 12)
		count = 12;
	if (_copy_from_user(text, buf, count))
		return -EFAULT;
	int v;
	TRY(kstrtoint(strim(text), 0, &v));
	if (legacy) {
		if (v < -17 || v > 15)
			return -EINVAL;
		// The top of the legacy scale must reach 1000 exactly, where the division would give 882.
		// Otherwise 8 becomes 470 and -17 becomes -1000.
		v = v == 15 ? 1000 : v * 1000 / 17;
	} else if (v < -1000 || v > 1000) {
		return -EINVAL;
	}
	TRY(oom_adj_set(f->f_inode, v, legacy));
	return ssize_t(count);
}

ssize_t oom_adj_read(file *f, char *buf, size_t count, s64 *pos)
{
	return oom_read(f, buf, count, pos, true);
}
ssize_t oom_adj_write(file *f, const char *buf, size_t count, s64 *)
{
	return oom_write(f, buf, count, true);
}
ssize_t oom_score_adj_read(file *f, char *buf, size_t count, s64 *pos)
{
	return oom_read(f, buf, count, pos, false);
}
ssize_t oom_score_adj_write(file *f, const char *buf, size_t count, s64 *)
{
	return oom_write(f, buf, count, false);
}

ssize_t dumpfilter_read(file *f, char *buf, size_t count, s64 *pos)
{
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ESRCH;
	mm_struct *mm = task_mm_acquire(t);
	task_put(t);
	if (!mm)
		return 0;
	char text[10];
	// The filter is the nine bits of mm->flags from bit 2 up, so flags of 0xcc print as 00000033.
	// Eight digits, the newline and the terminator fill the buffer exactly.
	int len =
	    snprintf(text, sizeof(text), "%08lx\n", (unsigned long)((mm->flags >> 2) & 0x1ff));
	mm_users_put(mm);
	return simple_read_from_buffer(buf, count, pos, text, size_t(len));
}

ssize_t dumpfilter_write(file *f, const char *buf, size_t count, s64 *)
{
	unsigned v;
	TRY(kstrtouint_from_user(buf, count, 0, &v));
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ESRCH;
	mm_struct *mm = task_mm_acquire(t);
	task_put(t);
	if (!mm)
		return -ESRCH;
	// Each bit is changed by its own atomic operation, so concurrent changes to unrelated flags
	// are not lost, though a reader may see the filter half updated. Writing 3 sets flag bits 2
	// and 3 and clears 4 to 10; higher bits of the input are ignored.
	for (unsigned b = 0; b < 9; b++) {
		if (v & (1u << b))
			__atomic_fetch_or(&mm->flags, 1u << (2 + b), __ATOMIC_RELAXED);
		else
			__atomic_fetch_and(&mm->flags, ~(1u << (2 + b)), __ATOMIC_RELAXED);
	}
	mm_users_put(mm);
	return ssize_t(count);
}

/* The id maps of a task's user namespace, kept referenced by the open file. */
template <int kind>
int idmap_show(seq_file *m, void *)
{
	auto *ns = static_cast<user_namespace *>(m->private_data);
	const id_map *map = user_ns_map(ns, kind);
	// The count is loaded with acquire order before any extent is read, so the entries seen are at
	// least as new as the count. The count also tells where they are: small maps sit inline,
	// larger ones in the separate forward array.
	u32 n = __atomic_load_n(&map->nr_extents, __ATOMIC_ACQUIRE);
	const id_map_extent *e = n > ID_MAP_INLINE_EXTENTS ? map->forward : map->extent;
	for (u32 k = 0; k < n; k++)
		seq_printf(m, "%10u %10u %10u\n", e[k].first,
			   user_ns_map_lower_seen(ns, kind, e[k].lower_first, m->f->f_cred),
			   e[k].count);
	return 0;
}

/* The task's user namespace with a reference, or none when the task is gone. */
user_namespace *task_user_ns_get(inode *i)
{
	task_struct *t = proc_inode_task(i);
	if (!t)
		return nullptr;
	// The RCU section keeps the credentials, and through them the namespace, from being freed
	// between reading the pointer and taking the reference.
	rcu_read_lock();
	user_namespace *ns = user_ns_get(t->real_cred->user_ns);
	rcu_read_unlock();
	task_put(t);
	return ns;
}

template <int kind>
int idmap_open(inode *i, file *f)
{
	user_namespace *ns = task_user_ns_get(i);
	if (!ns)
		return -EINVAL;
	// On success the reference passes to the open file and user_ns_file_release drops it. If the
	// open fails, release never runs, so it has to be dropped here.
	int err = single_open(f, idmap_show<kind>, ns);
	if (err)
		user_ns_put(ns);
	return err;
}

int user_ns_file_release(inode *i, file *f)
{
	// The namespace must be fetched and dropped first, because single_release frees the seq_file
	// that holds the pointer.
	user_ns_put(
	    static_cast<user_namespace *>(static_cast<seq_file *>(f->private_data)->private_data));
	return single_release(i, f);
}

template <int kind>
ssize_t idmap_write(file *f, const char *buf, size_t count, s64 *pos)
{
	auto *ns =
	    static_cast<user_namespace *>(static_cast<seq_file *>(f->private_data)->private_data);
	// Passes the credentials of the opener, not of the current writer, so handing the descriptor
	// to a more privileged process gains nothing.
	return id_map_write(f->f_cred, ns, kind, buf, count, pos);
}

int setgroups_show(seq_file *m, void *)
{
	auto *ns = static_cast<user_namespace *>(m->private_data);
	seq_printf(m, "%s\n",
		   (load_once(ns->flags) & USER_NS_SETGROUPS_ALLOWED) ? "allow" : "deny");
	return 0;
}

int setgroups_open(inode *i, file *f)
{
	user_namespace *ns = task_user_ns_get(i);
	if (!ns)
		return -ESRCH;
	// Reading needs no capability; opening for write needs CAP_SYS_ADMIN in the target namespace.
	// Both a refusal and a failed single_open drop the reference below.
	int err = (f->mode & FM_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN)
		      ? -EACCES
		      : single_open(f, setgroups_show, ns);
	if (err)
		user_ns_put(ns);
	return err;
}

/* "allow" or "deny", then white space only. */
ssize_t setgroups_write(file *f, const char *buf, size_t count, s64 *pos)
{
	// Seven bytes leave room for the terminator in text. A successful write moves the position, so
	// a second one through the same descriptor is refused unless it is rewound.
	if (*pos != 0 || count > 7)
		return -EINVAL;
	char text[8] = {};
	if (_copy_from_user(text, buf, count))
		return -EFAULT;
	bool allow = !KLIBC(strncmp)(text, "allow", 5);
	if (!allow && KLIBC(strncmp)(text, "deny", 4))
		return -EINVAL;
	// Rejects words that merely begin correctly: "allow" with a newline passes, "allowed" does
	// not.
	if (*skip_spaces(text + (allow ? 5 : 4)))
		return -EINVAL;
	auto *ns =
	    static_cast<user_namespace *>(static_cast<seq_file *>(f->private_data)->private_data);
	TRY(user_ns_setgroups_write(ns, allow));
	*pos = s64(count);
	return ssize_t(count);
}

int absent_open(inode *, file *)
{
	// The entry can be listed, but opening it reports that it does not exist.
	return -ENOENT;
}

} // namespace

const file_ops proc_environ_fops = {
    .seek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mm_file_release,
};
const file_ops proc_auxv_fops = {
    .seek = generic_file_llseek,
    .read = auxv_read,
    .open = environ_open,
    .release = mm_file_release,
};
// Has no open or release, as cmdline_read finds the task and its mm anew on each call.
const file_ops proc_cmdline_fops = {.seek = generic_file_llseek, .read = cmdline_read};
// Uses its own seek because positions here are addresses in the target, not offsets into a file
// with a size.
const file_ops proc_mem_fops = {
    .seek = proc_position_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mm_file_release,
};
const file_ops proc_comm_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};
const inode_operations proc_comm_iops = {.permission = comm_permission,
					 .setattr = proc_pid_setattr};
const file_ops proc_sched_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .write = sched_write,
    .open = sched_open,
    .release = single_release,
};
const file_ops proc_timens_offsets_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .write = timens_write,
    .open = timens_open,
    .release = single_release,
};
const file_ops proc_timerslack_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .write = slack_write,
    .open = slack_open,
    .release = single_release,
};
const file_ops proc_oom_adj_fops = {
    .seek = generic_file_llseek, .read = oom_adj_read, .write = oom_adj_write};
const file_ops proc_oom_score_adj_fops = {
    .seek = default_llseek, .read = oom_score_adj_read, .write = oom_score_adj_write};
const file_ops proc_coredump_filter_fops = {
    .seek = generic_file_llseek, .read = dumpfilter_read, .write = dumpfilter_write};
const file_ops proc_uid_map_fops = {.seek = seq_lseek,
				    .read = seq_read,
				    .write = idmap_write<ID_MAP_UID>,
				    .open = idmap_open<ID_MAP_UID>,
				    .release = user_ns_file_release};
const file_ops proc_gid_map_fops = {.seek = seq_lseek,
				    .read = seq_read,
				    .write = idmap_write<ID_MAP_GID>,
				    .open = idmap_open<ID_MAP_GID>,
				    .release = user_ns_file_release};
const file_ops proc_projid_map_fops = {.seek = seq_lseek,
				       .read = seq_read,
				       .write = idmap_write<ID_MAP_PROJID>,
				       .open = idmap_open<ID_MAP_PROJID>,
				       .release = user_ns_file_release};
const file_ops proc_setgroups_fops = {.seek = seq_lseek,
				      .read = seq_read,
				      .write = setgroups_write,
				      .open = setgroups_open,
				      .release = user_ns_file_release};
const file_ops proc_absent_fops = {.open = absent_open};

extern "C" {

int proc_mem_force_override_option(char *value)
{
	if (!value)
		return -EINVAL;
	// An unknown word leaves the policy as it was and still returns 0; only a missing value is an
	// error.
	if (!KLIBC(strcmp)(value, "always"))
		mem_force_policy = MEM_FORCE_ALWAYS;
	else if (!KLIBC(strcmp)(value, "ptrace"))
		mem_force_policy = MEM_FORCE_PTRACE;
	else if (!KLIBC(strcmp)(value, "never"))
		mem_force_policy = MEM_FORCE_NEVER;
	return 0;
}

int proc_limits_show(seq_file *m, pid_namespace *, pid *, task_struct *t)
{
	// Indexed by resource number alongside lim below, so the rows must stay in the order of the
	// RLIMIT constants. A null unit means the row ends after the hard limit.
	static constexpr struct {
		const char *name, *unit;
	} rows[RLIMIT_COUNT] = {
	    {"Max cpu time", "seconds"},        {"Max file size", "bytes"},
	    {"Max data size", "bytes"},         {"Max stack size", "bytes"},
	    {"Max core file size", "bytes"},    {"Max resident set", "bytes"},
	    {"Max processes", "processes"},     {"Max open files", "files"},
	    {"Max locked memory", "bytes"},     {"Max address space", "bytes"},
	    {"Max file locks", "locks"},        {"Max pending signals", "signals"},
	    {"Max msgqueue size", "bytes"},     {"Max nice priority", nullptr},
	    {"Max realtime priority", nullptr}, {"Max realtime timeout", "us"},
	};
	if (!t->signal)
		return 0;
	resource_limit lim[RLIMIT_COUNT];
	// Takes a local copy of the whole table with interrupts off, so the slower formatting runs
	// with them on and works from that copy.
	unsigned long irq = arch_local_irq_save();
	__builtin_memcpy(lim, t->signal->rlim, sizeof(lim));
	arch_local_irq_restore(irq);
	seq_puts(
	    m, "Limit                     Soft Limit           Hard Limit           Units     \n");
	for (int k = 0; k < RLIMIT_COUNT; k++) {
		if (lim[k].cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", rows[k].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", rows[k].name, lim[k].cur);
		if (lim[k].max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", lim[k].max);
		if (rows[k].unit)
			seq_printf(m, "%-10s\n", rows[k].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

/* The trace lock of personality, syscall and stack. */
int trace_lock(task_struct *t)
{
	// Returns 0 with the lock held, and the caller must then call proc_exec_unlock; on an error
	// nothing is held.
	return proc_exec_lock_checked(t, ACCESS_ATTACH, -EPERM);
}

int proc_personality_show(seq_file *m, pid_namespace *, pid *, task_struct *t)
{
	TRY(trace_lock(t));
	seq_printf(m, "%08x\n", t->personality);
	proc_exec_unlock(t);
	return 0;
}

int proc_syscall_show(seq_file *m, pid_namespace *, pid *, task_struct *t)
{
	TRY(trace_lock(t));
	if (t == get_current() || t->is_on_cpu)
		seq_puts(m, "running\n");
	else
		seq_printf(m, "%d 0x%llx 0x%llx\n", -1, 0ull, 0ull);
	proc_exec_unlock(t);
	return 0;
}

/*
 * The function a sleeping task waits in, by name; '0' when the reader may
 * not trace it, the task runs, or no kernel symbol covers the address.
 */
int proc_wchan_show(seq_file *m, pid_namespace *, pid *, task_struct *t)
{
	// A refusal is asked for as 1 rather than a negative error, so the three outcomes stay apart:
	// negative fails the read, 1 prints '0', and 0 means the lock is held and the wait address may
	// be taken.
	int err = proc_exec_lock_checked(t, ACCESS_READ, 1);
	if (err < 0)
		return err;
	unsigned long wchan = 0;
	if (!err) {
		wchan = sched_get_wchan(t);
		proc_exec_unlock(t);
	}
	char name[KSYM_NAME_LEN];
	if (wchan && !kallsyms_symbol_name_of(wchan, name))
		seq_puts(m, name);
	else
		seq_putc(m, '0');
	return 0;
}

/* Up to 64 return addresses of the task's kernel stack, the addresses themselves hidden. */
int proc_stack_show(seq_file *m, pid_namespace *, pid *, task_struct *t)
{
	constexpr unsigned STACK_DEPTH = 64;
	// Tests the credentials the file was opened with, and against the initial user namespace, so
	// capabilities within a nested namespace are not enough.
	if (!file_cred_ns_capable(m->f, &init_user_ns, CAP_SYS_ADMIN))
		return -EACCES;
	// Allocated before the exec lock, so the lock is not held across an allocation that may sleep.
	auto *entries =
	    static_cast<unsigned long *>(kcalloc(STACK_DEPTH, sizeof(long), GFP_KERNEL));
	if (!entries)
		return -ENOMEM;
	int err = trace_lock(t);
	if (err) {
		kfree(entries);
		return err;
	}
	unsigned n = stack_trace_capture_task(t, entries, STACK_DEPTH, 0);
	// %pB prints the symbol and offset of a return address; the fixed [<0>] fills the place of the
	// raw address.
	for (unsigned i = 0; i < n; i++)
		seq_printf(m, "[<0>] %pB\n", reinterpret_cast<void *>(entries[i]));
	proc_exec_unlock(t);
	kfree(entries);
	return 0;
}

int proc_cgroup_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t)
{
	return cgroup_proc_show(m, ns, p, t);
}

int proc_oom_score_show(seq_file *m, pid_namespace *, pid *, task_struct *t)
{
	unsigned long total = ram_pages_total;
	long badness = oom_badness_points(t, total);
	// Scales badness by total memory and shifts it so the result is not negative. With 1000000
	// pages, a badness of 250000 gives (250 + 1000) * 2 / 3 = 833, 0 gives 666 and -1000000 gives
	// 0. A task that must never be chosen reports 0 directly.
	unsigned long points = badness == OOM_BADNESS_NEVER
				   ? 0
				   : (unsigned long)((badness * 1000 / long(total) + 1000) * 2 / 3);
	seq_printf(m, "%lu\n", points);
	return 0;
}

int io_show(seq_file *m, task_struct *t, bool whole)
{
	TRY(proc_exec_lock_checked(t, ACCESS_READ, -EACCES));
	u64 rbytes = t->read_bytes, wbytes = t->write_bytes;
	/* A whole process: its exited threads' bytes and each live thread's, read together. */
	if (whole && t->signal) {
		signal_state *sig = t->signal;
		u32 seq;
		// Both sums restart from the exited threads' totals on each pass; carrying them over a
		// retry would count live threads twice. With 100 bytes from exited threads and live ones
		// at 30 and 20, the result is 150.
		do {
			seq = seqcount_read_begin(&sig->exited_times.stats_seq);
			rbytes = sig->dead_read_bytes;
			wbytes = sig->dead_write_bytes;
			list_head *pos;
			list_for_each(pos, &sig->thread_head)
			{
				auto *th = static_cast<task_struct *>(
				    record_of(pos, task_head, thread_node));
				rbytes += th->read_bytes;
				wbytes += th->write_bytes;
			}
		} while (seqcount_read_retry(&sig->exited_times.stats_seq, seq));
	}
	seq_printf(m,
		   "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\n"
		   "write_bytes: %llu\ncancelled_write_bytes: %llu\n",
		   0ull, 0ull, 0ull, 0ull, (unsigned long long)rbytes, (unsigned long long)wbytes,
		   0ull);
	proc_exec_unlock(t);
	return 0;
}

int proc_io_show_process(seq_file *m, pid_namespace *, pid *, task_struct *t)
{
	return io_show(m, t, true);
}

int proc_io_show_thread(seq_file *m, pid_namespace *, pid *, task_struct *t)
{
	return io_show(m, t, false);
}
}
