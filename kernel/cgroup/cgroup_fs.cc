/*
 * The cgroup2 file system over the node file system: the hierarchy's
 * directory operations (mkdir makes a cgroup, rmdir takes one offline),
 * the base interface files, /proc/<pid>/cgroup, /proc/cgroups, the mount
 * point under /sys/fs and the settings files under /sys/kernel, and the
 * core's start-up.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cgroup.h>
#include <norva/cred.h>
#include <norva/ctype.h>
#include <norva/err.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/kernfs.h>
#include <norva/kobject.h>
#include <norva/jiffies.h>
#include <norva/kstrtox.h>
#include <norva/nsproxy.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/sysfs.h>
#include <norva/timekeeping.h>

#include "cgroup_internal.h"

extern "C" {
// Set by the first cgroup2 mount attempt and not cleared in this code. Until then
// /proc/<pid>/cgroup leaves the default hierarchy out, and /proc/cgroups prints no hint about v2.
bool cgroup2_visible = false;
bool cgroup_favordynmods_default = false;
bool cgroup_no_v1_named = false;
bool cgroup_debug_files = false;
bool cgroup_v1_proc = true;
}

namespace
{

constexpr u32 CGROUP2_MAGIC = 0x63677270;

char *strip(char *s)
{
	return cgroup_strip(s);
}

// The order of the tests matters: a threaded cgroup is reported as such before its validity as a
// domain is looked at, and plain "domain" is what remains when the three special cases fail.
int type_show(seq_file *sf, cgroup *c)
{
	if (cgroup_is_threaded(c))
		seq_puts(sf, "threaded\n");
	else if (!cgroup_is_valid_domain(c))
		seq_puts(sf, "domain invalid\n");
	else if (cgroup_is_thread_root(c))
		seq_puts(sf, "domain threaded\n");
	else
		seq_puts(sf, "domain\n");
	return 0;
}

/* Switching to threaded mode: only an empty subtree switches, so no task is re-homed. */
ssize_t type_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	if (strcmp(strip(buf), "threaded"))
		return -EINVAL;
	// On success this returns with cgroup_tree_mutex held, so each later outcome sets ret and
	// falls through to the single unlock instead of returning early.
	cgroup *c = cgroup_lock_live(of->kn);
	if (!c)
		return -ENODEV;
	ssize_t ret = ssize_t(bytes);
	// The file is marked CFT_NOT_ON_ROOT, so c has a parent here and parent->domain can be read
	// without a null test.
	cgroup *parent = cgroup_parent(c);
	if (cgroup_is_threaded(c)) {
		/* already threaded */
	} else if (cgroup_is_populated(c)) {
		ret = -EOPNOTSUPP;
	} else if (!cgroup_is_valid_domain(parent->domain) ||
		   !cgroup_can_be_thread_root(parent->domain)) {
		ret = -EOPNOTSUPP;
	} else {
		cgroup *domain = parent->domain;
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		// Descendants that were already threaded follow c to the new domain. A descendant that is
		// not threaded keeps its domain pointer. The walk and the parent's counter change under
		// cgroup_set_lock, so holders of that lock don't see half of the switch.
		for (cgroup *d = nullptr; (d = cgroup_next_descendant_pre(d, c));)
			if (d == c || cgroup_is_threaded(d))
				d->domain = domain;
		// Counts direct children switched to threaded mode; cgroup_destroy takes it back when such
		// a child goes offline, so the two must stay paired.
		parent->nr_threaded_children++;
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
	}
	mutex_unlock(&cgroup_tree_mutex);
	return ret;
}

/* Every task of c's own sets, leaders only when procs: ids in the reader's namespace. */
int tasks_show(seq_file *sf, cgroup *c, bool procs)
{
	pid_namespace *ns = task_active_pid_ns(get_current());
	int count = 0;
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	for (list_head *l = c->links.next; l != &c->links; l = l->next) {
		cgroup_membership_set *s = list_entry(l, cgroup_membership_link, cgroup_node)->set;
		count += s->nr_tasks;
		// Dying tasks are counted only for the process list, matching the second pass, which
		// visits the third list head only when procs is set.
		for (list_head *t = s->dying_tasks.next; procs && t != &s->dying_tasks; t = t->next)
			count++;
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	/* Room for tasks that join while the list is copied: they are left out. */
	int room = count + 8;
	// With 20 tasks counted there is room for 28 ids. The second pass stops at n == room, so a
	// burst of joins between the passes shortens the listing rather than overrunning the array.
	int *ids = static_cast<int *>(kmalloc(sizeof(int) * size_t(room), GFP_KERNEL));
	if (!ids)
		return -ENOMEM;
	int n = 0;
	rcu_read_lock();
	irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	for (list_head *l = c->links.next; l != &c->links; l = l->next) {
		cgroup_membership_set *s = list_entry(l, cgroup_membership_link, cgroup_node)->set;
		/* Processes include leaders that died before their threads. */
		list_head *heads[3] = {&s->tasks, &s->migrating_tasks, &s->dying_tasks};
		for (int h = 0; h < (procs ? 3 : 2); h++) {
			for (list_head *t = heads[h]->next; t != heads[h] && n < room;
			     t = t->next) {
				task_struct *task = static_cast<task_struct *>(
				    record_of(t, task_head, cgroup_set_node));
				// A process is listed once, through its leader. In the thread listing this test is
				// off and each task gives its own line.
				if (procs && task->group_leader != task)
					continue;
				/* A thread group with no live thread left is gone already. */
				if ((task->flags & TASK_FLAG_EXITING) &&
				    !atomic_read(&task->signal->live))
					continue;
				// A task that has no id in the reader's pid namespace yields 0 and is left out of
				// the listing.
				int id = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
				if (id > 0)
					ids[n++] = id;
			}
		}
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	rcu_read_unlock();
	for (int i = 0; i < n; i++)
		seq_printf(sf, "%d\n", ids[i]);
	kfree(ids);
	return 0;
}

// Threads of one process may be spread over several threaded cgroups, so a process list has no
// clear meaning there. Reading fails with -EOPNOTSUPP, while cgroup.threads still works.
int procs_show(seq_file *sf, cgroup *c)
{
	if (cgroup_is_threaded(c))
		return -EOPNOTSUPP;
	return tasks_show(sf, c, true);
}

int threads_show(seq_file *sf, cgroup *c)
{
	return tasks_show(sf, c, false);
}

// Backs files that exist but have nothing to report, such as cgroup.controllers: a read succeeds
// and returns no text.
int empty_show(seq_file *, cgroup *)
{
	return 0;
}

int events_show(seq_file *sf, cgroup *c)
{
	seq_printf(sf, "populated %d\n", cgroup_is_populated(c) ? 1 : 0);
	seq_printf(sf, "frozen %d\n", (c->flags & (1ul << CGROUP_FLAG_FROZEN)) ? 1 : 0);
	return 0;
}

// CGROUP_LIMIT_MAX is the stored form of "no limit" and is printed as the word limit_parse
// accepts, so a value read from the file can be written back.
void limit_show(seq_file *sf, int value)
{
	if (value == CGROUP_LIMIT_MAX)
		seq_puts(sf, "max\n");
	else
		seq_printf(sf, "%d\n", value);
}

int max_descendants_show(seq_file *sf, cgroup *c)
{
	limit_show(sf, c->max_descendants);
	return 0;
}

int max_depth_show(seq_file *sf, cgroup *c)
{
	limit_show(sf, c->max_depth);
	return 0;
}

int stat_show(seq_file *sf, cgroup *c)
{
	seq_printf(sf, "nr_descendants %d\n", c->nr_descendants);
	seq_printf(sf, "nr_dying_descendants %d\n", c->nr_dying_descendants);
	return 0;
}

/* "max" or a non-negative int with a base prefix. */
int limit_parse(char *buf, int *value)
{
	char *s = strip(buf);
	if (!strcmp(s, "max")) {
		*value = CGROUP_LIMIT_MAX;
		return 0;
	}
	// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. A negative
	// number parses but is refused with -ERANGE, and *value is left alone on any failure.
	int v;
	if (int err = kstrtoint(s, 0, &v))
		return err;
	if (v < 0)
		return -ERANGE;
	*value = v;
	return 0;
}

ssize_t limit_write(kernfs_open_record *of, char *buf, size_t bytes, bool depth)
{
	int value;
	if (int err = limit_parse(buf, &value))
		return err;
	cgroup *c = cgroup_lock_live(of->kn);
	if (!c)
		return -ENODEV;
	// The store happens under the tree mutex, which cgroup_dir_create also holds while it
	// compares. Lowering a limit removes nothing: with 5 descendants and a new limit of 3, the 5
	// stay and further mkdir calls fail until the count is below 3.
	if (depth)
		c->max_depth = value;
	else
		c->max_descendants = value;
	mutex_unlock(&cgroup_tree_mutex);
	return ssize_t(bytes);
}

ssize_t max_descendants_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	return limit_write(of, buf, bytes, false);
}

ssize_t max_depth_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	return limit_write(of, buf, bytes, true);
}

