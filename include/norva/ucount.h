/*
 * Per-user counts: one record per (user namespace, uid) with bounded
 * counters, chained up through the namespaces' creators to the initial
 * namespace so that a limit holds at every level.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/rcuref.h>
#include <norva/uidgid.h>

struct ucounts {
	hash_list_node link;
	user_namespace *ns;
	kuid_t uid;
	rcu_callback rcu;
	rcuref count;
	atomic_t ucount[UCOUNT_KINDS];
	atomic_t rlimit[UCOUNT_RLIMIT_KINDS];
};
static_assert(sizeof(ucounts) == 88 || sizeof(void *) != 4);

#define UCOUNT_HASH_BUCKETS 1024
/* The resource counter of processes. */
#define UCOUNT_RLIMIT_NPROC 0
/* The counter of queued signals. */
#define UCOUNT_RLIMIT_SIGPENDING 2
/* The pages of locked shared-memory segments. */
#define UCOUNT_RLIMIT_MEMLOCK 3

extern "C" {
[[nodiscard]] ucounts *ucounts_alloc(user_namespace *ns, kuid_t uid);
void ucounts_put(ucounts *uc);
[[nodiscard]] ucounts *inc_ucount(user_namespace *ns, kuid_t uid, int kind);
void dec_ucount(ucounts *uc, int kind);
/* Resource counters: add at every level (the first level's value, or all ones past a bound). */
long ucounts_rlimit_add(ucounts *uc, int kind, long v);
/* Subtract at every level; true when the first level reached 0. */
bool ucounts_rlimit_sub(ucounts *uc, int kind, long v);
/* One more at every level, each level leaving 0 holding a reference on its record: the first
 * level's new value, or 0 (nothing changed) past a bound; override keeps only the top bound. */
[[nodiscard]] long ucounts_rlimit_get(ucounts *uc, int kind, bool override);
/* One less at every level, dropping the reference of each level that reaches 0. */
void ucounts_rlimit_put(ucounts *uc, int kind);
/* Whether some level is negative or past its bound (limit for the first level). */
bool ucounts_rlimit_over(ucounts *uc, int kind, unsigned long limit);
/*
 * The namespace's "user" settings, one for each counter kind's maximum:
 * 0, -ENOMEM, or -EINVAL for a namespace other than the initial one (the
 * registry has no settings sets of their own per namespace yet).
 */
[[nodiscard]] int user_ns_sysctls_register(user_namespace *ns);
void user_ns_sysctls_unregister(user_namespace *ns);
}

/* Another reference on a record the caller holds one of. */
static inline ucounts *ucounts_hold(ucounts *uc)
{
	(void)rcuref_get(&uc->count);
	return uc;
}
