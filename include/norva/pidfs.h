/*
 * Process-handle files: each pid record gets a number and, while a
 * handle is open, an inode of its own on an internal file system. The
 * attribute block keeps the exit record after the process is gone.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

struct file;
struct pid;
struct task_struct;

#define PIDFS_MAGIC 0x50494446u

/* The ioctls of process handles. */
#define PIDFS_QUERY_GENERATION          0x40047601u
#define PIDFS_OPEN_CGROUP_NS            0x2000ff01u
#define PIDFS_OPEN_IPC_NS               0x2000ff02u
#define PIDFS_OPEN_MNT_NS               0x2000ff03u
#define PIDFS_OPEN_NET_NS               0x2000ff04u
#define PIDFS_OPEN_PID_NS               0x2000ff05u
#define PIDFS_OPEN_PID_FOR_CHILDREN_NS  0x2000ff06u
#define PIDFS_OPEN_TIME_NS              0x2000ff07u
#define PIDFS_OPEN_TIME_FOR_CHILDREN_NS 0x2000ff08u
#define PIDFS_OPEN_USER_NS              0x2000ff09u
#define PIDFS_OPEN_UTS_NS               0x2000ff0au
#define PIDFS_COPY_INFO                 0xc058ff0bu

/* attr_state bits. */
#define PIDFS_ATTR_EXITED 0x1u
#define PIDFS_ATTR_DUMPED 0x2u

/* The record of a pid that outlives its process. */
struct pidfs_attr {
	list_head xattr_owner;
	u32 attr_state;
	u64 exit_cgroup_id;
	u32 exit_status;
	u32 dump_flags;
	u32 dump_signal;
	u32 dump_code;
};

/* The information record of PIDFS_COPY_INFO. */
struct pidfs_info {
	u64 info_mask;
	u64 cgroup_id;
	u32 pid_number, tgid_number, ppid_number;
	u32 real_uid, real_gid, effective_uid, effective_gid;
	u32 saved_uid, saved_gid, fs_uid, fs_gid;
	s32 exit_status;
	u32 dump_flags, dump_signal, dump_code;
	u32 reserved;
	u64 supported_bits;
};
static_assert(sizeof(pidfs_info) == 88);

extern "C" {
void pidfs_clear_pid_fields(pid *p);
/* Gives p the next number: 0 (numbers here never run out). */
int pidfs_index_pid(pid *p);
void pidfs_unindex_pid(pid *p);
/* At the final reference of p: its attribute block goes. */
void pidfs_drop_attr(pid *p);
/* 0, -ESRCH (p's process exited without a block) or -ENOMEM. */
[[nodiscard]] int pidfs_attach_attr(pid *p);
/* A dump under way for p's process (its block attached): its mode, signal and code. */
void pidfs_record_coredump(pid *p, int dump_mode, int signo, int code);
/* At exit: the exit record, or the dead marker when p has no block; wakes pollers. */
void pidfs_note_exit(task_struct *t);
/* A new handle file for p with the given open flags (its own pid reference), or an error pointer.
 */
[[nodiscard]] file *pidfs_open_file(pid *p, u32 flags);
/* The pid of a handle file (no reference taken), or -EBADF as an error pointer for other files. */
[[nodiscard]] pid *pidfs_file_to_pid(const file *f);
/* A referenced copy of the file system's root path (anchor -10002 of the handle calls). */
void pidfs_root_path_get(struct path *out);
}
