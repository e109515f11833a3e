/*
 * ext4 volumes: the super block's checksum, times and geometry, the
 * messages and error records, mounting (read-only for now) with the journal
 * loaded and replayed, statfs and unmount, and the registration of the
 * "ext3", "ext2" and "ext4" types.
 */
#include "ext4.h"

#include <asm/current.h>
#include <norva/blkdev.h>
#include <norva/crc32c.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/init.h>
#include <norva/jbd2.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/statfs.h>
#include <norva/string.h>
#include <norva/super_bdev.h>
#include <norva/timekeeping.h>

#include <stdarg.h>

extern "C" {

u32 ext4_superblock_csum(const ext4_disk_super *es)
{
	return crc32c(~0u, es, __builtin_offsetof(ext4_disk_super, checksum));
}

bool ext4_superblock_csum_verify(const ext4_disk_super *es)
{
	return le32_to_cpu(es->checksum) == ext4_superblock_csum(es);
}

u64 ext4_blocks_count(const ext4_disk_super *es)
{
	u64 n = le32_to_cpu(es->blocks_count_lo);
	if (le32_to_cpu(es->feature_incompat) & EXT4_INCOMPAT_64BIT)
		n |= u64(le32_to_cpu(es->blocks_count_hi)) << 32;
	return n;
}

u64 ext4_r_blocks_count(const ext4_disk_super *es)
{
	u64 n = le32_to_cpu(es->r_blocks_count_lo);
	if (le32_to_cpu(es->feature_incompat) & EXT4_INCOMPAT_64BIT)
		n |= u64(le32_to_cpu(es->r_blocks_count_hi)) << 32;
	return n;
}

u64 ext4_free_blocks_count(const ext4_disk_super *es)
{
	u64 n = le32_to_cpu(es->free_blocks_count_lo);
	if (le32_to_cpu(es->feature_incompat) & EXT4_INCOMPAT_64BIT)
		n |= u64(le32_to_cpu(es->free_blocks_count_hi)) << 32;
	return n;
}

s64 ext4_sb_time_get(le32 lo, u8 hi)
{
	return s64(u64(le32_to_cpu(lo)) | (u64(hi) << 32));
}

void ext4_sb_time_set(le32 *lo, u8 *hi, s64 t)
{
	constexpr s64 limit = (s64(1) << 40) - 1;
	if (t < 0)
		t = 0;
	if (t > limit)
		t = limit;
	*lo = cpu_to_le32(u32(t));
	*hi = u8(u64(t) >> 32);
}

u8 ext4_errno_to_code(int error)
{
	if (error < 0)
		error = -error;
	switch (error) {
	case 0:
		return 5; /* recorded as corruption */
	case EIO:
		return 2;
	case ENOMEM:
		return 3;
	case EBADMSG:
		return 4;
	case EUCLEAN:
		return 5;
	case ENOSPC:
		return 6;
	case ENOKEY:
		return 7;
	case EROFS:
		return 8;
	case EFBIG:
		return 9;
	case EEXIST:
		return 10;
	case ERANGE:
		return 11;
	case EOVERFLOW:
		return 12;
	case EBUSY:
		return 13;
	case ENOTDIR:
		return 14;
	case ENOTEMPTY:
		return 15;
	case ESHUTDOWN:
		return 16;
	case EFAULT:
		return 17;
	default:
		return 1;
	}
}

void ext4_sb_location(u64 sb_block, u32 block_size, u64 *block, u32 *offset)
{
	u64 byte = sb_block * 1024;
	*block = byte / block_size;
	*offset = u32(byte % block_size);
}

void ext4_error_record_store(ext4_disk_super *es, const char *function, unsigned line, u32 ino,
			     u64 block, int error, s64 now)
{
	es->state = cpu_to_le16(le16_to_cpu(es->state) | EXT4_STATE_ERROR);
	u8 code = ext4_errno_to_code(error);
	size_t n = strlen(function);
	if (n > 32)
		n = 32;
	if (!ext4_sb_time_get(es->first_error_time, es->first_error_time_hi)) {
		ext4_sb_time_set(&es->first_error_time, &es->first_error_time_hi, now);
		memset(es->first_error_func, 0, 32);
		memcpy(es->first_error_func, function, n);
		es->first_error_line = cpu_to_le32(line);
		es->first_error_ino = cpu_to_le32(ino);
		es->first_error_block = cpu_to_le64(block);
		es->first_error_errcode = code;
	}
	ext4_sb_time_set(&es->last_error_time, &es->last_error_time_hi, now);
	memset(es->last_error_func, 0, 32);
	memcpy(es->last_error_func, function, n);
	es->last_error_line = cpu_to_le32(line);
	es->last_error_ino = cpu_to_le32(ino);
	es->last_error_block = cpu_to_le64(block);
	es->last_error_errcode = code;
	es->errors_count = cpu_to_le32(le32_to_cpu(es->errors_count) + 1);
}

void __ext4_msg(super_block *sb, const char *prefix, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	format_with_args v = {fmt, &args};
	if (sb)
		_printk("%sEXT4-fs (%s): %pV\n", prefix, sb->id, &v);
	else
		_printk("%sEXT4-fs: %pV\n", prefix, &v);
	va_end(args);
}

} // extern "C"

