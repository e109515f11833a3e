/*
 * FAT inodes. A FAT entry has no inode number of its own: every inode
 * gets a fresh number when it is built and is found again by its entry's
 * position (sector and index) through the volume's position hash; with
 * the NFS options, directories are also hashed by their first cluster so
 * that a ".." entry leads back to its inode. Here: building an inode from
 * its entry, writing it back, eviction, the mapping between FAT attributes
 * and Unix modes, and the volume's clean/dirty state in the boot sector.
 */
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/fs_attr.h>
#include <norva/libfs.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/string.h>
#include <norva/writeback.h>

#include <norva/err.h>
#include <norva/fs_attr.h>
#include <norva/hexdump.h>

#include "fat.h"

namespace
{

u32 position_hash(s64 i_pos)
{
	// The product wraps at 32 bits and its top FAT_HASH_BITS bits form the index, so it stays
	// within a table of that many bits. Only the low half of i_pos takes part; positions that
	// differ above it share a list, and fat_inode_lookup compares the full value.
	return (u32(i_pos) * 0x61C88647u) >> (32 - FAT_HASH_BITS);
}

u32 cluster_hash(u32 cluster)
{
	return (cluster * 0x61C88647u) >> (32 - FAT_HASH_BITS);
}

bool extension_is_executable(const u8 *ext)
{
	// The extension is three bytes without a terminator, compared exactly, so only upper-case
	// spellings match.
	return !memcmp(ext, "EXE", 3) || !memcmp(ext, "COM", 3) || !memcmp(ext, "BAT", 3);
}

/*
 * The first inode of a hash list (the position hash, or the directory hash
 * with dir_list) that pred accepts and that can be referenced, or none.
 */
template <typename Pred>
inode *hash_grab(spinlock *lock, hash_list_head *head, bool dir_list, Pred pred)
{
	inode *found = nullptr;
	spin_lock(lock);
	for (hash_list_node *n = head->first; n && !found; n = n->next) {
		fat_incore_inode *fi = dir_list ? record_of(n, fat_incore_inode, dir_hash)
						: record_of(n, fat_incore_inode, fat_hash);
		// igrab returns null for an inode that is being freed; found then stays null and the
		// search goes on, so a newer inode for the same key can still be found.
		if (pred(fi))
			found = igrab(&fi->vfs_inode);
	}
	spin_unlock(lock);
	return found;
}

/* The entry's position, read whole under the hash lock (a rename may move it). */
s64 position_read(fat_fs_info *sbi, inode *i)
{
	spin_lock(&sbi->inode_hash_lock);
	s64 pos = FAT_I(i)->i_pos;
	spin_unlock(&sbi->inode_hash_lock);
	return pos;
}

} // namespace

