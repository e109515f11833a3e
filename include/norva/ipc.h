/*
 * System V IPC: the per-namespace registries that turn keys into
 * identifiers and identifiers into objects, the permission header every
 * message queue, semaphore set and segment begins with, the common get,
 * and the IPC namespace with its limits. The kinds live in ipc/msg.cc,
 * ipc/sem.cc and ipc/shm.cc; the multiplexer call 117 in ipc/syscall.cc.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/idr.h>
#include <norva/list.h>
#include <norva/nsproxy.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/rhashtable.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/sysctl.h>
#include <norva/types.h>
#include <norva/uidgid.h>

struct pid_namespace;
struct proc_dir_entry;
struct seq_file;
struct task_struct;
struct user_namespace;

/* Flags and commands shared by the kinds. */
#define IPC_CREAT     0x200
#define IPC_EXCL      0x400
#define IPC_NOWAIT    0x800
#define IPC_PRIVATE   0
#define IPC_RMID      0
#define IPC_SET       1
#define IPC_STAT      2
#define IPC_INFO      3
#define IPC_64        0x100
#define IPC_MODE_BITS 0x1ff

/* The header of every object. */
struct sysv_ipc_perm {
	spinlock perm_lock;
	bool removed;
	int ipc_id;
	u32 ipc_key;
	kuid_t uid;
	kgid_t gid;
	kuid_t cuid;
	kgid_t cgid;
	u16 mode;
	unsigned long sequence;
	void *security;
	rhash_head key_link;
	rcu_callback rcu;
	refcount_t refs;
};

/* One registry per kind per namespace. */
struct sysv_ipc_ids {
	int object_count;
	u16 sequence;
	rwsem rwsem;
	idr index_map;
	int highest_index;
	int recent_index;
	rhashtable key_table;
	bool tables_ready;
};

/* Registries 0, 1 and 2 as the listings name them. */
#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

struct ipc_namespace {
	namespace_common ns;
	sysv_ipc_ids ids[3];
	/* The "sem" setting: semaphores per set, in all, operations per call, sets. */
	int sem_per_set, sem_total, sem_ops_per_call, sem_sets;
	int sem_in_use;
	int msgmax, msgmnb, msgmni;
	s64 msg_bytes_total, msg_count_total; /* over all queues, changed under their locks */
	unsigned long shmmax, shmall, shm_pages_in_use;
	int shmmni;
	int shm_rmid_forced;
	/* The limits under /proc/sys/kernel: this namespace's set, its registration, its table. */
	sysctl_set settings_set;
	sysctl_table_header *settings;
	sysctl_table_entry *settings_table;
	user_namespace *user_ns;
	struct ucounts *ucounts_ref;
	ipc_namespace *free_next;
};

/* The identifier layout: fixed at start-up by "ipcmni_extend". */
extern "C" {
extern int ipc_id_index_bits;
extern int ipc_mni;
extern int ipc_min_cyclic_range;
/* The start-up option "ipcmni_extend". */
int ipc_option_mni_extend(char *value);
}

/* The kind's steps of the common get: create, the attach check, the checks of an existing one. */
struct sysv_ipc_params {
	u32 key;
	int flags;
	unsigned long extra; /* semaphores of a set, size of a segment */
};
struct sysv_ipc_get_ops {
	int (*create_new)(ipc_namespace *ns, sysv_ipc_params *params);
	int (*attach_check)(sysv_ipc_perm *perm, int flags);
	int (*extra_checks)(sysv_ipc_perm *perm, sysv_ipc_params *params);
};

/* The 64-bit and old user permission blocks. */
struct alignas(8) sysv_ipc64_perm_user {
	u32 key, uid, gid, cuid, cgid, mode, seq, pad;
	u64 unused[2];
};
static_assert(sizeof(sysv_ipc64_perm_user) == 48);
struct sysv_ipc_old_perm_user {
	u32 key, uid, gid, cuid, cgid, mode;
	u16 seq, pad;
};
static_assert(sizeof(sysv_ipc_old_perm_user) == 28);

