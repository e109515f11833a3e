/*
 * Legacy named hierarchies: the "cgroup" file-system type with its options,
 * mounts and remounts, the legacy interface files with the cached id lists
 * behind "tasks" and "cgroup.procs", renaming of cgroup directories, and the
 * release agent.
 *
 * With no controllers, every legacy hierarchy is a named one that only
 * labels processes. A hierarchy lives from its first mount on; it is not
 * torn down when its last mount goes, and the next mount of its name finds
 * it again.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/ctype.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/jiffies.h>
#include <norva/kernfs.h>
#include <norva/kstrtox.h>
#include <norva/nsproxy.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sort.h>
#include <norva/string_helpers.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/timer.h>
#include <norva/umh.h>
#include <norva/uidgid.h>

#include "cgroup_internal.h"

namespace
{

// Mount options gather in a cgroup_mount_context, and getting the tree turns them into a
// hierarchy, found by name or newly built, whose root reference then stays with the super block
// until that is killed. cgroup_tree_mutex guards the hierarchy list, cgroup_set_lock the links
// between membership sets and cgroups, and the release agent's path has a spinlock of its own.
// Reads of the id files go through lists cached per cgroup, which delayed work frees on a private
// queue. cgroup_legacy_init must create that queue before the first such read.
constexpr u32 CGROUP_SUPER_MAGIC = 0x27e0eb;
constexpr size_t RELEASE_AGENT_SIZE = 4096;
// The size counts the ending NUL, so the longest accepted name has 63 characters.
constexpr size_t NAME_SIZE = 64;
/* How long a read's id list is kept for the next read through the same file. */
constexpr unsigned long PID_LIST_KEEP = 1000;

// fs_parse returns one of these for a key it knows. They start at zero, which leaves negative
// results free for errors.
enum legacy_option {
	OPT_ALL,
	OPT_CLONE_CHILDREN,
	OPT_CPUSET_V2_MODE,
	OPT_NAME,
	OPT_NONE,
	OPT_NOPREFIX,
	OPT_RELEASE_AGENT,
	OPT_XATTR,
	OPT_FAVORDYNMODS,
	OPT_NOFAVORDYNMODS,
};

// Ties each key to its option number; the entry with a null key ends the table. An empty name is
// let through here so that legacy_parse_option can refuse it with its own message.
const fs_param_entry legacy_params[] = {
    {"all", nullptr, OPT_ALL, 0, nullptr},
    {"clone_children", nullptr, OPT_CLONE_CHILDREN, 0, nullptr},
    {"cpuset_v2_mode", nullptr, OPT_CPUSET_V2_MODE, 0, nullptr},
    {"name", fs_param_is_string, OPT_NAME, FS_PARAM_EMPTY_OK, nullptr},
    {"none", nullptr, OPT_NONE, 0, nullptr},
    {"noprefix", nullptr, OPT_NOPREFIX, 0, nullptr},
    {"release_agent", fs_param_is_string, OPT_RELEASE_AGENT, 0, nullptr},
    {"xattr", nullptr, OPT_XATTR, 0, nullptr},
    {"favordynmods", nullptr, OPT_FAVORDYNMODS, 0, nullptr},
    {"nofavordynmods", nullptr, OPT_NOFAVORDYNMODS, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Read and raised under cgroup_tree_mutex, and only after the last step of creation that can fail,
// so a failed attempt uses up no id. Ids of destroyed hierarchies are not handed out again.
int next_hierarchy_id = 1;
workqueue *cgroup_pidlist_queue;

cgroup_mount_context *context_of(fs_context *fc)
{
	return static_cast<cgroup_mount_context *>(fc->fs_private);
}

bool name_char_ok(char ch)
{
	return isalnum(ch) || ch == '-' || ch == '.' || ch == '_';
}

int legacy_parse_option(fs_context *fc, fs_parameter *param)
{
	cgroup_mount_context *ctx = context_of(fc);
	fs_param_result result;
	int opt = fs_parse(fc, legacy_params, param, &result);
	// A key missing from the table may still be the generic source option. Only when that helper
	// declines it too is the key reported as unknown.
	if (opt == -ENOPARAM) {
		int ret = fs_context_parse_source(fc, param);
		if (ret != -ENOPARAM)
			return ret;
		fc_error(fc, "Unknown subsys name '%s'", param->key);
		return -EINVAL;
	}
	if (opt < 0)
		return opt;
	switch (opt) {
	case OPT_ALL:
		ctx->all = true;
		break;
	case OPT_CLONE_CHILDREN:
		ctx->clone_children = true;
		break;
	case OPT_CPUSET_V2_MODE:
		ctx->flags |= CGROUP_HIER_CPUSET_V2;
		break;
	case OPT_NAME: {
		// options_check accepts no mount without a name, so refusing names here shuts out every
		// legacy mount, not just some of them.
		if (cgroup_no_v1_named)
			return -ENOENT;
		const char *v = param->string;
		if (!*v) {
			fc_error(fc, "Empty name");
			return -EINVAL;
		}
		if (strlen(v) >= NAME_SIZE) {
			fc_error(fc, "Name too long");
			return -EINVAL;
		}
		for (const char *p = v; *p; p++) {
			if (!name_char_ok(*p)) {
				fc_error(fc, "Invalid name");
				return -EINVAL;
			}
		}
		if (ctx->name) {
			fc_error(fc, "name respecified");
			return -EINVAL;
		}
		// The context takes the string over. Clearing param->string keeps the parser's cleanup
		// from freeing it as well; legacy_context_free frees it later.
		ctx->name = param->string;
		param->string = nullptr;
		break;
	}
	case OPT_NONE:
		ctx->none = true;
		break;
	case OPT_NOPREFIX:
		ctx->flags |= CGROUP_HIER_NOPREFIX;
		break;
	case OPT_RELEASE_AGENT:
		if (ctx->release_agent) {
			fc_error(fc, "release_agent respecified");
			return -EINVAL;
		}
		// The agent is a program the kernel itself starts, so both the mount's user namespace and
		// the caller's capability must be those of the initial namespace.
		if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN)) {
			fc_error(fc, "Setting release_agent not allowed");
			return -EINVAL;
		}
		ctx->release_agent = param->string;
		param->string = nullptr;
		break;
	case OPT_XATTR:
		ctx->flags |= CGROUP_HIER_XATTR;
		break;
	case OPT_FAVORDYNMODS:
		ctx->flags |= CGROUP_HIER_FAVORDYNMODS;
		break;
	// The bit may already be set by legacy_context_init from the system default, which is why a
	// negative option exists. Of several such options the last one wins.
	case OPT_NOFAVORDYNMODS:
		ctx->flags &= ~CGROUP_HIER_FAVORDYNMODS;
		break;
	}
	return 0;
}