ssize_t subtree_control_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	/* No controller exists: any name is unknown. */
	for (char *s = buf; *s; s++)
		if (!isspace(*s))
			return -EINVAL;
	// A blank write changes nothing, but the cgroup is still looked up so that a write to one
	// already offline reports -ENODEV rather than success.
	cgroup *c = cgroup_lock_live(of->kn);
	if (!c)
		return -ENODEV;
	mutex_unlock(&cgroup_tree_mutex);
	return ssize_t(bytes);
}

int freeze_show(seq_file *sf, cgroup *c)
{
	seq_printf(sf, "%d\n", c->freezer.freeze ? 1 : 0);
	return 0;
}

int stat_local_show(seq_file *sf, cgroup *c)
{
	seq_printf(sf, "frozen_usec %llu\n", (unsigned long long)cgroup_frozen_usec(c));
	return 0;
}

// The number is parsed and range-checked before the lock is taken, so bad input costs no
// contention on the tree mutex. "0" thaws and "1" freezes; 2 or -1 gives -ERANGE.
ssize_t freeze_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	int v;
	if (int err = kstrtoint(strip(buf), 0, &v))
		return err;
	if (v != 0 && v != 1)
		return -ERANGE;
	cgroup *c = cgroup_lock_live(of->kn);
	if (!c)
		return -ENODEV;
	cgroup_freeze_set(c, v);
	mutex_unlock(&cgroup_tree_mutex);
	return ssize_t(bytes);
}

ssize_t kill_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	int v;
	if (int err = kstrtoint(strip(buf), 0, &v))
		return err;
	// Killing has no opposite, so 1 is the one accepted value; even 0 is refused with -ERANGE.
	if (v != 1)
		return -ERANGE;
	cgroup *c = cgroup_lock_live(of->kn);
	if (!c)
		return -ENODEV;
	ssize_t ret = ssize_t(bytes);
	// A threaded cgroup may hold just some threads of a process, while a kill hits whole
	// processes, so the request is refused there.
	if (cgroup_is_threaded(c))
		ret = -EOPNOTSUPP;
	else
		cgroup_kill_subtree(c);
	mutex_unlock(&cgroup_tree_mutex);
	return ret;
}

/* Whether cr may write the node: owner, group or other bits, or root. */
bool node_writable(kernfs_node *kn, const cred *cr)
{
	if (cr->fsuid.val == 0)
		return true;
	// A node without attributes counts as owned by 0:0. The first class that matches decides
	// alone: with mode 0020 the owner is refused even if the group would also match, because the
	// group test is not reached.
	u32 uid = kn->attrs ? kn->attrs->uid : 0, gid = kn->attrs ? kn->attrs->gid : 0;
	if (cr->fsuid.val == uid)
		return kn->mode & 0200;
	if (cr->fsgid.val == gid)
		return kn->mode & 0020;
	return kn->mode & 0002;
}

/* The common ancestor of two cgroups of one hierarchy. */
cgroup *common_ancestor(cgroup *a, cgroup *b)
{
	// Raises the deeper cgroup to the other's level, then climbs both in step until they meet.
	// From levels 3 and 1, a climbs twice and then both climb together. Both must belong to one
	// hierarchy, whose root ends the climb at the latest.
	while (a->level > b->level)
		a = cgroup_parent(a);
	while (b->level > a->level)
		b = cgroup_parent(b);
	while (a != b) {
		a = cgroup_parent(a);
		b = cgroup_parent(b);
	}
	return a;
}

// A cgroup counts as its own descendant, so a namespace's root is itself a permitted source or
// destination in delegation_allows_move.
bool is_descendant(cgroup *c, cgroup *ancestor)
{
	for (; c; c = cgroup_parent(c))
		if (c == ancestor)
			return true;
	return false;
}

/* With nsdelegate, a namespace moves tasks only within its root's subtree. */
bool delegation_allows_move(cgroup *src, cgroup *dst, cgroup_namespace *ns)
{
	if (!(load_once(cgroup_default_hierarchy.flags) & CGROUP_HIER_NSDELEGATE))
		return true;
	// A null root stands for the initial namespace, which is not confined. Otherwise both ends
	// must lie inside: with root /a, a move from /a/x to /a/y passes, but one from /b to /a/x does
	// not.
	cgroup *root = cgroup_namespace_root_cgroup(ns);
	return !root || (is_descendant(src, root) && is_descendant(dst, root));
}

