/*
 * Credentials: the immutable, reference-counted identity of a task. A change
 * of identity prepares a copy, edits it and commits it.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/capability.h>
#include <norva/rcupdate.h>
#include <norva/uidgid.h>

struct ucounts;
struct group_info;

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
	/* Key rings: none until the key-ring code exists. */
	void *session_keyring;
	void *process_keyring;
	void *thread_keyring;
	void *request_key_auth;
	void *user;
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
[[nodiscard]] int cred_commit(cred *new_cred);
void cred_abort(cred *new_cred);
void cred_put_many(const cred *c, int n);
void __put_cred(cred *c);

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
