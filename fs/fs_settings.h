/*
 * The settings of the VFS object layer, as value tables: name, variable,
 * mode and bounds. They are registered under "vm" and "fs" once the
 * settings tree exists; until then the variables hold their defaults.
 */
#pragma once

struct fs_setting {
	const char *name;
	int *data;
	unsigned mode;
	const int *min;
	const int *max;
};

extern int vfs_cache_pressure;
extern int vfs_cache_pressure_denom;
extern int dentry_negative_unhash;
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;
extern int overflow_uid;
extern int overflow_gid;

/* "vm_dcache_sysctls", "fs_dcache_sysctls" and "fs_shared_sysctls". */
extern const fs_setting vm_dcache_settings[2];
extern const fs_setting fs_dcache_settings[1];
extern const fs_setting fs_shared_settings[2];
/* The link protections, registered under "fs" ("namei_sysctls"). */
struct sysctl_table_entry;
extern "C" const sysctl_table_entry namei_sysctls[4];

/* Stores a value within the entry's bounds: 0, or -EINVAL outside them. */
[[nodiscard]] int fs_setting_store(const fs_setting *s, int value);

extern "C" void dentry_state_read(unsigned long out[6]);
