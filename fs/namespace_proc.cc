/*
 * The mount tables of /proc/<pid>: "mounts", "mountinfo" and "mountstats",
 * the task's mount namespace as seen from its root at open time. The
 * iterator's position is a unique mount id, so a table read in pieces
 * neither repeats nor skips the mounts that stay; poll reports a change
 * of the namespace since the last look.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mnt_idmapping.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/nsproxy.h>
#include <norva/poll.h>
#include <norva/proc_fs.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/splice.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/task_create.h>
#include <norva/task_fs.h>

#include <asm/irqflags.h>

#include "mount_internal.h"
#include "pnode.h"

namespace
{

// Holds what one open table file needs: the namespace and root, both referenced at open and given
// back at release, and the formatter for its lines. table_open fills it once. After that the
// seq_file iterator walks the namespace by rising unique id under mount_tree_sem and hands one
// mount at a time to show. The three tables share this iterator, so a change to locking or
// stepping reaches all of them.
struct mount_table {
	mnt_namespace *ns;
	path root;
	int (*show)(seq_file *m, mount_table *t, mount *mnt);
	/* The record being shown, for the iterator to step from. */
	mount *cursor;
};

// Names escape '#' as well, since the device name opens a line of "mounts" and fstab-style readers
// take a leading '#' for a comment. A space becomes \040, so "a b" is printed as a\040b and the
// fields still split at blanks. The backslash is escaped too, or a literal \040 in a name would
// look like an escaped space.
constexpr const char *NAME_ESCAPES = " \t\n\\#";
constexpr const char *PATH_ESCAPES = " \t\n\\";

void escaped(seq_file *m, const char *s, const char *esc)
{
	seq_escape_mem(m, s, strlen(s), ESCAPE_OCTAL, esc);
}

void type_text(seq_file *m, super_block *sb)
{
	escaped(m, sb->type->name, NAME_ESCAPES);
	// Type "fuse" with subtype "x" gives fuse.x; an empty subtype counts as none, so no dot is
	// left hanging.
	if (sb->subtype && sb->subtype[0]) {
		seq_putc(m, '.');
		escaped(m, sb->subtype, NAME_ESCAPES);
	}
}

int device_text(seq_file *m, mount *mnt)
{
	super_block *sb = mnt->mnt.sb;
	// The filesystem's hook writes straight to m with no escaping added here. In the fallback,
	// "none" keeps the column filled, so the later fields do not shift.
	if (sb->ops && sb->ops->show_device)
		return sb->ops->show_device(m, mnt->mnt.root);
	escaped(m, mnt->devname ? mnt->devname : "none", NAME_ESCAPES);
	return 0;
}

void sb_flag_texts(seq_file *m, const super_block *sb)
{
	// Each text brings its own comma because ro or rw has already been printed before it.
	constexpr struct {
		u32 flag;
		const char *text;
	} rows[] = {{SB_F_SYNC, ",sync"},
		    {SB_F_DIRSYNC, ",dirsync"},
		    {0x40, ",mand"},
		    {SB_F_LAZYTIME, ",lazytime"}};
	for (const auto &r : rows)
		if (sb->flags & r.flag)
			seq_puts(m, r.text);
}

void mount_flag_texts(seq_file *m, const vfsmount *v)
{
	constexpr struct {
		u32 flag;
		const char *text;
	} rows[] = {{MNT_F_NOSUID, ",nosuid"},          {MNT_F_NODEV, ",nodev"},
		    {MNT_F_NOEXEC, ",noexec"},          {MNT_F_NOATIME, ",noatime"},
		    {MNT_F_NODIRATIME, ",nodiratime"},  {MNT_F_RELATIME, ",relatime"},
		    {MNT_F_NOSYMFOLLOW, ",nosymfollow"}};
	for (const auto &r : rows)
		if (v->flags & r.flag)
			seq_puts(m, r.text);
	if (v->idmap != &nop_mnt_idmap)
		seq_puts(m, ",idmapped");
}

int fs_options(seq_file *m, mount *mnt)
{
	super_block *sb = mnt->mnt.sb;
	// The callers put no separator before this text, so a hook has to start its output with a
	// comma.
	return sb->ops && sb->ops->show_opts ? sb->ops->show_opts(m, mnt->mnt.root) : 0;
}

