/*
 * File handles of FAT volumes. By default a handle is the inode number and
 * generation, which only finds inodes still in memory (numbers are not
 * stable across mounts). With nfs=nostale_ro a handle names the entry's
 * position instead, so it survives eviction and remounts of the
 * read-only volume: an inode not in memory is built again from its entry,
 * and a parent directory from the cluster its ".." names.
 */
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/exportfs.h>
#include <norva/libfs.h>
#include <norva/printk.h>
#include <norva/string.h>

#include <norva/err.h>
#include <norva/fs_attr.h>
#include <norva/hexdump.h>

#include "fat.h"

namespace
{

constexpr int FAT_FH_NOSTALE = 0x71, FAT_FH_NOSTALE_PARENT = 0x72;
constexpr int FAT_FH_WORDS = 3, FAT_FH_WORDS_PARENT = 5;

/* The nostale handle's body: 32-bit words in host order, two half-words in word 2. */
struct fat_handle_body {
	u32 generation;
	u32 pos_low;
	u16 pos_high;
	u16 parent_pos_high;
	u32 parent_pos_low;
	u32 parent_generation;
};
static_assert(sizeof(fat_handle_body) == 5 * sizeof(u32));

s64 position_of(inode *i)
{
	fat_fs_info *sbi = FAT_SB(i->sb);
	spin_lock(&sbi->inode_hash_lock);
	s64 pos = FAT_I(i)->i_pos;
	spin_unlock(&sbi->inode_hash_lock);
	return pos;
}

inode *fat_handle_inode(super_block *sb, u64 ino, u32 generation)
{
	if (ino == 0 || ino == FAT_FSINFO_INO)
		return nullptr;
	inode *i = ilookup(sb, ino);
	if (i && generation && i->generation != generation) {
		iput(i);
		i = nullptr;
	}
	return i;
}

dentry *fat_handle_to_dentry(super_block *sb, const u32 *words, int len, int type)
{
	return generic_fh_to_dentry(sb, words, len, type, fat_handle_inode);
}

dentry *fat_handle_to_parent(super_block *sb, const u32 *words, int len, int type)
{
	return generic_fh_to_parent(sb, words, len, type, fat_handle_inode);
}

int fat_handle_encode_nostale(inode *i, u32 *words, int *len, inode *parent)
{
	int need = parent ? FAT_FH_WORDS_PARENT : FAT_FH_WORDS;
	if (*len < need) {
		*len = need;
		return FILEID_INVALID;
	}
	fat_handle_body body = {};
	s64 pos = position_of(i);
	body.generation = i->generation;
	body.pos_low = u32(pos);
	body.pos_high = u16(u64(pos) >> 32);
	if (parent) {
		s64 ppos = position_of(parent);
		body.parent_pos_high = u16(u64(ppos) >> 32);
		body.parent_pos_low = u32(ppos);
		body.parent_generation = parent->generation;
	}
	memcpy(words, &body, size_t(need) * sizeof(u32));
	*len = need;
	return parent ? FAT_FH_NOSTALE_PARENT : FAT_FH_NOSTALE;
}

/* The inode of an entry position: cached (its generation checked), or built from the entry. */
inode *inode_at_position(super_block *sb, s64 pos, u32 generation)
{
	fat_fs_info *sbi = FAT_SB(sb);
	inode *i = fat_inode_lookup(sb, pos);
	if (i && generation && i->generation != generation) {
		iput(i);
		i = nullptr;
	}
	if (i || sbi->options.nfs != FAT_NFS_NOSTALE_RO)
		return i;
	u64 sector = u64(pos) >> sbi->dir_per_sector_bits;
	buffer_head *bh = fat_bread(sb, sector);
	if (!bh) {
		fat_message(sb, KERN_ERR, "unable to read block(%llu) for building NFS inode",
			    (unsigned long long)sector);
		return nullptr;
	}
	auto *de = reinterpret_cast<const fat_disk_dirent *>(bh->b_addr) +
		   (u32(pos) & (sbi->dir_per_sector - 1));
	if (de->name[0] != FAT_NAME_FREE && de->name[0] != FAT_NAME_DELETED)
		i = fat_inode_from_entry(sb, de, pos);
	brelse(bh);
	return is_error_ptr(i) ? nullptr : i;
}

dentry *fat_handle_to_dentry_nostale(super_block *sb, const u32 *words, int len, int type)
{
	if (!((type == FAT_FH_NOSTALE && len >= FAT_FH_WORDS) ||
	      (type == FAT_FH_NOSTALE_PARENT && len >= FAT_FH_WORDS_PARENT)))
		return nullptr;
	fat_handle_body body = {};
	memcpy(&body, words, size_t(min(len, FAT_FH_WORDS_PARENT)) * sizeof(u32));
	s64 pos = s64(u64(body.pos_high) << 32 | body.pos_low);
	inode *i = inode_at_position(sb, pos, body.generation);
	return i ? d_obtain_alias(i) : nullptr;
}

dentry *fat_handle_to_parent_nostale(super_block *sb, const u32 *words, int len, int type)
{
	if (type != FAT_FH_NOSTALE_PARENT || len < FAT_FH_WORDS_PARENT)
		return nullptr;
	fat_handle_body body;
	memcpy(&body, words, sizeof(body));
	s64 pos = s64(u64(body.parent_pos_high) << 32 | body.parent_pos_low);
	inode *i = inode_at_position(sb, pos, body.parent_generation);
	return i ? d_obtain_alias(i) : nullptr;
}

/*
 * The directory whose first cluster is `cluster`, built again: its entry
 * is found in the grandparent that the ".." of its first sector names.
 */
inode *parent_rebuild(super_block *sb, u32 cluster)
{
	fat_fs_info *sbi = FAT_SB(sb);
	buffer_head *bh = fat_bread(sb, fat_cluster_sector(sbi, cluster));
	if (!bh) {
		fat_message(sb, KERN_ERR, "unable to read cluster of parent directory");
		return nullptr;
	}
	auto *de = reinterpret_cast<const fat_disk_dirent *>(bh->b_addr);
	u32 match = fat_entry_start(sbi, &de[0]);
	u32 grand = fat_entry_start(sbi, &de[1]);
	inode *grandparent = fat_dir_hash_find(sb, grand);
	if (!grandparent) {
		/* A temporary directory inode from the ".." entry itself. */
		grandparent = new_inode(sb);
		if (grandparent) {
			grandparent->ino = iunique(sb, u32(FAT_ROOT_INO));
			if (fat_inode_fill(grandparent, &de[1])) {
				iput(grandparent);
				grandparent = nullptr;
			} else {
				FAT_I(grandparent)->i_pos = -1;
			}
		}
	}
	brelse(bh);
	if (!grandparent)
		return nullptr;
	inode *parent = nullptr;
	fat_slot_position sinfo;
	if (!fat_find_by_start(grandparent, match, &sinfo)) {
		parent = fat_inode_from_entry(sb, sinfo.de, sinfo.i_pos);
		fat_slot_release(&sinfo);
		if (is_error_ptr(parent))
			parent = nullptr;
	}
	iput(grandparent);
	return parent;
}

} // namespace

extern "C" dentry *fat_parent_of(dentry *child)
{
	super_block *sb = child->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	buffer_head *bh = nullptr;
	fat_disk_dirent *de = nullptr;
	inode *parent = nullptr;
	if (!fat_find_dotdot(d_inode(child), &bh, &de)) {
		u32 start = fat_entry_start(sbi, de);
		parent = fat_dir_hash_find(sb, start);
		if (!parent && sbi->options.nfs == FAT_NFS_NOSTALE_RO)
			parent = parent_rebuild(sb, start);
	}
	brelse(bh);
	return d_obtain_alias(parent);
}

const exportfs_ops fat_export_ops = {
    .encode_fh = generic_encode_ino32_fh,
    .fh_to_dentry = fat_handle_to_dentry,
    .fh_to_parent = fat_handle_to_parent,
    .get_name = nullptr,
    .get_parent = fat_parent_of,
};

const exportfs_ops fat_export_ops_nostale = {
    .encode_fh = fat_handle_encode_nostale,
    .fh_to_dentry = fat_handle_to_dentry_nostale,
    .fh_to_parent = fat_handle_to_parent_nostale,
    .get_name = nullptr,
    .get_parent = fat_parent_of,
};