extern "C" {

unsigned fat_mode_from_attrs(const fat_fs_info *sbi, u8 attrs, unsigned base, bool is_dir)
{
	// On a directory the read-only attribute affects the mode only with the rodir option. For a
	// read-only file with base 0777 and fmask 0022, the write bits go first, leaving 0555, and the
	// mask then removes nothing more.
	if ((attrs & FAT_ATTR_RO) && (!is_dir || (sbi->options.flags & FAT_OPT_RODIR)))
		base &= ~0222u;
	if (is_dir)
		return (base & ~unsigned(sbi->options.dmask)) | MODE_DIR;
	return (base & ~unsigned(sbi->options.fmask)) | MODE_REG;
}

// Tells whether the write bits of the mode can carry the read-only attribute. They cannot when the
// mask hides all of them, since the mode then looks read-only whatever the entry says.
// fat_attrs_store and fat_attrs_from_mode both ask this, so the attribute is kept in one place
// only.
bool fat_mode_keeps_read_only(const fat_fs_info *sbi, const inode *i)
{
	if (mode_is_dir(i->mode))
		return (sbi->options.flags & FAT_OPT_RODIR) && (sbi->options.dmask & 0222) != 0222;
	return (sbi->options.fmask & 0222) != 0222;
}

u8 fat_attrs_from_mode(const inode *i)
{
	const fat_fs_info *sbi = FAT_SB(i->sb);
	u8 attrs = FAT_I(i)->attrs;
	if (mode_is_dir(i->mode))
		attrs |= FAT_ATTR_DIR;
	// The absence of write bits means read-only only where the mode can carry it; elsewhere the
	// bit comes from the stored attributes.
	if (fat_mode_keeps_read_only(sbi, i) && !(i->mode & 0222))
		attrs |= FAT_ATTR_RO;
	return attrs;
}

void fat_attrs_store(inode *i, u8 attrs)
{
	// Where the mode carries the read-only bit it is not stored here as well, otherwise making the
	// file writable again would leave the old copy behind.
	u8 kept = fat_mode_keeps_read_only(FAT_SB(i->sb), i) ? FAT_ATTR_KEPT
							     : u8(FAT_ATTR_KEPT | FAT_ATTR_RO);
	FAT_I(i)->attrs = attrs & kept;
}

void fat_hash_attach(inode *i, s64 i_pos)
{
	fat_fs_info *sbi = FAT_SB(i->sb);
	fat_incore_inode *fi = FAT_I(i);
	// The root has no entry and so no position to hash; as a directory it may still join the
	// directory hash below.
	if (i->ino != FAT_ROOT_INO) {
		spin_lock(&sbi->inode_hash_lock);
		fi->i_pos = i_pos;
		hash_list_add_head(&fi->fat_hash, &sbi->inode_hashtable[position_hash(i_pos)]);
		spin_unlock(&sbi->inode_hash_lock);
	}
	if (sbi->options.nfs != FAT_NFS_OFF && mode_is_dir(i->mode)) {
		spin_lock(&sbi->dir_hash_lock);
		hash_list_add_head(&fi->dir_hash,
				   &sbi->dir_hashtable[cluster_hash(fi->logical_start)]);
		spin_unlock(&sbi->dir_hash_lock);
	}
}

void fat_hash_detach(inode *i)
{
	fat_fs_info *sbi = FAT_SB(i->sb);
	fat_incore_inode *fi = FAT_I(i);
	spin_lock(&sbi->inode_hash_lock);
	// Zero means "no entry": fat_inode_write_entry and fat_sync_inode_entry then skip the entry.
	// It is cleared under the same lock as the unhashing, so readers see both or neither.
	fi->i_pos = 0;
	hash_list_del_init(&fi->fat_hash);
	spin_unlock(&sbi->inode_hash_lock);
	if (sbi->options.nfs != FAT_NFS_OFF && mode_is_dir(i->mode)) {
		spin_lock(&sbi->dir_hash_lock);
		hash_list_del_init(&fi->dir_hash);
		spin_unlock(&sbi->dir_hash_lock);
	}
}

inode *fat_inode_lookup(super_block *sb, s64 i_pos)
{
	fat_fs_info *sbi = FAT_SB(sb);
	return hash_grab(&sbi->inode_hash_lock, &sbi->inode_hashtable[position_hash(i_pos)], false,
			 [i_pos](const fat_incore_inode *fi) { return fi->i_pos == i_pos; });
}

inode *fat_dir_hash_find(super_block *sb, u32 logical_start)
{
	// A start of zero stands for the root directory, which is taken from the mounted tree without
	// a search.
	if (!logical_start)
		return igrab(d_inode(sb->root));
	fat_fs_info *sbi = FAT_SB(sb);
	return hash_grab(&sbi->dir_hash_lock, &sbi->dir_hashtable[cluster_hash(logical_start)],
			 true, [logical_start](const fat_incore_inode *fi) {
				 return fi->logical_start == logical_start;
			 });
}

void fat_inode_owner_init(inode *i)
{
	const fat_fs_info *sbi = FAT_SB(i->sb);
	FAT_I(i)->i_pos = 0;
	i->uid = sbi->options.uid;
	i->gid = sbi->options.gid;
	(void)inode_maybe_inc_iversion(i, true);
}

// Fills a new inode from its on-disk entry. On failure the caller drops the inode before it has
// been hashed, so lookups never meet a half-filled one.
int fat_inode_fill(inode *i, const fat_disk_dirent *de)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_incore_inode *fi = FAT_I(i);
	fat_inode_owner_init(i);
	i->generation = get_random_u32();
	if ((de->attr & FAT_ATTR_DIR) && de->name[0] != FAT_NAME_FREE &&
	    de->name[0] != FAT_NAME_DELETED) {
		// The lowest bit of the random generation tells the kinds apart: clear for directories,
		// set for everything else.
		i->generation &= ~1u;
		i->mode = u16(fat_mode_from_attrs(sbi, de->attr, 0777, true));
		i->ops = sbi->dir_ops;
		i->fops = &fat_dir_fops;
		fi->first_cluster = fat_entry_start(sbi, de);
		fi->logical_start = fi->first_cluster;
		u32 clusters = 0;
		// Directory entries are stored with size zero, so the size is found by walking the chain:
		// 3 clusters of 4096 bytes give 12288.
		TRY(fat_chain_length(i, &clusters));
		i->size = s64(clusters) << sbi->cluster_shift;
		fi->reserved_size = i->size;
		int subdirs = fat_count_subdirs(i);
		if (subdirs < 0)
			return subdirs;
		set_nlink(i, u32(subdirs));
		// A sound subdirectory holds at least "." and "..", so a smaller count means damage.
		if (subdirs < 2) {
			fat_error(sb, "corrupted directory (invalid entries)");
			return -EIO;
		}
		// A subdirectory without clusters, or one that starts at the root's cluster, would make
		// the tree loop back or lead nowhere.
		if (!fi->first_cluster || fi->first_cluster == sbi->root_cluster) {
			fat_error(sb, "corrupted directory (invalid i_start)");
			return -EIO;
		}
	} else {
		i->generation |= 1u;
		unsigned base = 0777;
		// With showexec, files lose their execute bits unless the extension marks a program;
		// without it they all start from 0777.
		if ((sbi->options.flags & FAT_OPT_SHOWEXEC) && !extension_is_executable(de->ext))
			base = 0666;
		i->mode = u16(fat_mode_from_attrs(sbi, de->attr, base, false));
		fi->first_cluster = fat_entry_start(sbi, de);
		fi->logical_start = fi->first_cluster;
		i->size = le32_to_cpu(de->size);
		fi->reserved_size = i->size;
		i->fops = &fat_file_ops;
		i->ops = &fat_file_inode_ops;
		i->data.ops = &fat_mapping_ops;
	}
	if ((de->attr & FAT_ATTR_SYS) && (sbi->options.flags & FAT_OPT_SYS_IMMUTABLE))
		i->flags |= INODE_F_IMMUTABLE;
	// Must come after the mode is set, because it looks at the inode's type to choose which bits
	// to keep.
	fat_attrs_store(i, de->attr);
	i->blocks = fat_clusters_blocks(sbi, i->size);
	timespec64 m =
	    fat_time_to_unix(sbi, le16_to_cpu(de->write_time), le16_to_cpu(de->write_date), 0);
	// FAT keeps no change time, so ctime starts out equal to mtime.
	inode_set_mtime_to_ts(i, m);
	inode_set_ctime_to_ts(i, m);
	if (fat_is_vfat(sbi)) {
		inode_set_atime_to_ts(i, fat_time_to_unix(sbi, 0, le16_to_cpu(de->access_date), 0));
		fi->crtime = fat_time_to_unix(sbi, le16_to_cpu(de->create_time),
					      le16_to_cpu(de->create_date), de->create_cs);
	} else {
		inode_set_atime_to_ts(i, m);
		fat_time_truncate(i, &m, FAT_TRUNC_ATIME);
	}
	return 0;
}

