/*
 * Capabilities: the 41 privileges a credential record holds in five sets,
 * the checks the rest of the kernel asks, and the two calls that read and
 * write the caller's sets.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct user_namespace;
struct cred;
struct task_struct;

/* A set of capabilities: bit n is capability n. */
typedef u64 capability_set;

/* Capability numbers the kernel tests for. */
#define CAP_CHOWN              0
#define CAP_DAC_OVERRIDE       1
#define CAP_DAC_READ_SEARCH    2
#define CAP_FOWNER             3
#define CAP_FSETID             4
#define CAP_KILL               5
#define CAP_SETGID             6
#define CAP_SETUID             7
#define CAP_SETPCAP            8
#define CAP_NET_BIND_SERVICE   10
#define CAP_NET_BROADCAST      11
#define CAP_NET_ADMIN          12
#define CAP_NET_RAW            13
#define CAP_IPC_LOCK           14
#define CAP_IPC_OWNER          15
#define CAP_SYS_MODULE         16
#define CAP_SYS_RAWIO          17
#define CAP_SYS_CHROOT         18
#define CAP_SYS_PTRACE         19
#define CAP_SYS_ADMIN          21
#define CAP_SYS_BOOT           22
#define CAP_SYS_NICE           23
#define CAP_SYS_RESOURCE       24
#define CAP_SYS_TIME           25
#define CAP_SYS_TTY_CONFIG     26
#define CAP_MKNOD              27
#define CAP_SETFCAP            31
#define CAP_SYSLOG             34
#define CAP_WAKE_ALARM         35
#define CAP_PERFMON            38
#define CAP_CHECKPOINT_RESTORE 40
#define CAP_LAST_CAP           40

/* The capabilities that follow the file-system user id: 0-4, 9, 27 and 32. */
#define CAP_FS_SET                                                                           \
	((1ull << 0) | (1ull << 1) | (1ull << 2) | (1ull << 3) | (1ull << 4) | (1ull << 9) | \
	 (1ull << 27) | (1ull << 32))

/* Secure bits of a credential record that a user-id change consults. */
#define SECURE_BIT_NO_UID_FIXUP 2 /* the sets stay as they are */
#define SECURE_BIT_KEEP_CAPS    4 /* leaving root keeps the permitted set */

/* What a user-id change changed, for the capability fix-up. */
#define UID_CHANGE_ID           1 /* setuid */
#define UID_CHANGE_REAL_EFF     2 /* real and effective */
#define UID_CHANGE_REAL_EFF_SET 4 /* real, effective and saved */
#define UID_CHANGE_FS           8 /* file-system id */

/* The valid bits of a set: 0-31 and the low 9 bits of the upper word. */
#define CAP_VALID_MASK ((1ull << (CAP_LAST_CAP + 1)) - 1)
#define CAP_FULL_SET   CAP_VALID_MASK

/* Versions of the user records. */
#define CAP_VERSION_1 0x19980330u
#define CAP_VERSION_2 0x20071026u
#define CAP_VERSION_3 0x20080522u

/* Options of the security check. */
#define CAP_OPT_NONE    0x0u
#define CAP_OPT_NOAUDIT 0x2u
#define CAP_OPT_INSETID 0x4u

/* The user records of both calls. */
struct capability_user_header {
	u32 version;
	s32 pid;
};
struct capability_user_data {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};
static_assert(sizeof(capability_user_data) == 12);

static inline bool cap_raised(capability_set s, int cap)
{
	return (s >> cap) & 1;
}
static inline bool cap_issubset(capability_set a, capability_set b)
{
	return (a & ~b) == 0;
}