/* The default hierarchy's rules for a move: delegation, domains and nsdelegate. */
int default_move_check(kernfs_open_record *of, task_struct *t, cgroup *dst, bool threadgroup)
{
	cgroup *src = cgroup_of_set(t->cgroup_set, dst->hierarchy);
	/* The opener owns the task (or is root) and may write the procs file of the common
	 * ancestor of the source and the destination: a descriptor handed to a more
	 * privileged process grants nothing more. */
	const cred *opener = of->f ? of->f->f_cred : current_cred();
	if (!cgroup_writer_owns_task(opener, t))
		return -EACCES;
	// This has to come before common_ancestor, which reads src->level.
	if (!src)
		return -ESRCH;
	// Moving from /a/x to /a/y needs write access to /a/cgroup.procs, and moving from /a/x to /b
	// needs it on the root's. A user who was given only /a can thus rearrange tasks inside it but
	// can't pull in tasks from elsewhere.
	if (cgroup *com = common_ancestor(src, dst);
	    com->procs_kn && !node_writable(com->procs_kn, opener))
		return -EACCES;
	// Answers -ENOENT rather than -EACCES, as if a cgroup beyond the namespace root did not exist.
	// The namespace is the one recorded when the file was opened.
	if (!delegation_allows_move(src, dst, cgroup_file_ns(of)))
		return -ENOENT;
	if (!cgroup_is_valid_domain(dst->domain))
		return -EOPNOTSUPP;
	// Threads of a process share one domain. If /t is the domain of threaded /t/a and /t/b, one
	// thread may go from /t/a to /t/b; reaching another domain takes a move of the whole group
	// through cgroup.procs.
	if (!threadgroup && src->domain != dst->domain)
		return -EOPNOTSUPP; /* a single thread stays within its domain */
	return 0;
}

ssize_t procs_write_common(kernfs_open_record *of, char *buf, size_t bytes, bool threadgroup)
{
	// Parsing, locking and migration are shared through cgroup_move_write, and the default
	// hierarchy adds its own rules as the callback.
	return cgroup_move_write(of, buf, bytes, threadgroup, default_move_check);
}

ssize_t procs_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	return procs_write_common(of, buf, bytes, true);
}

ssize_t threads_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	return procs_write_common(of, buf, bytes, false);
}

// Each row is name, flags, show and write. cgroup_files_populate derives the file mode from which
// handlers are present and stores the row's address in the node, so the table must outlive the
// nodes. Rows marked CFT_NOT_ON_ROOT are skipped for the root, and the CFT_DELEGATABLE ones are
// also what /sys/kernel/cgroup/delegate lists.
const cgroup_file_type base_files[] = {
    {"cgroup.type", CFT_NOT_ON_ROOT, type_show, type_write},
    {"cgroup.procs", CFT_DELEGATABLE, procs_show, procs_write},
    {"cgroup.threads", CFT_DELEGATABLE, threads_show, threads_write},
    {"cgroup.controllers", 0, empty_show, nullptr},
    {"cgroup.subtree_control", CFT_DELEGATABLE, empty_show, subtree_control_write},
    {"cgroup.events", CFT_NOT_ON_ROOT, events_show, nullptr},
    {"cgroup.max.descendants", 0, max_descendants_show, max_descendants_write},
    {"cgroup.max.depth", 0, max_depth_show, max_depth_write},
    {"cgroup.stat", 0, stat_show, nullptr},
    {"cgroup.stat.local", CFT_NOT_ON_ROOT, stat_local_show, nullptr},
    {"cgroup.freeze", CFT_NOT_ON_ROOT, freeze_show, freeze_write},
    {"cgroup.kill", CFT_NOT_ON_ROOT, nullptr, kill_write},
    {"cpu.stat", 0, cgroup_cpu_stat_show, nullptr},
    {"cpu.stat.local", 0, empty_show, nullptr},
};

// For a file node owner_data is its table row; for a directory node the same field holds the
// cgroup. Code that wants the cgroup must therefore go through the parent directory.
const cgroup_file_type *entry_of(kernfs_open_record *of)
{
	return static_cast<const cgroup_file_type *>(of->kn->owner_data);
}

int file_show(seq_file *sf, void *)
{
	auto *of = static_cast<kernfs_open_record *>(sf->private_data);
	const cgroup_file_type *e = entry_of(of);
	// The RCU section covers only the lookup. The reference taken inside it keeps the cgroup while
	// show runs, which may sleep, as tasks_show does when it allocates.
	rcu_read_lock();
	cgroup *c = cgroup_of_dir(of->kn->parent);
	if (c)
		cgroup_get(c);
	rcu_read_unlock();
	if (!c)
		return -ENODEV;
	int ret = e->show ? e->show(sf, c) : -EINVAL;
	cgroup_put(c);
	return ret;
}

bool delegation_bars_write(kernfs_open_record *of, const cgroup_file_type *e);

ssize_t file_write(kernfs_open_record *of, char *buf, size_t bytes, loff_t)
{
	if (!bytes)
		return 0;
	const cgroup_file_type *e = entry_of(of);
	// The delegation test comes before the test for a handler, so inside a delegated namespace a
	// read-only file of the root cgroup answers -EPERM rather than -EINVAL.
	if (delegation_bars_write(of, e))
		return -EPERM;
	if (!e->write)
		return -EINVAL;
	// Handlers get a null cgroup and must not use it. They find theirs from of->kn with
	// cgroup_lock_live, which also checks that it is still online.
	return e->write(nullptr, of, buf, bytes);
}

