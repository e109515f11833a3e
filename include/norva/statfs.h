/*
 * File-system statistics: the result a super block's statfs operation
 * fills, the two user layouts it is copied out in, and the calls.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

struct dentry;
struct path;

/* Filled by super_block_ops::fs_statfs. */
struct statfs_result {
	u32 type;
	u32 block_size;
	u64 blocks, free_blocks, available_blocks;
	u64 files, free_files;
	u32 fs_id[2];
	u32 name_max;
	u32 fragment_size;
	u32 flags;
	u32 spare[4];
};

/* The 64-bit user layout (calls 252 and 253). */
struct statfs64_user {
	be32 type, block_size;
	be64 blocks, free_blocks, available_blocks, files, free_files;
	be32 fs_id[2];
	be32 name_max, fragment_size, flags;
	be32 spare[4];
	u8 pad[4];
};
static_assert(sizeof(statfs64_user) == 88);
static_assert(__builtin_offsetof(statfs64_user, files) == 32);
static_assert(__builtin_offsetof(statfs64_user, fs_id) == 48);
static_assert(__builtin_offsetof(statfs64_user, flags) == 64);

/* The 32-bit user layout (calls 99 and 100). */
struct statfs32_user {
	be32 type, block_size, blocks, free_blocks, available_blocks, files, free_files;
	be32 fs_id[2];
	be32 name_max, fragment_size, flags;
	be32 spare[4];
};
static_assert(sizeof(statfs32_user) == 64);
static_assert(__builtin_offsetof(statfs32_user, fs_id) == 28);
static_assert(__builtin_offsetof(statfs32_user, flags) == 44);

/* The old device-statistics layout (call 62). */
struct ustat_user {
	be32 free_blocks, free_files;
	char fs_name[6], pack_name[6];
};
static_assert(sizeof(ustat_user) == 20);
static_assert(__builtin_offsetof(ustat_user, pack_name) == 14);

/*
 * The file-system id of a file system with a 16-byte identifier: its
 * first and third, and its second and fourth, 32-bit words (each read
 * little-endian) combined by exclusive or.
 */
static inline void statfs_fs_id_of_uuid(statfs_result *st, const u8 *uuid)
{
	st->fs_id[0] = get_unaligned_le32(uuid) ^ get_unaligned_le32(uuid + 8);
	st->fs_id[1] = get_unaligned_le32(uuid + 4) ^ get_unaligned_le32(uuid + 12);
}

/* The flags word is valid. */
constexpr u32 STATFS_F_VALID = 0x20;

extern "C" {
[[nodiscard]] int dentry_statfs_query(dentry *d, statfs_result *out);
[[nodiscard]] int vfs_statfs(const path *p, statfs_result *out);
/* The statistics in the 32-bit layout: 0 or -EOVERFLOW. */
[[nodiscard]] int statfs_to_user32(const statfs_result *st, statfs32_user *out);
void statfs_to_user64(const statfs_result *st, statfs64_user *out);

long statfs_call(const char *user_path, statfs32_user *buf);
long statfs64_call(const char *user_path, size_t size, statfs64_user *buf);
long fstatfs_call(u32 fd, statfs32_user *buf);
long fstatfs64_call(u32 fd, size_t size, statfs64_user *buf);
long ustat_call(u32 dev, ustat_user *buf);
}