namespace
{

/* The error handling shared by the error routines: the mount state, the record, the write. */
void handle_error(super_block *sb, int error, u32 ino, u64 block, const char *function,
		  unsigned line)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!s || !s->es)
		return;
	s->mount_state |= EXT4_STATE_ERROR;
	if ((sb->flags & SB_F_RDONLY) || bdev_read_only(sb->bdev))
		return;
	ext4_error_record_store(s->es, function, line, ino, block, error, ktime_get_real_seconds());
	(void)ext4_commit_super(sb);
}

} // namespace

extern "C" {

void __ext4_error(super_block *sb, const char *function, unsigned line, int error, u64 block,
		  const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	format_with_args v = {fmt, &args};
	_printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: comm %s: %pV\n", sb->id, function,
		int(line), current->comm, &v);
	va_end(args);
	handle_error(sb, error, 0, block, function, line);
}

void __ext4_error_inode(inode *i, const char *function, unsigned line, u64 block, int error,
			const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	format_with_args v = {fmt, &args};
	if (block)
		_printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: block %llu: comm "
				  "%s: %pV\n",
			i->sb->id, function, int(line), (unsigned long long)i->ino,
			(unsigned long long)block, current->comm, &v);
	else
		_printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: comm %s: %pV\n",
			i->sb->id, function, int(line), (unsigned long long)i->ino, current->comm,
			&v);
	va_end(args);
	handle_error(i->sb, error, u32(i->ino), block, function, line);
}

int ext4_commit_super(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!s->sbh)
		return -EINVAL;
	ext4_disk_super *es = s->es;
	es->free_blocks_count_lo = cpu_to_le32(u32(s->free_clusters * s->cluster_ratio));
	if (ext4_has_incompat(s, EXT4_INCOMPAT_64BIT))
		es->free_blocks_count_hi =
		    cpu_to_le32(u32((s->free_clusters * s->cluster_ratio) >> 32));
	es->free_inodes_count = cpu_to_le32(u32(s->free_inodes));
	if (ext4_has_metadata_csum(s))
		es->checksum = cpu_to_le32(ext4_superblock_csum(es));
	buffer_lock(s->sbh);
	buffer_set(s->sbh, BH_uptodate);
	unlock_buffer(s->sbh);
	mark_buffer_dirty(s->sbh);
	int err = sync_dirty_buffer(s->sbh);
	return err ? -EIO : 0;
}

