/*
 * User namespaces: creating, entering and freeing them, and their id maps
 * with the write rules of the map and setgroups files. A namespace starts
 * with empty maps; each map is written once, by its owner for one id of
 * its own or by a holder of the capability in the parent for more.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/key.h>
#include <norva/mnt_namespace.h>
#include <norva/mutex.h>
#include <norva/nsproxy.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sort.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/task_fs.h>
#include <norva/ucount.h>
#include <norva/uidgid.h>
#include <norva/user_copy.h>
#include <norva/workqueue.h>

#include <asm/current.h>

extern "C" {
/* The counter maxima stay unbounded until the task limit is known at start-up. */
constinit user_namespace init_user_ns = {
    .uid_map = {{{{0, 0, 4294967295u}}}, 1},
    .gid_map = {{{{0, 0, 4294967295u}}}, 1},
    .projid_map = {{{{0, 0, 4294967295u}}}, 1},
    .parent = nullptr,
    .level = 0,
    .owner = {0},
    .group = {0},
    .ucounts_link = nullptr,
    .ucount_max = {UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED,
		   UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED,
		   UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED},
    .rlimit_max = {UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED},
    .ns = NS_COMMON_INITIAL(u32(0x10000000), user_ns_ops, 0xeffffffd, 3),
    .owned_namespaces = NS_TREE_INIT(init_user_ns.owned_namespaces),
    .settings_set = nullptr,
    .settings = nullptr,
    .settings_table = nullptr,
    .flags = USER_NS_SETGROUPS_ALLOWED,
    .parent_could_setfcap = false,
    .free_work = nullptr,
};

// Reported in place of an id that has no mapping: from_kuid_munged() on the invalid id gives
// 65534.
u32 overflowuid = 65534, overflowgid = 65534;
}