inode *fat_inode_from_entry(super_block *sb, const fat_disk_dirent *de,
			    s64 i_pos) NO_THREAD_SAFETY_ANALYSIS
{
	fat_fs_info *sbi = FAT_SB(sb);
	bool nostale = sbi->options.nfs == FAT_NFS_NOSTALE_RO;
	// With nostale, lookup and construction happen under one mutex. Otherwise two callers could
	// both miss in the hash and build two inodes for the same entry.
	if (nostale)
		mutex_lock(&sbi->build_inode_lock);
	inode *i = fat_inode_lookup(sb, i_pos);
	if (!i) {
		i = new_inode(sb);
		if (!i) {
			i = error_ptr<inode>(-ENOMEM);
		} else {
			// The second argument keeps the generated number above the reserved root number.
			i->ino = iunique(sb, u32(FAT_ROOT_INO));
			i->version = IVERSION_INCREMENT;
			int err = fat_inode_fill(i, de);
			if (err) {
				iput(i);
				i = error_ptr<inode>(err);
			} else {
				// Hashed only once filled: the directory hash needs the mode and first cluster,
				// and lookups may return the inode from this moment on.
				fat_hash_attach(i, i_pos);
				__insert_inode_hash(i, (unsigned long)i->ino);
			}
		}
	}
	if (nostale)
		mutex_unlock(&sbi->build_inode_lock);
	return i;
}

