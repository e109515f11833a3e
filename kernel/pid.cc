/*
 * Process-ID records: allocating one number per namespace level, freeing
 * them, and the lookups by number.
 */
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/slab.h>

namespace
{

DEFINE_SPINLOCK(pid_alloc_lock);

bool pid_may_request(pid_namespace *ns)
{
	return ns_capable(ns->user_ns, CAP_CHECKPOINT_RESTORE) ||
	       ns_capable(ns->user_ns, CAP_SYS_ADMIN);
}

pid_namespace *pid_ns_at_level(pid_namespace *ns, unsigned level)
{
	while (ns->level > level)
		ns = ns->parent;
	return ns;
}

/* Removes the numbers of levels [from, pid level]. The lock is held. */
void pid_numbers_remove(pid *p, unsigned from)
{
	for (unsigned i = from; i <= p->level; i++)
		idr_remove(&p->numbers[i].ns->numbers, p->numbers[i].nr);
}

void pid_free_rcu(rcu_callback *head)
{
	kfree(reinterpret_cast<char *>(head) - __builtin_offsetof(pid, rcu));
}

} // namespace

extern "C" {

constinit pid_namespace init_pid_ns = {
    .numbers = IDR_INIT(init_pid_ns.numbers),
    .pid_alloc_word = PIDNS_ACCEPTING,
    .child_reaper = &init_task, /* until init takes the role */
    .level = 0,
    .pid_max = PID_MAX_DEFAULT,
    .parent = nullptr,
    .user_ns = &init_user_ns,
};

pid *pid_alloc(pid_namespace *ns, const int *requested, unsigned count)
{
	if (count > ns->level + 1)
		return error_ptr<pid>(-EINVAL);
	/* Requested numbers fill the innermost levels first. */
	pid_namespace *level_ns = ns;
	for (unsigned k = 0; k < count; k++, level_ns = level_ns->parent) {
		if (requested[k] < 1 || requested[k] >= level_ns->pid_max)
			return error_ptr<pid>(-EINVAL);
		if (!pid_may_request(level_ns))
			return error_ptr<pid>(-EPERM);
	}

	size_t size = sizeof(pid) + (ns->level + 1) * sizeof(pid_number);
	auto *p = static_cast<pid *>(kzalloc(size, GFP_KERNEL));
	if (!p)
		return error_ptr<pid>(-ENOMEM);
	refcount_set(&p->count, 1);
	p->level = ns->level;
	for (list_head &h : p->tasks)
		INIT_LIST_HEAD(&h);

	int err = 0;
	spin_lock(&pid_alloc_lock);
	if (ns->pid_alloc_word == PIDNS_ACCEPTING)
		ns->numbers.idr_next = 0;
	unsigned done = ns->level + 1; /* lowest level holding a number */
	for (int i = ns->level; i >= 0; i--) {
		pid_namespace *at = pid_ns_at_level(ns, i);
		unsigned k = ns->level - i;
		int nr;
		if (k < count) {
			nr = idr_alloc(&at->numbers, nullptr, requested[k], requested[k] + 1,
				       GFP_ATOMIC);
			if (nr == -ENOSPC)
				nr = -EEXIST;
		} else {
			int start = static_cast<int>(at->numbers.idr_next) > PID_RESERVED
					? PID_RESERVED
					: 1;
			nr =
			    idr_alloc_cyclic(&at->numbers, nullptr, start, at->pid_max, GFP_ATOMIC);
			if (nr == -ENOSPC)
				nr = -EAGAIN;
		}
		if (nr >= 0 && !at->child_reaper && nr != 1) {
			idr_remove(&at->numbers, nr);
			nr = -EINVAL;
		}
		if (nr < 0) {
			err = nr;
			break;
		}
		p->numbers[i] = {nr, at};
		done = i;
	}
	for (unsigned i = 0; !err && i <= p->level; i++)
		if (!(p->numbers[i].ns->pid_alloc_word & PIDNS_ACCEPTING))
			err = -ENOMEM;
	if (err) {
		pid_numbers_remove(p, done);
		spin_unlock(&pid_alloc_lock);
		kfree(p);
		return error_ptr<pid>(err);
	}
	for (unsigned i = 0; i <= p->level; i++) {
		pid_namespace *at = p->numbers[i].ns;
		idr_replace(&at->numbers, p, p->numbers[i].nr);
		at->pid_alloc_word++;
	}
	spin_unlock(&pid_alloc_lock);
	return p;
}

void pid_free(pid *p)
{
	spin_lock(&pid_alloc_lock);
	for (unsigned i = 0; i <= p->level; i++)
		p->numbers[i].ns->pid_alloc_word--;
	pid_numbers_remove(p, 0);
	spin_unlock(&pid_alloc_lock);
	put_pid(p);
}

void put_pid(pid *p)
{
	if (p && refcount_dec_and_test(&p->count))
		call_rcu(&p->rcu, pid_free_rcu);
}

pid *find_pid_ns(int nr, pid_namespace *ns)
{
	return static_cast<pid *>(idr_find(&ns->numbers, nr));
}

int pid_nr_ns(const pid *p, const pid_namespace *ns)
{
	if (!p || ns->level > p->level || p->numbers[ns->level].ns != ns)
		return 0;
	return p->numbers[ns->level].nr;
}

void pid_ns_disable_allocation(pid_namespace *ns)
{
	spin_lock(&pid_alloc_lock);
	ns->pid_alloc_word &= ~PIDNS_ACCEPTING;
	spin_unlock(&pid_alloc_lock);
}

} // extern "C"
