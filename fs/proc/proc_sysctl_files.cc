/*
 * The settings tree as files below /proc/sys. A directory's lookup finds
 * the entry (a link entry is followed into the caller's own set) and gives
 * it an inode that records its header and entry and keeps the header's
 * memory until the inode is evicted. Reads and writes run the entry's
 * handler, polls watch its change record, and a listing gives each entry
 * the number and type of its real inode. The process file system makes
 * its "sys" directory with these operations (the inode's private data
 * null: the shared set's top) and passes its evicted inodes to
 * proc_sys_evict_inode.
 */
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/iov_iter.h>
#include <norva/libfs.h>
#include <norva/mnt_idmapping.h>
#include <norva/namei.h>
#include <norva/poll.h>
#include <norva/slab.h>
#include <norva/splice.h>
#include <norva/stat.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "proc_sysctl_internal.h"

namespace
{

/* What an inode of the tree records: its header and entry, its place on the header's list. */
struct sysctl_inode_info {
	sysctl_table_header *header;
	const sysctl_table_entry *entry;
	hash_list_node sibling;
	inode *vfs_inode;
	bool pruned; /* its dentries were dropped during the header's removal */
};

sysctl_inode_info *info_of(const inode *i)
{
	return static_cast<sysctl_inode_info *>(i->private_data);
}

/* The header of an inode; the shared set's top for the tree's own root. */
sysctl_table_header *header_of(const inode *i)
{
	sysctl_inode_info *info = info_of(i);
	return info ? info->header : &sysctl_shared_top()->header;
}

const sysctl_table_entry *entry_of(const inode *i)
{
	sysctl_inode_info *info = info_of(i);
	return info ? info->entry : nullptr;
}

/* The inode's header in use, or null when it is going away. */
sysctl_table_header *header_use(const inode *i)
{
	sysctl_table_header *head = header_of(i);
	return sysctl_head_use(head) ? head : nullptr;
}

extern const dentry_ops sysctl_dentry_ops;

/* A new inode for the entry of head: -ENOENT while the header goes away. */
inode *make_inode(super_block *sb, sysctl_table_header *head, const sysctl_table_entry *e)
{
	inode *i = new_inode(sb);
	if (!i)
		return error_ptr<inode>(-ENOMEM);
	auto *info =
	    static_cast<sysctl_inode_info *>(kzalloc(sizeof(sysctl_inode_info), GFP_KERNEL));
	if (!info) {
		iput(i);
		return error_ptr<inode>(-ENOMEM);
	}
	i->ino = get_next_ino();
	spin_lock(&sysctl_lock);
	if (head->removal) {
		spin_unlock(&sysctl_lock);
		kfree(info);
		iput(i);
		return error_ptr<inode>(-ENOENT);
	}
	info->header = head;
	info->entry = e;
	info->vfs_inode = i;
	hash_list_add_head(&info->sibling, &head->inode_list);
	head->mem_refs++;
	spin_unlock(&sysctl_lock);
	i->private_data = info;
	(void)simple_inode_init_ts(i);
	if ((e->mode & MODE_TYPE) == MODE_DIR) {
		i->mode = u16(e->mode);
		i->ops = &proc_sys_dir_iops;
		i->fops = &proc_sys_dir_fops;
		if (head->kind == 1)
			simple_make_empty_dir_inode(i);
	} else {
		i->mode = u16(MODE_REG | (e->mode & 0777));
		i->ops = &proc_sys_file_iops;
		i->fops = &proc_sys_file_fops;
	}
	u32 uid = 0, gid = 0;
	if (head->root && head->root->owner_for_inode)
		head->root->owner_for_inode(head, &uid, &gid);
	i->uid = kuid_t{uid};
	i->gid = kgid_t{gid};
	return i;
}

dentry *dir_lookup(inode *dir, dentry *d, unsigned)
{
	sysctl_table_header *head = header_use(dir);
	if (!head)
		return error_ptr<dentry>(-ENOENT);
	sysctl_table_header *found;
	const sysctl_table_entry *e =
	    sysctl_lookup_in(sysctl_dir_of(head), d->name.name, d->name.len, &found);
	dentry *ret = error_ptr<dentry>(-ENOENT);
	if (e) {
		inode *i = make_inode(dir->sb, found, e);
		sysctl_head_unuse(found);
		ret = is_error_ptr(i) ? error_ptr<dentry>(ptr_error(i))
				      : d_splice_alias_ops(i, d, &sysctl_dentry_ops);
	}
	sysctl_head_unuse(head);
	return ret;
}

int sysctl_iop_permission(mnt_idmap *, inode *i, int mask)
{
	if ((mask & PERM_EXEC) && (i->mode & MODE_TYPE) == MODE_REG)
		return -EACCES;
	sysctl_table_header *head = header_use(i);
	if (!head)
		return -ENOENT;
	const sysctl_table_entry *e = entry_of(i);
	int err = e ? sysctl_permission_check(head, e, mask) : (mask & PERM_WRITE) ? -EACCES : 0;
	sysctl_head_unuse(head);
	return err;
}

int sysctl_iop_setattr(mnt_idmap *, dentry *d, void *attr)
{
	auto *change = static_cast<inode_attr_change *>(attr);
	if (change->valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	int err = setattr_prepare(&nop_mnt_idmap, d, change);
	if (!err)
		setattr_copy(&nop_mnt_idmap, d->d_inode, change);
	return err;
}

int sysctl_iop_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	inode *i = d_inode(p->dentry);
	sysctl_table_header *head = header_use(i);
	if (!head)
		return -ENOENT;
	generic_fillattr(idmap, mask, i, stat);
	if (const sysctl_table_entry *e = entry_of(i))
		stat->mode = u16((stat->mode & MODE_TYPE) | (e->mode & 0777));
	sysctl_head_unuse(head);
	return 0;
}

/* The dentry of one listed entry, looked up in the cache or made; false stops the listing. */
bool emit_entry(file *f, readdir_context *ctx, sysctl_table_header *head,
		const sysctl_table_entry *e)
{
	dentry *dir = f->f_path.dentry;
	const char *name = e->procname;
	u32 len = u32(strlen(name));
	hashed_name q = hashed_name_of(name, len, full_name_hash(dir, name, len));
	dentry *child = d_lookup(dir, &q);
	if (!child) {
		child = d_alloc_parallel(dir, &q);
		if (is_error_ptr(child))
			return false;
		if (d_in_lookup(child)) {
			inode *i = make_inode(dir->sb, head, e);
			dentry *res = is_error_ptr(i)
					  ? error_ptr<dentry>(ptr_error(i))
					  : d_splice_alias_ops(i, child, &sysctl_dentry_ops);
			dentry_lookup_finish(child);
			if (res) {
				dput(child);
				if (is_error_ptr(res))
					return false;
				child = res;
			}
		}
	}
	inode *i = d_inode(child);
	bool taken = i && dir_emit(ctx, name, int(len), i->ino, unsigned(i->mode) >> 12);
	dput(child);
	return taken;
}

/* A link entry is listed as what it resolves to in the caller's set; one that does not is skipped.
 */
bool emit_link(file *f, readdir_context *ctx, sysctl_directory *dir, const sysctl_table_entry *link)
{
	sysctl_table_header *real;
	const sysctl_table_entry *e =
	    sysctl_lookup_in(dir, link->procname, strlen(link->procname), &real);
	if (!e)
		return true;
	bool taken = emit_entry(f, ctx, real, e);
	sysctl_head_unuse(real);
	return taken;
}

int dir_iterate(file *f, readdir_context *ctx)
{
	sysctl_table_header *head = header_use(f->f_inode);
	if (!head)
		return -ENOENT;
	sysctl_directory *dir = sysctl_dir_of(head);
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, f->f_inode->ino, DT_DIR))
			goto out;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, d_parent_ino(f->f_path.dentry), DT_DIR))
			goto out;
		ctx->pos = 2;
	}
	{
		s64 pos = 2;
		sysctl_table_header *eh;
		for (const sysctl_table_entry *e = sysctl_first_entry(dir, &eh); e;
		     e = sysctl_next_entry(e, &eh)) {
			if (pos++ < ctx->pos)
				continue;
			bool taken = (e->mode & MODE_TYPE) == MODE_LINK ? emit_link(f, ctx, dir, e)
									: emit_entry(f, ctx, eh, e);
			if (!taken) {
				sysctl_head_unuse(eh);
				break;
			}
			ctx->pos = pos;
		}
	}
