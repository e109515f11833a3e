/*
 * Robust futex lists and the futex clean-up of a thread that leaves its
 * address space (exit or exec): every lock on its registered list that it
 * still owns is marked owner-died and a waiter woken, and the PI states it
 * owns go to their waiters. The futex state tells PI lockers whether an
 * owner is on its way out.
 */
#include "futex_internal.h"

#include <asm/current.h>
#include <asm/irqflags.h>
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/mutex.h>
#include <norva/pid.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/task_create.h>
#include <norva/user_copy.h>

namespace
{

/* A big-endian pointer word of the list: false on a fault. */
bool list_word_read(unsigned long addr, u32 *out)
{
	be32 w;
	if (_copy_from_user(&w, reinterpret_cast<const void *>(addr), sizeof(w)))
		return false;
	*out = be32_to_cpu(w);
	return true;
}

inline void state_set(task_struct *t, u32 state)
{
	unsigned long irq = arch_local_irq_save();
	t->futex.state = state;
	arch_local_irq_restore(irq);
}

inline void wake_one(u32 *uaddr)
{
	(void)futex_wake_matching(uaddr, FUTEXF_SIZE_32 | FUTEXF_SHARED, nullptr, 1, 0xffffffffu);
}

} // namespace

extern "C" {

int futex_owner_death(u32 *uaddr, task_struct *t, bool pi, bool pending)
{
	if ((reinterpret_cast<uintptr_t>(uaddr) & 3) || !user_range_ok(uaddr, sizeof(u32)))
		return -1;
	u32 tid = futex_task_tid(t);
	for (;;) {
		u32 uval;
		if (futex_word_read(&uval, uaddr))
			return -1;
		if ((uval & FUTEX_OWNER_MASK) != tid) {
			/* A lock taken in user space just before the end: nobody owns it yet. */
			if (pending && !pi &&
			    (!(uval & FUTEX_OWNER_MASK) || !(uval & FUTEX_WAITERS_BIT)))
				wake_one(uaddr);
			return 0;
		}
		u32 newval = (uval & FUTEX_WAITERS_BIT) | FUTEX_OWNER_DIED;
		u32 cur;
		int err = futex_word_cmpxchg_nofault(&cur, uaddr, uval, newval);
		if (err == -EFAULT) {
			if (futex_word_fault_in(uaddr))
				return -1;
			continue;
		}
		if (err == -EAGAIN)
			continue;
		if (err) {
			WARN_ON_ONCE(1);
			return err;
		}
		if (cur != uval)
			continue;
		/* PI waiters are the PI state release's. */
		if (!pi && (uval & FUTEX_WAITERS_BIT))
			wake_one(uaddr);
		return 0;
	}
}

u32 futex_robust_list_walk(task_struct *t, unsigned long head)
{
	u32 list, offset_word, pending_word;
	if (!user_range_ok(reinterpret_cast<const void *>(head), ROBUST_HEAD_SIZE) ||
	    !list_word_read(head, &list) || !list_word_read(head + 4, &offset_word) ||
	    !list_word_read(head + ROBUST_PENDING_WORD, &pending_word))
		return 0;
	long offset = long(s32(offset_word));
	unsigned long entry = list & ~1u, pending = pending_word & ~1u;
	bool pi = list & 1, pending_pi = pending_word & 1;
	u32 walked = 0;
	while (entry != head) {
		u32 next;
		bool next_ok = list_word_read(entry, &next);
		if (entry != pending &&
		    futex_owner_death(reinterpret_cast<u32 *>(entry + offset), t, pi, false))
			return walked;
		walked++;
		if (!next_ok)
			break;
		entry = next & ~1u;
		pi = next & 1;
		if (walked >= ROBUST_WALK_LIMIT)
			break;
	}
	if (pending)
		(void)futex_owner_death(reinterpret_cast<u32 *>(pending + offset), t, pending_pi,
					true);
	return walked;
}

void futex_thread_teardown(task_struct *t)
{
	mutex_lock(&t->futex.exit_mutex);
	state_set(t, FUTEX_TASK_EXITING);
	if (t->futex.robust_head) {
		(void)futex_robust_list_walk(t, t->futex.robust_head);
		t->futex.robust_head = 0;
	}
	/* A record never set up by creation (the initial task's) owns no PI state. */
	if (t->futex.pi_owned.next && !list_empty(&t->futex.pi_owned))
		futex_pi_states_release(t);
	state_set(t, FUTEX_TASK_DEAD);
	mutex_unlock(&t->futex.exit_mutex);
}

void futex_state_reset_after_exec(task_struct *t)
{
	state_set(t, FUTEX_TASK_RUNNING);
}

void futex_teardown_abort(task_struct *t) NO_THREAD_SAFETY_ANALYSIS
{
	if (t->futex.state == FUTEX_TASK_EXITING)
		mutex_unlock(&t->futex.exit_mutex);
	state_set(t, FUTEX_TASK_DEAD);
}

long robust_list_set_call(unsigned long head, u32 len)
{
	if (len != ROBUST_HEAD_SIZE)
		return -EINVAL;
	get_current()->futex.robust_head = head;
	return 0;
}

long robust_list_get_call(int tid, unsigned long *head_out, u32 *len_out)
{
	task_struct *p;
	if (!tid) {
		p = get_current();
		task_get(p);
	} else {
		p = pid_get_task_by_number(tid);
		if (!p)
			return -ESRCH;
	}
	long ret = down_read_killable(&p->signal->exec_update_lock);
	if (ret) {
		task_put(p);
		return ret;
	}
	unsigned long head = 0;
	if (ptrace_access_allowed(p, ACCESS_READ | ACCESS_REAL_IDS))
		head = p->futex.robust_head;
	else
		ret = -EPERM;
	up_read(&p->signal->exec_update_lock);
	task_put(p);
	if (ret)
		return ret;
	be32 len = cpu_to_be32(ROBUST_HEAD_SIZE), word = cpu_to_be32(u32(head));
	if (_copy_to_user(len_out, &len, sizeof(len)))
		return -EFAULT;
	if (_copy_to_user(head_out, &word, sizeof(word)))
		return -EFAULT;
	return 0;
}

} // extern "C"
