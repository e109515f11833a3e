/*
 * The settings of the VFS object layer: the dentry cache's under "vm" and
 * "fs", the shared overflow ids and the inode counts under "fs", and the
 * link protections.
 */
#pragma once

struct sysctl_table_entry;

extern int vfs_cache_pressure;
extern int vfs_cache_pressure_denom;
extern int dentry_negative_unhash;
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;
extern int overflow_uid;
extern int overflow_gid;

/* "vm_dcache_sysctls" (vm), "fs_dcache_sysctls", "fs_shared_sysctls" and "inodes_sysctls" (fs). */
extern "C" const sysctl_table_entry vm_dcache_sysctls[2];
extern "C" const sysctl_table_entry fs_dcache_sysctls[2];
extern "C" const sysctl_table_entry fs_shared_sysctls[2];
extern "C" const sysctl_table_entry inodes_sysctls[2];
/* The link protections, registered under "fs" ("namei_sysctls"). */
extern "C" const sysctl_table_entry namei_sysctls[4];

extern "C" void dentry_state_read(unsigned long out[6]);
