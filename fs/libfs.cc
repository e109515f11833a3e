/*
 * Directory helpers of the in-memory file systems: the dentry cache is the
 * directory, so creating an entry pins its dentry and removing it drops
 * the pin; readers walk the parent's child list with a cursor dentry.
 * Also the no-op fsync, the page cache of RAM files and anonymous inodes.
 *
 * Not here yet, for want of what they stand on or of a caller: the
 * flushing fsync and its no-flush form (no inode writeback, no block
 * devices) and direct_write_fallback (no direct I/O path).
 */
#include <norva/migrate.h>
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/libfs.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/dev_number.h>
#include <norva/stat.h>
#include <norva/statfs.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/string.h>
#include <norva/writeback.h>

namespace
{

/* A child the readers see: positive, hashed and no cursor. */
bool child_visible(const dentry *d)
{
	return !(d->d_flags & DF_CURSOR) && d_is_positive(d) && !d_unhashed(d);
}

dentry *child_of(hash_list_node *n)
{
	return hash_list_entry(n, dentry, sibling_link);
}

/* The first visible child from n on, or null; the parent's lock is held. */
dentry *next_visible(hash_list_node *n)
{
	for (; n; n = n->next)
		if (child_visible(child_of(n)))
			return child_of(n);
	return nullptr;
}

// Leaves the cursor unhashed, which is how dcache_readdir_at recognizes one that is not parked.
// The parent's lock is held.
void cursor_unlink(dentry *cursor)
{
	if (!hash_list_unhashed(&cursor->sibling_link))
		hash_list_del_init(&cursor->sibling_link);
}

/* The first visible child after prev (or the first), referenced; prev's reference goes. */
dentry *find_next_child(dentry *parent, dentry *prev)
{
	spin_lock(&parent->refs.lock);
	dentry *found = next_visible(prev ? prev->sibling_link.next : parent->children.first);
	if (found)
		dentry_get(found);
	spin_unlock(&parent->refs.lock);
	// The reference on prev kept its link to the next child valid until here. It is dropped after
	// the unlock, as the last dput of a dentry may need the parent's lock itself.
	if (prev)
		dput(prev);
	return found;
}

/*
 * Depth first: a directory is marked dead and emptied before it goes. The
 * parent of the top is locked here unless the caller holds its lock. The
 * lock moves down and up the tree with the walk, which the analysis
 * cannot follow.
 */
void recursive_removal_core(dentry *top, void (*callback)(dentry *),
			    bool parent_locked) NO_THREAD_SAFETY_ANALYSIS
{
	// This reference keeps the top alive through its own removal and is dropped just before the
	// return. Each child further down comes referenced from find_next_child, and the call that
	// looks for its next sibling drops it.
	dentry *cur = dentry_get(top);
	for (;;) {
		dentry *victim = nullptr, *child;
		inode *i = d_inode(cur);
		down_write(&i->i_rwsem);
		// A dead directory takes no new entries, so it stays empty of newcomers while its lock is
		// released for the descent.
		if (d_is_dir(cur))
			i->flags |= INODE_F_DEAD;
		// With no child left, cur itself goes: it becomes the victim, the walk moves up to its
		// parent, and the search goes on behind it. For a top with one file x the order is lock
		// top, lock x, back to top, then the top's parent.
		while (!(child = find_next_child(cur, victim))) {
			(void)inode_set_ctime_current(i);
			clear_nlink(i);
			up_write(&i->i_rwsem);
			victim = cur;
			cur = cur->parent;
			i = d_inode(cur);
			// Only the top's parent can be locked by the caller already. The walk locks all
			// directories below it itself.
			if (victim != top || !parent_locked)
				down_write(&i->i_rwsem);
			// Between the two locks somebody else may have removed the victim, and its pin must
			// not be dropped twice.
			if (d_is_positive(victim) && !d_unhashed(victim)) {
				d_invalidate(victim); /* and whatever is mounted on it */
				if (callback)
					callback(victim);
				d_make_discardable(victim);
			}
			if (victim == top) {
				// Only the directory that survives needs new times and one link less; those inside
				// the tree had their links cleared.
				inode_set_mtime_to_ts(i, inode_set_ctime_current(i));
				if (d_is_dir(top))
					drop_nlink(i);
				if (!parent_locked)
					up_write(&i->i_rwsem);
				dput(top);
				return;
			}
		}
		up_write(&i->i_rwsem);
		cur = child;
	}
}

// Stamps the directory and, if given, the inode with one and the same time. A null i means that
// only the directory changed.
void dir_touch(inode *dir, inode *i, timespec64 now)
{
	inode_set_mtime_to_ts(dir, now);
	(void)inode_set_ctime_to_ts(dir, now);
	if (i)
		(void)inode_set_ctime_to_ts(i, now);
}

} // namespace