int show_mounts(seq_file *m, mount_table *t, mount *mnt)
{
	path p = {&mnt->mnt, mnt->mnt.root};
	TRY(device_text(m, mnt));
	seq_putc(m, ' ');
	int err = seq_put_path_under_root(m, &p, &t->root, PATH_ESCAPES);
	// Any nonzero result, not just a negative one, goes back to the iterator unchanged and the
	// rest of the line is not written.
	if (err)
		return err;
	seq_putc(m, ' ');
	type_text(m, mnt->mnt.sb);
	seq_puts(m, __mnt_is_readonly(&mnt->mnt) ? " ro" : " rw");
	sb_flag_texts(m, mnt->mnt.sb);
	mount_flag_texts(m, &mnt->mnt);
	TRY(fs_options(m, mnt));
	// The zeros fill the dump and pass columns of the fstab format.
	seq_puts(m, " 0 0\n");
	return 0;
}

int show_mountinfo(seq_file *m, mount_table *t, mount *mnt)
{
	super_block *sb = mnt->mnt.sb;
	path p = {&mnt->mnt, mnt->mnt.root};
	// The low 20 bits of dev are the minor number and the rest the major: 0x800001 prints as 8:1.
	seq_printf(m, "%i %i %u:%u ", mnt->id, mnt->parent->id, sb->dev >> 20, sb->dev & 0xfffff);
	if (sb->ops && sb->ops->show_root_path) {
		TRY(sb->ops->show_root_path(m, mnt->mnt.root));
	} else {
		/* An overflow marks the record for a retry in a larger buffer. */
		(void)seq_put_dentry_path(m, mnt->mnt.root, PATH_ESCAPES);
	}
	seq_putc(m, ' ');
	int err = seq_put_path_under_root(m, &p, &t->root, PATH_ESCAPES);
	if (err)
		return err;
	// This is the mount's own flag; the superblock's comes after the dash. A read-only bind of a
	// writable filesystem therefore shows ro here and rw there.
	seq_puts(m, (mnt->mnt.flags & MNT_F_READONLY) ? " ro" : " rw");
	mount_flag_texts(m, &mnt->mnt);
	if (mnt->propagation & MOUNT_PROP_SHARED)
		seq_printf(m, " shared:%i", mnt->group_id);
	if (mnt->master) {
		int master = mnt->master->group_id;
		seq_printf(m, " master:%i", master);
		// Printed only when it adds something: master 3 with dominating group 2 gives "master:3
		// propagate_from:2", while 3 and 3 give just "master:3".
		int dominating = mount_dominating_group(mnt, &t->root);
		if (dominating && dominating != master)
			seq_printf(m, " propagate_from:%i", dominating);
	}
	if (mnt->propagation & MOUNT_PROP_UNBINDABLE)
		seq_puts(m, " unbindable");
	// The number of optional fields above varies from line to line, so a lone dash tells readers
	// where the fixed fields resume.
	seq_puts(m, " - ");
	type_text(m, sb);
	seq_putc(m, ' ');
	TRY(device_text(m, mnt));
	seq_puts(m, (sb->flags & SB_F_RDONLY) ? " ro" : " rw");
	sb_flag_texts(m, sb);
	TRY(fs_options(m, mnt));
	seq_putc(m, '\n');
	return 0;
}

int show_mountstats(seq_file *m, mount_table *t, mount *mnt)
{
	super_block *sb = mnt->mnt.sb;
	path p = {&mnt->mnt, mnt->mnt.root};
	seq_puts(m, "device ");
	TRY(device_text(m, mnt));
	seq_puts(m, " mounted on ");
	int err = seq_put_path_under_root(m, &p, &t->root, PATH_ESCAPES);
	if (err)
		return err;
	seq_puts(m, " with fstype ");
	type_text(m, sb);
	if (sb->ops && sb->ops->show_statistics) {
		seq_putc(m, ' ');
		TRY(sb->ops->show_statistics(m, mnt->mnt.root));
	}
	seq_putc(m, '\n');
	return 0;
}

mount_table *table_of(seq_file *m)
{
	return static_cast<mount_table *>(m->private_data);
}

// Takes the lock even when no mount is found, because seq_file calls stop after every start. The
// search returns the first id at or above *pos: with mounts 5 and 9 and a position of 7 it finds 9
// and moves *pos there.
void *table_start(seq_file *m, loff_t *pos) ACQUIRE_SHARED(mount_tree_sem)
{
	down_read(&mount_tree_sem);
	mount *mnt = mount_ns_find_from(table_of(m)->ns, u64(*pos));
	if (mnt)
		*pos = loff_t(mnt->unique_id);
	return mnt;
}