int fat_inode_write_entry(inode *i, bool wait)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_incore_inode *fi = FAT_I(i);
	if (i->ino == FAT_ROOT_INO)
		return 0;
	// This inode stands for the volume's free-cluster information, so writing it means flushing
	// that under the volume lock.
	if (i->ino == FAT_FSINFO_INO) {
		mutex_lock(&sbi->volume_lock);
		int err = fat_clusters_flush(sb);
		mutex_unlock(&sbi->volume_lock);
		return err;
	}
	for (;;) {
		s64 i_pos = position_read(sbi, i);
		if (!i_pos)
			return 0;
		// The position packs sector and index together. With 16 entries per sector the shift is 4,
		// so position 0x1234 is entry 4 of sector 0x123.
		u64 sector = u64(i_pos) >> sbi->dir_per_sector_bits;
		u32 index = u32(i_pos) & (sbi->dir_per_sector - 1);
		buffer_head *bh = fat_bread(sb, sector);
		if (!bh) {
			fat_message(sb, KERN_ERR,
				    "unable to read inode block for updating (i_pos %lld)",
				    (long long)i_pos);
			return -EIO;
		}
		spin_lock(&sbi->inode_hash_lock);
		// The read above may sleep and so happens without the spinlock. If a rename moved the
		// entry meanwhile, this sector is the wrong one and the loop starts over; if the inode was
		// detached, the new position is zero and the next round returns.
		if (i_pos != fi->i_pos) {
			spin_unlock(&sbi->inode_hash_lock);
			brelse(bh);
			continue;
		}
		auto *de = reinterpret_cast<fat_disk_dirent *>(bh->b_addr) + index;
		de->size = cpu_to_le32(mode_is_dir(i->mode) ? 0 : u32(i->size));
		de->attr = fat_attrs_from_mode(i);
		fat_entry_set_start(de, fi->logical_start);
		fat_time_from_unix(sbi, inode_get_mtime(i), &de->write_time, &de->write_date,
				   nullptr);
		if (fat_is_vfat(sbi)) {
			le16 unused;
			fat_time_from_unix(sbi, inode_get_atime(i), &unused, &de->access_date,
					   nullptr);
			fat_time_from_unix(sbi, fi->crtime, &de->create_time, &de->create_date,
					   &de->create_cs);
		}
		spin_unlock(&sbi->inode_hash_lock);
		// Marking and waiting come after the spinlock is released, because sync_dirty_buffer can
		// sleep.
		mark_buffer_dirty(bh);
		int err = 0;
		if (wait)
			err = sync_dirty_buffer(bh);
		brelse(bh);
		return err;
	}
}

int fat_sync_inode_now(inode *i)
{
	return fat_inode_write_entry(i, true);
}