int ext4_sb_geometry(super_block *sb, ext4_fs_info *s, ext4_disk_super *es, u32 block_size,
		     u64 device_blocks)
{
	u32 incompat = le32_to_cpu(es->feature_incompat);
	u32 ro = le32_to_cpu(es->feature_ro_compat);
	u32 bits = u32(__builtin_ctz(block_size));
	/* Descriptors. */
	if (incompat & EXT4_INCOMPAT_64BIT) {
		u32 ds = le16_to_cpu(es->desc_size);
		if (ds < EXT4_DESC_SIZE_64 || ds > EXT4_DESC_SIZE_MAX || (ds & (ds - 1))) {
			__ext4_msg(sb, KERN_ERR, "unsupported descriptor size %lu",
				   (unsigned long)ds);
			return -EINVAL;
		}
		s->desc_size = ds;
	} else {
		s->desc_size = EXT4_DESC_SIZE_32;
	}
	s->blocks_per_group = le32_to_cpu(es->blocks_per_group);
	s->inodes_per_group = le32_to_cpu(es->inodes_per_group);
	if (s->inode_size > block_size || s->inodes_per_group == 0) {
		__ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
		return -EINVAL;
	}
	s->inodes_per_block = block_size / s->inode_size;
	if (s->inodes_per_group < s->inodes_per_block || s->inodes_per_group > block_size * 8 ||
	    s->inodes_per_group % s->inodes_per_block) {
		__ext4_msg(sb, KERN_ERR, "invalid inodes per group: %lu",
			   (unsigned long)s->inodes_per_group);
		return -EINVAL;
	}
	s->itb_per_group = s->inodes_per_group / s->inodes_per_block;
	s->desc_per_block = block_size / s->desc_size;
	s->addr_per_block_bits = bits - 2;
	s->desc_per_block_bits = u32(__builtin_ctz(s->desc_per_block));
	/* Clusters. */
	u32 log_cluster = le32_to_cpu(es->log_cluster_size);
	u32 cluster_size = 1024u << log_cluster;
	u32 log_block = le32_to_cpu(es->log_block_size);
	if (ro & EXT4_RO_COMPAT_BIGALLOC) {
		if (log_cluster < log_block) {
			__ext4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%lu)",
				   int(cluster_size), (unsigned long)block_size);
			return -EINVAL;
		}
		s->cluster_bits = log_cluster - log_block;
		s->clusters_per_group = le32_to_cpu(es->clusters_per_group);
		if (s->clusters_per_group == 0 || s->clusters_per_group > block_size * 8) {
			__ext4_msg(sb, KERN_ERR, "invalid #clusters per group: %lu",
				   (unsigned long)s->clusters_per_group);
			return -EINVAL;
		}
		if (s->blocks_per_group != (s->clusters_per_group << s->cluster_bits)) {
			__ext4_msg(
			    sb, KERN_ERR,
			    "blocks per group (%lu) and clusters per group (%lu) inconsistent",
			    (unsigned long)s->blocks_per_group,
			    (unsigned long)s->clusters_per_group);
			return -EINVAL;
		}
	} else {
		if (log_cluster != log_block) {
			__ext4_msg(sb, KERN_ERR, "fragment/cluster size (%d) != block size (%lu)",
				   int(cluster_size), (unsigned long)block_size);
			return -EINVAL;
		}
		if (s->blocks_per_group > block_size * 8) {
			__ext4_msg(sb, KERN_ERR, "#blocks per group too big: %lu",
				   (unsigned long)s->blocks_per_group);
			return -EINVAL;
		}
		s->cluster_bits = 0;
		s->clusters_per_group = s->blocks_per_group;
	}
	/* Zero blocks per group would divide by zero below: refused like zero inodes per group. */
	if (s->blocks_per_group == 0 || s->clusters_per_group == 0) {
		__ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
		return -EINVAL;
	}
	s->cluster_ratio = 1u << s->cluster_bits;
	/* Sizes. */
	if (le16_to_cpu(es->reserved_gdt_blocks) > block_size / 4) {
		__ext4_msg(sb, KERN_ERR, "Number of reserved GDT blocks insanely large: %d",
			   int(le16_to_cpu(es->reserved_gdt_blocks)));
		return -EINVAL;
	}
	u64 blocks = ext4_blocks_count(es);
	/* Page-cache indices are 32-bit, in 4 KiB pages. */
	if (blocks && (blocks - 1) >> (32 + 12 - bits)) {
		__ext4_msg(sb, KERN_ERR, "filesystem too large to mount safely on this system");
		return -EFBIG;
	}
	/* A geometry that the device cannot hold stops the mount. */
	if (device_blocks && blocks > device_blocks) {
		__ext4_msg(sb, KERN_WARNING,
			   "bad geometry: block count %llu exceeds size of device (%llu blocks)",
			   (unsigned long long)blocks, (unsigned long long)device_blocks);
		return -EINVAL;
	}
	u32 first = le32_to_cpu(es->first_data_block);
	if (first >= blocks) {
		__ext4_msg(sb, KERN_WARNING,
			   "bad geometry: first data block %u is beyond end of filesystem (%llu)",
			   first, (unsigned long long)blocks);
		return -EINVAL;
	}
	if (first == 0 && log_block == 0 && s->cluster_ratio == 1) {
		__ext4_msg(sb, KERN_WARNING,
			   "bad geometry: first data block is 0 with a 1k block and cluster size");
		return -EINVAL;
	}
	u64 groups = (blocks - first + s->blocks_per_group - 1) / s->blocks_per_group;
	if (groups > (1ull << 32) - s->desc_per_block) {
		__ext4_msg(sb, KERN_WARNING,
			   "groups count too large: %llu (block count %llu, first data block %u, "
			   "blocks per group %lu)",
			   (unsigned long long)groups, (unsigned long long)blocks, first,
			   (unsigned long)s->blocks_per_group);
		return -EINVAL;
	}
	s->groups_count = u32(groups);
	s->blockfile_groups = u32(min<u64>(groups, 0xFFFFFFFFull / s->blocks_per_group));
	s->blocks_count = blocks;
	s->first_data_block = first;
	s->gdb_count = u32((groups + s->desc_per_block - 1) / s->desc_per_block);
	if (groups * s->inodes_per_group != le32_to_cpu(es->inodes_count)) {
		__ext4_msg(sb, KERN_ERR, "inodes count not valid: %u vs %llu",
			   le32_to_cpu(es->inodes_count),
			   (unsigned long long)(groups * s->inodes_per_group));
		return -EINVAL;
	}
	return 0;
}

} // extern "C"