/* One semaphore operation as the user passes it (6 bytes). */
struct sem_op_record {
	u16 sem_num;
	s16 sem_op;
	s16 sem_flg;
};
static_assert(sizeof(sem_op_record) == 6);

/* A new owner and mode for IPC_SET. */
struct sysv_ipc_set_request {
	u32 uid, gid, mode;
};

extern "C" {
extern ipc_namespace init_ipc_ns;

[[nodiscard]] int sysv_ipc_get(ipc_namespace *ns, sysv_ipc_ids *ids, const sysv_ipc_get_ops *ops,
			       sysv_ipc_params *params);
/* Enters perm (registry write-locked): the index with perm locked, or an error. */
[[nodiscard]] int sysv_ipc_enter(sysv_ipc_ids *ids, sysv_ipc_perm *perm, int limit);
void sysv_ipc_remove(sysv_ipc_ids *ids, sysv_ipc_perm *perm);
void sysv_ipc_forget_key(sysv_ipc_ids *ids, sysv_ipc_perm *perm);
/* Lookups in an RCU section: the object, or an error pointer (-EINVAL). */
sysv_ipc_perm *sysv_ipc_lookup_index(sysv_ipc_ids *ids, int id);
sysv_ipc_perm *sysv_ipc_lookup(sysv_ipc_ids *ids, int id);
/* Looks up and locks an object by its identifier (or its index alone): it, or an error pointer. */
sysv_ipc_perm *sysv_ipc_lock(sysv_ipc_ids *ids, int id, bool by_index);
/*
 * The same for a status command, with the read test unless read_check is
 * false (-EACCES) and the removed test (-EIDRM); errors leave it unlocked.
 */
sysv_ipc_perm *sysv_ipc_lock_for_stat(ipc_namespace *ns, sysv_ipc_ids *ids, int id, bool by_index,
				      bool read_check);
/* Calls visit on every object by index (the caller holds the registry lock). */
void sysv_ipc_visit(sysv_ipc_ids *ids, void (*visit)(sysv_ipc_perm *perm, void *ctx), void *ctx);
/* The lookup of a control call by owner, creator or administrator (-EPERM). */
sysv_ipc_perm *sysv_ipc_lookup_for_control(ipc_namespace *ns, sysv_ipc_ids *ids, int id);
/* 0 granted, -1 denied. */
[[nodiscard]] int sysv_ipc_permission(ipc_namespace *ns, sysv_ipc_perm *perm, int flag);
[[nodiscard]] int sysv_ipc_set_perm(const sysv_ipc_set_request *in, sysv_ipc_perm *perm);
void sysv_ipc_perm_out(const sysv_ipc_perm *perm, sysv_ipc64_perm_user *out);
void sysv_ipc_perm_out_old(const sysv_ipc_perm *perm, sysv_ipc_old_perm_user *out);
[[nodiscard]] bool sysv_ipc_ref_get(sysv_ipc_perm *perm);
void sysv_ipc_ref_put(sysv_ipc_perm *perm, rcu_callback_fn free_fn);
void sysv_ipc_destroy_all(ipc_namespace *ns, sysv_ipc_ids *ids,
			  void (*destroy)(ipc_namespace *, sysv_ipc_perm *));
/* The highest index in use, as the information commands report it. */
int sysv_ipc_highest_index(const sysv_ipc_ids *ids);
/* A registry made ready: 0 or -ENOMEM. */
[[nodiscard]] int sysv_ipc_ids_init(sysv_ipc_ids *ids);
void sysv_ipc_ids_destroy(sysv_ipc_ids *ids);

/* The caller's IPC namespace. */
ipc_namespace *current_ipc_ns(void);
ipc_namespace *ipc_namespace_copy(u64 flags, user_namespace *user_ns, ipc_namespace *old);
ipc_namespace *ipc_namespace_get(ipc_namespace *ns);
void ipc_namespace_put(ipc_namespace *ns);
extern const namespace_operations ipc_ns_ops;

/* Each kind's namespace hooks. */
[[nodiscard]] int msg_namespace_init(ipc_namespace *ns);
void msg_namespace_exit(ipc_namespace *ns);
[[nodiscard]] int sem_namespace_init(ipc_namespace *ns);
void sem_namespace_exit(ipc_namespace *ns);
[[nodiscard]] int shm_namespace_init(ipc_namespace *ns);
void shm_namespace_exit(ipc_namespace *ns);
/* After "shm_rmid_forced" is set: every orphaned segment that may go is destroyed. */
void shm_orphans_destroy(ipc_namespace *ns);
/*
 * The namespace's copy of the limit settings in a set of its own, seen by
 * the tasks it is the IPC namespace of: 0 or -ENOMEM; and its retirement.
 */
[[nodiscard]] int ipc_namespace_settings_register(ipc_namespace *ns);
void ipc_namespace_settings_retire(ipc_namespace *ns);

/*
 * One line of a /proc/sysvipc listing for an object (locked): process ids
 * as seen in pid_ns, user and group ids in the reader's user namespace.
 */
void msg_proc_show(seq_file *m, sysv_ipc_perm *perm, pid_namespace *pid_ns);
void sem_proc_show(seq_file *m, sysv_ipc_perm *perm, pid_namespace *pid_ns);
void shm_proc_show(seq_file *m, sysv_ipc_perm *perm, pid_namespace *pid_ns);
/* Start-up: the listing of a registry (0, 1 or 2) in the "sysvipc" directory. */
void sysvipc_listing_register(proc_dir_entry *dir, int registry);
/* The ids of the reader of a listing, seen from the user namespace that opened it. */
u32 sysv_ipc_proc_uid(seq_file *m, kuid_t uid);
u32 sysv_ipc_proc_gid(seq_file *m, kgid_t gid);

/* The calls. */
long msgget_call(u32 key, int flags);
long msgsnd_call(int id, unsigned long msgp, unsigned long size, int flags);
long msgrcv_call(int id, unsigned long msgp, unsigned long size, long type, int flags);
long msgctl_call(int id, int cmd, unsigned long buf);
long msgctl_layout(int id, int cmd, unsigned long buf, bool wide);
long semget_call(u32 key, int nsems, int flags);
long semctl_call(int id, int num, int cmd, unsigned long arg);
long semctl_layout(int id, int num, int cmd, unsigned long arg, bool wide);
long semtimedop_call(int id, unsigned long sops, unsigned long nsops, unsigned long timeout);
/* The timed operation with a kernel timeout (none: wait forever). */
long sem_timed_operation(int id, unsigned long sops, unsigned long nsops, const s64 *timeout_ns);
long shmget_call(u32 key, unsigned long size, int flags);
long shmat_call(int id, unsigned long addr, int flags);
/* The attach address, or an error number in the top 4095 values. */
unsigned long shm_attach_address(int id, unsigned long addr, int flags);
long shmdt_call(unsigned long addr);
long shmctl_call(int id, int cmd, unsigned long buf);
long shmctl_layout(int id, int cmd, unsigned long buf, bool wide);
long ipc_call(u32 call, int first, unsigned long second, unsigned long third, unsigned long ptr,
	      long fifth);

/*
 * The operation array of a call: count records of 6 bytes from user, on
 * the 64-entry stack array or allocated (the count's byte size checked
 * for overflow first: -ENOMEM). 0 with *out set, or -ENOMEM, -EFAULT.
 */
[[nodiscard]] int sem_ops_fetch(unsigned long count, unsigned long user, sem_op_record *stack_ops,
				sem_op_record **out);

/* Creation and exit of tasks: the shared undo list. */
[[nodiscard]] int sem_undo_fork(u64 flags, task_struct *child);
void sem_undo_exit(task_struct *t);
/* Exit: the segments the task created become orphans (or go, with forced removal). */
void shm_task_exit(task_struct *t);
}
