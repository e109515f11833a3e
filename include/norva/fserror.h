/*
 * File-system error reports: queued from wherever an error is found and
 * passed, from a work item, to the file system's hook and to listeners.
 * A report that cannot be queued is announced, rate-limited, as lost.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct inode;
struct super_block;
struct sysctl_table_entry;

/* Report types. */
#define FSERR_BUFFERED_READ  0u
#define FSERR_BUFFERED_WRITE 1u
#define FSERR_DIRECT_READ    2u
#define FSERR_DIRECT_WRITE   3u
#define FSERR_METADATA       5u

struct fserror_record {
	work_item work;
	super_block *sb;
	inode *i;
	s64 pos;
	s64 len;
	u32 type;
	int error;
};

/* The change-notification mask of the error event. */
#define FS_ERROR_EVENT 0x8000u

extern "C" {
void fserror_report(super_block *sb, inode *i, u32 type, s64 pos, s64 len, int error, gfp_mask gfp);
void fserror_sb_init(super_block *sb);
/* At shutdown: waits until every pending report is delivered; later ones are lost. */
void fserror_sb_drain(super_block *sb);
/* Start-up: the report pool; 0 or -ENOMEM. */
[[nodiscard]] int fserror_pool_start(void);
/* The "drop_caches" setting of the "vm" directory. */
extern const sysctl_table_entry drop_caches_sysctls[1];
}
