/*
 * Task statistics: the per-task record sent over the "TASKSTATS" generic
 * netlink family (one thread or a whole process, on request, and one for
 * every exiting thread to the registered listeners), and the memory
 * integrals it reports. Delay accounting does not exist here: its fields
 * stay 0.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

struct genl_info;
struct pid_namespace;
struct signal_state;
struct task_struct;
struct user_namespace;

#define TASKSTATS_VERSION 17

/* Record flags. */
#define TASKSTATS_FLAG_FORKED 0x01 /* forked, never executed */
#define TASKSTATS_FLAG_SUPER  0x02 /* used super-user rights */
#define TASKSTATS_FLAG_CORE   0x08 /* dumped core */
#define TASKSTATS_FLAG_SIGNAL 0x10 /* killed by a signal */
#define TASKSTATS_FLAG_GROUP  0x20 /* the whole process is gone */

/* The record as the user receives it (big-endian). */
struct taskstats {
	be16 version;
	u8 pad0[2];
	be32 exit_code;
	u8 flags;
	s8 nice;
	u8 pad1[6];
	u8 delays[64];
	char comm[32];
	u8 policy;
	u8 pad2[7];
	be32 uid, gid, pid, ppid;
	be32 begin_time;
	u8 pad3[4];
	be64 elapsed_us, user_us, system_us, minor_faults, major_faults;
	be64 rss_integral, vm_integral, rss_high_water_kb, vm_high_water_kb;
	be64 read_chars, write_chars, read_calls, write_calls, read_bytes, write_bytes,
	    cancelled_write_bytes;
	be64 voluntary_switches, involuntary_switches;
	be64 scaled_user_us, scaled_system_us;
	u8 more_delays[40];
	be64 begin_time64;
	u8 pad4[16];
	be32 tgid;
	u8 pad5[4];
	be64 group_elapsed_us;
	be64 exe_dev, exe_inode;
	u8 tail[288];
};
static_assert(sizeof(taskstats) == 688);
static_assert(__builtin_offsetof(taskstats, comm) == 80);
static_assert(__builtin_offsetof(taskstats, uid) == 120);
static_assert(__builtin_offsetof(taskstats, elapsed_us) == 144);
static_assert(__builtin_offsetof(taskstats, read_chars) == 216);
static_assert(__builtin_offsetof(taskstats, voluntary_switches) == 272);
static_assert(__builtin_offsetof(taskstats, begin_time64) == 344);
static_assert(__builtin_offsetof(taskstats, tgid) == 368);
static_assert(__builtin_offsetof(taskstats, exe_inode) == 392);

/* The family's commands and attributes. */
enum : u8 {
	TASKSTATS_CMD_GET = 1,
	TASKSTATS_CMD_NEW = 2,
	TASKSTATS_CMD_CGROUP_GET = 4,
	TASKSTATS_CMD_CGROUP_NEW = 5,
};
enum : u16 {
	TASKSTATS_ATTR_PID = 1,
	TASKSTATS_ATTR_TGID = 2,
	TASKSTATS_ATTR_STATS = 3,
	TASKSTATS_ATTR_AGGR_PID = 4,
	TASKSTATS_ATTR_AGGR_TGID = 5,
	TASKSTATS_ATTR_PAD = 6,
	TASKSTATS_ATTR_REGISTER_CPUS = 3,
	TASKSTATS_ATTR_DEREGISTER_CPUS = 4,
	TASKSTATS_ATTR_CGROUP_FD = 1,
};

extern "C" {
/* Start-up: the cache of process records and the family's registration. */
int taskstats_init(void);
void taskstats_fill(user_namespace *user_ns, pid_namespace *pid_ns, task_struct *t,
		    taskstats *record);
/* The exit path's report of an exiting thread (group_dead: the last of its process). */
void taskstats_on_exit(task_struct *t, bool group_dead);
/* Releases the process record of exited threads with the signal state. */
void taskstats_release(signal_state *sig);
/* A request of the family (the commands run here): 0 or a negative error. */
[[nodiscard]] int taskstats_request(u8 cmd, genl_info *info);

void tsacct_accumulate_mm_integrals(task_struct *t, u64 user_ns, u64 system_ns);
void tsacct_update_integrals(task_struct *t);
void tsacct_account_cputime(task_struct *t);
void tsacct_clear_integrals(task_struct *t);
}
