/*
 * Kernel user and group ids and user namespaces with their id maps. A
 * kernel id is the id as the initial namespace sees it; each namespace maps
 * ranges of its own ids onto kernel ids, up to five extents inline and up to
 * 340 in two sorted copies (by own id and by kernel id).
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

/* One range of a map: count ids from first map to lower_first on. */
struct id_map_extent {
	u32 first;
	u32 lower_first; /* while a map is written: the id as the parent sees it */
	u32 count;
};

#define ID_MAP_INLINE_EXTENTS 5
#define ID_MAP_MAX_EXTENTS    340

/* A map of one id kind; readers take nr_extents first, writers store it last. */
struct id_map {
	union {
		id_map_extent extent[ID_MAP_INLINE_EXTENTS];
		struct {
			id_map_extent *forward; /* sorted by first */
			id_map_extent *reverse; /* sorted by lower_first */
		};
	};
	u32 nr_extents;
};
static_assert(sizeof(id_map) == 64);

/* The setgroups flag of a namespace. */
#define USER_NS_SETGROUPS_ALLOWED 0x1u

/* A user namespace: its id maps, parent, depth, owner and per-user limits. */
struct user_namespace {
	id_map uid_map;
	id_map gid_map;
	id_map projid_map;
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
	u32 flags; /* USER_NS_SETGROUPS_ALLOWED */
	bool parent_could_setfcap;
	struct work_item *free_work;
};

struct cred;

extern "C" {
extern user_namespace init_user_ns;
/* What a reader sees for an id without a mapping (both 65534). */
extern u32 overflowuid, overflowgid;
/* References, skipped for the initial namespace; the last one frees it from a work item. */
user_namespace *user_ns_get(user_namespace *ns);
void user_ns_put(user_namespace *ns);
/* Whether ns is ancestor or lies below it. */
bool user_ns_contains(const user_namespace *ancestor, const user_namespace *ns);
bool current_in_userns(const user_namespace *ancestor);
/* A child of the credentials' namespace, the credentials moved into it: 0 or an error. */
[[nodiscard]] int user_ns_create(cred *c);
/* Unsharing: new credentials in a new namespace when flags ask for one (else none). */
[[nodiscard]] int user_ns_unshare(u64 flags, cred **out);
/* Whether a gid map is written and setgroups allowed. */
bool user_ns_may_setgroups(user_namespace *ns);
/* Entering ns through a namespace file: the prepared credentials move into it. */
[[nodiscard]] int user_ns_install(namespace_set_request *req, namespace_common *ns);
/* The map files: the kinds, a map of ns, a lower id as opener sees it, and the writes
 * (the byte count or an error; a map is written once). */
#define ID_MAP_UID    0
#define ID_MAP_GID    1
#define ID_MAP_PROJID 2
id_map *user_ns_map(user_namespace *ns, int kind);
u32 user_ns_map_lower_seen(user_namespace *ns, int kind, u32 lower, const cred *opener);
[[nodiscard]] long id_map_write(const cred *opener, user_namespace *ns, int kind,
				const char *user_text, size_t count, s64 *pos);
/* "allow" (true) or "deny" written to setgroups: 0 or -EPERM. */
[[nodiscard]] long user_ns_setgroups_write(user_namespace *ns, bool allow);
/* Extents by first and by lower_first, for sorting. */
int idmap_extent_by_first(const void *a, const void *b);
int idmap_extent_by_lower(const void *a, const void *b);
/* Frees the sorted copies of a map of more than five extents. */
void id_map_free(id_map *m);
/* The binary searches behind maps of more than five extents. */
u32 idmap_search_down(const id_map *map, u32 n, u32 id, u32 count);
u32 idmap_search_up(const id_map *map, u32 n, u32 id, u32 count);
}

/* Whether {id, count} lies inside one range starting at start of length len. */
static inline bool idmap_range_inside(u32 id, u32 count, u32 start, u32 len)
{
	return id >= start && count <= len && id - start <= len - count && count;
}

/* The kernel id of id when id..id+count-1 lies in one extent, else all ones. */
static inline u32 idmap_range_down(const id_map *map, u32 id, u32 count)
{
	u32 n = __atomic_load_n(&map->nr_extents, __ATOMIC_ACQUIRE);
	if (n > ID_MAP_INLINE_EXTENTS)
		return idmap_search_down(map, n, id, count);
	for (u32 i = 0; i < n; i++) {
		const id_map_extent &e = map->extent[i];
		if (idmap_range_inside(id, count, e.first, e.count))
			return id - e.first + e.lower_first;
	}
	return INVALID_UID_VALUE;
}

/* The namespace's id of kernel id id, the same way round the other side. */
static inline u32 idmap_range_up(const id_map *map, u32 id, u32 count)
{
	u32 n = __atomic_load_n(&map->nr_extents, __ATOMIC_ACQUIRE);
	if (n > ID_MAP_INLINE_EXTENTS)
		return idmap_search_up(map, n, id, count);
	for (u32 i = 0; i < n; i++) {
		const id_map_extent &e = map->extent[i];
		if (idmap_range_inside(id, count, e.lower_first, e.count))
			return id - e.lower_first + e.first;
	}
	return INVALID_UID_VALUE;
}

static inline u32 idmap_map_down(const id_map *map, u32 id)
{
	return idmap_range_down(map, id, 1);
}
static inline u32 idmap_map_up(const id_map *map, u32 id)
{
	return idmap_range_up(map, id, 1);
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

/* A namespace's ids as kernel ids (all ones when unmapped), and back. */
/* The initial namespace's maps are the identity (all ones unmapped both ways): no walk. */
static inline kuid_t make_kuid(user_namespace *ns, u32 uid)
{
	return {ns == &init_user_ns ? uid : idmap_map_down(&ns->uid_map, uid)};
}
static inline kgid_t make_kgid(user_namespace *ns, u32 gid)
{
	return {ns == &init_user_ns ? gid : idmap_map_down(&ns->gid_map, gid)};
}
static inline u32 make_kernel_projid(user_namespace *ns, u32 projid)
{
	return idmap_map_down(&ns->projid_map, projid);
}
static inline u32 from_kuid(user_namespace *ns, kuid_t u)
{
	return ns == &init_user_ns ? u.val : idmap_map_up(&ns->uid_map, u.val);
}
static inline u32 from_kgid(user_namespace *ns, kgid_t g)
{
	return ns == &init_user_ns ? g.val : idmap_map_up(&ns->gid_map, g.val);
}
static inline u32 from_kernel_projid(user_namespace *ns, u32 projid)
{
	return idmap_map_up(&ns->projid_map, projid);
}
/* The same, with the overflow id for an id the namespace does not map. */
static inline u32 from_kuid_munged(user_namespace *ns, kuid_t u)
{
	u32 id = from_kuid(ns, u);
	if (__builtin_expect(id == INVALID_UID_VALUE, 0))
		id = overflowuid;
	return id;
}
static inline u32 from_kgid_munged(user_namespace *ns, kgid_t g)
{
	u32 id = from_kgid(ns, g);
	if (__builtin_expect(id == INVALID_UID_VALUE, 0))
		id = overflowgid;
	return id;
}
