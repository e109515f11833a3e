/*
 * Kernel user and group ids and the initial user namespace. A kernel id is
 * the id as the initial namespace sees it; until user namespaces with their
 * own id maps exist, every namespace maps each id to itself.
 */
#pragma once

#include <norva/nsproxy.h>
#include <norva/types.h>

struct kuid_t {
	u32 val;
};
struct kgid_t {
	u32 val;
};

/* The result of mapping an id that has no mapping. */
#define INVALID_UID_VALUE 0xffffffffu
/* What a reader sees for a kernel id unmapped in its namespace. */
#define OVERFLOW_ID 65534u

struct ucounts;

/* Kinds of per-user namespace counters and of resource counters. */
#define UCOUNT_KINDS        11
#define UCOUNT_RLIMIT_KINDS 4
#define UCOUNT_UNBOUNDED    0x7fffffff

/* A user namespace: its parent, depth, owner and per-user limits. */
struct user_namespace {
	user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
	/* The creator's counts in the parent namespace; none for the initial one. */
	ucounts *ucounts_link;
	int ucount_max[UCOUNT_KINDS];
	long rlimit_max[UCOUNT_RLIMIT_KINDS];
	namespace_common ns;
	ns_tree owned_namespaces; /* the namespaces it owns, by id */
	/* Its "user" settings: its own set, the registration and the table bound to its maxima. */
	struct sysctl_set *settings_set;
	struct sysctl_table_header *settings;
	struct sysctl_table_entry *settings_table;
};

extern "C" {
extern user_namespace init_user_ns;
/* References, skipped for the initial namespace. */
user_namespace *get_user_ns(user_namespace *ns);
void put_user_ns(user_namespace *ns);
}

static inline bool uid_eq(kuid_t a, kuid_t b)
{
	return a.val == b.val;
}
static inline bool gid_eq(kgid_t a, kgid_t b)
{
	return a.val == b.val;
}
static inline bool uid_valid(kuid_t u)
{
	return u.val != INVALID_UID_VALUE;
}
static inline bool gid_valid(kgid_t g)
{
	return g.val != INVALID_UID_VALUE;
}

/* Identity maps: every id other than all ones maps to itself. */
static inline kuid_t make_kuid(user_namespace *, u32 uid)
{
	return {uid};
}
static inline kgid_t make_kgid(user_namespace *, u32 gid)
{
	return {gid};
}
static inline u32 from_kuid_munged(user_namespace *, kuid_t u)
{
	return uid_valid(u) ? u.val : OVERFLOW_ID;
}
static inline u32 from_kgid_munged(user_namespace *, kgid_t g)
{
	return gid_valid(g) ? g.val : OVERFLOW_ID;
}
