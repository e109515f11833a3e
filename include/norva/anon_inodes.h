/*
 * Anonymous-inode files: kernel objects handed to user space as open files
 * on one shared inode of the internal "anon_inodefs", each with a dentry
 * of its own named "anon_inode:<name>".
 */
#pragma once

#include <norva/types.h>

struct file;
struct file_ops;
struct inode;

#define ANON_INODE_FS_MAGIC 0x09041934u

extern "C" {
/* A new file on the shared inode (flags: access mode and non-blocking), or an error pointer. */
[[nodiscard]] file *anon_inode_file_create(const char *name, const file_ops *ops, void *priv,
					   u32 flags);
/* The same, with extra mode bits ORed into the file's mode. */
[[nodiscard]] file *anon_inode_file_create_mode(const char *name, const file_ops *ops, void *priv,
						u32 flags, u32 mode_bits);
/* Reserves a descriptor (close-on-exec honoured), creates the file and installs it. */
[[nodiscard]] int anon_inode_getfd(const char *name, const file_ops *ops, void *priv, u32 flags);
/* The shared inode (none before start-up). */
inode *anon_inode_shared(void);
void anon_inode_init(void);
}
