/*
 * The per-namespace network trees of /proc: every network namespace keeps
 * an entry tree of its own (with its "stat" directory), shown as
 * /proc/<pid>/net and, through the link /proc/net, as the caller's. The
 * files the network code creates in a tree hold a reference on its
 * namespace for as long as they are open; the initial namespace is never
 * counted. References dropped here go through the deferred put, because
 * the teardown removes the very entries whose open or release drops them.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/libfs.h>
#include <norva/net_namespace.h>
#include <norva/nsproxy.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/readdir.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/stat.h>
#include <norva/task_create.h>
#include <norva/uidgid.h>

#include "internal.h"

namespace
{

/* The namespace of an entry of a tree: every directory of it carries the namespace. */
net_namespace *entry_namespace(const proc_dir_entry *e)
{
	return static_cast<net_namespace *>(e->parent->data);
}

int net_seq_open(inode *i, file *f)
{
	proc_dir_entry *e = proc_entry_of(i);
	u32 size = e->state_size;
	/* The area starts with the namespace pointer: a smaller one is made large enough. */
	if (WARN_ONCE(size < sizeof(net_namespace *),
		      "proc: network file '%s' has a private area of %u bytes\n", e->name, size))
		size = sizeof(net_namespace *);
	if ((f->mode & FM_WRITE) && !e->write)
		return -EACCES;
	net_namespace *net = net_namespace_get_live(entry_namespace(e));
	if (!net)
		return -ENXIO;
	void *area = seq_open_alloc_private(f, e->seq_ops, size);
	if (!area) {
		net_namespace_put_deferred(net);
		return -ENOMEM;
	}
	*static_cast<net_namespace **>(area) = net;
	return 0;
}

int net_seq_release(inode *i, file *f)
{
	auto *m = static_cast<seq_file *>(f->private_data);
	net_namespace_put_deferred(*static_cast<net_namespace **>(m->private_data));
	return seq_release_free_private(i, f);
}

int net_single_open(inode *i, file *f)
{
	proc_dir_entry *e = proc_entry_of(i);
	net_namespace *net = net_namespace_get_live(entry_namespace(e));
	if (!net)
		return -ENXIO;
	int err = single_open(f, e->show, net);
	if (err)
		net_namespace_put_deferred(net);
	return err;
}

int net_single_release(inode *i, file *f)
{
	auto *m = static_cast<seq_file *>(f->private_data);
	net_namespace_put_deferred(static_cast<net_namespace *>(m->private_data));
	return single_release(i, f);
}

constexpr proc_entry_ops net_seq_entry_ops = {
    .flags = 0,
    .open = net_seq_open,
    .read_iter = seq_read_iter,
    .write = proc_entry_simple_write,
    .lseek = seq_lseek,
    .release = net_seq_release,
};

constexpr proc_entry_ops net_single_entry_ops = {
    .flags = 0,
    .open = net_single_open,
    .read_iter = seq_read_iter,
    .write = proc_entry_simple_write,
    .lseek = seq_lseek,
    .release = net_single_release,
};

/* The namespace a per-process "net" directory shows, or null. */
net_namespace *dir_namespace(inode *dir)
{
	task_struct *t = proc_inode_task(dir);
	if (!t)
		return nullptr;
	net_namespace *net = proc_net_of_task(proc_sb_info(dir->sb), t);
	task_put(t);
	if (net && !net->proc_net) {
		net_namespace_put_deferred(net);
		return nullptr;
	}
	return net;
}

dentry *net_dir_lookup(inode *dir, dentry *d, unsigned)
{
	net_namespace *net = dir_namespace(dir);
	if (!net)
		return error_ptr<dentry>(-ENOENT);
	dentry *r = proc_entry_child_lookup(dir, net->proc_net, d);
	net_namespace_put_deferred(net);
	return r;
}

int net_dir_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	inode *i = d_inode(p->dentry);
	if (net_namespace *net = dir_namespace(i)) {
		set_nlink(i, net->proc_net->nlink);
		net_namespace_put_deferred(net);
	}
	generic_fillattr(idmap, mask, i, stat);
	return 0;
}

int net_dir_list(file *f, readdir_context *ctx)
{
	net_namespace *net = dir_namespace(f->f_inode);
	if (!net)
		return -EINVAL;
	int r = proc_entry_children_list(f, net->proc_net, ctx);
	net_namespace_put_deferred(net);
	return r < 0 ? r : 0;
}

/* A namespace's tree: its root (linked nowhere, owned by the namespace's root ids) and "stat". */
int net_tree_start(net_namespace *net)
{
	proc_dir_entry *root = proc_dir_entry_detached("net", nullptr, net);
	if (!root)
		return -ENOMEM;
	kuid_t uid = make_kuid(net->user_ns, 0);
	kgid_t gid = make_kgid(net->user_ns, 0);
	if (uid_valid(uid))
		root->uid = uid;
	if (gid_valid(gid))
		root->gid = gid;
	proc_dir_entry *stat = proc_mkdir_with_data("stat", 0, root, net);
	if (!stat) {
		proc_entry_put(root);
		return -EEXIST;
	}
	net->proc_net = root;
	net->proc_net_stat = stat;
	return 0;
}

void net_tree_stop(net_namespace *net)
{
	(void)remove_proc_entry("stat", net->proc_net);
	proc_entry_put(net->proc_net);
	net->proc_net = nullptr;
	net->proc_net_stat = nullptr;
}

constinit pernet_ops net_tree_ops = {.list = LIST_HEAD_INIT(net_tree_ops.list),
				     .init = net_tree_start,
				     .pre_exit = nullptr,
				     .exit = net_tree_stop,
				     .id = nullptr,
				     .size = 0};

} // namespace

const inode_operations proc_net_dir_iops = {
    .lookup = net_dir_lookup,
    .getattr = net_dir_getattr,
};

const file_ops proc_net_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = net_dir_list,
};

extern "C" {

proc_dir_entry *proc_create_net_data(const char *name, unsigned mode, proc_dir_entry *parent,
				     const seq_iterator_ops *ops, u32 state_size, void *data)
{
	proc_dir_entry *e = proc_file_entry_prepare(name, mode, &parent);
	if (!e)
		return nullptr;
	e->flags |= entry_force_lookup;
	e->ops = &net_seq_entry_ops;
	e->seq_ops = ops;
	e->state_size = state_size;
	e->data = data;
	return proc_entry_register(parent, e);
}

proc_dir_entry *proc_net_create_single_show(const char *name, unsigned mode, proc_dir_entry *parent,
					    proc_show_fn show, void *data)
{
	proc_dir_entry *e = proc_file_entry_prepare(name, mode, &parent);
	if (!e)
		return nullptr;
	e->flags |= entry_force_lookup;
	e->ops = &net_single_entry_ops;
	e->show = show;
	e->data = data;
	return proc_entry_register(parent, e);
}

net_namespace *proc_net_of_task(const proc_mount_info *info, task_struct *t)
{
	net_namespace *net = task_net_namespace_get(t);
	/* A pid-only mount shows a namespace only to a mounter that administers it. */
	if (net && info->pid_only &&
	    commoncap_capable(info->mounter_cred, net->user_ns, CAP_NET_ADMIN, CAP_OPT_NONE) != 0) {
		net_namespace_put_deferred(net);
		return nullptr;
	}
	return net;
}

void proc_net_init(void)
{
	(void)proc_symlink("net", nullptr, "self/net");
	if (int err = register_pernet_subsys(&net_tree_ops))
		_printk(KERN_ERR "proc: the network trees could not be started: %d\n", err);
}
}