namespace
{

constexpr u32 USER_NS_KIND = 0x10000000u;
// Compared with the parent's level, not the child's: a parent at level 32 may still have a child
// at level 33, and that child can have none.
constexpr int USER_NS_MAX_LEVEL = 32;
constexpr int UCOUNT_USER_NAMESPACES = 0;

/* Map writes, the setgroups flag and the flags copied at creation. */
constinit DEFINE_MUTEX(user_ns_state_lock);

/* The record and its free work item, allocated together. */
struct user_ns_record {
	// Teardown starts from any of the embedded members and gets back to the record with
	// record_of(), so a namespace that is not part of a record must not reach it.
	user_namespace ns;
	work_item free_work;
	rcu_callback rcu;
	list_head keyring_names; /* its named keyrings */
};

/* The initial namespace's named keyrings. */
LIST_HEAD(init_user_ns_keyring_names);

/* -1 key below the extent, 0 inside it, 1 otherwise. */
int extent_compare(u32 id, u32 count, u32 start, u32 len)
{
	// A range that starts inside the extent but runs past its end also gives 1. With extents 0-9
	// and 10-19, id 9 with count 2 is sent right by the first and left by the second, so a range
	// across two extents is never found.
	if (id < start)
		return -1;
	return idmap_range_inside(id, count, start, len) ? 0 : 1;
}

// Binary search that needs the extents sorted by the key it compares: lower_first when up, first
// otherwise. Id 53 in the extent {50, 1500, 10} gives 53 - 50 + 1500 = 1503 going down. An empty
// map gives the invalid id at once.
u32 search(const id_map_extent *e, u32 n, u32 id, u32 count, bool up)
{
	u32 lo = 0, hi = n;
	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		u32 start = up ? e[mid].lower_first : e[mid].first;
		int c = extent_compare(id, count, start, e[mid].count);
		if (!c)
			return up ? id - e[mid].lower_first + e[mid].first
				  : id - e[mid].first + e[mid].lower_first;
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return INVALID_UID_VALUE;
}

void free_rcu(rcu_callback *head)
{
	kfree(record_of(head, user_ns_record, rcu));
}

/* Frees a namespace whose last reference went, then each parent whose last one goes. */
void user_ns_free_work(work_item *w)
{
	// The parent and the counter are read first, because the record may be gone once call_rcu()
	// has it. The loop replaces recursion: when this was the parent's last reference, the same
	// work item tears the parent down too, and its own free_work is never queued.
	user_namespace *ns = &record_of(w, user_ns_record, free_work)->ns;
	for (;;) {
		user_namespace *parent = ns->parent;
		ucounts *uc = ns->ucounts_link;
		ns_tree_unlink(&ns->ns);
		id_map_free(&ns->uid_map);
		id_map_free(&ns->gid_map);
		id_map_free(&ns->projid_map);
		user_ns_sysctls_unregister(ns);
		keyring_namespace_release(ns);
		namespace_common_release(&ns->ns);
		// Freed only after a grace period, as RCU readers may still hold a pointer found before
		// the unlink.
		call_rcu(&record_of(ns, user_ns_record, ns)->rcu, free_rcu);
		// The charge was taken in the parent, so it is given back before the parent's reference is
		// dropped.
		dec_ucount(uc, UCOUNT_USER_NAMESPACES);
		// Initial namespaces are not reference counted, matching user_ns_get() and user_ns_put(),
		// so the climb ends at them.
		if (!parent || parent->ns.unique_id <= NS_LAST_INITIAL_ID ||
		    !refcount_dec_and_test(&parent->ns.ref_count))
			return;
		ns = parent;
	}
}

/* The credentials as a fresh member of ns: every capability, nothing inherited. */
void cred_reset_into(cred *c, user_namespace *ns)
{
	// The old c->user_ns is overwritten without a put. The caller must already have dropped that
	// reference or passed it on, as user_ns_create() does by making it the child's parent link.
	c->securebits &= 0xf00u;
	c->cap_inheritable = 0;
	c->cap_ambient = 0;
	c->cap_permitted = c->cap_effective = c->cap_bset = CAP_FULL_SET;
	key_put(static_cast<kernel_key *>(c->request_key_auth));
	c->request_key_auth = nullptr;
	c->user_ns = ns;
}

// Limits are stored as at most the largest signed 32-bit value, so an unlimited rlimit of all ones
// becomes 0x7fffffff instead of being cut to its low bits.
u32 clamp_limit(unsigned long v)
{
	return v > 0x7fffffffu ? 0x7fffffffu : u32(v);
}

} // namespace