void fat_dirty_flag_set(super_block *sb, bool set, bool force)
{
	fat_fs_info *sbi = FAT_SB(sb);
	// With force, the boot sector is updated even though the superblock is already flagged
	// read-only.
	if ((sb->flags & SB_F_RDONLY) && !force)
		return;
	// A volume found dirty at mount keeps its mark: clearing it would hide that a check is still
	// due. The warning appears only when the flag is being set.
	if (sbi->dirty_at_mount) {
		if (set)
			fat_message(sb, KERN_WARNING,
				    "Volume was not properly unmounted. Some data may be corrupt. "
				    "Please run fsck.");
		return;
	}
	buffer_head *bh = fat_bread(sb, 0);
	if (!bh) {
		fat_message(sb, KERN_ERR, "unable to read boot sector to mark fs as dirty");
		return;
	}
	// The state byte lies at a different offset in the FAT32 boot sector.
	u8 *state = reinterpret_cast<u8 *>(bh->b_addr) +
		    (fat_is_fat32(sbi) ? FAT_BS_STATE_32 : FAT_BS_STATE_16);
	if (set)
		*state |= FAT_STATE_DIRTY;
	else
		*state &= u8(~FAT_STATE_DIRTY);
	mark_buffer_dirty(bh);
	(void)sync_dirty_buffer(bh);
	brelse(bh);
}

int fat_inode_write(inode *i, void *)
{
	int err = fat_inode_write_entry(i, false);
	// The entry now sits in a buffer that may not have reached the disk. This bit makes a later
	// fat_fsync, even a datasync, write it out.
	if (!err && i->ino != FAT_ROOT_INO && i->ino != FAT_FSINFO_INO) {
		spin_lock(&i->lock);
		i->state |= I_DIRTY_META_BUFFERS;
		spin_unlock(&i->lock);
	}
	return err;
}

/* An integrity write of the entry's sector (when cached) and of the inode's own metadata list. */
int fat_sync_inode_entry(inode *i)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	int err = 0;
	s64 i_pos = i->ino == FAT_ROOT_INO ? 0 : position_read(sbi, i);
	if (i_pos) {
		u64 sector = u64(i_pos) >> sbi->dir_per_sector_bits;
		// Looks only in the cache: a sector that is not there has no pending change to write.
		buffer_head *bh = buffer_find_get_block(sb->bdev, sector, 1u << sb->blocksize_bits);
		if (bh) {
			if (buffer_uptodate(bh) && buffer_dirty(bh) && sync_dirty_buffer(bh))
				err = -EIO;
			brelse(bh);
		}
	}
	int meta = mmb_sync(&FAT_I(i)->meta);
	// The metadata list is written even if the entry failed, and the entry's error takes
	// precedence.
	return err ? err : meta;
}

void fat_inode_evict(inode *i)
{
	fat_fs_info *sbi = FAT_SB(i->sb);
	fat_incore_inode *fi = FAT_I(i);
	// Pages are dropped before any cluster is freed, so no writeback can reach a cluster that has
	// been given away.
	truncate_inode_pages_final(&i->data);
	if (!i->nlink) {
		// With no links left, this is where the file's clusters return to the volume.
		i->size = 0;
		(void)fat_truncate_chain(i, 0);
	} else if (i->ino != FAT_ROOT_INO && i->ino != FAT_FSINFO_INO && i != sbi->fat_inode) {
		(void)mmb_sync(&fi->meta);
		/* Clusters fallocate reserved and no write reached go again. */
		if (i->blocks > fat_clusters_blocks(sbi, fi->reserved_size)) {
			// With 4096-byte clusters and a reserved_size of 5000, two clusters or 16 blocks are
			// needed; at 40 blocks, three of the five clusters are released. The entry is
			// rewritten afterwards, since shortening may change its start.
			int err = fat_truncate_chain(i, fi->reserved_size);
			if (!err)
				err = fat_inode_write_entry(i, inode_needs_sync(i));
			if (err)
				fat_message(i->sb, KERN_WARNING,
					    "Failed to update on disk inode for unused fallocated "
					    "blocks, inode could be corrupted. Please run fsck");
		}
	}
	mmb_invalidate(&fi->meta);
	clear_inode(i);
	fat_cache_drop_all(i);
	// Detaching comes last because the entry write above still needs i_pos.
	fat_hash_detach(i);
}

} // extern "C"
