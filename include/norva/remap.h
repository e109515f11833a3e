/*
 * Range cloning and deduplication: the generic front end to a file
 * system's remap operation (the remap_range slot of file_ops) and the
 * preparation such a file system calls before it shares blocks.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/compiler.h>
#include <norva/fs.h>
#include <norva/types.h>

struct file;

/* Remap flags. */
constexpr unsigned REMAP_DEDUPE = 0x1;
constexpr unsigned REMAP_MAY_SHORTEN = 0x2;

/* The most one deduplication request compares. */
constexpr s64 DEDUPE_MAX_LENGTH = 1073741824;

/* A file system's remap operation: the bytes remapped or a negative error. */
typedef s64 (*remap_range_op)(file *in, s64 pos_in, file *out, s64 pos_out, s64 len,
			      unsigned flags);
#define REMAP_RANGE_SLOT(fn) reinterpret_cast<file_op_slot>(static_cast<remap_range_op>(fn))
static inline remap_range_op file_remap_op(const file_ops *ops)
{
	return reinterpret_cast<remap_range_op>(ops->remap_range);
}

/* The records of the deduplication request, fields in the processor's byte order. */
struct dedupe_target {
	s64 target_fd;
	u64 target_offset;
	u64 deduplicated;
	s32 outcome;
	u32 pad;
};
static_assert(sizeof(dedupe_target) == 32);
static_assert(__builtin_offsetof(dedupe_target, outcome) == 24);

struct dedupe_request {
	u64 source_offset;
	u64 source_length;
	u16 target_count;
	u16 pad1;
	u32 pad2;
	/* target_count dedupe_target records follow. */
};
static_assert(sizeof(dedupe_request) == 24);
static inline dedupe_target *dedupe_targets(dedupe_request *r)
{
	return reinterpret_cast<dedupe_target *>(r + 1);
}
static_assert(__builtin_offsetof(dedupe_request, target_count) == 16);

extern "C" {
[[nodiscard]] int remap_verify_area(file *f, s64 pos, s64 len, bool write);
[[nodiscard]] s64 vfs_clone_file_range(file *in, s64 pos_in, file *out, s64 pos_out, s64 len,
				       unsigned flags);
[[nodiscard]] s64 vfs_dedupe_file_range_one(file *src, s64 src_pos, file *dst, s64 dst_pos, s64 len,
					    unsigned flags);
[[nodiscard]] int vfs_dedupe_request(file *f, dedupe_request *req);
[[nodiscard]] int generic_remap_file_range_prep(file *in, s64 pos_in, file *out, s64 pos_out,
						s64 *len, unsigned flags);
}
