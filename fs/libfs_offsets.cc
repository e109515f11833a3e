/*
 * Stable directory offsets: each entry of a directory is stored in a
 * range-allocating tree under an offset given cyclically from 3 up, and
 * its dentry remembers the offset in its file-system word. Listings go from
 * the highest offset down, so entries made during a listing (above its
 * position) are not returned by it. Stashed dentries: one slot per kernel
 * object holds the dentry that represents it, managed by compare-and-
 * exchange; the prune callback empties the slot.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/libfs.h>
#include <norva/libfs_offsets.h>
#include <norva/lockref.h>
#include <norva/mount.h>
#include <norva/rcupdate.h>

namespace
{

/* Range allocation, the directory's lock serialising the changes. */
constexpr u32 OFFSET_TREE_FLAGS = MAPLE_ALLOC_RANGE | MAPLE_LOCK_EXTERN;

unsigned long offset_of(const dentry *d)
{
	return reinterpret_cast<uintptr_t>(d->fs_data);
}

void set_offset(dentry *d, unsigned long off)
{
	d->fs_data = reinterpret_cast<void *>(uintptr_t(off));
}

simple_offset_ctx *ctx_of(inode *dir)
{
	return static_cast<simple_offset_ctx *>(dir->ops->get_offset_ctx(dir));
}

int store_at(simple_offset_ctx *ctx, unsigned long off, dentry *d)
{
	return mtree_put_range(&ctx->tree, off, off, d, GFP_KERNEL);
}

} // namespace

