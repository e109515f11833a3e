/*
 * The pseudo-terminal file system: one instance per mount, holding the
 * "ptmx" node through which pairs are opened and one node per slave,
 * named by its index. The pseudo-terminal driver asks it for an
 * instance, an index and a slave node at each multiplexer open.
 */
#pragma once

#include <norva/idr.h>
#include <norva/types.h>
#include <norva/uidgid.h>

struct dentry;
struct file;
struct inode;
struct mutex;
struct super_block;
struct vfsmount;

constexpr u32 DEVPTS_SUPER_MAGIC = 0x1cd1;
/* Highest number of terminals of one instance, and the default. */
constexpr int DEVPTS_INSTANCE_MAX = 0x100000;
constexpr u32 PTY_MASTER_MAJOR = 128, PTY_SLAVE_MAJOR = 136;

/* One mounted instance (the super block's private data). */
struct devpts_instance {
	ida allocated;
	u32 uid_set, gid_set;
	kuid_t uid;
	kgid_t gid;
	u16 mode;
	u16 ptmx_mode;
	u32 reserve;
	int max;
	super_block *sb;
	inode *ptmx_inode;
};

extern "C" {
/* The system-wide settings under kernel/pty and the count of terminals in use. */
extern int devpts_pty_limit, devpts_pty_reserve;
extern int devpts_pty_count;
/* Guards the slave nodes and the tty pointers kept in them. */
extern mutex devpts_mutex;

[[nodiscard]] devpts_instance *devpts_find_instance(file *master);
void devpts_release_instance(devpts_instance *fsi);
[[nodiscard]] vfsmount *devpts_instance_mount(file *f, devpts_instance *fsi);
[[nodiscard]] int devpts_index_alloc(devpts_instance *fsi);
void devpts_index_free(devpts_instance *fsi, int index);
[[nodiscard]] dentry *devpts_make_slave(devpts_instance *fsi, int index, void *priv);
void *devpts_slave_data(dentry *d);
void devpts_remove_slave(dentry *d);
}
