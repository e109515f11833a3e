/*
 * File systems on block devices: mounting a device by the path of its
 * node, the registry of the devices each super block opened, and the
 * callbacks the block layer makes on the file systems holding a device.
 */
#pragma once

#include <norva/types.h>

struct blk_device;
struct blk_holder_callbacks;
struct file;
struct fs_context;
struct super_block;

/* get_tree_bdev_with_flags: no message when the source cannot be looked up. */
constexpr unsigned GET_TREE_BDEV_QUIET_LOOKUP = 0x1;

extern "C" {
/* The callbacks a file system's open of its device installs. */
extern const blk_holder_callbacks fs_device_holder_ops;
[[nodiscard]] int get_tree_bdev(fs_context *fc, int (*fill)(super_block *, fs_context *));
[[nodiscard]] int get_tree_bdev_with_flags(fs_context *fc, int (*fill)(super_block *, fs_context *),
					   unsigned flags);
/* The super block of device dev for the context, made or found (not retired). */
[[nodiscard]] super_block *super_get_by_dev_key(fs_context *fc, u32 dev);
/* Opens sb's device for it: 0 or the error, with its message in fc's log when given. */
[[nodiscard]] int super_setup_bdev(super_block *sb, fs_context *fc);
/* A further device a file system opens, recorded in the registry; an error pointer on failure. */
[[nodiscard]] file *fs_bdev_file_open_by_dev(u32 dev, u32 mode, super_block *sb,
					     const blk_holder_callbacks *hops);
[[nodiscard]] file *fs_bdev_file_open_by_path(const char *path, u32 mode, super_block *sb,
					      const blk_holder_callbacks *hops);
void fs_bdev_unregister(file *f, super_block *sb);
void fs_bdev_file_release(file *f, super_block *sb);
void kill_block_super(super_block *sb);
}