extern "C" {
bool ns_capable(user_namespace *ns, int cap);
bool ns_capable_noaudit(user_namespace *ns, int cap);
bool ns_capable_for_setid(user_namespace *ns, int cap);
/* Whether the current task holds the capability in the initial user namespace. */
bool capable(int cap);
bool capable_noaudit(int cap);
bool task_has_ns_capability(task_struct *t, user_namespace *ns, int cap);
/* The check with the credentials that opened f; an invalid number warns and answers false. */
bool file_cred_ns_capable(const struct file *f, user_namespace *ns, int cap);
/* Whether the inode's owner and group, seen through the mount's mapping, are mapped in ns. */
bool inode_ids_mapped_in_ns(user_namespace *ns, struct mnt_idmap *idmap, const struct inode *i);
/* ns_capable in the caller's user namespace, which must map the inode's owner and group. */
bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *i, int cap);
bool task_has_capability_noaudit(task_struct *t, int cap);

/* The common capability rules of the security core. */
[[nodiscard]] int commoncap_capable(const cred *c, user_namespace *ns, int cap, unsigned opts);
[[nodiscard]] int commoncap_task_setscheduler(task_struct *t);
[[nodiscard]] int commoncap_task_setnice(task_struct *t, int nice);
[[nodiscard]] int commoncap_task_setioprio(task_struct *t, int ioprio);
/* Setting the time or the time zone (either may be absent): capability 25 in the initial namespace.
 */
[[nodiscard]] int commoncap_settime(const struct timespec64 *ts, const void *tz);
[[nodiscard]] int commoncap_capget(task_struct *t, capability_set *effective,
				   capability_set *inheritable, capability_set *permitted);
[[nodiscard]] int commoncap_capset(cred *new_cred, const cred *old, capability_set effective,
				   capability_set inheritable, capability_set permitted);
/*
 * The sets after a user-id change from old to new_cred (one of the
 * UID_CHANGE_ kinds): leaving root drops the privileges, reaching root
 * as the effective or file-system id raises them again. 0 or -EINVAL.
 */
[[nodiscard]] int commoncap_task_fix_setuid(cred *new_cred, const cred *old, int kind);

/*
 * The capability module's process-control options (7, 8, 23, 24, 27, 28
 * and 47): -ENOSYS for every option it does not serve.
 */
[[nodiscard]] int commoncap_task_prctl(int option, unsigned long a2, unsigned long a3,
				       unsigned long a4, unsigned long a5);

/*
 * The capability step of tracing: the caller may inspect child (mode as
 * for ptrace_access_allowed) when it holds every capability child may
 * have in their shared namespace, or CAP_SYS_PTRACE over child; 0 or
 * -EPERM. Trace-me asks the same of the parent over the caller.
 */
[[nodiscard]] int commoncap_ptrace_access_check(task_struct *child, unsigned mode);
[[nodiscard]] int commoncap_ptrace_traceme(task_struct *parent);

/* 0 when the caller may use the administrator's memory reserve, else -EPERM. */
[[nodiscard]] int commoncap_vm_enough_memory(struct mm_struct *mm, long pages);
/* 0 when the caller may map at addr ("mmap_min_addr" and raw I/O privilege), else -EPERM. */
[[nodiscard]] int commoncap_mmap_addr(unsigned long addr);

/* Modes of the check before one task inspects another. */
#define ACCESS_READ     0x01u
#define ACCESS_ATTACH   0x02u
#define ACCESS_NOAUDIT  0x04u
#define ACCESS_FS_IDS   0x08u
#define ACCESS_REAL_IDS 0x10u
/*
 * Whether the current task may inspect t: its own process, the same user
 * and group ids (file-system or real ones by mode), or CAP_SYS_PTRACE in
 * t's user namespace. Tracing's dump-mode and capability-subset rules are
 * not applied yet.
 */
bool ptrace_access_allowed(task_struct *t, unsigned mode);

/* The calls' bodies; the addresses are user addresses. */
[[nodiscard]] long capability_get_call(capability_user_header *header, capability_user_data *data);
[[nodiscard]] long capability_set_call(capability_user_header *header,
				       const capability_user_data *data);
}