extern "C" {

// Makes an unused dentry go away at once. Nothing is lost, since entries that exist are pinned and
// a negative one says nothing the cache does not know.
int dentry_delete_always(const dentry *)
{
	return 1;
}

const dentry_ops simple_dentry_ops = {.delete_ = dentry_delete_always};

timespec64 simple_inode_init_ts(inode *i)
{
	timespec64 now = inode_set_ctime_current(i);
	inode_set_atime_to_ts(i, now);
	inode_set_mtime_to_ts(i, now);
	return now;
}

dentry *simple_lookup(inode *, dentry *d, unsigned)
{
	if (d->name.len > SIMPLE_NAME_MAX)
		return error_ptr<dentry>(-ENAMETOOLONG);
	// A super block with default operations of its own keeps them.
	if (!d->sb->dentry_default_ops) {
		spin_lock(&d->refs.lock);
		d->d_flags |= DF_OP_DELETE;
		d->ops = &simple_dentry_ops;
		spin_unlock(&d->refs.lock);
	}
	// There is no store to ask behind the cache, so a name not found there does not exist. The
	// dentry becomes a hashed negative one, which a create can then fill.
	d_add(d, nullptr);
	return nullptr;
}

int simple_add_link(dentry *old, inode *dir, dentry *d)
{
	inode *i = d_inode(old);
	dir_touch(dir, i, inode_set_ctime_current(i));
	inc_nlink(i);
	// The new dentry needs an inode reference of its own, separate from the link count raised
	// above.
	ihold(i);
	(void)d_make_persistent(d, i);
	return 0;
}

void simple_unlink_update(inode *dir, dentry *d)
{
	inode *i = d_inode(d);
	dir_touch(dir, i, inode_set_ctime_current(dir));
	drop_nlink(i);
}

int simple_unlink(inode *dir, dentry *d)
{
	simple_unlink_update(dir, d);
	d_make_discardable(d);
	return 0;
}

// Cursors of open listings and negative entries do not count. A file has no children and so is
// empty too, which simple_rename_entries relies on.
bool simple_empty(dentry *d)
{
	bool empty = true;
	spin_lock(&d->refs.lock);
	hash_list_node *n;
	hash_list_for_each(n, &d->children) if (child_visible(child_of(n)))
	{
		empty = false;
		break;
	}
	spin_unlock(&d->refs.lock);
	return empty;
}

int simple_rmdir(inode *dir, dentry *d)
{
	if (!simple_empty(d))
		return -ENOTEMPTY;
	// A directory has two links, its name and its ".". This drops one and simple_unlink_update the
	// other, and the parent then loses the one from "..".
	drop_nlink(d_inode(d));
	simple_unlink_update(dir, d);
	drop_nlink(dir);
	d_make_discardable(d);
	return 0;
}

// Locks the parent of d itself, so the caller must not hold that lock.
void simple_recursive_removal(dentry *d, void (*callback)(dentry *))
{
	recursive_removal_core(d, callback, false);
}

// For callers who already hold the i_rwsem of d's parent. It is still held on return.
void locked_recursive_removal(dentry *d, void (*callback)(dentry *))
{
	recursive_removal_core(d, callback, true);
}

void simple_remove_by_name(dentry *parent, const char *name, void (*callback)(dentry *))
{
	u64 hl = hashlen_string(parent, name);
	hashed_name q = hashed_name_of(name, hashlen_len(hl), hashlen_hash(hl));
	dentry *d = lookup_noperm_positive_unlocked(&q, parent);
	// A missing name counts as removed already.
	if (is_error_or_null(d))
		return;
	simple_recursive_removal(d, callback);
	// Gives back the lookup's reference; the removal worked with its own.
	dput(d);
}

void simple_rename_timestamp(inode *old_dir, dentry *old, inode *new_dir, dentry *d)
{
	timespec64 now = inode_set_ctime_current(old_dir);
	inode_set_mtime_to_ts(old_dir, now);
	if (new_dir != old_dir)
		dir_touch(new_dir, nullptr, now);
	(void)inode_set_ctime_to_ts(d_inode(old), now);
	// The target has an inode only if an existing entry is replaced or exchanged.
	if (d_inode(d))
		(void)inode_set_ctime_to_ts(d_inode(d), now);
}

int simple_rename_swap(inode *old_dir, dentry *old, inode *new_dir, dentry *d)
{
	bool old_is_dir = d_is_dir(old), new_is_dir = d_is_dir(d);
	// Link counts change only when a directory trades places with something else across two
	// parents, as its ".." then counts for the other one. Two directories cancel out.
	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	simple_rename_timestamp(old_dir, old, new_dir, d);
	return 0;
}

int simple_rename_entries(mnt_idmap *, inode *old_dir, dentry *old, inode *new_dir, dentry *d,
			  unsigned flags)
{
	if (flags & ~(RENAME_F_NOREPLACE | RENAME_F_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_F_EXCHANGE)
		return simple_rename_swap(old_dir, old, new_dir, d);
	bool moving_dir = d_is_dir(old);
	if (d_is_positive(d)) {
		// Checked before anything is changed, so a refused rename leaves counts and times alone.
		if (!simple_empty(d))
			return -ENOTEMPTY;
		simple_rename_timestamp(old_dir, old, new_dir, d);
		if (moving_dir) {
			// The replaced directory loses one link here and its second in simple_unlink. The new
			// parent's count stays: it loses one subdirectory and gains another.
			drop_nlink(d_inode(d));
			drop_nlink(old_dir);
		}
		(void)simple_unlink(new_dir, d);
		return 0;
	}
	if (moving_dir) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	simple_rename_timestamp(old_dir, old, new_dir, d);
	return 0;
}

int simple_setattr(mnt_idmap *idmap, dentry *d, void *arg)
{
	auto *change = static_cast<inode_attr_change *>(arg);
	inode *i = d_inode(d);
	if (int err = setattr_prepare(idmap, d, change))
		return err;
	// An unchanged size leaves the page cache alone. The truncation comes after setattr_prepare,
	// so a refused change drops no pages.
	if ((change->valid & ATTR_SIZE) && change->size != i->size)
		truncate_setsize(i, change->size);
	setattr_copy(idmap, i, change);
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	return 0;
}

const char *simple_get_link(dentry *, inode *i, link_release *)
{
	// The text belongs to the inode, so the release hook is left unset and the caller has nothing
	// to free.
	return i->cached_link;
}

const inode_operations simple_dir_inode_ops = {.lookup = simple_lookup};
ssize_t generic_read_dir(file *, char *, size_t, s64 *)
{
	return -EISDIR;
}

/* Positions of a permanently empty directory: ".", ".." and the end, 0 to 2. */
s64 empty_dir_seek(file *f, s64 offset, int whence)
{
	return generic_file_llseek_size(f, offset, whence, 2, 2);
}

// Writes only these fields; the others stay as the caller passed them.
int simple_statfs(dentry *d, void *buf)
{
	auto *st = static_cast<statfs_result *>(buf);
	st->type = d->sb->magic;
	st->block_size = PAGE_SIZE;
	st->name_max = SIMPLE_NAME_MAX;
	st->fs_id[0] = dev_encode32(d->sb->dev);
	st->fs_id[1] = 0;
	return 0;
}

const super_block_ops simple_super_ops = {.fs_statfs = simple_statfs};

int simple_getattr_blocks(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	inode *i = d_inode(p->dentry);
	generic_fillattr(idmap, mask, i, stat);
	// Counted in units of 512 bytes: 3 cached pages of 4096 bytes give 24.
	stat->blocks = u64(i->mapping ? i->mapping->nrpages : 0) << (PAGE_SHIFT - 9);
	return 0;
}

/* The emptiness of nullfs's root and other fixed empty directories. */
static int empty_dir_readdir(file *f, readdir_context *ctx)
{
	dentry *d = f->f_path.dentry;
	return empty_dir_iterate(ctx, d_inode(d), d_inode(d->parent)->ino);
}

int fsync_noop(file *, s64, s64, int)
{
	return 0;
}

const file_ops empty_dir_file_ops = {.seek = empty_dir_seek,
				     .read = generic_read_dir,
				     .iterate_directory = empty_dir_readdir,
				     .sync = fsync_noop};

dentry *empty_dir_inode_lookup(inode *, dentry *, unsigned)
{
	return error_ptr<dentry>(-ENOENT);
}

int empty_dir_inode_setattr(mnt_idmap *, dentry *, void *)
{
	return -EPERM;
}

ssize_t empty_dir_inode_listxattr(dentry *, char *, size_t)
{
	return -EOPNOTSUPP;
}

const inode_operations empty_dir_inode_ops = {.lookup = empty_dir_inode_lookup,
					      .setattr = empty_dir_inode_setattr,
					      .listxattr = empty_dir_inode_listxattr};

// Turns an inode into a directory that can never have entries, overwriting its mode, owner and
// operations, so a caller that sets those has to do it first. Both tables are needed for
// dir_is_always_empty to recognize it.
void simple_make_empty_dir_inode(inode *i)
{
	set_nlink(i, 2);
	i->mode = MODE_DIR | 0555;
	i->uid = {0};
	i->gid = {0};
	i->size = 0;
	i->blkbits = SIMPLE_BLOCKSIZE_BITS;
	i->blocks = 0;
	i->ops = &empty_dir_inode_ops;
	i->op_flags &= u16(~IOP_XATTR);
	i->fops = &empty_dir_file_ops;
}

bool dir_is_always_empty(const inode *i)
{
	return i->ops == &empty_dir_inode_ops && i->fops == &empty_dir_file_ops;
}

// Always returns 0, even if the buffer was full; whether both entries fitted shows only in
// ctx->pos.
int empty_dir_iterate(readdir_context *ctx, inode *dir, u64 parent_ino)
{
	(void)dir_emit_dots(ctx, dir->ino, parent_ino);
	return 0;
}

// Position 2 is the first child, and each accepted entry adds one. The position is only a count:
// the real place in the list is the cursor, parked among the children.
int dcache_readdir_at(dentry *dir, dentry *cursor, readdir_context *ctx)
{
	if (ctx->pos < 2) {
		dentry *parent = dir->parent;
		if (empty_dir_iterate(ctx, d_inode(dir), d_inode(parent)->ino))
			return 0;
		if (ctx->pos < 2)
			return 0;
	}
	spin_lock(&dir->refs.lock);
	bool parked = !hash_list_unhashed(&cursor->sibling_link);
	// The cursor is unlinked at the end of the list, so an unparked one beyond position 2 means
	// that all was read. At exactly 2 it means that nothing was read yet.
	if (!parked && ctx->pos > 2) {
		spin_unlock(&dir->refs.lock);
		return 0; /* the end was reached before */
	}
	hash_list_node *from = parked ? cursor->sibling_link.next : dir->children.first;
	for (;;) {
		dentry *child = next_visible(from);
		if (!child) {
			cursor_unlink(cursor);
			break;
		}
		dentry_get(child);
		// dir_emit may sleep on the reader's buffer, so the spin lock cannot be held; the
		// reference keeps the child.
		spin_unlock(&dir->refs.lock);
		// The type is the top four bits of the mode: 0040000 for a directory gives 4, which is
		// DT_DIR.
		bool taken = dir_emit(ctx, child->name.name, int(child->name.len),
				      d_inode(child)->ino, (d_inode(child)->mode >> 12) & 15);
		spin_lock(&dir->refs.lock);
		if (taken) {
			ctx->pos++;
			/* Park behind the child: a removal of the next one cannot move us. */
			cursor_unlink(cursor);
			hash_list_add_behind(&cursor->sibling_link, &child->sibling_link);
			from = cursor->sibling_link.next;
		} else if (hash_list_unhashed(&cursor->sibling_link)) {
			// The child was refused at the very start, so the cursor goes in front of it and the
			// next call offers it again. A parked cursor already stands before it.
			hash_list_add_before(&cursor->sibling_link, &child->sibling_link);
		}
		spin_unlock(&dir->refs.lock);
		dput(child);
		if (!taken)
			return 0;
		spin_lock(&dir->refs.lock);
	}
	spin_unlock(&dir->refs.lock);
	return 0;
}

// Accepts whence 0 for absolute and 1 for relative offsets. Returns the new position, which the
// caller stores.
s64 dcache_dir_seek_to(dentry *dir, dentry *cursor, s64 pos, s64 offset, int whence)
{
	if (whence == 1)
		offset += pos;
	else if (whence != 0)
		return -EINVAL;
	if (offset < 0)
		return -EINVAL;
	// Keeps the cursor where it is, which matters because counting again after removals could end
	// at another child.
	if (offset == pos)
		return offset;
	inode *di = d_inode(dir);
	down_read(&di->i_rwsem);
	spin_lock(&dir->refs.lock);
	cursor_unlink(cursor);
	if (offset > 2) {
		// Offset 5 means that three children were read, so the cursor is parked behind the third.
		// With fewer children it goes behind the last one.
		s64 skip = offset - 2;
		hash_list_node *n = dir->children.first;
		dentry *last = nullptr;
		while (skip > 0) {
			dentry *c = next_visible(n);
			if (!c)
				break;
			last = c;
			n = c->sibling_link.next;
			skip--;
		}
		if (last)
			hash_list_add_behind(&cursor->sibling_link, &last->sibling_link);
	}
	spin_unlock(&dir->refs.lock);
	up_read(&di->i_rwsem);
	return offset;
}

int dcache_dir_open(inode *, file *f)
{
	dentry *cursor = cursor_dentry_alloc(f->f_path.dentry);
	if (!cursor)
		return -ENOMEM;
	f->private_data = cursor;
	return 0;
}

int dcache_dir_close(inode *, file *f)
{
	dput(static_cast<dentry *>(f->private_data));
	return 0;
}

s64 dcache_dir_lseek(file *f, s64 offset, int whence)
{
	s64 pos = dcache_dir_seek_to(f->f_path.dentry, static_cast<dentry *>(f->private_data),
				     f->pos, offset, whence);
	// A failed seek leaves the position unchanged.
	if (pos >= 0)
		f->pos = pos;
	return pos;
}

int dcache_readdir(file *f, readdir_context *ctx)
{
	return dcache_readdir_at(f->f_path.dentry, static_cast<dentry *>(f->private_data), ctx);
}

const file_ops simple_dir_file_ops = {.seek = dcache_dir_lseek,
				      .read = generic_read_dir,
				      .iterate_directory = dcache_readdir,
				      .open = dcache_dir_open,
				      .release = dcache_dir_close,
				      .sync = fsync_noop};

// Memory is the only copy of the data, so a page that is not in the cache was never written and
// reads as zeroes.
int ram_read_folio(file *, folio *fo)
{
	memset(page_address(&fo->head), 0, PAGE_SIZE);
	folio_end_read(fo, true);
	return 0;
}

// Hands the page over locked and referenced; ram_write_end releases both.
int ram_write_begin(kiocb *, page_cache_mapping *m, s64 pos, unsigned len, folio **out, void **)
{
	folio *fo = __filemap_get_folio_mpol(m, u32(pos >> PAGE_SHIFT),
					     GETF_LOCK | GETF_CREATE | GETF_WRITE, m->gfp, nullptr);
	if (is_error_or_null(fo))
		return fo ? ptr_error(fo) : -ENOMEM;
	/* A new page reads as zeroes around the part the write covers. */
	if (!folio_test_flag(fo, PG_uptodate) && len != PAGE_SIZE)
		memset(page_address(&fo->head), 0, PAGE_SIZE);
	*out = fo;
	return 0;
}

int ram_write_end(kiocb *, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied, folio *fo,
		  void *)
{
	if (!folio_test_flag(fo, PG_uptodate)) {
		// A write of a whole page is not cleared beforehand. If only 1000 of 4096 bytes arrive,
		// the other 3096 are cleared here before the page is marked valid.
		if (copied < len) {
			size_t at = size_t(pos & (PAGE_SIZE - 1)) + copied;
			memset(static_cast<u8 *>(page_address(&fo->head)) + at, 0, len - copied);
		}
		folio_set_flag(fo, PG_uptodate);
	}
	inode *i = m->host;
	// The size grows by what was really copied, not by what was asked for.
	if (pos + s64(copied) > i->size)
		store_once(i->size, pos + s64(copied));
	(void)folio_mark_dirty(fo);
	folio_unlock(fo);
	folio_put(fo);
	return int(copied);
}

const mapping_operations ram_mapping_ops = {.read_folio = ram_read_folio,
					    .dirty_folio = filemap_dirty_folio,
					    .write_begin = ram_write_begin,
					    .write_end = ram_write_end,
					    .migrate_folio = filemap_migrate_folio};

/* The page cache of anonymous inodes: pages only ever get dirtied. */
const mapping_operations anon_inode_mapping_ops = {.dirty_folio = noop_dirty_folio};

inode *anon_inode_alloc_pseudo(super_block *sb)
{
	inode *i = inode_alloc_for_sb(sb);
	if (!i)
		return nullptr;
	i->ino = get_next_ino();
	i->mapping->ops = &anon_inode_mapping_ops;
	/* All dirty already: it is never queued for writeback. */
	i->state |= I_DIRTY_ALL;
	// Permission bits only: the mode carries no file type.
	i->mode = 0600;
	const cred *c = current_cred();
	i->uid = c->fsuid;
	i->gid = c->fsgid;
	i->flags |= INODE_F_PRIVATE | INODE_F_ANON;
	(void)simple_inode_init_ts(i);
	return i;
}
}

// Checks the name and starts the creation, asking through the exclusive flag for a name not yet in
// use. A dentry returned without an error must be handed to simple_done_creating.
dentry *simple_start_creating(dentry *parent, const char *name)
{
	hashed_name q = {u32(strlen(name)), 0, name};
	int err = lookup_name_check(&q, parent);
	if (err)
		return error_ptr<dentry>(err);
	return dirop_start(parent, &q, WALK_EXCL | WALK_CREATE, false);
}

void simple_done_creating(dentry *d)
{
	end_dirop(d);
}