out:
	sysctl_head_unuse(head);
	return 0;
}

/* Reads and writes move through the request's iterator. */
bool copy_in_iter(void *arg, char *to, size_t count)
{
	auto *from = static_cast<iov_iter *>(arg);
	size_t n = _copy_from_iter(to, count, from);
	if (n == count)
		return true;
	iov_iter_revert(from, n);
	return false;
}

bool copy_out_iter(void *arg, const char *from, size_t count)
{
	return _copy_to_iter(from, count, static_cast<iov_iter *>(arg)) == count;
}

ssize_t file_transfer(kiocb *req, iov_iter *iter, bool write)
{
	inode *i = req->f->f_inode;
	const sysctl_transfer io = {copy_in_iter, copy_out_iter, iter};
	return sysctl_entry_transfer(header_of(i), entry_of(i), iov_iter_count(iter), &req->pos,
				     write, &io);
}

ssize_t file_read_iter(kiocb *req, iov_iter *to)
{
	return file_transfer(req, to, false);
}

ssize_t file_write_iter(kiocb *req, iov_iter *from)
{
	return file_transfer(req, from, true);
}

/* An open file remembers its entry's change count, which a poll compares. */
int file_open(inode *i, file *f)
{
	const sysctl_table_entry *e = entry_of(i);
	if (e && e->poll_record)
		f->private_data =
		    reinterpret_cast<void *>(uintptr_t(atomic_read(&e->poll_record->event)));
	return 0;
}

