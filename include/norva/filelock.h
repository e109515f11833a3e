/*
 * Advisory file locks: byte-range locks owned by a descriptor table
 * (record locks) or by an open file (open-file locks), and whole-file
 * locks owned by an open file. They live in a context per inode, made on
 * first use; blocked requests wait on the lock that blocks them.
 */
#pragma once

#include <norva/list.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/wait.h>

struct file;
struct inode;
struct seq_file;

/* Kind and state bits of a lock's flags. */
#define FL_POSIX             0x1u
#define FL_FLOCK             0x2u
#define FL_DELEG             0x4u
#define FL_ACCESS            0x8u
#define FL_EXISTS            0x10u
#define FL_LEASE             0x20u
#define FL_CLOSE             0x40u
#define FL_SLEEP             0x80u
#define FL_DOWNGRADE_PENDING 0x100u
#define FL_UNLOCK_PENDING    0x200u
#define FL_OFDLCK            0x400u
#define FL_LAYOUT            0x800u

/* Lock types. */
#define LOCK_TYPE_READ   0
#define LOCK_TYPE_WRITE  1
#define LOCK_TYPE_UNLOCK 2

/* The end of a lock that reaches the end of the file, however far it grows. */
#define LOCK_OFFSET_MAX 0x7fffffffffffffffll

/* A set request that was queued behind a conflicting lock. */
#define LOCK_DEFERRED 1

struct file_lock_ctx {
	spinlock lock;
	list_head flc_flock;
	list_head flc_posix;
	list_head flc_lease;
};

/* What locks and leases share. */
struct file_lock_core {
	file_lock_core *blocker;
	list_head list;
	hash_list_node global_link;
	list_head blocked_requests;
	list_head blocked_member;
	void *fl_owner;
	u32 fl_flags;
	u8 fl_type;
	s32 fl_pid;
	s32 list_cpu;
	waitqueue_head flc_wait;
	file *file;
};

struct file_lock {
	file_lock_core c;
	s64 start;
	s64 end;
	const void *fs_ops;
	const void *lm_ops;
	u8 fs_private[16];
};

struct fasync_entry;
struct file_lease;

/* How a lease's holder is told and changed; the fcntl leases use one set. */
struct lease_manager_ops {
	/* Tells the holder; true when the lease is to be removed at once. */
	bool (*lm_break)(file_lease *l);
	/* A new type, or the removal on type 2 (into the dispose list). */
	int (*lm_change)(file_lease *l, int type, list_head *dispose);
	/* Installs the holder's notification once the lease is in force. */
	void (*lm_setup)(file_lease *l, void **priv);
	bool (*lm_breaker_owns_lease)(file_lease *l);
	/* Refuses a lease because of opens that already conflict. */
	int (*lm_open_conflict)(file *f, int type);
	bool (*lm_breaker_timedout)(file_lease *l);
};

struct file_lease {
	file_lock_core c;
	fasync_entry *fl_fasync;
	u32 break_time;
	u32 downgrade_time;
	const lease_manager_ops *lm_ops;
};

/* Break flags. */
#define LEASE_BREAK_LEASE    0x1u
#define LEASE_BREAK_DELEG    0x2u
#define LEASE_BREAK_LAYOUT   0x4u
#define LEASE_BREAK_NONBLOCK 0x8u
#define LEASE_BREAK_READ     0x10u

/* The two user lock records of fcntl. */
struct user_lock_record {
	s16 type;
	s16 whence;
	s32 start;
	s32 len;
	s32 pid;
};
static_assert(sizeof(user_lock_record) == 16);

struct user_lock_record64 {
	s16 type;
	s16 whence;
	u32 pad;
	s64 start;
	s64 len;
	s32 pid;
	u32 pad2;
};
static_assert(sizeof(user_lock_record64) == 32);

extern "C" {
/* The record caches, the lease settings and /proc/locks (start-up). */
int file_locks_init(void);
/* The break an open, truncation or change needs; 0 at once when the inode has no leases. */
[[nodiscard]] int break_lease(inode *i, u32 flags);
void locks_init_lock(file_lock *fl);
void locks_copy_lock(file_lock *to, const file_lock *from);
void locks_copy_conflict(file_lock *to, const file_lock *from);
void locks_release_private(file_lock *fl);
int locks_delete_block(file_lock *waiter);

[[nodiscard]] int posix_lock_file(file *f, file_lock *request, file_lock *conflock);
void posix_test_lock(file *f, file_lock *request);
[[nodiscard]] int locks_lock_inode_wait(inode *i, file_lock *request);
[[nodiscard]] int vfs_test_lock(file *f, file_lock *fl);
[[nodiscard]] int vfs_lock_file(file *f, u32 cmd, file_lock *fl, file_lock *conflock);
[[nodiscard]] int vfs_cancel_lock(file *f, file_lock *fl);

[[nodiscard]] int record_lock_test(file *f, u32 cmd, user_lock_record *r);
[[nodiscard]] int record_lock_test64(file *f, u32 cmd, user_lock_record64 *r);
[[nodiscard]] int record_lock_set(u32 fd, file *f, u32 cmd, user_lock_record *r);
[[nodiscard]] int record_lock_set64(u32 fd, file *f, u32 cmd, user_lock_record64 *r);

/* At every close of a descriptor (owner: the closing table). */
void locks_drop_owner(file *f, void *owner);
/* At the final release of an open file. */
void locks_release_file(file *f);
/* At inode destruction. */
void lock_ctx_free(inode *i);

/* Call 143. */
[[nodiscard]] long flock_call(u32 fd, u32 operation);

[[nodiscard]] int generic_setlease(file *f, int type, file_lease **lease, void **priv);
[[nodiscard]] int lease_set_via_file(file *f, int type, file_lease **lease, void **priv);
[[nodiscard]] int lease_set_checked(file *f, int type, file_lease **lease, void **priv);
[[nodiscard]] int lease_add_for_fd(u32 fd, file *f, u32 flavour, int type);
int lease_get_type(file *f, u32 flavour);
[[nodiscard]] int __break_lease(inode *i, u32 flags);
int lease_change_type(file_lease *l, int type, list_head *dispose);
void lease_time_out(inode *i, list_head *dispose);
bool lease_notify_holder(file_lease *l);
void lease_install_notify(file_lease *l, void **priv);
int lease_open_conflict(file *f, int type);
/* fcntl's lease and delegation commands (1024, 1025, 1039, 1040). */
[[nodiscard]] long lease_fcntl(u32 fd, file *f, u32 cmd, unsigned long arg);

/* The /proc/locks text. */
int locks_show_all(seq_file *m, void *v);
/*
 * The lines of f's locks held by owner (a descriptor table) or by f itself,
 * each "lock:\t" and its /proc/locks text, for the descriptor information.
 */
void locks_show_for_fd(seq_file *m, file *f, void *owner);
}
