/*
 * The three status files of a process or thread: status (labelled lines),
 * stat (one line of 52 fields) and statm (seven page counts).
 */
#include <norva/hrtimer.h>
#include <norva/ktime.h>
#include <norva/time_namespace.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dev_number.h>
#include <norva/fdtable.h>
#include <norva/mm_area.h>
#include <norva/pid.h>
#include <norva/ptrace.h>
#include <norva/sched.h>
#include <norva/stacktrace.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/ucount.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/task_fs.h>
#include <norva/time64.h>
#include <norva/tty.h>

#include <asm/ptrace.h>
#include <asm/thread_info.h>

#include "internal.h"

namespace
{

// Prints a task's state as text into a seq_file. proc_status_show writes labelled lines,
// proc_stat_show_process and proc_stat_show_thread share stat_line, and proc_statm_show prints
// page counts. Handler sets and process totals are gathered under the sighand's siglock and
// printed after its release; without a sighand, defaults are shown. Memory figures come from an mm
// taken with task_mm_acquire, which may be null, and given back with mm_users_put. The table here
// is indexed by state_text: entry 0 is running, entry n stands for state bit n - 1.
constexpr const char *state_texts[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

const char *state_text(const task_struct *t)
{
	u32 state = t->run_state;
	u32 bits = (state | u32(t->exit_state)) & 0x7f;
	// 0x80 lies outside the mask above, so entry 8, idle, can be reached from this branch alone.
	if ((state & TASK_NOLOAD) && (state & TASK_UNINTERRUPTIBLE))
		bits = 0x80;
	else if (state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		bits = TASK_UNINTERRUPTIBLE;
	// The index is the highest set bit plus one: 0x20 has 26 leading zeros, so 32 - 26 picks entry
	// 6, zombie. Zero needs its own branch, as __builtin_clz is undefined for it.
	unsigned index = bits ? unsigned(32 - __builtin_clz(bits)) : 0;
	return state_texts[index];
}

/* 16 hex digits, four signals a digit, signal 64 first. */
void signal_set_text(seq_file *m, const char *label, const signal_set &s)
{
	seq_puts(m, label);
	char buf[18];
	for (int d = 0; d < 16; d++) {
		// Digit 0 has first 60, so it shows bits 28 to 31 of word 1; digit 15 has first 0 and
		// shows bits 0 to 3 of word 0.
		int first = (15 - d) * 4; /* bit of the lowest signal in this digit */
		u32 word = s.sig[first / 32];
		unsigned v = (word >> (first % 32)) & 0xf;
		buf[d] = "0123456789abcdef"[v];
	}
	buf[16] = '\n';
	buf[17] = 0;
	seq_puts(m, buf);
}

void cap_text(seq_file *m, const char *label, capability_set c)
{
	seq_printf(m, "%s%016llx\n", label, (unsigned long long)c);
}

struct signal_view {
	bool locked;
	int threads;
	unsigned long queued, limit;
	signal_set pending, shared, blocked, ignored, caught;
};

void signals_read(task_struct *t, signal_view *v) NO_THREAD_SAFETY_ANALYSIS
{
	*v = {};
	sighand *sh = t->sighand;
	if (!sh)
		return;
	unsigned long irq = spin_lock_irqsave_flags(&sh->siglock);
	v->locked = true;
	v->threads = t->signal->nr_threads;
	v->limit = t->signal->rlim[RLIMIT_SIGPENDING].cur;
	if (ucounts *uc = t->real_cred->ucounts_ref)
		v->queued = unsigned(atomic_read(&uc->rlimit[UCOUNT_RLIMIT_SIGPENDING]));
	v->pending = t->pending.signal;
	v->shared = t->signal->shared_pending.signal;
	v->blocked = t->blocked;
	for (int sig = 1; sig <= SIGNAL_COUNT; sig++) {
		unsigned long h = sh->action[sig - 1].handler;
		// Handler 1 is ignore and 0 is the default action, which goes into neither set. Signal sig
		// has its action at sig - 1.
		if (h == 1)
			signal_set_add(&v->ignored, sig);
		else if (h)
			signal_set_add(&v->caught, sig);
	}
	spin_unlock_irqrestore(&sh->siglock, irq);
}

int parent_tgid(task_struct *t, pid_namespace *ns)
{
	/* A released task (its pid detached) has no parent to show. */
	if (list_empty(&t->pid_links[PIDTYPE_PID]))
		return 0;
	return t->real_parent ? __task_pid_nr_ns(t->real_parent, PIDTYPE_TGID, ns) : 0;
}

/* Exiting (0x4), past its core dump (0x8) or dumping core (0x200). */
constexpr u32 TASK_FLAGS_LEAVING = 0x20cu;

/*
 * The user stack pointer and instruction address a task saved on entry,
 * shown only while it is leaving and its kernel stack is still there.
 */
void leaving_user_position(task_struct *t, bool permitted, unsigned long *sp, unsigned long *ip)
{
	*sp = *ip = 0;
	// The stack is taken last, so an earlier refusal leaves nothing to put back.
	if (!permitted || !(t->flags & TASK_FLAGS_LEAVING) || !task_stack_get(t))
		return;
	if (const saved_regs *regs = task_thread(t)->user_frame) {
		*sp = regs->gpr[1];
		*ip = regs->nip;
	}
	task_stack_put(t);
}

/* The tracer's pid as the namespace sees it, 0 when t is not traced. */
int tracer_pid(task_struct *t, pid_namespace *ns)
{
	// The read section covers the number lookup as well, so the tracer cannot be freed while it is
	// used.
	rcu_read_lock();
	int nr = t->ptrace && t->parent ? __task_pid_nr_ns(t->parent, PIDTYPE_PID, ns) : 0;
	rcu_read_unlock();
	return nr;
}

void ns_numbers(seq_file *m, const char *label, task_struct *t, int kind, pid_namespace *ns)
{
	seq_puts(m, label);
	pid *p = task_pid_of_kind(t, kind);
	// One number per level from the reader's namespace down to the task's own: a reader at level 1
	// and a pid at level 3 give three numbers. A pid with a lower level than the reader's gives
	// none.
	if (p)
		for (unsigned l = ns->level; l <= p->level; l++)
			seq_put_signed_decimal(m, "\t", p->numbers[l].nr);
}

u64 rss_pages(const mm_struct *mm)
{
	return u64(mm->rss[MM_ANONPAGES] + mm->rss[MM_FILEPAGES] + mm->rss[MM_SHMEMPAGES]);
}

constexpr unsigned long PAGE_BYTES = 4096;

unsigned long text_bytes(const mm_struct *mm)
{
	// Start is rounded down and end up to whole pages: 0x1800 to 0x3200 becomes 0x1000 to 0x4000,
	// 12288 bytes.
	unsigned long code = ((mm->code_end + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1)) -
			     (mm->code_start & ~(PAGE_BYTES - 1));
	if (mm->code_start > mm->code_end)
		code = 0;
	// Capping at the executable pages keeps the subtraction for VmLib in memory_lines from going
	// below zero.
	unsigned long exec = mm->exec_pages * PAGE_BYTES;
	return code < exec ? code : exec;
}

void kb_line(seq_file *m, const char *label, unsigned long long kb)
{
	seq_puts(m, label);
	seq_put_unsigned_decimal_width(m, "", kb, 8);
	seq_puts(m, " kB\n");
}

void memory_lines(seq_file *m, mm_struct *mm)
{
	u64 rss = rss_pages(mm);
	// The stored high-water marks can be behind the current counts, so the larger of the two is
	// shown and a peak is never below the present size.
	u64 hwm = mm->rss_high_water > rss ? mm->rss_high_water : rss;
	u64 peak = mm->vm_high_water > mm->total_vm ? mm->vm_high_water : mm->total_vm;
	unsigned long text = text_bytes(mm);
	unsigned long lib = mm->exec_pages * PAGE_BYTES - text;
	kb_line(m, "VmPeak:\t", peak * 4);
	kb_line(m, "VmSize:\t", u64(mm->total_vm) * 4);
	kb_line(m, "VmLck:\t", u64(mm->locked_pages) * 4);
	kb_line(m, "VmPin:\t", u64(mm->pinned_pages) * 4);
	kb_line(m, "VmHWM:\t", hwm * 4);
	kb_line(m, "VmRSS:\t", rss * 4);
	kb_line(m, "RssAnon:\t", u64(mm->rss[MM_ANONPAGES]) * 4);
	kb_line(m, "RssFile:\t", u64(mm->rss[MM_FILEPAGES]) * 4);
	kb_line(m, "RssShmem:\t", u64(mm->rss[MM_SHMEMPAGES]) * 4);
	kb_line(m, "VmData:\t", u64(mm->data_pages) * 4);
	kb_line(m, "VmStk:\t", u64(mm->stack_pages) * 4);
	kb_line(m, "VmExe:\t", text / 1024);
	kb_line(m, "VmLib:\t", lib / 1024);
	kb_line(m, "VmPTE:\t", u64(mm->page_table_bytes) / 1024);
	kb_line(m, "VmSwap:\t", u64(mm->rss[MM_SWAPENTS]) * 4);
}

/* The stat line; whole: the process's totals. */
int stat_line(seq_file *m, pid_namespace *ns, pid *p, task_struct *t,
	      bool whole) NO_THREAD_SAFETY_ANALYSIS
{
	/* The lock orders the line against an exec changing what permitted allows. */
	TRY(down_read_killable(&t->signal->exec_update_lock));
	// Decided once under the lock and used for the guarded fields below, so that one line does not
	// mix two answers.
	bool permitted = ptrace_access_allowed(t, ACCESS_READ | ACCESS_FS_IDS | ACCESS_NOAUDIT);
	mm_struct *mm = task_mm_acquire(t);
	unsigned long kstkesp, kstkeip;
	leaving_user_position(t, permitted, &kstkesp, &kstkeip);
	int tty_nr = 0, tty_pgrp = -1, threads = 0, session = -1, pgrp = -1, ppid = 0;
	int exit_code = 0;
	unsigned long rsslim = 0;
	signal_set pending = t->pending.signal, blocked = t->blocked, ignored{}, caught{};
	u64 utime = t->user_ns, stime = t->system_ns, gtime = t->guest_ns;
	u64 min_flt = t->min_flt, maj_flt = t->maj_flt;
	u64 cmin = 0, cmaj = 0, cutime = 0, cstime = 0, cgtime = 0;
	pid *foreground = nullptr;
	sighand *sh = t->sighand;
	if (sh) {
		unsigned long irq = spin_lock_irqsave_flags(&sh->siglock);
		signal_state *sig = t->signal;
		if (sig->ctty) {
			u32 dev = tty_device_number(sig->ctty);
			u32 major = dev_major(dev), minor = dev_minor(dev);
			// The low 8 bits of the minor sit below the major and the rest from bit 20 on: major
			// 136, minor 300 gives 0x8800 | 0x2c | 0x100000 = 0x10882c.
			tty_nr = int((major << 8) | (minor & 0xff) | ((minor & ~0xffu) << 12));
			// The pid comes with a reference, which is put back below once the lock is released.
			foreground = tty_foreground_group(sig->ctty);
		}
		threads = sig->nr_threads;
		for (int s = 1; s <= SIGNAL_COUNT; s++) {
			unsigned long h = sh->action[s - 1].handler;
			if (h == 1)
				signal_set_add(&ignored, s);
			else if (h)
				signal_set_add(&caught, s);
		}
		rsslim = sig->rlim[RLIMIT_RSS].cur;
		// The group's exit code applies to the whole-process line, and just while the group is
		// stopped or exiting; otherwise the task's own is shown.
		exit_code =
		    (whole && (sig->flags & (SIGNAL_STATE_STOPPED | SIGNAL_STATE_GROUP_EXIT)))
			? sig->group_exit_code
			: t->exit_code;
		session = __task_pid_nr_ns(t, PIDTYPE_SID, ns);
		pgrp = __task_pid_nr_ns(t, PIDTYPE_PGID, ns);
		ppid = parent_tgid(t, ns);
		cmin = sig->children.counts.min_flt;
		cmaj = sig->children.counts.maj_flt;
		cutime = sig->children.user_ns;
		cstime = sig->children.system_ns;
		cgtime = sig->children.guest_ns;
		if (whole) {
			// The totals start again from the threads already gone, replacing t's own figures,
			// because the walk below counts the live threads, t among them. With 5 ms from exited
			// threads and live ones at 2 and 3, utime is 10 ms.
			min_flt = sig->dead_counts.min_flt;
			maj_flt = sig->dead_counts.maj_flt;
			utime = sig->exited_times.user_ns;
			stime = sig->exited_times.system_ns;
			gtime = sig->exited_times.guest_ns;
			list_head *pos;
			list_for_each(pos, &sig->thread_head)
			{
				task_struct *th = static_cast<task_struct *>(
				    record_of(pos, task_head, thread_node));
				min_flt += th->min_flt;
				maj_flt += th->maj_flt;
				utime += th->user_ns;
				stime += th->system_ns;
				gtime += th->guest_ns;
			}
		}
		spin_unlock_irqrestore(&sh->siglock, irq);
	}
	if (foreground) {
		tty_pgrp = pid_nr_ns(foreground, ns);
		put_pid(foreground);
	}
	// Just a 0 or 1 telling whether the task is waiting, not an address. A process with several
	// threads shows 0, since one thread's wait would not speak for the rest.
	int wchan = permitted && (!whole || threads <= 1) && t->run_state != TASK_RUNNING;
	const char *state = state_text(t);
	// Priorities from 100 up are the nice range: 120 gives 0 and 139 gives 19. Below 100 are
	// real-time priorities, shown as 0.
	int nice = t->base_prio >= 100 ? t->base_prio - 120 : 0;

	// From here on the position of a field is its meaning: the constant zeros are printed so that
	// the fields after them keep their places.
	seq_put_unsigned_decimal(m, "", unsigned(pid_nr_ns(p, ns)));
	seq_puts(m, " (");
	// The name goes out raw and may hold spaces or a closing parenthesis, so a parser has to look
	// for the last one.
	proc_name_text(m, t, false);
	seq_puts(m, ") ");
	seq_putc(m, state[0]);
	seq_put_signed_decimal(m, " ", ppid);
	seq_put_signed_decimal(m, " ", pgrp);
	seq_put_signed_decimal(m, " ", session);
	seq_put_signed_decimal(m, " ", tty_nr);
	seq_put_signed_decimal(m, " ", tty_pgrp);
	seq_put_unsigned_decimal(m, " ", t->flags);
	seq_put_unsigned_decimal(m, " ", min_flt);
	seq_put_unsigned_decimal(m, " ", cmin);
	seq_put_unsigned_decimal(m, " ", maj_flt);
	seq_put_unsigned_decimal(m, " ", cmaj);
	seq_put_unsigned_decimal(m, " ", time_nsec_to_clock_t(utime));
	seq_put_unsigned_decimal(m, " ", time_nsec_to_clock_t(stime));
	seq_put_signed_decimal(m, " ", (long long)(time_nsec_to_clock_t(cutime)));
	seq_put_signed_decimal(m, " ", (long long)(time_nsec_to_clock_t(cstime)));
	seq_put_signed_decimal(m, " ", t->prio);
	seq_put_signed_decimal(m, " ", nice);
	seq_put_signed_decimal(m, " ", threads);
	seq_put_unsigned_decimal(m, " ", 0);
	/* The start as the reader's time namespace counts boot time. */
	s64 start = s64(t->start_boottime);
	s64 boot_offset = time_ns_clock_offset(CLOCK_BOOTTIME);
	// An overflowing sum is pinned to the end it ran past: 0 for a negative offset, KTIME_MAX for
	// a positive one. A sum below zero is printed as 0 too.
	if (__builtin_add_overflow(start, boot_offset, &start))
		start = boot_offset < 0 ? 0 : KTIME_MAX;
	seq_put_unsigned_decimal(m, " ", time_nsec_to_clock_t(start < 0 ? 0 : u64(start)));
	seq_put_unsigned_decimal(m, " ", mm ? u64(mm->total_vm) * PAGE_BYTES : 0);
	seq_put_unsigned_decimal(m, " ", mm ? rss_pages(mm) : 0);
	seq_put_unsigned_decimal(m, " ", rsslim);
	// Without permission a 1 stands in for the address, so the reader can still tell a task with
	// memory from one without, shown as 0.
	seq_put_unsigned_decimal(m, " ", mm ? (permitted ? mm->code_start : 1) : 0);
	seq_put_unsigned_decimal(m, " ", mm ? (permitted ? mm->code_end : 1) : 0);
	seq_put_unsigned_decimal(m, " ", permitted && mm ? mm->stack_start : 0);
	seq_put_unsigned_decimal(m, " ", kstkesp);
	seq_put_unsigned_decimal(m, " ", kstkeip);
	// These four fields hold signals 1 to 31; the full sets are in the status file.
	seq_put_unsigned_decimal(m, " ", pending.sig[0] & 0x7fffffff);
	seq_put_unsigned_decimal(m, " ", blocked.sig[0] & 0x7fffffff);
	seq_put_unsigned_decimal(m, " ", ignored.sig[0] & 0x7fffffff);
	seq_put_unsigned_decimal(m, " ", caught.sig[0] & 0x7fffffff);
	seq_put_unsigned_decimal(m, " ", unsigned(wchan));
	seq_put_unsigned_decimal(m, " ", 0);
	seq_put_unsigned_decimal(m, " ", 0);
	seq_put_signed_decimal(m, " ", t->exit_signal);
	seq_put_signed_decimal(m, " ", 0);
	seq_put_unsigned_decimal(m, " ", t->rt_prio_level);
	seq_put_unsigned_decimal(m, " ", t->policy);
	seq_put_unsigned_decimal(m, " ", 0);
	seq_put_unsigned_decimal(m, " ", time_nsec_to_clock_t(gtime));
	seq_put_signed_decimal(m, " ", (long long)(time_nsec_to_clock_t(cgtime)));
	bool layout = mm && permitted;
	seq_put_unsigned_decimal(m, " ", layout ? mm->data_start : 0);
	seq_put_unsigned_decimal(m, " ", layout ? mm->data_end : 0);
	seq_put_unsigned_decimal(m, " ", layout ? mm->heap_start : 0);
	seq_put_unsigned_decimal(m, " ", layout ? mm->arg_start : 0);
	seq_put_unsigned_decimal(m, " ", layout ? mm->arg_end : 0);
	seq_put_unsigned_decimal(m, " ", layout ? mm->env_start : 0);
	seq_put_unsigned_decimal(m, " ", layout ? mm->env_end : 0);
	seq_put_signed_decimal(m, " ", permitted ? exit_code : 0);
	seq_putc(m, '\n');
	if (mm)
		mm_users_put(mm);
	up_read(&t->signal->exec_update_lock);
	return 0;
}

} // namespace

extern "C" {

void proc_name_text(seq_file *m, task_struct *t, bool escape)
{
	char name[17];
	// A private copy with a closing zero keeps the string bounded and its length matching its
	// bytes even if the name changes meanwhile.
	__builtin_memcpy(name, t->comm, 16);
	name[16] = 0;
	if (!escape) {
		(void)seq_write(m, name, KLIBC(strlen)(name));
		return;
	}
	// Status is read line by line, so a newline in a name is written as backslash and n, and a
	// backslash is doubled to keep the two apart.
	for (const char *c = name; *c; c++) {
		if (*c == '\n')
			seq_puts(m, "\\n");
		else if (*c == '\\')
			seq_puts(m, "\\\\");
		else
			seq_putc(m, *c);
	}
}

int proc_status_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t)
{
	seq_puts(m, "Name:\t");
	proc_name_text(m, t, true);
	seq_putc(m, '\n');
	// A task without an fs gets no Umask line; a umask of 022 prints as 0022.
	if (t->fs)
		seq_printf(m, "Umask:\t%#04o\n", t->fs->umask);
	seq_puts(m, "State:\t");
	seq_puts(m, state_text(t));
	// Many labels from here on open with the newline that ends the line before, so a line added or
	// taken out must keep that chain.
	seq_put_signed_decimal(m, "\nTgid:\t", __task_pid_nr_ns(t, PIDTYPE_TGID, ns));
	seq_put_signed_decimal(m, "\nNgid:\t", 0);
	seq_put_signed_decimal(m, "\nPid:\t", pid_nr_ns(p, ns));
	seq_put_signed_decimal(m, "\nPPid:\t", parent_tgid(t, ns));
	seq_put_signed_decimal(m, "\nTracerPid:\t", tracer_pid(t, ns));
	const cred *c = t->real_cred;
	// Ids are named in the user namespace of whoever opened the file, falling back to the initial
	// one.
	user_namespace *un = m->f && m->f->f_cred ? m->f->f_cred->user_ns : &init_user_ns;
	seq_put_unsigned_decimal(m, "\nUid:\t", from_kuid_munged(un, c->uid));
	seq_put_unsigned_decimal(m, "\t", from_kuid_munged(un, c->euid));
	seq_put_unsigned_decimal(m, "\t", from_kuid_munged(un, c->suid));
	seq_put_unsigned_decimal(m, "\t", from_kuid_munged(un, c->fsuid));
	seq_put_unsigned_decimal(m, "\nGid:\t", from_kgid_munged(un, c->gid));
	seq_put_unsigned_decimal(m, "\t", from_kgid_munged(un, c->egid));
	seq_put_unsigned_decimal(m, "\t", from_kgid_munged(un, c->sgid));
	seq_put_unsigned_decimal(m, "\t", from_kgid_munged(un, c->fsgid));
	// The capacity of the descriptor table, not the number of open files.
	seq_put_unsigned_decimal(m, "\nFDSize:\t", t->files ? t->files->slots->capacity : 0);
	seq_puts(m, "\nGroups:\t");
	if (const group_info *g = c->group_info)
		for (u32 k = 0; k < g->ngroups; k++)
			seq_put_unsigned_decimal(m, k ? " " : "", from_kgid_munged(un, g->gid[k]));
	seq_putc(m, ' ');
	ns_numbers(m, "\nNStgid:", t, PIDTYPE_TGID, ns);
	ns_numbers(m, "\nNSpid:", t, PIDTYPE_PID, ns);
	ns_numbers(m, "\nNSpgid:", t, PIDTYPE_PGID, ns);
	ns_numbers(m, "\nNSsid:", t, PIDTYPE_SID, ns);
	seq_putc(m, '\n');
	bool kthread = t->flags & TASK_FLAG_KERNEL_THREAD;
	seq_printf(m, "Kthread:\t%c\n", kthread ? '1' : '0');
	// Without an mm, as for a kernel thread, the whole block of memory lines is missing rather
	// than zero.
	if (mm_struct *mm = task_mm_acquire(t)) {
		memory_lines(m, mm);
		seq_printf(m, "CoreDumping:\t%d\n", t->signal && t->signal->core_state ? 1 : 0);
		seq_printf(m, "THP_enabled:\t%d\n", 0);
		seq_printf(m, "untag_mask:\t%#lx\n", 0xfffffffful);
		mm_users_put(mm);
	}
	signal_view v;
	signals_read(t, &v);
	seq_put_signed_decimal(m, "Threads:\t", v.threads);
	seq_put_unsigned_decimal(m, "\nSigQ:\t", v.queued);
	seq_put_unsigned_decimal(m, "/", v.limit);
	seq_putc(m, '\n');
	signal_set_text(m, "SigPnd:\t", v.pending);
	signal_set_text(m, "ShdPnd:\t", v.shared);
	signal_set_text(m, "SigBlk:\t", v.blocked);
	signal_set_text(m, "SigIgn:\t", v.ignored);
	signal_set_text(m, "SigCgt:\t", v.caught);
	cap_text(m, "CapInh:\t", c->cap_inheritable);
	cap_text(m, "CapPrm:\t", c->cap_permitted);
	cap_text(m, "CapEff:\t", c->cap_effective);
	cap_text(m, "CapBnd:\t", c->cap_bset);
	cap_text(m, "CapAmb:\t", c->cap_ambient);
	seq_put_signed_decimal(m, "NoNewPrivs:\t",
			       (t->task_bits & TASK_BIT_NO_NEW_PRIVILEGES) ? 1 : 0);
	seq_put_signed_decimal(m, "\nSeccomp:\t", long(t->seccomp.mode));
	seq_put_signed_decimal(m, "\nSeccomp_filters:\t", atomic_read(&t->seccomp.filter_count));
	seq_puts(m, "\nSpeculation_Store_Bypass:\tunknown");
	seq_puts(m, "\nSpeculationIndirectBranch:\tunsupported\n");
	seq_printf(m, "Cpus_allowed:\t%x\n", t->allowed_cpus);
	seq_printf(m, "Cpus_allowed_list:\t%d\n", 0);
	seq_put_unsigned_decimal(m, "voluntary_ctxt_switches:\t", t->nvcsw);
	seq_put_unsigned_decimal(m, "\nnonvoluntary_ctxt_switches:\t", t->nivcsw);
	seq_putc(m, '\n');
	return 0;
}

int proc_stat_show_process(seq_file *m, pid_namespace *ns, pid *p, task_struct *t)
{
	return stat_line(m, ns, p, t, true);
}

// Shows t's own faults, times and exit code; the children's totals and the thread count are still
// the process's.
int proc_stat_show_thread(seq_file *m, pid_namespace *ns, pid *p, task_struct *t)
{
	return stat_line(m, ns, p, t, false);
}

int proc_statm_show(seq_file *m, pid_namespace *, pid *, task_struct *t)
{
	mm_struct *mm = task_mm_acquire(t);
	if (!mm) {
		seq_puts(m, "0 0 0 0 0 0 0\n");
		return 0;
	}
	u64 shared = u64(mm->rss[MM_FILEPAGES] + mm->rss[MM_SHMEMPAGES]);
	u64 resident = u64(mm->rss[MM_ANONPAGES]) + shared;
	// Rounded as in text_bytes, but in pages and without the cap by exec_pages: 0x1800 to 0x3200
	// gives 3.
	u64 text = mm->code_start > mm->code_end
		       ? 0
		       : (((mm->code_end + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1)) -
			  (mm->code_start & ~(PAGE_BYTES - 1))) /
			     PAGE_BYTES;
	u64 data = u64(mm->data_pages) + mm->stack_pages;
	seq_put_unsigned_decimal(m, "", mm->total_vm);
	seq_put_unsigned_decimal(m, " ", resident);
	seq_put_unsigned_decimal(m, " ", shared);
	seq_put_unsigned_decimal(m, " ", text);
	seq_put_unsigned_decimal(m, " ", 0);
	seq_put_unsigned_decimal(m, " ", data);
	seq_put_unsigned_decimal(m, " ", 0);
	seq_putc(m, '\n');
	mm_users_put(mm);
	return 0;
}
}