u32 file_poll(file *f, poll_registration *reg)
{
	inode *i = f->f_inode;
	sysctl_table_header *head = header_use(i);
	if (!head)
		return POLL_EVENT_ERR | POLL_EVENT_HUP;
	const sysctl_table_entry *e = entry_of(i);
	u32 ret = POLL_READABLE | POLL_WRITABLE;
	if (e->proc_handler && e->poll_record) {
		sysctl_poll_record *record = e->poll_record;
		poll_wait(f, &record->wait, reg);
		uintptr_t seen = reinterpret_cast<uintptr_t>(f->private_data);
		uintptr_t now = uintptr_t(atomic_read(&record->event));
		if (seen != now) {
			f->private_data = reinterpret_cast<void *>(now);
			ret = POLL_READABLE | POLL_EVENT_ERR | POLL_EVENT_PRI;
		}
	}
	sysctl_head_unuse(head);
	return ret;
}

int dop_revalidate(inode *, const hashed_name *, dentry *d, unsigned flags)
{
	if (flags & WALK_RCU)
		return -ECHILD;
	inode *i = d_inode(d);
	return i && !sysctl_head_removing(header_of(i));
}

int dop_delete(const dentry *d)
{
	inode *i = d_inode(d);
	return !i || sysctl_head_removing(header_of(i));
}

/* Equal names match only while the inode's header stays and its set is visible to the caller. */
int dop_compare(const dentry *d, u32 len, const char *str, const hashed_name *name)
{
	if (name->len != len || memcmp(name->name, str, len))
		return 1;
	if (d_in_lookup(d))
		return 0;
	inode *i = load_once(d->d_inode);
	if (!i)
		return 1;
	sysctl_table_header *head = header_of(i);
	if (sysctl_head_removing(head))
		return 1;
	sysctl_set *set = head->set;
	return set && set->visible_to_caller && !set->visible_to_caller(set);
}

const dentry_ops sysctl_dentry_ops = {
    .revalidate = dop_revalidate, .compare = dop_compare, .delete_ = dop_delete};

} // namespace

extern "C" {

const inode_operations proc_sys_dir_iops = {.lookup = dir_lookup,
					    .permission = sysctl_iop_permission,
					    .setattr = sysctl_iop_setattr,
					    .getattr = sysctl_iop_getattr};
const file_ops proc_sys_dir_fops = {
    .seek = generic_file_llseek, .read = generic_read_dir, .iterate_directory = dir_iterate};
const inode_operations proc_sys_file_iops = {.permission = sysctl_iop_permission,
					     .setattr = sysctl_iop_setattr,
					     .getattr = sysctl_iop_getattr};
const file_ops proc_sys_file_fops = {.seek = default_llseek,
				     .read_iterator = file_read_iter,
				     .write_iterator = file_write_iter,
				     .poll = file_poll,
				     .open = file_open,
				     .splice_write = SPLICE_WRITE_SLOT(iter_file_splice_write),
				     .splice_read = SPLICE_READ_SLOT(copy_splice_read)};

void proc_sys_evict_inode(inode *i)
{
	if (i->ops != &proc_sys_dir_iops && i->ops != &proc_sys_file_iops)
		return;
	sysctl_inode_info *info = info_of(i);
	if (!info)
		return;
	spin_lock(&sysctl_lock);
	hash_list_del_init(&info->sibling);
	spin_unlock(&sysctl_lock);
	sysctl_head_mem_put(info->header);
	i->private_data = nullptr;
	kfree(info);
}

/*
 * Once removal has begun no inode joins the list; each one on it has its
 * unused dentries dropped once (an inode whose last dentry goes is evicted
 * and leaves the list).
 */
void sysctl_inodes_invalidate(sysctl_table_header *head)
{
	for (;;) {
		inode *i = nullptr;
		spin_lock(&sysctl_lock);
		sysctl_inode_info *info;
		hash_list_for_each_entry(info, &head->inode_list, sibling)
		{
			if (info->pruned)
				continue;
			info->pruned = true;
			i = igrab(info->vfs_inode);
			if (i)
				break;
		}
		spin_unlock(&sysctl_lock);
		if (!i)
			return;
		d_prune_aliases(i);
		iput(i);
	}
}
}