/* Without controllers a legacy mount is valid only with a name. */
int options_check(fs_context *fc, cgroup_mount_context *ctx)
{
	ctx->controller_mask = 0;
	if (ctx->name)
		return 0;
	fc_error(fc, "Need name or subsystem set");
	return -EINVAL;
}

// The lock makes the change of path appear whole: a reader that takes it sees the old path or the
// new one, not a mixture. A path too long for the buffer is cut but still ends in a NUL.
void copy_release_agent(cgroup_hierarchy *h, const char *path)
{
	unsigned long irq = spin_lock_irqsave_flags(&h->release_agent_lock);
	(void)strscpy(h->release_agent_path, path, RELEASE_AGENT_SIZE);
	spin_unlock_irqrestore(&h->release_agent_lock, irq);
}

/*
 * A new named hierarchy: its root cgroup, its files and a link from every
 * membership set to its root. Tree mutex held, so no set is made meanwhile.
 */
cgroup_hierarchy *hierarchy_create(cgroup_mount_context *ctx) REQUIRES(cgroup_tree_mutex)
{
	auto *h = static_cast<cgroup_hierarchy *>(kzalloc(sizeof(cgroup_hierarchy), GFP_KERNEL));
	if (!h)
		return error_ptr<cgroup_hierarchy>(-ENOMEM);
	h->release_agent_path = static_cast<char *>(kzalloc(RELEASE_AGENT_SIZE, GFP_KERNEL));
	if (!h->release_agent_path) {
		kfree(h);
		return error_ptr<cgroup_hierarchy>(-ENOMEM);
	}
	spin_lock_init(&h->release_agent_lock);
	INIT_LIST_HEAD(&h->node);
	// The root counts itself. cgroup_hierarchy_destroy insists on finding exactly this 1 again.
	atomic_set(&h->nr_cgroups, 1);
	cgroup *root = &h->root;
	cgroup_record_init(root);
	/* Counted: the first reference is the hierarchy's own, dropped at its last unmount. */
	root->self.flags = CGROUP_STATE_ONLINE;
	root->hierarchy = h;
	h->flags = ctx->flags & ~CGROUP_HIER_FAVORDYNMODS; /* switched on its own below */
	cgroup_dynmods_favor(h, ctx->flags & CGROUP_HIER_FAVORDYNMODS);
	(void)strscpy(h->name, ctx->name, sizeof(h->name));
	if (ctx->release_agent)
		(void)strscpy(h->release_agent_path, ctx->release_agent, RELEASE_AGENT_SIZE);
	if (ctx->clone_children)
		root->flags |= 1ul << CGROUP_FLAG_CLONE_CHILDREN;

	/* One link per set, made before the set lock is taken. */
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	// The links must be allocated without the spinlock, as GFP_KERNEL may sleep, so the count is
	// only a snapshot. It can shrink but not grow while the tree mutex is held: with 5 sets
	// counted and one gone since, 4 links are used and the fifth is freed below.
	int want = cgroup_set_count;
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	LIST_HEAD(spare);
	int err = cgroup_stat_state_init(&root->self);
	for (int i = 0; i < want && !err; i++) {
		auto *l = static_cast<cgroup_membership_link *>(
		    kzalloc(sizeof(cgroup_membership_link), GFP_KERNEL));
		if (l)
			list_add_tail(&l->set_node, &spare);
		else
			err = -ENOMEM;
	}
	kernfs_hierarchy *kf = nullptr;
	if (!err) {
		// The root cgroup is handed over as the owner of the top directory, which is how
		// hierarchy_of_kernfs gets back from a kernfs tree to its hierarchy.
		kf = kernfs_hierarchy_create(&cgroup_legacy_kf_ops, 0, root);
		if (is_error_ptr(kf))
			err = int(ptr_error(kf));
	}
	if (!err) {
		h->kf_root = kf;
		root->kn = kernfs_root_node(kf);
		// The shared error path at the end does not know about kf, so a failure here has to
		// destroy the kernfs tree on the spot.
		err = cgroup_files_populate(root);
		if (err)
			kernfs_root_destroy(kf);
	}
	if (!err) {
		// From here on nothing can fail. The files are activated only after all of them exist, and
		// the hierarchy joins the global list with the tree mutex still held, so no other mount
		// finds it before its links are in place.
		kernfs_activate_subtree(root->kn);
		h->id = next_hierarchy_id++;
		list_add_tail(&h->node, &cgroup_hierarchy_list);
		irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		/* Sets may have gone meanwhile, but none was made: the mutex is held. */
		BUG_ON(cgroup_set_count > want);
		for (list_head &chain : cgroup_set_table) {
			for (list_head *n = chain.next; n != &chain; n = n->next) {
				auto *s = list_entry(n, cgroup_membership_set, chain);
				// While spare, a link hangs on the list by its set_node. It must be taken off
				// before the same node is used for the set's own list.
				auto *l =
				    list_first_entry(&spare, cgroup_membership_link, set_node);
				list_del(&l->set_node);
				l->cgrp = root;
				l->set = s;
				list_add_tail(&l->cgroup_node, &root->links);
				list_add_tail(&l->set_node, &s->links);
				// The root is told once for each set that has tasks, and tasks in the middle of a
				// migration count as well. Empty sets add nothing.
				if (!list_empty(&s->tasks) || !list_empty(&s->migrating_tasks))
					cgroup_populated_update(root, true);
			}
		}
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
	}
	// Frees what is left over: the surplus after a success, or all links made so far after a
	// failure.
	while (!list_empty(&spare)) {
		list_head *e = spare.next;
		list_del(e);
		kfree(list_entry(e, cgroup_membership_link, set_node));
	}
	if (err) {
		cgroup_stat_state_exit(&root->self);
		kfree(h->release_agent_path);
		kfree(h);
		return error_ptr<cgroup_hierarchy>(err);
	}
	return h;
}

