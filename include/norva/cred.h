/*
 * Credentials: the immutable, reference-counted identity of a task. A change
 * of identity prepares a copy, edits it and commits it.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/capability.h>
#include <norva/rcupdate.h>
#include <norva/uidgid.h>

#include <norva/refcount.h>

struct ucounts;
struct kernel_key;
struct uid_entry;

/* The supplementary groups: kernel gids in ascending unsigned order. */
struct group_info {
	refcount_t usage;
	u32 ngroups;
	kgid_t gid[];
};
static_assert(sizeof(group_info) == 8);

/* The most groups a list may hold ("ngroups_max"); the host tests' C library names it too. */
#undef NGROUPS_MAX
#define NGROUPS_MAX 65536u

struct cred {
	atomic_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	u32 securebits;
	capability_set cap_inheritable;
	capability_set cap_permitted;
	capability_set cap_effective;
	capability_set cap_bset;
	capability_set cap_ambient;
	u8 jit_keyring;
	/* Key references: the session, process and thread keyrings and the assumed
	 * authorisation key of a key being constructed. */
	struct kernel_key *session_keyring;
	struct kernel_key *process_keyring;
	struct kernel_key *thread_keyring;
	struct kernel_key *request_key_auth;
	uid_entry *user; /* the real user's record */
	user_namespace *user_ns;
	ucounts *ucounts_ref;
	group_info *group_info;
	union {
		int non_rcu; /* free without a grace period */
		rcu_callback rcu;
	};
};

extern "C" {
extern cred init_cred;

/* The "cred" cache; panics when it cannot be made. */
void cred_boot_init(void);

[[nodiscard]] cred *prepare_creds(void);
/* prepare_creds for a new program: no thread or process key ring, file-system and saved ids
 * set to the effective ones. */
[[nodiscard]] cred *cred_prepare_for_exec(void);
/* A zeroed record with usage 1. */
[[nodiscard]] cred *cred_alloc_empty(void);
/* The task's objective credentials with a reference. */
const cred *get_task_cred(struct task_struct *t);
/* A copy of daemon's objective credentials for a kernel service: no keys, jit_keyring 1. */
[[nodiscard]] cred *prepare_kernel_cred(struct task_struct *daemon);
/* Orders by fsuid, fsgid, then group list: -1, 0 or 1. */
[[nodiscard]] int cred_fscmp(const cred *a, const cred *b);
[[nodiscard]] int cred_commit(cred *new_cred);
/* Points the record's per-user counts at its (user namespace, uid): 0 or -EAGAIN. */
[[nodiscard]] int cred_ucounts_update(cred *c);
void cred_abort(cred *new_cred);
/* Creation's copy of the caller's credentials into t (counting one process), and its release. */
[[nodiscard]] int cred_copy_for_fork(struct task_struct *t, u64 flags);
void cred_release_of_task(struct task_struct *t);
void cred_put_many(const cred *c, int n);
void __put_cred(cred *c);

[[nodiscard]] group_info *groups_alloc(int n);
void groups_free(group_info *g);
void groups_sort(group_info *g);
bool group_list_search(const group_info *g, kgid_t gid);
void group_list_install(cred *c, group_info *g);
[[nodiscard]] int group_list_set_current(group_info *g);
void group_list_ref_drop(group_info *g);
bool in_group_p(kgid_t gid);
bool in_egroup_p(kgid_t gid);
/* Calls 80 and 81; the list addresses are user addresses. */
[[nodiscard]] long getgroups_call(int count, u32 *list);
[[nodiscard]] long setgroups_call(int count, const u32 *list);

/* The running task's subjective credentials. */
const cred *current_cred(void);
}

static inline void cred_ref_drop(const cred *c)
{
	cred_put_many(c, 1);
}
static inline const cred *get_cred(const cred *c)
{
	atomic_inc(const_cast<atomic_t *>(&c->usage));
	return c;
}