extern "C" {

void simple_offset_ctx_init(simple_offset_ctx *ctx)
{
	mtree_init(&ctx->tree, OFFSET_TREE_FLAGS);
	ctx->next_offset = OFFSET_DIR_FIRST;
}

int simple_offset_assign(simple_offset_ctx *ctx, dentry *d)
{
	if (offset_of(d))
		return -EBUSY;
	unsigned long off = 0, next = ctx->next_offset;
	int ret = mtree_reserve_cyclic(&ctx->tree, &off, d, OFFSET_DIR_FIRST, OFFSET_DIR_LAST,
				       &next, GFP_KERNEL);
	if (ret == -EBUSY)
		return -ENOSPC;
	if (ret < 0)
		return ret;
	ctx->next_offset = u32(next);
	set_offset(d, off);
	return 0;
}

void simple_offset_release(simple_offset_ctx *ctx, dentry *d)
{
	unsigned long off = offset_of(d);
	if (!off)
		return;
	(void)mtree_erase(&ctx->tree, off);
	set_offset(d, 0);
}

void simple_offset_move(inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d)
{
	unsigned long off = offset_of(new_d);
	if (WARN_ON_ONCE(!off))
		return;
	simple_offset_release(ctx_of(old_dir), old_d);
	set_offset(new_d, 0);
	WARN_ON_ONCE(store_at(ctx_of(new_dir), off, old_d));
	set_offset(old_d, off);
}

int simple_offset_swap(inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d)
{
	unsigned long old_off = offset_of(old_d), new_off = offset_of(new_d);
	if (WARN_ON_ONCE(!old_off || !new_off))
		return -EINVAL;
	int err = store_at(ctx_of(new_dir), new_off, old_d);
	if (WARN_ON_ONCE(err))
		return err;
	err = store_at(ctx_of(old_dir), old_off, new_d);
	if (WARN_ON_ONCE(err)) {
		WARN_ON_ONCE(store_at(ctx_of(new_dir), new_off, new_d));
		return err;
	}
	set_offset(old_d, new_off);
	set_offset(new_d, old_off);
	return simple_rename_swap(old_dir, old_d, new_dir, new_d);
}

void simple_offset_ctx_destroy(simple_offset_ctx *ctx)
{
	mtree_destroy_all(&ctx->tree);
}

s64 offset_dir_seek(file *f, s64 offset, int whence)
{
	if (whence == SEEK_CUR)
		offset += f->pos;
	else if (whence != SEEK_SET)
		return -EINVAL;
	if (offset < 0 || offset > OFFSET_DIR_END)
		return -EINVAL;
	f->pos = offset;
	return offset;
}

int offset_dir_iterate_ctx(simple_offset_ctx *octx, inode *dir, u64 parent_ino,
			   readdir_context *ctx)
{
	if (ctx->pos < 2) {
		(void)empty_dir_iterate(ctx, dir, parent_ino);
		if (ctx->pos < 2)
			return 0;
	}
	if (ctx->pos >= OFFSET_DIR_END)
		return 0;
	unsigned long search =
	    ctx->pos == 2 ? OFFSET_DIR_LAST : static_cast<unsigned long>(ctx->pos);
	for (;;) {
		MAPLE_STATE(mas, &octx->tree, search, search);
		rcu_read_lock();
		auto *d = static_cast<dentry *>(maple_find_rev(&mas, OFFSET_DIR_FIRST));
		unsigned long at = mas.index;
		rcu_read_unlock();
		if (!d)
			break;
		ctx->pos = s64(at);
		if (inode *i = d->d_inode) {
			unsigned type = ((i->mode >> 12) & 15) & (ctx->flag_mask | 15);
			if (!dir_emit(ctx, d->name.name, int(d->name.len), i->ino, type))
				return 0;
		}
		if (at <= OFFSET_DIR_FIRST)
			break;
		search = at - 1;
	}
	ctx->pos = OFFSET_DIR_END;
	return 0;
}

int offset_dir_iterate(file *f, readdir_context *ctx)
{
	dentry *dir = f->f_path.dentry;
	inode *i = d_inode(dir);
	return offset_dir_iterate_ctx(ctx_of(i), i, d_inode(dir->parent)->ino, ctx);
}

const file_ops simple_offset_dir_file_ops = {
    .seek = offset_dir_seek, .read = generic_read_dir, .iterate_directory = offset_dir_iterate};

dentry *stashed_dentry_try_get(dentry **slot)
{
	rcu_read_lock();
	dentry *d = load_once(*slot);
	if (d && !lockref_get_not_dead(&d->refs))
		d = nullptr;
	rcu_read_unlock();
	return d;
}

dentry *stashed_dentry_install(dentry **slot, dentry *d)
{
	for (;;) {
		dentry *seen = nullptr;
		if (__atomic_compare_exchange_n(slot, &seen, d, false, __ATOMIC_ACQ_REL,
						__ATOMIC_ACQUIRE))
			return d;
		rcu_read_lock();
		bool alive = lockref_get_not_dead(&seen->refs);
		rcu_read_unlock();
		if (alive)
			return seen;
		/* A dying dentry is replaced, unless the slot moved on meanwhile. */
		if (__atomic_compare_exchange_n(slot, &seen, d, false, __ATOMIC_ACQ_REL,
						__ATOMIC_ACQUIRE))
			return d;
	}
}

int stashed_dentry_path_get(dentry **slot, vfsmount *mnt, void *data, path *out)
{
	auto *sops = static_cast<const stashed_dentry_ops *>(mnt->sb->fs_info);
	dentry *d = stashed_dentry_try_get(slot);
	if (d) {
		sops->put_data(data);
	} else {
		inode *i = new_inode(mnt->sb);
		if (!i) {
			sops->put_data(data);
			return -ENOMEM;
		}
		i->flags |= INODE_F_IMMUTABLE;
		i->mode = MODE_REG;
		(void)simple_inode_init_ts(i);
		int err = sops->init_inode(i, data);
		if (err < 0) {
			iput(i);
			return err;
		}
		WARN_ON_ONCE(!mode_is_reg(i->mode));
		dentry *fresh = dentry_alloc_anon(mnt->sb);
		if (!fresh) {
			iput(i);
			return -ENOMEM;
		}
		fresh->fs_data = slot;
		d_instantiate(fresh, i);
		d = sops->stash ? sops->stash(slot, fresh) : stashed_dentry_install(slot, fresh);
		if (is_error_ptr(d)) {
			dput(fresh);
			return int(ptr_error(d));
		}
		if (d != fresh)
			dput(fresh);
	}
	out->dentry = d;
	out->mnt = mntget(mnt);
	return 0;
}

void stashed_dentry_prune_slot(dentry *d)
{
	auto **slot = static_cast<dentry **>(d->fs_data);
	if (WARN_ON_ONCE(!slot))
		return;
	if (!d->d_inode)
		return;
	dentry *expect = d;
	(void)__atomic_compare_exchange_n(slot, &expect, nullptr, false, __ATOMIC_ACQ_REL,
					  __ATOMIC_ACQUIRE);
}

} // extern "C"
