/*
 * Supplementary group lists: allocation, the sorted order binary search
 * relies on, installing a list in credentials, and calls 80 and 81.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/user_copy.h>

namespace
{

// Sinks a[root] within the first n elements until no child is larger, which makes a max-heap of
// that subtree. Both child subtrees must already be heaps. Values compare as unsigned.
void heap_sift_down(kgid_t *a, u32 root, u32 n)
{
	for (;;) {
		u32 child = 2 * root + 1;
		if (child >= n)
			return;
		if (child + 1 < n && a[child + 1].val > a[child].val)
			child++;
		if (a[root].val >= a[child].val)
			return;
		kgid_t t = a[root];
		a[root] = a[child];
		a[child] = t;
		root = child;
	}
}

} // namespace

extern "C" {

group_info *groups_alloc(int n)
{
	if (n < 0)
		return nullptr;
	size_t size;
	if (__builtin_mul_overflow(static_cast<size_t>(n), sizeof(kgid_t), &size) ||
	    __builtin_add_overflow(size, sizeof(group_info), &size))
		return nullptr;
	auto *g = static_cast<group_info *>(kmalloc(size, GFP_KERNEL));
	if (!g)
		return nullptr;
	// The caller owns this one reference. The gid slots are still uninitialised and must be filled
	// before the list is sorted or searched.
	refcount_set(&g->usage, 1);
	g->ngroups = static_cast<u32>(n);
	return g;
}

void groups_free(group_info *g)
{
	kfree(g);
}

void group_list_ref_drop(group_info *g)
{
	if (g && refcount_dec_and_test(&g->usage))
		groups_free(g);
}

// Heapsort in place, so it needs no memory and cannot fail; duplicates stay. It rewrites the
// array, so it belongs before the list is installed. For {30, 10, 20} the heap is already valid,
// and the swaps give {20, 10, 30}, then {10, 20, 30}.
void groups_sort(group_info *g)
{
	u32 n = g->ngroups;
	// Elements from n / 2 on have no children and are heaps already. With n of 0 or 1 neither loop
	// runs.
	for (u32 i = n / 2; i-- > 0;)
		heap_sift_down(g->gid, i, n);
	for (u32 end = n; end > 1; end--) {
		kgid_t t = g->gid[0];
		g->gid[0] = g->gid[end - 1];
		g->gid[end - 1] = t;
		heap_sift_down(g->gid, 0, end - 1);
	}
}

bool group_list_search(const group_info *g, kgid_t gid)
{
	if (!g)
		return false;
	u32 left = 0, right = g->ngroups;
	while (left < right) {
		u32 mid = left + (right - left) / 2;
		if (gid.val > g->gid[mid].val)
			left = mid + 1;
		else if (gid.val < g->gid[mid].val)
			right = mid;
		else
			return true;
	}
	return false;
}

void group_list_install(cred *c, group_info *g)
{
	// Taken before the old reference is dropped, so installing the list already in place cannot
	// free it. The caller keeps its own reference.
	refcount_inc(&g->usage);
	group_list_ref_drop(c->group_info);
	c->group_info = g;
}

int group_list_set_current(group_info *g)
{
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	group_list_install(c, g);
	return cred_commit(c);
}

bool in_group_p(kgid_t gid)
{
	const cred *c = current_cred();
	return gid_eq(gid, c->fsgid) || group_list_search(c->group_info, gid);
}

bool in_egroup_p(kgid_t gid)
{
	const cred *c = current_cred();
	return gid_eq(gid, c->egid) || group_list_search(c->group_info, gid);
}

long getgroups_call(int count, u32 *list)
{
	if (count < 0)
		return -EINVAL;
	const cred *c = current_cred();
	const group_info *g = c->group_info;
	u32 n = g ? g->ngroups : 0;
	if (count == 0)
		return n;
	if (static_cast<u32>(count) < n)
		return -EINVAL;
	if (!user_range_ok(list, n * sizeof(u32)))
		return -EFAULT;
	for (u32 i = 0; i < n; i++) {
		u32 seen = from_kgid_munged(c->user_ns, g->gid[i]);
		if (_copy_to_user(&list[i], &seen, sizeof(seen)))
			return -EFAULT;
	}
	return n;
}

long setgroups_call(int count, const u32 *list)
{
	user_namespace *ns = current_cred()->user_ns;
	if (!ns_capable_for_setid(ns, CAP_SETGID) || !user_ns_may_setgroups(ns))
		return -EPERM;
	// The cast turns a negative count into a huge one, so this check refuses it too.
	if (static_cast<u32>(count) > NGROUPS_MAX)
		return -EINVAL;
	group_info *g = groups_alloc(count);
	if (!g)
		return -ENOMEM;
	long err = 0;
	if (!user_range_ok(list, g->ngroups * sizeof(u32)))
		err = -EFAULT;
	for (u32 i = 0; !err && i < g->ngroups; i++) {
		u32 id;
		if (_copy_from_user(&id, &list[i], sizeof(id))) {
			err = -EFAULT;
			break;
		}
		g->gid[i] = make_kgid(current_cred()->user_ns, id);
		if (!gid_valid(g->gid[i]))
			err = -EINVAL;
	}
	if (!err) {
		groups_sort(g);
		err = group_list_set_current(g);
	}
	// Drops the allocation's reference on both paths: after success the credentials hold their
	// own, after an error this frees the list.
	group_list_ref_drop(g);
	return err;
}

} // extern "C"