// Finds or creates the hierarchy under the tree mutex, takes a reference on its root, then drops
// the mutex and lets kernfs find or make the super block. If the hierarchy dies in between, the
// whole search starts again.
int legacy_get_tree(fs_context *fc)
{
	cgroup_mount_context *ctx = context_of(fc);
	if (!ns_capable(fc->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
again:
	mutex_lock(&cgroup_tree_mutex);
	int err = options_check(fc, ctx);
	cgroup_hierarchy *found = nullptr;
	for (list_head *n = cgroup_hierarchy_list.next; !err && n != &cgroup_hierarchy_list;
	     n = n->next) {
		cgroup_hierarchy *h = list_entry(n, cgroup_hierarchy, node);
		// The default hierarchy sits on the same list but must not be reached through a legacy
		// mount. The others are told apart by name alone, so differing flags bring a warning and
		// not a second hierarchy.
		if (h == &cgroup_default_hierarchy || strcmp(h->name, ctx->name))
			continue;
		if (h->flags != ctx->flags)
			_printk(KERN_WARNING
				"new mount options do not match the existing superblock, "
				"will be ignored\n");
		found = h;
		break;
	}
	if (!err && !found) {
		nsproxy *np = get_current()->nsproxy;
		// Only creation needs "none". A mount with just name=x joins an existing x, but fails with
		// -EINVAL if there is no x yet. Creation is also kept to the initial cgroup namespace.
		if (!ctx->none) {
			fc_error(fc, "No subsys list or none specified");
			err = -EINVAL;
		} else if (!np || np->cgroup_ns != &init_cgroup_ns) {
			err = -EPERM;
		} else {
			found = hierarchy_create(ctx);
			if (is_error_ptr(found)) {
				err = int(ptr_error(found));
				found = nullptr;
			}
		}
	}
	/* A hierarchy whose last unmount is tearing it down is waited for, then made anew. */
	bool dying = !err && !cgroup_tryget_online(&found->root);
	mutex_unlock(&cgroup_tree_mutex);
	if (err)
		return err;
	if (!dying) {
		// The reference taken above keeps found alive after the mutex is dropped. new_super is
		// cleared on every round, since it decides below whether the super block keeps that
		// reference or it is put here.
		ctx->hierarchy = found;
		ctx->kfc.hierarchy = found->kf_root;
		ctx->kfc.magic = CGROUP_SUPER_MAGIC;
		ctx->kfc.new_super = false;
		err = kernfs_instance_get_tree(fc);
		/* Killed meanwhile by the last unmount of its old super block: mount again. */
		dying = !err && !(load_once(found->root.self.flags) & CGROUP_STATE_ONLINE);
		/* A new super block keeps the reference until it is killed. */
		if (err || !ctx->kfc.new_super)
			cgroup_put(&found->root);
		if (!dying)
			return err;
		// The tree just obtained belongs to a dead hierarchy, so it is let go before the next
		// attempt.
		fs_context_drop_locked_root(fc);
	}
	// Teardown needs the tree mutex, so the wait happens without it. A pending signal ends the
	// wait with a code that restarts the mount call after the signal is handled.
	msleep(10);
	if (signal_pending_check(get_current()))
		return -ERESTARTNOINTR;
	goto again;
}

cgroup_hierarchy *hierarchy_of_kernfs(kernfs_hierarchy *kf)
{
	cgroup *root = cgroup_of_dir(kernfs_root_node(kf));
	return root ? root->hierarchy : nullptr;
}

// A remount can change nothing but the release agent. It must repeat the name and the same flags,
// because options_check wants a name and any difference is refused, and it fails with -EBUSY once
// the root has child cgroups.
int legacy_reconfigure(fs_context *fc)
{
	cgroup_mount_context *ctx = context_of(fc);
	kernfs_node *kn = fc->root ? kernfs_dentry_to_node(fc->root) : nullptr;
	cgroup_hierarchy *h = kn ? hierarchy_of_kernfs(kernfs_hierarchy_of(kn)) : nullptr;
	if (!h)
		return -EINVAL;
	mutex_lock(&cgroup_tree_mutex);
	int err = options_check(fc, ctx);
	if (!err && ctx->release_agent) {
		task_struct *me = get_current();
		_printk(KERN_WARNING "option changes via remount are deprecated (pid=%d comm=%s)\n",
			task_tgid_number(me), me->comm);
	}
	if (!err && (ctx->flags != h->flags || (ctx->name && strcmp(ctx->name, h->name)))) {
		fc_error(fc, "option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"",
			 ctx->flags, ctx->name ? ctx->name : "", h->flags, h->name);
		err = -EINVAL;
	}
	if (!err && !list_empty(&h->root.self.children))
		err = -EBUSY;
	if (!err && ctx->release_agent)
		copy_release_agent(h, ctx->release_agent);
	mutex_unlock(&cgroup_tree_mutex);
	return err;
}

// Frees the strings that legacy_parse_option took over. Either may be null, which kfree ignores.
void legacy_context_free(fs_context *fc)
{
	cgroup_mount_context *ctx = context_of(fc);
	if (ctx) {
		kfree(ctx->name);
		kfree(ctx->release_agent);
	}
	kfree(ctx);
	fc->fs_private = nullptr;
	kernfs_instance_context_free(fc);
}

constexpr fs_context_callbacks legacy_context_ops = {
    .free = legacy_context_free,
    .dup = nullptr,
    .parse_option = legacy_parse_option,
    .parse_monolithic = nullptr,
    .get_tree = legacy_get_tree,
    .reconfigure = legacy_reconfigure,
};

int legacy_context_init(fs_context *fc)
{
	auto *ctx =
	    static_cast<cgroup_mount_context *>(kzalloc(sizeof(cgroup_mount_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	if (cgroup_favordynmods_default)
		ctx->flags |= CGROUP_HIER_FAVORDYNMODS;
	fc->fs_private = ctx;
	fc->ops = &legacy_context_ops;
	fc->global = true;
	return 0;
}

/*
 * The last unmount of a hierarchy without child cgroups kills it: its own
 * reference goes, no mount can take a new one, and once the super block's
 * reference goes too the root's release destroys the hierarchy.
 */
void legacy_kill_sb(super_block *sb)
{
	kernfs_hierarchy *kf = kernfs_instance_of(sb);
	cgroup_hierarchy *h = nullptr;
	if (kf) {
		rcu_read_lock();
		h = hierarchy_of_kernfs(kf);
		rcu_read_unlock();
	}
	if (h) {
		mutex_lock(&cgroup_tree_mutex);
		cgroup *root = &h->root;
		// The online bit marks that the hierarchy still holds its own reference. Testing and
		// clearing it under the mutex makes sure that reference is dropped once only, even if more
		// than one super block is killed.
		if (!root->nr_descendants && (root->self.flags & CGROUP_STATE_ONLINE)) {
			root->self.flags &= ~CGROUP_STATE_ONLINE;
			cgroup_put(root);
		}
		mutex_unlock(&cgroup_tree_mutex);
	}
	kernfs_instance_kill(sb);
	// This is the reference legacy_get_tree left with the super block. It goes only after the
	// kill, because the last put leads to the destruction of the kernfs tree the super block was
	// using.
	if (h)
		cgroup_put(&h->root);
}

/* Writes ",name" or ",name=value" with the listing's escapes. */
void show_option(seq_file *sf, const char *name, const char *value)
{
	seq_putc(sf, ',');
	// An equals sign is escaped in the key but not in the value, as the first one ends the key.
	// The path "/bin/my agent" comes out as ",release_agent=/bin/my\040agent", so a space cannot
	// be taken for the end of the options.
	seq_escape_mem(sf, name, strlen(name), ESCAPE_OCTAL, ",= \t\n\\");
	if (value) {
		seq_putc(sf, '=');
		seq_escape_mem(sf, value, strlen(value), ESCAPE_OCTAL, ", \t\n\\");
	}
}

} // namespace

extern "C" int cgroup_legacy_show_options(seq_file *sf, kernfs_hierarchy *kf)
{
	cgroup_hierarchy *h = hierarchy_of_kernfs(kf);
	if (!h)
		return 0;
	if (h->flags & CGROUP_HIER_NOPREFIX)
		seq_puts(sf, ",noprefix");
	if (h->flags & CGROUP_HIER_XATTR)
		seq_puts(sf, ",xattr");
	if (h->flags & CGROUP_HIER_CPUSET_V2)
		seq_puts(sf, ",cpuset_v2_mode");
	if (h->flags & CGROUP_HIER_FAVORDYNMODS)
		seq_puts(sf, ",favordynmods");
	unsigned long irq = spin_lock_irqsave_flags(&h->release_agent_lock);
	if (h->release_agent_path[0])
		show_option(sf, "release_agent", h->release_agent_path);
	spin_unlock_irqrestore(&h->release_agent_lock, irq);
	if (h->root.flags & (1ul << CGROUP_FLAG_CLONE_CHILDREN))
		seq_puts(sf, ",clone_children");
	if (h->name[0])
		show_option(sf, "name", h->name);
	return 0;
}

/* Renaming within the same parent only; the default hierarchy has no rename. */
extern "C" int cgroup_legacy_rename(kernfs_node *kn, kernfs_node *new_parent, const char *new_name)
{
	if (strchr(new_name, '\n'))
		return -EINVAL;
	if (kernfs_type(kn) != KERNFS_DIR)
		return -ENOTDIR;
	if (kn->parent != new_parent)
		return -EIO;
	// The tree mutex must not be awaited while holding active references: a removal that holds the
	// mutex waits for those references to drain, and both sides would hang. They are restored in
	// reverse order after the mutex is released.
	kernfs_drop_active_protection(new_parent);
	kernfs_drop_active_protection(kn);
	mutex_lock(&cgroup_tree_mutex);
	int err = kernfs_move_ns(kn, new_parent, new_name, nullptr);
	mutex_unlock(&cgroup_tree_mutex);
	kernfs_restore_active_protection(kn);
	kernfs_restore_active_protection(new_parent);
	return err;
}

namespace
{

/* Id lists. */
enum pid_list_kind { PID_LIST_PROCS = 0, PID_LIST_TASKS = 1 };

// A cached snapshot of ids, one per kind and pid namespace in a cgroup. It is found and used only
// under the owner's pid_list_mutex. It holds a reference on ns but none on owner, so
// cgroup_pid_list_destroy_all has to empty the list before the cgroup is freed.
struct cgroup_pid_list {
	int kind;
	pid_namespace *ns;
	int *ids;
	int length;
	list_head node;
	cgroup *owner;
	delayed_work_item destroy_work;
};

int compare_ids(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	// Comparing instead of subtracting cannot overflow: 3 and 7 give -1, 7 and 3 give 1, equal ids
	// give 0.
	return x < y ? -1 : x > y;
}

cgroup_pid_list *pid_list_find(cgroup *c, int kind, pid_namespace *ns) REQUIRES(c->pid_list_mutex)
{
	for (list_head *n = c->pid_lists.next; n != &c->pid_lists; n = n->next) {
		auto *l = list_entry(n, cgroup_pid_list, node);
		if (l->kind == kind && l->ns == ns)
			return l;
	}
	return nullptr;
}

void pid_list_destroy_work(work_item *w)
{
	auto *l = record_of(w, cgroup_pid_list, destroy_work.work);
	cgroup *c = l->owner;
	mutex_lock(&c->pid_list_mutex);
	/* Re-armed meanwhile (by a reader, or queued at once): it stays until that one runs. */
	bool again =
	    timer_pending(&l->destroy_work.timer) || (work_busy(&l->destroy_work.work) & 0x1);
	if (!again)
		list_del(&l->node);
	mutex_unlock(&c->pid_list_mutex);
	if (again)
		return;
	// Off the list, it can no longer be found, and readers use a list only under the mutex, so it
	// is freed without the lock.
	kfree(l->ids);
	put_pid_ns(l->ns);
	kfree(l);
}

/* A fresh sorted list of c's ids of the kind, as the reader's namespace numbers them. */
cgroup_pid_list *pid_list_load(cgroup *c, int kind, pid_namespace *ns) REQUIRES(c->pid_list_mutex)
{
	int count = 0;
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	for (list_head *l = c->links.next; l != &c->links; l = l->next)
		count += list_entry(l, cgroup_membership_link, cgroup_node)->set->nr_tasks;
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	// Allocated between two holds of the spinlock because the allocation may sleep. An empty
	// cgroup still gets room for one id, which avoids a request of zero bytes.
	int *ids = static_cast<int *>(kmalloc(sizeof(int) * size_t(count ? count : 1), GFP_KERNEL));
	if (!ids)
		return error_ptr<cgroup_pid_list>(-ENOMEM);
	int n = 0;
	rcu_read_lock();
	irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	for (list_head *l = c->links.next; l != &c->links; l = l->next) {
		cgroup_membership_set *s = list_entry(l, cgroup_membership_link, cgroup_node)->set;
		// Tasks may have joined since the count was taken. The bound on n keeps them from running
		// past the array; the surplus is simply left out of this snapshot.
		for (list_head *t = s->tasks.next; t != &s->tasks && n < count; t = t->next) {
			task_struct *task =
			    static_cast<task_struct *>(record_of(t, task_head, cgroup_set_node));
			int id = __task_pid_nr_ns(
			    task, kind == PID_LIST_PROCS ? PIDTYPE_TGID : PIDTYPE_PID, ns);
			// The id is 0 for a task that the reader's namespace cannot see, and such tasks are
			// skipped.
			if (id > 0)
				ids[n++] = id;
		}
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	rcu_read_unlock();
	// Every thread contributes its group's id for the procs kind, so repeats are normal. Sorting
	// puts them side by side and the next loop keeps the first of each run: 12, 7, 12 becomes 7,
	// 12, 12 and then 7, 12 with unique at 2.
	sort(ids, size_t(n), sizeof(int), compare_ids, nullptr);
	int unique = 0;
	for (int i = 0; i < n; i++)
		if (!unique || ids[unique - 1] != ids[i])
			ids[unique++] = ids[i];

	cgroup_pid_list *list = pid_list_find(c, kind, ns);
	if (!list) {
		list = static_cast<cgroup_pid_list *>(kzalloc(sizeof(cgroup_pid_list), GFP_KERNEL));
		if (!list) {
			kfree(ids);
			return error_ptr<cgroup_pid_list>(-ENOMEM);
		}
		list->kind = kind;
		list->ns = pid_ns_get(ns);
		list->owner = c;
		delayed_work_init(&list->destroy_work, pid_list_destroy_work);
		list_add(&list->node, &c->pid_lists);
	}
	// An existing list of the same kind and namespace is refreshed in place, so other open files
	// that share it see the new ids on their next read. For a new list the old pointer is null.
	kfree(list->ids);
	list->ids = ids;
	list->length = unique;
	return list;
}

/*
 * "tasks" and "cgroup.procs": the ids, sorted and each once. A file that
 * read before finds its list again (the same snapshot) while it is kept.
 */
int pid_list_show(seq_file *sf, cgroup *c, int kind)
{
	auto *of = static_cast<kernfs_open_record *>(sf->private_data);
	pid_namespace *ns = task_active_pid_ns(get_current());
	mutex_lock(&c->pid_list_mutex);
	auto *ctx = static_cast<cgroup_file_context *>(of->priv);
	// Only a file that has read before may reuse a list, so a first read is always fresh. This
	// also matters when seq_file calls show again with a larger buffer: the second call prints the
	// same ids.
	cgroup_pid_list *l = ctx && ctx->pid_list_read ? pid_list_find(c, kind, ns) : nullptr;
	if (!l)
		l = pid_list_load(c, kind, ns);
	if (is_error_ptr(l)) {
		mutex_unlock(&c->pid_list_mutex);
		return int(ptr_error(l));
	}
	if (ctx)
		ctx->pid_list_read = true;
	// Printing stays under the mutex so that the destroy work cannot free the ids halfway. Each
	// read then restarts the delay before that work runs.
	for (int i = 0; i < l->length; i++)
		seq_printf(sf, "%d\n", l->ids[i]);
	(void)mod_delayed_work_on(0, cgroup_pidlist_queue, &l->destroy_work, PID_LIST_KEEP);
	mutex_unlock(&c->pid_list_mutex);
	return 0;
}

int procs_show(seq_file *sf, cgroup *c)
{
	return pid_list_show(sf, c, PID_LIST_PROCS);
}

int tasks_show(seq_file *sf, cgroup *c)
{
	return pid_list_show(sf, c, PID_LIST_TASKS);
}

/* Moves a thread or its thread group: the writer is root or the task's owner. */
/* The legacy rule: the opener of the file is root or owns the task. */
int legacy_move_check(kernfs_open_record *of, task_struct *t, cgroup *, bool)
{
	// The rights are those held when the file was opened, so handing the descriptor to another
	// process does not change them. Without an open file the current credentials are used.
	return cgroup_writer_owns_task(of->f ? of->f->f_cred : current_cred(), t) ? 0 : -EACCES;
}

ssize_t move_write(kernfs_open_record *of, char *buf, size_t bytes, bool threadgroup)
{
	return cgroup_move_write(of, buf, bytes, threadgroup, legacy_move_check);
}

ssize_t procs_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	return move_write(of, buf, bytes, true);
}

ssize_t tasks_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	return move_write(of, buf, bytes, false);
}

int flag_show(seq_file *sf, cgroup *c, int bit)
{
	seq_printf(sf, "%u\n", (c->flags >> bit) & 1 ? 1u : 0u);
	return 0;
}

ssize_t flag_write(kernfs_open_record *of, char *buf, size_t bytes, int bit)
{
	u64 value;
	// Base 0 accepts decimal, octal and 0x forms, and any value other than zero sets the bit, so
	// "2" works like "1".
	if (int err = kstrtoull(cgroup_strip(buf), 0, &value))
		return err;
	cgroup *c = cgroup_lock_live(of->kn);
	if (!c)
		return -ENODEV;
	// Changing one bit rewrites the whole flags word. The freezer changes other bits of such a
	// word under this same lock, and without it one of two simultaneous changes could be lost.
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	if (value)
		c->flags |= 1ul << bit;
	else
		c->flags &= ~(1ul << bit);
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	mutex_unlock(&cgroup_tree_mutex);
	return ssize_t(bytes);
}

int clone_children_show(seq_file *sf, cgroup *c)
{
	return flag_show(sf, c, CGROUP_FLAG_CLONE_CHILDREN);
}

ssize_t clone_children_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	return flag_write(of, buf, bytes, CGROUP_FLAG_CLONE_CHILDREN);
}

int notify_show(seq_file *sf, cgroup *c)
{
	return flag_show(sf, c, CGROUP_FLAG_NOTIFY_ON_RELEASE);
}

ssize_t notify_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	return flag_write(of, buf, bytes, CGROUP_FLAG_NOTIFY_ON_RELEASE);
}

int sane_behavior_show(seq_file *sf, cgroup *)
{
	seq_puts(sf, "0\n");
	return 0;
}

int release_agent_show(seq_file *sf, cgroup *c)
{
	cgroup_hierarchy *h = c->hierarchy;
	unsigned long irq = spin_lock_irqsave_flags(&h->release_agent_lock);
	seq_puts(sf, h->release_agent_path);
	spin_unlock_irqrestore(&h->release_agent_lock, irq);
	seq_putc(sf, '\n');
	return 0;
}

/* Only an opener with the administrator right of the initial namespace sets the agent. */
ssize_t release_agent_write(cgroup *, kernfs_open_record *of, char *buf, size_t bytes)
{
	// At most 4095 bytes pass, so the path and its NUL fit and the later copy cuts nothing off.
	if (bytes >= RELEASE_AGENT_SIZE)
		return -EINVAL;
	/* The opener's namespace belongs to the initial user namespace, and so do its rights. */
	cgroup_namespace *ns = cgroup_file_ns(of);
	if (ns->ns.kind_ops->owner_ns(&ns->ns) != &init_user_ns || !of->f ||
	    !file_cred_ns_capable(of->f, &init_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	cgroup *c = cgroup_lock_live(of->kn);
	if (!c)
		return -ENODEV;
	// This file exists only on the root, but the path belongs to the whole hierarchy.
	// cgroup_lock_live has returned with the tree mutex held, hence the unlock after the copy.
	copy_release_agent(c->hierarchy, cgroup_strip(buf));
	mutex_unlock(&cgroup_tree_mutex);
	return ssize_t(bytes);
}

} // namespace

extern "C" {

// A null write handler marks a file that cannot be written. The count below follows the table by
// itself when an entry is added.
const cgroup_file_type cgroup_legacy_files[] = {
    {"cgroup.procs", 0, procs_show, procs_write},
    {"cgroup.clone_children", 0, clone_children_show, clone_children_write},
    {"cgroup.sane_behavior", CFT_ONLY_ON_ROOT, sane_behavior_show, nullptr},
    {"tasks", 0, tasks_show, tasks_write},
    {"notify_on_release", 0, notify_show, notify_write},
    {"release_agent", CFT_ONLY_ON_ROOT, release_agent_show, release_agent_write},
};
const unsigned cgroup_legacy_file_count = unsigned(ARRAY_SIZE(cgroup_legacy_files));

fs_type cgroup_fs_type = {.name = "cgroup",
			  .flags = FS_TYPE_USERNS_MOUNT,
			  .context_init = legacy_context_init,
			  .parameters = nullptr,
			  .super_kill = legacy_kill_sb};

// Queues the agent for a cgroup that asked for it and now has neither tasks nor descendants. The
// run is left to a work item because it allocates, takes the tree mutex and waits for a program to
// start. Queueing work that is already pending has no further effect.
void cgroup_release_check(cgroup *c)
{
	if (c->hierarchy == &cgroup_default_hierarchy ||
	    !(c->flags & (1ul << CGROUP_FLAG_NOTIFY_ON_RELEASE)))
		return;
	if (!cgroup_is_populated(c) && !c->nr_descendants && cgroup_is_online(c))
		(void)queue_work(system_percpu_wq, &c->release_agent_work);
}

void cgroup_release_agent_run(work_item *w)
{
	cgroup *c = record_of(w, cgroup, release_agent_work);
	cgroup_hierarchy *h = c->hierarchy;
	// A cheap look without the lock spares the allocations when no agent is set. The path can
	// still be cleared afterwards, so the locked copy is tested again below.
	if (!h->release_agent_path || !load_once(h->release_agent_path[0]))
		return;
	char *agent = static_cast<char *>(kmalloc(RELEASE_AGENT_SIZE, GFP_KERNEL));
	char *path = static_cast<char *>(kmalloc(RELEASE_AGENT_SIZE, GFP_KERNEL));
	if (agent && path) {
		unsigned long irq = spin_lock_irqsave_flags(&h->release_agent_lock);
		(void)strscpy(agent, h->release_agent_path, RELEASE_AGENT_SIZE);
		spin_unlock_irqrestore(&h->release_agent_lock, irq);
		mutex_lock(&cgroup_tree_mutex);
		int len = agent[0]
			      ? kernfs_node_path_from(c->kn, h->root.kn, path, RELEASE_AGENT_SIZE)
			      : -ENOENT;
		mutex_unlock(&cgroup_tree_mutex);
		// The path is relative to the hierarchy's root, so a cgroup b inside a gives "/a/b" as the
		// agent's one argument. An error or a path that did not fit means the agent is not
		// started.
		if (len >= 0 && len < int(RELEASE_AGENT_SIZE)) {
			// The arguments live on this stack and in the two buffers freed below. Waiting for the
			// exec keeps them valid until the new program has its own copies; its end is not
			// waited for.
			char *argv[] = {agent, path, nullptr};
			char home[] = "HOME=/", search[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
			char *envp[] = {home, search, nullptr};
			(void)usermodehelper_run(agent, argv, envp, UMH_WAIT_EXEC);
		}
	}
	kfree(agent);
	kfree(path);
}

// Makes every list's destroy work due at once and waits for it. The mutex has to be released
// before the flush, as the work takes it too. No reader may add a list any more, or the final
// check fails.
void cgroup_pid_list_destroy_all(cgroup *c)
{
	mutex_lock(&c->pid_list_mutex);
	for (list_head *n = c->pid_lists.next; n != &c->pid_lists; n = n->next)
		(void)mod_delayed_work_on(0, cgroup_pidlist_queue,
					  &list_entry(n, cgroup_pid_list, node)->destroy_work, 0);
	mutex_unlock(&c->pid_list_mutex);
	__flush_workqueue(cgroup_pidlist_queue);
	BUG_ON(!list_empty(&c->pid_lists));
}

int cgroup_legacy_init(void)
{
	cgroup_pidlist_queue = alloc_workqueue_noprof("cgroup_pidlist_destroy", WQ_PERCPU, 1);
	return cgroup_pidlist_queue ? 0 : -ENOMEM;
}

} // extern "C"

extern "C" {

void cgroup_hierarchy_destroy(cgroup_hierarchy *h)
{
	cgroup *root = &h->root;
	// Both steps come before the tree mutex is taken: the release agent work locks that mutex
	// itself, so waiting for it with the mutex held would never end.
	cgroup_pid_list_destroy_all(root);
	(void)cancel_work_sync(&root->release_agent_work);
	mutex_lock(&cgroup_tree_mutex);
	BUG_ON(!list_empty(&root->self.children) || atomic_read(&h->nr_cgroups) != 1);
	root->self.flags |= CGROUP_STATE_RELEASED;
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	while (!list_empty(&root->links)) {
		// Each link sits on two lists, the root's and its set's, and must leave both before it is
		// freed. The sets themselves live on, as other hierarchies still use them.
		auto *l = list_first_entry(&root->links, cgroup_membership_link, cgroup_node);
		list_del(&l->cgroup_node);
		list_del(&l->set_node);
		kfree(l);
	}
	list_del(&h->node);
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
	if (!cgroup_favordynmods_default)
		cgroup_dynmods_favor(h, false);
	// Lookups under RCU find no cgroup from here on. One that fetched the pointer earlier may
	// still be looking at the root, which is part of h, so synchronize_rcu has to pass before h is
	// freed.
	rcu_assign_pointer(root->kn->owner_data, static_cast<void *>(nullptr));
	mutex_unlock(&cgroup_tree_mutex);
	cgroup_stat_state_exit(&root->self);
	kernfs_root_destroy(h->kf_root);
	synchronize_rcu();
	kfree(h->release_agent_path);
	kfree(h);
}

// Adds to the counters without clearing them, so the caller supplies a zeroed structure. Only the
// cgroup's own tasks are counted, not those of its descendants.
void cgroup_stats_count(cgroup *c, cgroup_stats *stats)
{
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	for (list_head *l = c->links.next; l != &c->links; l = l->next) {
		cgroup_membership_set *s = list_entry(l, cgroup_membership_link, cgroup_node)->set;
		list_head *heads[] = {&s->tasks, &s->migrating_tasks};
		for (list_head *head : heads)
			for (list_head *n = head->next; n != head; n = n->next) {
				auto *t = static_cast<task_struct *>(
				    record_of(n, task_head, cgroup_set_node));
				// The whole state word is compared, not single bits. A state with extra bits set
				// falls to the default case and is counted only if the task waits for I/O.
				switch (load_once(t->run_state)) {
				case TASK_INTERRUPTIBLE:
					stats->nr_sleeping++;
					break;
				case TASK_RUNNING:
					stats->nr_running++;
					break;
				case TASK_STOPPED | TASK_WAKEKILL:
					stats->nr_stopped++;
					break;
				case TASK_UNINTERRUPTIBLE:
					stats->nr_uninterruptible++;
					break;
				default:
					if (load_once(t->iowait_mark))
						stats->nr_io_wait++;
					break;
				}
			}
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
}

int cgroup_stats_build(cgroup_stats *stats, dentry *d)
{
	if (!d || !d->sb || d->sb->type != &cgroup_fs_type)
		return -EINVAL;
	kernfs_node *kn = kernfs_dentry_to_node(d);
	if (!kn || kernfs_type(kn) != KERNFS_DIR)
		return -EINVAL;
	// RCU keeps the cgroup's memory valid between the lookup and the reference; after that the
	// reference does. A cgroup that is already going offline gives -ENOENT, whereas something that
	// is no legacy cgroup directory gives -EINVAL.
	rcu_read_lock();
	cgroup *c = cgroup_of_dir(kn);
	if (!c || !cgroup_tryget_online(c)) {
		rcu_read_unlock();
		return -ENOENT;
	}
	rcu_read_unlock();
	cgroup_stats_count(c, stats);
	cgroup_put(c);
	return 0;
}

} // extern "C"