// Records the opener's cgroup namespace for the life of the open file. Later writes are judged by
// that namespace even if the descriptor has been passed to a process in another one.
int file_open(kernfs_open_record *of)
{
	auto *ctx =
	    static_cast<cgroup_file_context *>(kzalloc(sizeof(cgroup_file_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	task_struct *me = get_current();
	if (me->nsproxy)
		ctx->ns =
		    record_of(init_cgroup_ns.ns.kind_ops->get_of_task(me), cgroup_namespace, ns);
	else
		ctx->ns = &init_cgroup_ns; /* not counted */
	of->priv = ctx;
	return 0;
}

void file_release(kernfs_open_record *of)
{
	auto *ctx = static_cast<cgroup_file_context *>(of->priv);
	if (!ctx)
		return;
	ctx->ns->ns.kind_ops->put_ref(&ctx->ns->ns);
	kfree(ctx);
	of->priv = nullptr;
}

constexpr kernfs_file_ops cgroup_file_ops = {
    .open = file_open,
    .release = file_release,
    .show = file_show,
    .max_write_len = 4096,
    .write = file_write,
};

// Takes c offline and removes its directory, for rmdir and for a failed mkdir. Both refusals,
// tasks in c's own sets and an online child, come before the first change, so -EBUSY leaves c as
// it was. Children already offline don't block removal.
int cgroup_destroy(cgroup *c) REQUIRES(cgroup_tree_mutex)
{
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	bool busy = c->self.nr_populated_sets != 0;
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	if (busy)
		return -EBUSY;
	for (cgroup *child = nullptr; (child = cgroup_next_child(child, c));)
		if (cgroup_is_online(child))
			return -EBUSY;
	// From here on cgroup_lock_live refuses c, so no later mkdir, move or settings write can start
	// on it. Holding the tree mutex keeps those already running out of the way.
	c->self.flags &= ~CGROUP_STATE_ONLINE;
	irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	for (list_head *l = c->links.next; l != &c->links; l = l->next)
		list_entry(l, cgroup_membership_link, cgroup_node)->set->dead = true;
	bool frozen = c->flags & (1ul << CGROUP_FLAG_FROZEN);
	// Each ancestor trades one live descendant for a dying one, which is why mkdir limits count
	// only live cgroups. A frozen c also leaves the frozen count, as otherwise that count could
	// exceed the number of live descendants.
	for (cgroup *a = cgroup_parent(c); a; a = cgroup_parent(a)) {
		a->nr_descendants--;
		a->nr_dying_descendants++;
		if (frozen)
			a->freezer.nr_frozen_descendants--;
	}
	if (cgroup_is_threaded(c))
		cgroup_parent(c)->nr_threaded_children--;
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	c->self.flags &= ~CGROUP_STATE_VISIBLE;
	c->procs_kn = nullptr;
	irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	bool had_events = c->events_file.kn;
	c->events_file.kn = nullptr;
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	if (had_events)
		(void)timer_delete_sync(&c->events_file.timer);
	kernfs_remove_subtree(c->kn);
	// c may be freed from this point, so callers must not read it after a successful return.
	cgroup_put(c); /* the initial reference */
	return 0;
}

int cgroup_dir_create(kernfs_node *parent_kn, const char *name, u16 mode)
{
	// A newline in a name would let one cgroup forge extra lines in line-based files such as
	// /proc/<pid>/cgroup.
	if (strchr(name, '\n'))
		return -EINVAL;
	cgroup *parent = cgroup_lock_live(parent_kn);
	if (!parent)
		return -ENODEV;
	int err = 0;
	int level = 0;
	// Limits bind from each ancestor, with level as the distance from the new cgroup's parent.
	// With max.depth 2 on /a, creating /a/b sees level 0 and /a/b/c sees level 1, both allowed;
	// /a/b/c/d sees level 2 and fails with -EAGAIN. A max.descendants of 0 forbids children
	// altogether.
	for (cgroup *a = parent; a; a = cgroup_parent(a), level++) {
		if (a->nr_descendants >= a->max_descendants || level >= a->max_depth) {
			err = -EAGAIN;
			break;
		}
	}
	cgroup *c = nullptr;
	if (!err) {
		c = static_cast<cgroup *>(kzalloc(sizeof(cgroup), GFP_KERNEL));
		if (!c)
			err = -ENOMEM;
	}
	// c is not yet linked anywhere, so up to the creation of the directory a failure needs only a
	// plain free, plus cgroup_stat_state_exit once the statistics state exists.
	if (!err) {
		c->self.owner = c;
		err = cgroup_stat_state_init(&c->self);
		if (err)
			kfree(c);
	}
	if (err) {
		mutex_unlock(&cgroup_tree_mutex);
		return err;
	}
	const cred *cr = current_cred();
	// The directory belongs to the creator's fsuid and fsgid, and cgroup_files_populate copies
	// that owner to the files. A cgroup made by an ordinary user can therefore be managed by that
	// user.
	kernfs_node *kn = kernfs_make_dir(parent->kn, name, u16(mode & 0777), cr->fsuid.val,
					  cr->fsgid.val, c, nullptr);
	if (is_error_ptr(kn)) {
		cgroup_stat_state_exit(&c->self);
		kfree(c);
		mutex_unlock(&cgroup_tree_mutex);
		return int(ptr_error(kn));
	}
	cgroup_record_init(c);
	c->self.parent = &parent->self;
	c->hierarchy = parent->hierarchy;
	c->level = parent->level + 1;
	c->kn = kn;
	c->self.serial = cgroup_next_serial();
	/* An empty cgroup under a freeze starts frozen. */
	bool frozen = parent->freezer.e_freeze;
	if (frozen) {
		c->freezer.e_freeze = true;
		c->flags |= (1ul << CGROUP_FLAG_FREEZE) | (1ul << CGROUP_FLAG_FROZEN);
		c->freezer.freeze_start_ns = u64(ktime_get());
	}
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	// Mirrors the accounting in cgroup_destroy: each ancestor gains a live descendant, and a
	// frozen one if c starts frozen. It must be done before the files are made, since a failure
	// there is undone through cgroup_destroy, which subtracts again.
	for (cgroup *a = parent; a; a = cgroup_parent(a)) {
		a->nr_descendants++;
		if (frozen)
			a->freezer.nr_frozen_descendants++;
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	list_add_tail(&c->self.sibling, &parent->self.children);
	atomic_inc(&c->hierarchy->nr_cgroups);
	// The child pins its parent, so walks up through cgroup_parent stay valid for as long as the
	// child's record exists.
	cgroup_get(parent);
	kernfs_node_get_ref(kn); /* dropped when the record is freed */
	err = cgroup_files_populate(c);
	// By now c is linked and counted, so a plain free would not do. A new cgroup has no tasks or
	// children, so cgroup_destroy is not expected to refuse, and the warning reports it if it
	// does.
	if (err)
		WARN_ON_ONCE(cgroup_destroy(c));
	else
		kernfs_activate_subtree(kn);
	mutex_unlock(&cgroup_tree_mutex);
	return err;
}

int cgroup_dir_remove(kernfs_node *kn)
{
	cgroup *c = cgroup_lock_live(kn);
	if (!c)
		return 0;
	/* The caller holds an active reference on kn: removal must not wait for it. */
	kernfs_drop_active_protection(kn);
	// Fetched before cgroup_destroy, which may drop the last reference to c. The parent itself
	// can't go offline meanwhile, because that needs the tree mutex held here.
	cgroup *parent = cgroup_parent(c);
	int err = cgroup_destroy(c);
	if (!err && parent) {
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		// The removal may have been what the parent was waiting for, so its release condition is
		// looked at again, under the set lock.
		cgroup_release_check(parent);
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
	}
	kernfs_restore_active_protection(kn);
	mutex_unlock(&cgroup_tree_mutex);
	return err;
}

int cgroup_show_path(seq_file *sf, kernfs_node *kn, kernfs_hierarchy *)
{
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int n = kernfs_node_path(kn, buf, 4096);
	if (n >= 0)
		seq_puts(sf, buf);
	kfree(buf);
	return n < 0 ? n : 0;
}

/* Mounting. */
void cgroup2_context_free(fs_context *fc)
{
	kfree(fc->fs_private);
	fc->fs_private = nullptr;
	kernfs_instance_context_free(fc);
}

/* The cgroup2 options: flags without values, each its hierarchy bit. */
const fs_param_entry cgroup2_params[] = {
    {"nsdelegate", nullptr, 0, 0, nullptr},
    {"favordynmods", nullptr, 1, 0, nullptr},
    {"memory_localevents", nullptr, 2, 0, nullptr},
    {"memory_recursiveprot", nullptr, 3, 0, nullptr},
    {"memory_hugetlb_accounting", nullptr, 4, 0, nullptr},
    {"pids_localevents", nullptr, 5, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};
// Indexed by the number in the matching cgroup2_params row, which is what fs_parse returns, and by
// position in cgroup2_show_options. The two tables must therefore keep the same order: row 3,
// memory_recursiveprot, selects CGROUP_HIER_MEMORY_RECURSIVE.
constexpr u32 cgroup2_flag_bits[] = {
    CGROUP_HIER_NSDELEGATE,       CGROUP_HIER_FAVORDYNMODS,   CGROUP_HIER_MEMORY_LOCALEVENTS,
    CGROUP_HIER_MEMORY_RECURSIVE, CGROUP_HIER_MEMORY_HUGETLB, CGROUP_HIER_PIDS_LOCALEVENTS,
};
constexpr u32 CGROUP2_FLAGS = CGROUP_HIER_NSDELEGATE | CGROUP_HIER_FAVORDYNMODS |
			      CGROUP_HIER_MEMORY_LOCALEVENTS | CGROUP_HIER_MEMORY_RECURSIVE |
			      CGROUP_HIER_MEMORY_HUGETLB | CGROUP_HIER_PIDS_LOCALEVENTS;

// Options are only collected in the mount context here; the shared hierarchy changes later, in
// cgroup2_apply_flags.
int cgroup2_parse_option(fs_context *fc, fs_parameter *param)
{
	fs_param_result result;
	int opt = fs_parse(fc, cgroup2_params, param, &result);
	if (opt < 0)
		return opt;
	static_cast<cgroup_mount_context *>(fc->fs_private)->flags |= cgroup2_flag_bits[opt];
	return 0;
}

/* The requested flags replace the default hierarchy's, from the initial namespace only. */
void cgroup2_apply_flags(fs_context *fc)
{
	nsproxy *np = get_current()->nsproxy;
	// Mounts from another cgroup namespace still succeed, but their options have no effect on the
	// shared hierarchy.
	if (!np || np->cgroup_ns != &init_cgroup_ns)
		return;
	u32 want = static_cast<cgroup_mount_context *>(fc->fs_private)->flags;
	cgroup_hierarchy *h = &cgroup_default_hierarchy;
	mutex_lock(&cgroup_tree_mutex);
	u32 kept = CGROUP2_FLAGS & ~CGROUP_HIER_FAVORDYNMODS;
	// Options replace rather than add: if nsdelegate was on and a remount asks only for
	// memory_recursiveprot, nsdelegate goes off. Bits outside kept survive. favordynmods is held
	// out of the mask because cgroup_dynmods_favor switches it, after the tree mutex is released.
	h->flags = (h->flags & ~kept) | (want & kept);
	mutex_unlock(&cgroup_tree_mutex);
	cgroup_dynmods_favor(h, want & CGROUP_HIER_FAVORDYNMODS);
}

int cgroup2_get_tree(fs_context *fc)
{
	store_once(cgroup2_visible, true);
	int err = kernfs_instance_get_tree(fc);
	if (!err)
		cgroup2_apply_flags(fc);
	return err;
}

int cgroup2_reconfigure(fs_context *fc)
{
	cgroup2_apply_flags(fc);
	return 0;
}

constexpr fs_context_callbacks cgroup2_context_ops = {
    .free = cgroup2_context_free,
    .dup = nullptr,
    .parse_option = cgroup2_parse_option,
    .parse_monolithic = nullptr,
    .get_tree = cgroup2_get_tree,
    .reconfigure = cgroup2_reconfigure,
};

int cgroup2_context_init(fs_context *fc)
{
	auto *ctx =
	    static_cast<cgroup_mount_context *>(kzalloc(sizeof(cgroup_mount_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	// Each cgroup2 mount is given the same kernfs hierarchy, so all of them show one tree and one
	// set of flags.
	ctx->kfc.hierarchy = cgroup_default_hierarchy.kf_root;
	ctx->kfc.magic = CGROUP2_MAGIC;
	ctx->hierarchy = &cgroup_default_hierarchy;
	// The boot default is turned into a requested flag, so a mount that doesn't name favordynmods
	// won't switch it off when its flags are applied.
	if (cgroup_favordynmods_default)
		ctx->flags |= CGROUP_HIER_FAVORDYNMODS;
	fc->fs_private = ctx;
	fc->ops = &cgroup2_context_ops;
	fc->global = true;
	return 0;
}

int cgroup2_show_options(seq_file *sf, kernfs_hierarchy *)
{
	u32 flags = load_once(cgroup_default_hierarchy.flags);
	for (unsigned i = 0; i < ARRAY_SIZE(cgroup2_flag_bits); i++)
		if (flags & cgroup2_flag_bits[i])
			seq_printf(sf, ",%s", cgroup2_params[i].name);
	return 0;
}

/*
 * With nsdelegate, inside a cgroup namespace only the delegatable files of
 * its root cgroup can be written: its limits stay the delegator's.
 */
bool delegation_bars_write(kernfs_open_record *of, const cgroup_file_type *e)
{
	if (kernfs_hierarchy_of(of->kn) != cgroup_default_hierarchy.kf_root ||
	    !(load_once(cgroup_default_hierarchy.flags) & CGROUP_HIER_NSDELEGATE) ||
	    (e->flags & CFT_DELEGATABLE))
		return false;
	// Only the namespace's own root cgroup is protected. Cgroups below it belong to the delegatee,
	// who may set limits there. For the initial namespace root is null and nothing is barred.
	cgroup *root = cgroup_namespace_root_cgroup(cgroup_file_ns(of));
	return root && cgroup_of_dir(of->kn->parent) == root;
}

void cgroup_kill_sb(super_block *sb)
{
	kernfs_instance_kill(sb);
}

fs_type cgroup2_fs_type = {.name = "cgroup2",
			   .flags = FS_TYPE_USERNS_MOUNT,
			   .context_init = cgroup2_context_init,
			   .parameters = cgroup2_params,
			   .super_kill = cgroup_kill_sb};

int proc_cgroups_show(seq_file *m, void *)
{
	static bool told;
	// The hint is logged on the first read after cgroup2 becomes visible and not repeated. The
	// table itself is just its header, as no controller is listed.
	if (load_once(cgroup2_visible) && !told) {
		told = true;
		_printk(KERN_INFO "/proc/cgroups lists only v1 controllers, use cgroup.controllers "
				  "of root cgroup for v2 info\n");
	}
	seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
	return 0;
}

/* /sys/kernel/cgroup: "delegate" and "features". */
ssize_t delegate_show(kobject *, kobject_attribute *, char *buf)
{
	size_t n = 0;
	// Derived from the table, so marking another row delegatable updates this list as well. The
	// present rows give cgroup.procs, cgroup.threads and cgroup.subtree_control: 13, 15 and 23
	// bytes with their newlines, 51 in total.
	for (const cgroup_file_type &e : base_files)
		if (e.flags & CFT_DELEGATABLE)
			n += size_t(snprintf(buf + n, 4096 - n, "%s\n", e.name));
	return ssize_t(n);
}

ssize_t features_show(kobject *, kobject_attribute *, char *buf)
{
	const char text[] = "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n"
			    "memory_hugetlb_accounting\npids_localevents\n";
	// The copy includes the terminating null, but the returned length leaves it out, so readers
	// see text only.
	memcpy(buf, text, sizeof(text));
	return ssize_t(sizeof(text) - 1);
}

kobject_attribute delegate_attr = {{"delegate", 0444}, delegate_show, nullptr};
kobject_attribute features_attr = {{"features", 0444}, features_show, nullptr};
sysfs_attribute *settings_attrs[] = {&delegate_attr.attr, &features_attr.attr, nullptr};
const sysfs_attribute_group settings_group = {.name = "cgroup", .attrs = settings_attrs};

int cgroup_settings_init(void)
{
	if (!kernel_kobj)
		return -ENODEV;
	return sysfs_create_group(kernel_kobj, &settings_group);
}
late_initcall(cgroup_settings_init);

/* The release stage runs on its own queue once work queues can be made. */
int cgroup_queues_init(void)
{
	// The queue is made before cgroup_legacy_init runs, and if it can't be made the legacy set-up
	// is skipped and the error returned.
	cgroup_release_queue = alloc_workqueue_noprof("cgroup_release", WQ_PERCPU, 1);
	if (!cgroup_release_queue)
		return -ENOMEM;
	return cgroup_legacy_init();
}
core_initcall(cgroup_queues_init);

} // namespace

extern "C" {

cgroup_namespace *cgroup_file_ns(kernfs_open_record *of)
{
	// Prefers the namespace recorded at open. Without an open file, as when
	// cgroup_fork_target_find passes null, the current task's own is used, and a task without an
	// nsproxy counts as being in the initial one.
	auto *ctx = of ? static_cast<cgroup_file_context *>(of->priv) : nullptr;
	if (ctx)
		return ctx->ns;
	nsproxy *np = get_current()->nsproxy;
	return np ? np->cgroup_ns : &init_cgroup_ns;
}

// Null means "no boundary", and callers rely on that: both delegation checks treat it as
// permission rather than as an error.
cgroup *cgroup_namespace_root_cgroup(cgroup_namespace *ns)
{
	if (!ns || ns == &init_cgroup_ns)
		return nullptr;
	cgroup_membership_set *set = cgroup_namespace_root_set(ns);
	return set ? set->dfl_cgroup : nullptr;
}

cgroup *cgroup_of_dir(kernfs_node *kn)
{
	return static_cast<cgroup *>(rcu_dereference(kn->owner_data));
}

// Returns 1 when the value was understood and 0 when it isn't a boolean, in which case the default
// is left as it was.
int cgroup_option_favordynmods(char *value)
{
	bool on;
	if (kstrtobool(value, &on))
		return 0;
	cgroup_favordynmods_default = on;
	return 1;
}

int cgroup_option_debug(char *)
{
	cgroup_debug_files = true;
	return 1;
}

int cgroup_option_disable(char *)
{
	return 1;
}

int cgroup_option_v1_proc(char *value)
{
	bool on;
	if (kstrtobool(value, &on))
		return 0;
	cgroup_v1_proc = on;
	return 1;
}

int cgroup_option_no_v1(char *value)
{
	// Walks the comma-separated list and acts on the exact word "named". For "cpu,named" the first
	// word has length 3 and is passed over, and the second sets the flag. Other words are ignored
	// without an error.
	for (char *p = value; p && *p;) {
		char *comma = strchr(p, ',');
		size_t len = comma ? size_t(comma - p) : strlen(p);
		if (len == 5 && !strncmp(p, "named", 5))
			cgroup_no_v1_named = true;
		p = comma ? comma + 1 : nullptr;
	}
	return 1;
}

// Accepts a cgroup's directory or a file directly inside it. A non-null result means the tree
// mutex is held and the caller must release it; null means it is not held. The online test is made
// after locking because cgroup_destroy clears that state under the same mutex.
cgroup *cgroup_lock_live(kernfs_node *kn) TRY_ACQUIRE(true, cgroup_tree_mutex)
{
	cgroup *c = cgroup_of_dir(kernfs_type(kn) == KERNFS_DIR ? kn : kn->parent);
	mutex_lock(&cgroup_tree_mutex);
	if (!c || !cgroup_is_online(c)) {
		mutex_unlock(&cgroup_tree_mutex);
		return nullptr;
	}
	return c;
}

// 0 is valid and means the writing task itself, which cgroup_write_target_task handles. Negative
// numbers give -EINVAL.
int cgroup_write_parse_pid(char *buf, int *nr)
{
	if (int err = kstrtoint(cgroup_strip(buf), 0, nr))
		return err;
	return *nr < 0 ? -EINVAL : 0;
}

// The caller must pass the same mode and task to cgroup_attach_unlock. The mode is chosen once and
// kept, because cgroup_dynmods_flag could change in between and a fresh choice might release a
// lock that was not taken.
void cgroup_attach_lock(int mode, task_struct *t) NO_THREAD_SAFETY_ANALYSIS
{
	if (mode == CGROUP_ATTACH_GLOBAL)
		percpu_rwsem_down_write(&cgroup_global_threadgroup_lock);
	else if (mode == CGROUP_ATTACH_GROUP)
		down_write(&t->signal->cgroup_threadgroup_rwsem);
	else if (mode != CGROUP_ATTACH_NONE)
		pr_warn("cgroup: cgroup: Unexpected attach lock mode.");
}

void cgroup_attach_unlock(int mode, task_struct *t) NO_THREAD_SAFETY_ANALYSIS
{
	if (mode == CGROUP_ATTACH_GLOBAL)
		percpu_rwsem_up_write(&cgroup_global_threadgroup_lock);
	else if (mode == CGROUP_ATTACH_GROUP)
		up_write(&t->signal->cgroup_threadgroup_rwsem);
	else if (mode != CGROUP_ATTACH_NONE)
		pr_warn("cgroup: cgroup: Unexpected attach lock mode.");
}

task_struct *cgroup_write_target_task(int nr, bool threadgroup, int *mode)
{
	/* Moving oneself as one thread needs no lock: the tree mutex keeps other moves out. */
	*mode = nr || threadgroup
		    ? (load_once(cgroup_dynmods_flag) ? CGROUP_ATTACH_GROUP : CGROUP_ATTACH_GLOBAL)
		    : CGROUP_ATTACH_NONE;
	// Before cgroup_init has set up the global lock there is nothing that could be taken.
	if (!cgroup_threadgroup_lock_ready)
		*mode = CGROUP_ATTACH_NONE;
	for (;;) {
		rcu_read_lock();
		// On success the task is returned with a reference and with the lock for *mode held; the
		// caller undoes both. An error pointer comes back with neither, so only the tree mutex
		// remains to be released.
		task_struct *t = nr ? pid_find_task_in_current_ns(nr) : get_current();
		if (t && threadgroup)
			t = t->group_leader;
		if (!t) {
			rcu_read_unlock();
			return error_ptr<task_struct>(-ESRCH);
		}
		if (t->flags & (TASK_FLAG_KERNEL_THREAD | TASK_FLAG_FIXED_AFFINITY)) {
			rcu_read_unlock();
			return error_ptr<task_struct>(-EINVAL);
		}
		// Taking the attach lock may sleep, which isn't allowed inside the RCU section, so a
		// reference keeps the task across that gap.
		task_get(t);
		rcu_read_unlock();
		cgroup_attach_lock(*mode, t);
		/* An exec by another thread may have made that one the leader meanwhile. */
		if (!threadgroup || t == t->group_leader)
			return t;
		// The task is no longer its group's leader, so its lock and reference are given up and the
		// lookup starts over, finding the new leader.
		cgroup_attach_unlock(*mode, t);
		task_put(t);
	}
}

bool cgroup_writer_owns_task(const cred *writer, const task_struct *t)
{
	const cred *them = t->real_cred;
	return writer->euid.val == 0 || writer->euid.val == them->uid.val ||
	       writer->euid.val == them->suid.val;
}

// Shared body of the move files. The order is tree mutex, then attach lock, then the check and the
// migration, with release in reverse. The check runs with both held, so the source and destination
// it approved are still the ones being migrated between.
ssize_t cgroup_move_write(kernfs_open_record *of, char *buf, size_t bytes, bool threadgroup,
			  cgroup_move_check check)
{
	int nr;
	if (int err = cgroup_write_parse_pid(buf, &nr))
		return err;
	cgroup *dst = cgroup_lock_live(of->kn);
	if (!dst)
		return -ENODEV;
	int mode;
	task_struct *t = cgroup_write_target_task(nr, threadgroup, &mode);
	ssize_t ret = ssize_t(bytes);
	if (is_error_ptr(t)) {
		ret = ptr_error(t);
	} else {
		if (int err = check(of, t, dst, threadgroup))
			ret = err;
		else if ((err = cgroup_migrate(t, threadgroup, dst)))
			ret = err;
		cgroup_attach_unlock(mode, t);
		task_put(t);
	}
	mutex_unlock(&cgroup_tree_mutex);
	return ret;
}

// Trims in place and returns a pointer into the same buffer: " 12\n" becomes "12", with the result
// starting one byte in. A blank string comes back empty. The buffer must be writable.
char *cgroup_strip(char *s)
{
	while (isspace(*s))
		s++;
	size_t n = strlen(s);
	while (n && isspace(s[n - 1]))
		s[--n] = 0;
	return s;
}

static void events_timer_fired(timer_list *t)
{
	cgroup_notify_events(record_of(t, cgroup, events_file.timer));
}

const kernfs_hierarchy_ops cgroup_kf_ops = {
    .show_options = cgroup2_show_options,
    .mkdir = cgroup_dir_create,
    .rmdir = cgroup_dir_remove,
    .rename = nullptr,
    .show_path = cgroup_show_path,
};

const kernfs_hierarchy_ops cgroup_legacy_kf_ops = {
    .show_options = cgroup_legacy_show_options,
    .mkdir = cgroup_dir_create,
    .rmdir = cgroup_dir_remove,
    .rename = cgroup_legacy_rename,
    .show_path = cgroup_show_path,
};

void cgroup_notify_events(cgroup *c)
{
	cgroup_notify_file *f = &c->events_file;
	if (!load_once(f->kn) || timer_pending(&f->timer))
		return; /* the pending timer notifies */
	kernfs_node *kn = nullptr;
	unsigned long irq = arch_local_irq_save();
	if (f->kn) {
		// Limits notifications to one per 10 jiffies. With the last at 1000, a change at 1005 arms
		// the timer for 1010 instead of notifying, while one at 1011 notifies at once. Unsigned
		// subtraction keeps the comparison right when jiffies wraps.
		unsigned long now = jiffies;
		if (now - f->last <= 10) {
			(void)mod_timer(&f->timer, f->last + 10);
		} else {
			kn = f->kn;
			kernfs_node_get_ref(kn);
			f->last = now;
		}
	}
	arch_local_irq_restore(irq);
	if (kn) {
		kernfs_notify_node(kn);
		kernfs_put(kn);
	}
}

// Fills a directory for both mkdir and the root at start-up. On an error the files already made
// are left in place; cgroup_dir_create clears them through cgroup_destroy, and cgroup_init treats
// the failure as fatal.
int cgroup_files_populate(cgroup *c)
{
	bool root = !cgroup_parent(c);
	u32 uid = 0, gid = 0;
	if (c->kn->attrs) {
		uid = c->kn->attrs->uid;
		gid = c->kn->attrs->gid;
	}
	bool legacy = c->hierarchy != &cgroup_default_hierarchy;
	const cgroup_file_type *table = legacy ? cgroup_legacy_files : base_files;
	unsigned count = legacy ? cgroup_legacy_file_count : unsigned(ARRAY_SIZE(base_files));
	for (unsigned n = 0; n < count; n++) {
		const cgroup_file_type &e = table[n];
		if ((root && (e.flags & CFT_NOT_ON_ROOT)) ||
		    (!root && (e.flags & CFT_ONLY_ON_ROOT)))
			continue;
		// The mode follows from the handlers: cgroup.procs gets 0644, cgroup.events 0444 and
		// cgroup.kill 0200.
		u16 mode = u16((e.show ? 0444 : 0) | (e.write ? 0200 : 0));
		kernfs_node *kn =
		    kernfs_make_file(c->kn, e.name, mode, uid, gid, 0, &cgroup_file_ops,
				     const_cast<cgroup_file_type *>(&e), nullptr);
		if (is_error_ptr(kn))
			return int(ptr_error(kn));
		if (!strcmp(e.name, "cgroup.procs"))
			c->procs_kn = kn;
		else if (!strcmp(e.name, "cgroup.events")) {
			timer_setup(&c->events_file.timer, events_timer_fired, 0);
			// Backdated by 11 jiffies, one more than the interval in cgroup_notify_events, so the
			// first change is reported without delay. The timer and this stamp are set before kn,
			// as a non-null kn is what tells the notifier it may use them.
			c->events_file.last = jiffies - 11;
			unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
			c->events_file.kn = kn;
			spin_unlock_irqrestore(&cgroup_set_lock, irq);
		}
	}
	c->self.flags |= CGROUP_STATE_VISIBLE;
	return 0;
}

int cgroup_proc_show(seq_file *m, pid_namespace *, pid *, task_struct *t)
{
	/* The task's cgroups, referenced under the set lock; paths are made after it. */
	struct row {
		cgroup_hierarchy *h;
		cgroup *c;
		cgroup *ns_root; /* the reader's cgroup namespace root there */
	} rows[8];
	int nr = 0;
	rcu_read_lock();
	nsproxy *mine = get_current()->nsproxy;
	cgroup_membership_set *root_set =
	    mine ? cgroup_namespace_root_set(mine->cgroup_ns) : nullptr;
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	cgroup_membership_set *s = t->cgroup_set;
	for (list_head *n = cgroup_hierarchy_list.next;
	     s && n != &cgroup_hierarchy_list && nr < int(ARRAY_SIZE(rows)); n = n->next) {
		cgroup_hierarchy *h = list_entry(n, cgroup_hierarchy, node);
		if (h == &cgroup_default_hierarchy && !load_once(cgroup2_visible))
			continue;
		cgroup *c = cgroup_of_set(s, h);
		if (!c)
			continue;
		// Paths are shown relative to the reader's namespace root in that hierarchy, so a task in
		// /a/b reads as /b when the root is /a. If the namespace has no cgroup there, the
		// hierarchy's real root is used.
		cgroup *ns_root = root_set ? cgroup_of_set(root_set, h) : &h->root;
		if (!ns_root)
			ns_root = &h->root;
		cgroup_get(c);
		cgroup_get(ns_root);
		rows[nr++] = {h, c, ns_root};
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	rcu_read_unlock();

	int err = 0;
	char *buf = nr ? static_cast<char *>(kmalloc(4096, GFP_KERNEL)) : nullptr;
	if (nr && !buf)
		err = -ENOMEM;
	// Runs through all rows even after an error, because each holds two references that must be
	// dropped. Once err is set, printing is skipped but the puts still happen.
	for (int i = 0; i < nr; i++) {
		cgroup_hierarchy *h = rows[i].h;
		cgroup *c = rows[i].c;
		if (!err) {
			seq_printf(m, "%d:", h->id);
			if (h->name[0])
				seq_printf(m, "name=%s", h->name);
			seq_puts(m, ":");
			int len = kernfs_node_path_from(c->kn, rows[i].ns_root->kn, buf, 4096);
			if (len >= 4096)
				err = -ENAMETOOLONG;
			else if (len < 0)
				err = len;
			else {
				seq_puts(m, buf);
				seq_puts(m, h == &cgroup_default_hierarchy && !cgroup_is_online(c)
						? " (deleted)\n"
						: "\n");
			}
		}
		cgroup_put(c);
		cgroup_put(rows[i].ns_root);
	}
	kfree(buf);
	return err;
}

// Resolves a directory descriptor to the cgroup a new child should start in. On success *out
// carries a reference that the caller must drop; on failure it stays null.
int cgroup_fork_target_find(int dir_fd, bool threadgroup, cgroup **out)
{
	*out = nullptr;
	file *f = fget(u32(dir_fd));
	if (!f)
		return -EBADF;
	kernfs_node *kn = kernfs_dentry_to_node(f->f_path.dentry);
	int err = 0;
	cgroup *dst = nullptr;
	// Either cgroup file system type passes this first test; a directory that belongs to a
	// hierarchy other than the default one is turned away below with the same -EBADF.
	if (!kn || kernfs_type(kn) != KERNFS_DIR ||
	    (f->f_path.mnt->sb->type != &cgroup2_fs_type &&
	     f->f_path.mnt->sb->type != &cgroup_fs_type))
		err = -EBADF;
	else if (!(dst = cgroup_of_dir(kn)))
		err = -ENODEV; /* removed */
	else if (kernfs_hierarchy_of(kn) != cgroup_default_hierarchy.kf_root)
		err = -EBADF;
	else if (!cgroup_is_online(dst))
		err = -ENODEV;
	if (!err) {
		/* The caller's own rights count, as if it wrote the target's procs file itself. */
		cgroup_membership_set *cur = get_current()->cgroup_set;
		// The child would start in the caller's cgroup, so that is the source of the move, and the
		// rest follows the rules of default_move_check. The task-ownership test has no
		// counterpart, since the child is the caller's own.
		cgroup *src = cur ? cur->dfl_cgroup : nullptr;
		if (!src)
			err = -ESRCH;
		else if (dst->procs_kn && !node_writable(dst->procs_kn, current_cred()))
			err = -EACCES;
		else if (cgroup *com = common_ancestor(src, dst);
			 com->procs_kn && !node_writable(com->procs_kn, current_cred()))
			err = -EACCES;
		else if (!delegation_allows_move(src, dst, cgroup_file_ns(nullptr)))
			err = -ENOENT;
		else if (!cgroup_is_valid_domain(dst->domain))
			err = -EOPNOTSUPP;
		else if (!threadgroup && src->domain != dst->domain)
			err = -EOPNOTSUPP;
	}
	if (!err) {
		cgroup_get(dst);
		*out = dst;
	}
	fput(f);
	return err;
}

/* Start-up after the process file system: the default hierarchy and the file systems. */
void cgroup_init(void)
{
	/* No thread group changes yet: forks start after this. */
	BUG_ON(percpu_rwsem_init(&cgroup_global_threadgroup_lock, "cgroup_global_threadgroup_lock",
				 nullptr));
	// Set only once the lock is usable, since cgroup_write_target_task takes this flag as leave to
	// acquire it.
	store_once(cgroup_threadgroup_lock_ready, true);
	cgroup_hierarchy *h = &cgroup_default_hierarchy;
	kernfs_hierarchy *kf = kernfs_hierarchy_create(&cgroup_kf_ops, 0, &h->root);
	BUG_ON(is_error_ptr(kf));
	BUG_ON(cgroup_stat_state_init(&h->root.self));
	mutex_lock(&cgroup_tree_mutex);
	h->kf_root = kf;
	// The root's node must be in place before cgroup_files_populate, which reads the owner from it
	// and creates the files beneath it.
	h->root.kn = kernfs_root_node(kf);
	BUG_ON(cgroup_files_populate(&h->root));
	kernfs_activate_subtree(h->root.kn);
	mutex_unlock(&cgroup_tree_mutex);
	BUG_ON(!fs_kobj || sysfs_create_mount_point(fs_kobj, "cgroup"));
	// The file systems are registered after the default hierarchy is complete, because
	// cgroup2_context_init copies kf_root into each new mount. A failure in any of these steps
	// stops the boot.
	BUG_ON(register_filesystem(&cgroup_fs_type));
	BUG_ON(register_filesystem(&cgroup2_fs_type));
	BUG_ON(!proc_create_single_data("cgroups", 0, nullptr, proc_cgroups_show, nullptr));
}

} // extern "C"