// After the last mount the position goes one past its id. Left at 9, the next read would start at
// 9 again and print that mount twice; at 10 the search finds nothing and the table ends.
void *table_next(seq_file *, void *v, loff_t *pos)
{
	mount *mnt = static_cast<mount *>(v);
	mount *next = mount_ns_member_next(mnt);
	*pos = next ? loff_t(next->unique_id) : loff_t(mnt->unique_id + 1);
	return next;
}

void table_stop(seq_file *, void *) RELEASE_SHARED(mount_tree_sem)
{
	up_read(&mount_tree_sem);
}

int table_show(seq_file *m, void *v)
{
	mount_table *t = table_of(m);
	return t->show(m, t, static_cast<mount *>(v));
}

constexpr seq_iterator_ops table_iter = {table_start, table_stop, table_next, table_show};

int table_open(inode *i, file *f, int (*show)(seq_file *, mount_table *, mount *))
{
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -EINVAL;
	unsigned long irq = arch_local_irq_save();
	nsproxy *set = t->nsproxy;
	mnt_namespace *ns = set ? set->mnt_ns : nullptr;
	mnt_namespace_get(ns);
	arch_local_irq_restore(irq);
	int err = 0;
	// Starts zeroed so that the error path can tell by root.mnt whether a root reference was
	// taken.
	path root = {};
	if (!ns)
		err = -EINVAL;
	else if (!t->fs)
		err = -ENOENT;
	else
		task_fs_get_root(t->fs, &root);
	// From here on the namespace and root references are enough, so the open file does not keep
	// the task.
	task_put(t);
	if (!err)
		err = seq_open_with_private(f, &table_iter, sizeof(mount_table));
	if (err) {
		if (root.mnt)
			path_put(&root);
		mnt_namespace_put(ns);
		return err;
	}
	auto *m = static_cast<seq_file *>(f->private_data);
	auto *tab = table_of(m);
	// Both references now belong to the table, and table_release drops them.
	tab->ns = ns;
	tab->root = root;
	tab->show = show;
	// Sampled at open, so the first poll reports only later changes. table_poll must narrow the
	// counter in the same way for the two values to compare equal.
	m->poll_event = int(u32(load_once(ns->event)));
	return 0;
}

int mounts_open(inode *i, file *f)
{
	return table_open(i, f, show_mounts);
}

int mountinfo_open(inode *i, file *f)
{
	return table_open(i, f, show_mountinfo);
}

int mountstats_open(inode *i, file *f)
{
	return table_open(i, f, show_mountstats);
}

int table_release(inode *i, file *f)
{
	// The table itself is freed by the last call, so its references have to be dropped first.
	auto *tab = table_of(static_cast<seq_file *>(f->private_data));
	path_put(&tab->root);
	mnt_namespace_put(tab->ns);
	return seq_release_free_private(i, f);
}

u32 table_poll(file *f, poll_registration *reg)
{
	auto *m = static_cast<seq_file *>(f->private_data);
	mnt_namespace *ns = table_of(m)->ns;
	// Registering before the counter is read means that a change arriving in between still wakes
	// the poller.
	poll_wait(f, &ns->poll, reg);
	int event = int(u32(load_once(ns->event)));
	if (m->poll_event == event)
		return 0x41;
	// Storing the new value makes each change count once per open file; the next poll without a
	// change returns 0x41 again.
	m->poll_event = event;
	return 0x4b;
}

} // namespace

extern "C" {

const file_ops proc_mounts_fops = {
    .seek = seq_lseek,
    .read_iterator = seq_read_iter,
    .poll = table_poll,
    .open = mounts_open,
    .release = table_release,
    .splice_read = SPLICE_READ_SLOT(copy_splice_read),
};
const file_ops proc_mountinfo_fops = {
    .seek = seq_lseek,
    .read_iterator = seq_read_iter,
    .poll = table_poll,
    .open = mountinfo_open,
    .release = table_release,
    .splice_read = SPLICE_READ_SLOT(copy_splice_read),
};
const file_ops proc_mountstats_fops = {
    .seek = seq_lseek,
    .read_iterator = seq_read_iter,
    .open = mountstats_open,
    .release = table_release,
    .splice_read = SPLICE_READ_SLOT(copy_splice_read),
};
}