extern "C" {

int idmap_extent_by_first(const void *a, const void *b)
{
	u32 x = static_cast<const id_map_extent *>(a)->first;
	u32 y = static_cast<const id_map_extent *>(b)->first;
	// Compared rather than subtracted: the difference of two u32 values, such as 4294967294 and 0,
	// does not fit the sign of an int.
	return x < y ? -1 : x > y;
}

int idmap_extent_by_lower(const void *a, const void *b)
{
	u32 x = static_cast<const id_map_extent *>(a)->lower_first;
	u32 y = static_cast<const id_map_extent *>(b)->lower_first;
	return x < y ? -1 : x > y;
}

void id_map_free(id_map *m)
{
	// The count alone tells which storage is in use: up to the inline limit nothing was allocated,
	// beyond it the map owns both arrays.
	if (m->nr_extents > ID_MAP_INLINE_EXTENTS) {
		kfree(m->forward);
		kfree(m->reverse);
	}
}

u32 idmap_search_down(const id_map *map, u32 n, u32 id, u32 count)
{
	// forward is sorted by first and reverse by lower_first; both exist only in maps past the
	// inline limit, so smaller maps must not come here.
	return search(map->forward, n, id, count, false);
}

u32 idmap_search_up(const id_map *map, u32 n, u32 id, u32 count)
{
	return search(map->reverse, n, id, count, true);
}

user_namespace *user_ns_get(user_namespace *ns)
{
	// Null passes through, and initial namespaces are returned uncounted. Raising the count needs
	// a namespace that is still referenced by someone.
	if (ns && ns->ns.unique_id > NS_LAST_INITIAL_ID)
		refcount_inc(&ns->ns.ref_count);
	return ns;
}

void user_ns_put(user_namespace *ns)
{
	if (!ns || ns->ns.unique_id <= NS_LAST_INITIAL_ID ||
	    !refcount_dec_and_test(&ns->ns.ref_count))
		return;
	// The last put only queues the teardown, so it runs on a worker and not in the context of
	// whoever dropped the reference.
	schedule_work(ns->free_work);
}

bool user_ns_contains(const user_namespace *ancestor, const user_namespace *ns)
{
	// Climbs to the ancestor's level and compares once: from level 3 to an ancestor at level 1
	// takes two steps. A namespace contains itself; one above the ancestor fails the comparison
	// without a step.
	while (ns->level > ancestor->level)
		ns = ns->parent;
	return ns == ancestor;
}

bool current_in_userns(const user_namespace *ancestor)
{
	return user_ns_contains(ancestor, current_cred()->user_ns);
}

// The credentials stay untouched until nothing can fail any more, so on error the caller can abort
// them with their old namespace still in place.
int user_ns_create(cred *c)
{
	user_namespace *parent = c->user_ns;
	kuid_t owner = c->euid;
	kgid_t group = c->egid;
	if (parent->level > USER_NS_MAX_LEVEL)
		return -ENOSPC;
	// Charged to the owner in the parent namespace; every failure from here on must give the
	// charge back.
	ucounts *uc = inc_ucount(parent, owner, UCOUNT_USER_NAMESPACES);
	if (!uc)
		return -ENOSPC;
	int err = 0;
	// A chrooted caller is refused, and so is one whose effective ids have no mapping in the
	// parent, since the new namespace's owner and group could not be expressed there.
	if (current_is_chrooted() ||
	    idmap_map_up(&parent->uid_map, owner.val) == INVALID_UID_VALUE ||
	    idmap_map_up(&parent->gid_map, group.val) == INVALID_UID_VALUE)
		err = -EPERM;
	auto *r = err ? nullptr
		      : static_cast<user_ns_record *>(kzalloc(sizeof(user_ns_record), GFP_KERNEL));
	if (!r) {
		dec_ucount(uc, UCOUNT_USER_NAMESPACES);
		return err ? err : -ENOMEM;
	}
	user_namespace *ns = &r->ns;
	INIT_LIST_HEAD(&r->keyring_names);
	// Must be taken before cred_reset_into() raises every capability. id_map_write() consults it
	// later, when a member of the new namespace maps the parent's root.
	ns->parent_could_setfcap = cap_raised(c->cap_effective, CAP_SETFCAP);
	err = namespace_common_setup(&ns->ns, USER_NS_KIND, &user_ns_ops, 0);
	if (err) {
		kfree(r);
		dec_ucount(uc, UCOUNT_USER_NAMESPACES);
		return err;
	}
	ns->parent = parent; /* the credentials' reference becomes the child's */
	ns->level = parent->level + 1;
	ns->owner = owner;
	ns->group = group;
	work_init(&r->free_work, user_ns_free_work);
	// Lets user_ns_put() queue the teardown from the namespace alone.
	ns->free_work = &r->free_work;
	ns->owned_namespaces = NS_TREE_INIT(ns->owned_namespaces);
	for (int &m : ns->ucount_max)
		m = 0x7fffffff;
	// The running task's own credentials, not the ones being built: only uid 0 of the initial
	// namespace escapes the process limit.
	const cred *me = current_cred();
	bool root = me->uid.val == 0 && me->user_ns == &init_user_ns;
	ns->rlimit_max[0] = root ? 0x7fffffff : clamp_limit(rlimit_current(RLIMIT_NPROC));
	ns->rlimit_max[1] = clamp_limit(rlimit_current(RLIMIT_MSGQUEUE));
	ns->rlimit_max[2] = clamp_limit(rlimit_current(RLIMIT_SIGPENDING));
	ns->rlimit_max[3] = clamp_limit(rlimit_current(RLIMIT_MEMLOCK));
	ns->ucounts_link = uc;
	mutex_lock(&user_ns_state_lock);
	// A child inherits a setgroups denial, so nesting cannot undo it. The lock orders the copy
	// against a denial being written to the parent.
	ns->flags = parent->flags;
	mutex_unlock(&user_ns_state_lock);
	if (user_ns_sysctls_register(ns)) {
		namespace_common_release(&ns->ns);
		kfree(r);
		dec_ucount(uc, UCOUNT_USER_NAMESPACES);
		return -ENOMEM;
	}
	cred_reset_into(c, ns);
	// Linked last, so a walk of the tree finds only a complete namespace; the failure paths above
	// therefore have nothing to unlink.
	ns_tree_link(&ns->ns);
	return 0;
}

int user_ns_unshare(u64 flags, cred **out)
{
	// Without the flag the result is 0 and *out is left alone, so the caller must preset it. On
	// success the caller owns the credentials in *out.
	if (!(flags & CL_NEWUSER))
		return 0;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	int err = user_ns_create(c);
	if (err) {
		cred_abort(c);
		return err;
	}
	*out = c;
	return 0;
}

bool user_ns_may_setgroups(user_namespace *ns)
{
	mutex_lock(&user_ns_state_lock);
	// Denied until a gid map exists, even with the flag set. Both are read under one lock so that
	// they belong together.
	bool allowed = ns->gid_map.nr_extents && (ns->flags & USER_NS_SETGROUPS_ALLOWED);
	mutex_unlock(&user_ns_state_lock);
	return allowed;
}

int user_ns_install(namespace_set_request *req, namespace_common *c)
{
	user_namespace *ns = record_of(c, user_namespace, ns);
	task_struct *me = get_current();
	// Entering the current namespace again would hand back every capability the task had given up.
	if (ns == current_cred()->user_ns)
		return -EINVAL;
	// Credentials belong to one thread and the filesystem state may be shared, so the task must be
	// single-threaded and share its fs with nobody.
	if (me->signal->nr_threads != 1 || (me->fs && me->fs->users > 1))
		return -EINVAL;
	if (!ns_capable(ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (!req->new_cred)
		return -EINVAL;
	// Drops the reference that cred_reset_into() is about to overwrite.
	user_ns_put(req->new_cred->user_ns);
	cred_reset_into(req->new_cred, user_ns_get(ns));
	return cred_ucounts_update(req->new_cred) ? -EINVAL : 0;
}

id_map *user_ns_map(user_namespace *ns, int kind)
{
	return kind == ID_MAP_UID   ? &ns->uid_map
	       : kind == ID_MAP_GID ? &ns->gid_map
				    : &ns->projid_map;
}

u32 user_ns_map_lower_seen(user_namespace *ns, int kind, u32 lower, const cred *opener)
{
	// Stored lower ids are already translated through the parent. If the parent maps 0 to 100000,
	// a child's "0 1000 1" is stored as 101000: an opener inside the child reads 1000, one in the
	// initial namespace 101000.
	user_namespace *seen_from = opener->user_ns == ns ? ns->parent : opener->user_ns;
	return seen_from ? idmap_map_up(user_ns_map(seen_from, kind), lower) : lower;
}

long id_map_write(const cred *opener, user_namespace *ns, int kind, const char *user_text,
		  size_t count, s64 *pos)
{
	if (!ns->parent || (opener->user_ns != ns && opener->user_ns != ns->parent))
		return -EPERM;
	bool uid_map = kind == ID_MAP_UID;
	// Project ids have no capability of their own; -1 skips the capability checks below.
	int cap = uid_map ? CAP_SETUID : kind == ID_MAP_GID ? CAP_SETGID : -1;
	id_map *map = user_ns_map(ns, kind), *parent_map = user_ns_map(ns->parent, kind);
	// The whole map must arrive in one write at offset 0, because a second write finds the map
	// already set.
	if (*pos != 0 || count > 4095)
		return -EINVAL;
	char *text = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	if (_copy_from_user(text, user_text, count)) {
		kfree(text);
		return -EFAULT;
	}
	text[count] = 0;
	// Held from the test for an empty map until the new one is stored, so two writers cannot both
	// succeed.
	mutex_lock(&user_ns_state_lock);
	long err = 0;
	id_map fresh = {};
	id_map_extent *all = fresh.extent;
	if (map->nr_extents || (cap >= 0 && cap <= CAP_LAST_CAP &&
				commoncap_capable(opener, ns, CAP_SYS_ADMIN, CAP_OPT_NONE) != 0)) {
		err = -EPERM;
		goto out;
	}
	for (char *line = text; *line && !err;) {
		char *end = KLIBC(strchr)(line, '\n');
		char *next = end ? end + 1 : line + KLIBC(strlen)(line);
		if (end)
			*end = 0;
		u32 v[3];
		char *p = line;
		for (int k = 0; k < 3 && !err; k++) {
			while (*p == ' ' || *p == '\t')
				p++;
			if (*p < '0' || *p > '9') {
				err = -EINVAL;
				break;
			}
			unsigned long long x = 0;
			// Stops as soon as the value leaves 32 bits, so x itself cannot overflow however many
			// digits follow; 4294967296 is refused just below.
			while (*p >= '0' && *p <= '9' && x <= 0xffffffffull)
				x = x * 10 + u32(*p++ - '0');
			if (x > 0xffffffffull || (k < 2 && *p != ' ' && *p != '\t'))
				err = -EINVAL;
			v[k] = u32(x);
		}
		while (!err && (*p == ' ' || *p == '\t'))
			p++;
		if (!err && *p)
			err = -EINVAL;
		if (err)
			break;
		id_map_extent e = {v[0], v[1], v[2]};
		// The sums also catch wrapping: first 4294967290 with count 5 passes, while count 6 wraps
		// to 0 and is refused, which keeps the invalid id out of every extent.
		if (e.first == INVALID_UID_VALUE || e.lower_first == INVALID_UID_VALUE ||
		    !e.count || e.first + e.count <= e.first ||
		    e.lower_first + e.count <= e.lower_first) {
			err = -EINVAL;
			break;
		}
		for (u32 k = 0; k < fresh.nr_extents; k++) {
			const id_map_extent &o = all[k];
			// Both ends are inclusive: 0-9 and 9-18 clash at 9. Lower ranges may not overlap
			// either, or the lookup upwards would have two answers.
			bool over =
			    e.first <= o.first + o.count - 1 && o.first <= e.first + e.count - 1;
			bool lower_over = e.lower_first <= o.lower_first + o.count - 1 &&
					  o.lower_first <= e.lower_first + e.count - 1;
			if (over || lower_over) {
				err = -EINVAL;
				break;
			}
		}
		if (err)
			break;
		// The last free slot may be filled only by the last line, which bounds the array index
		// below.
		if (fresh.nr_extents == ID_MAP_MAX_EXTENTS - 1 && *next) {
			err = -EINVAL;
			break;
		}
		// The first extent past the inline limit moves the map to the heap. The append below
		// raises the count past the limit at once, so the cleanup that goes by the count will free
		// the array.
		if (fresh.nr_extents == ID_MAP_INLINE_EXTENTS) {
			auto *fwd = static_cast<id_map_extent *>(
			    kmalloc(ID_MAP_MAX_EXTENTS * sizeof(id_map_extent), GFP_KERNEL));
			if (!fwd) {
				err = -ENOMEM;
				break;
			}
			memcpy(fwd, fresh.extent, sizeof(fresh.extent));
			fresh.forward = fwd;
			fresh.reverse = nullptr;
			all = fwd;
		}
		all[fresh.nr_extents++] = e;
		line = next;
	}
	if (!err && !fresh.nr_extents)
		err = -EINVAL;
	/* Mapping the parent's root needs the right to set file capabilities there. */
	if (!err && uid_map) {
		for (u32 k = 0; k < fresh.nr_extents; k++) {
			// Lower ids are still in the parent's terms here, so 0 means the parent's root.
			// Extents do not overlap, so one match settles it.
			if (all[k].lower_first)
				continue;
			bool may = opener->user_ns == ns
				       ? ns->parent_could_setfcap
				       : commoncap_capable(opener, ns->parent, CAP_SETFCAP, 0) == 0;
			if (!may)
				err = -EPERM;
			break;
		}
	}
	if (!err) {
		bool allowed = false;
		// The owner may map just its own id without privilege, such as "0 1000 1" for euid 1000.
		// For a group, setgroups must be denied first, or the owner could shed a group that is
		// used to deny access.
		if (fresh.nr_extents == 1 && all[0].count == 1 && uid_eq(opener->euid, ns->owner)) {
			if (uid_map)
				allowed = make_kuid(ns->parent, all[0].lower_first).val ==
					  opener->euid.val;
			else if (kind == ID_MAP_GID)
				allowed = !(ns->flags & USER_NS_SETGROUPS_ALLOWED) &&
					  make_kgid(ns->parent, all[0].lower_first).val ==
					      opener->egid.val;
		}
		// Both the writing task and the file's opener need the capability, so a privileged program
		// cannot be lent to an unprivileged opener by handing it the open file.
		if (!allowed)
			allowed = cap < 0 || (ns_capable(ns->parent, cap) &&
					      commoncap_capable(opener, ns->parent, cap, 0) == 0);
		if (!allowed)
			err = -EPERM;
	}
	for (u32 k = 0; !err && k < fresh.nr_extents; k++) {
		// Turns the parent's ids into kernel ids, after the checks that read them as the parent's
		// and before the sort by lower id. A range outside a single extent of the parent fails.
		u32 lower = idmap_range_down(parent_map, all[k].lower_first, all[k].count);
		if (lower == INVALID_UID_VALUE)
			err = -EPERM;
		all[k].lower_first = lower;
	}
	if (!err && fresh.nr_extents > ID_MAP_INLINE_EXTENTS) {
		size_t bytes = fresh.nr_extents * sizeof(id_map_extent);
		sort(fresh.forward, fresh.nr_extents, sizeof(id_map_extent), idmap_extent_by_first,
		     nullptr);
		fresh.reverse = static_cast<id_map_extent *>(kmalloc(bytes, GFP_KERNEL));
		if (!fresh.reverse) {
			err = -ENOMEM;
		} else {
			memcpy(fresh.reverse, fresh.forward, bytes);
			sort(fresh.reverse, fresh.nr_extents, sizeof(id_map_extent),
			     idmap_extent_by_lower, nullptr);
		}
	}
	if (!err) {
		if (fresh.nr_extents > ID_MAP_INLINE_EXTENTS) {
			map->forward = fresh.forward;
			map->reverse = fresh.reverse;
		} else {
			memcpy(map->extent, fresh.extent, sizeof(fresh.extent));
		}
		// The count is published last with release order, so a reader that loads it with acquire
		// order finds the extents and pointers complete.
		__atomic_store_n(&map->nr_extents, fresh.nr_extents, __ATOMIC_RELEASE);
		*pos = s64(count);
		err = long(count);
	} else if (fresh.nr_extents > ID_MAP_INLINE_EXTENTS) {
		kfree(fresh.forward);
		kfree(fresh.reverse);
	}
out:
	mutex_unlock(&user_ns_state_lock);
	kfree(text);
	return err;
}

long user_ns_setgroups_write(user_namespace *ns, bool allow)
{
	mutex_lock(&user_ns_state_lock);
	long err = 0;
	if (!allow) {
		// Denial must come before the gid map and is final: a later "allow" fails, while "allow"
		// on a namespace never denied changes nothing and succeeds.
		if (ns->gid_map.nr_extents)
			err = -EPERM;
		else
			ns->flags &= ~USER_NS_SETGROUPS_ALLOWED;
	} else if (!(ns->flags & USER_NS_SETGROUPS_ALLOWED)) {
		err = -EPERM;
	}
	mutex_unlock(&user_ns_state_lock);
	return err;
}

} // extern "C"

list_head *user_ns_keyring_names(user_namespace *ns)
{
	// The initial namespace is not embedded in a user_ns_record, so record_of() on it would point
	// outside the object.
	return ns == &init_user_ns ? &init_user_ns_keyring_names
				   : &record_of(ns, user_ns_record, ns)->keyring_names;
}
