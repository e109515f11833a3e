/*
 * Namespace sets on the host: sharing and copying at creation, unsharing,
 * entering another process's namespaces through its pid handle (call 350)
 * listing namespace ids (call 470), and the start-up and teardown that
 * subsystems register for every network namespace, in the task world with
 * a descriptor table and the handle files.
 */
#include "../fs/mounted_files_fixture.h"

#include <norva/byteorder.h>
#include <norva/ipc.h>
#include <norva/mount.h>
#include <norva/net_namespace.h>
#include <norva/nsproxy.h>
#include <norva/pidfs.h>
#include <norva/resource.h>
#include <norva/time_namespace.h>
#include <norva/vdso_datapage.h>
#include <norva/uts_namespace.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace
{

/* A namespace kind of the tests' own, owned by the user namespace they name. */
user_namespace *test_owner;
// Ignores its argument and answers with whatever test_owner holds at that moment, so a test sets
// test_owner before it takes or drops active use of a namespace built on owned_ops.
user_namespace *owner_of_test(namespace_common *)
{
	return test_owner;
}
namespace_common *get_nothing(task_struct *)
{
	return nullptr;
}
void put_nothing(namespace_common *) {}
int install_nothing(namespace_set_request *, namespace_common *)
{
	return -EINVAL;
}
// The owner hook is the one with a useful answer here; the others are fillers that return null, do
// nothing or refuse. It serves for different kinds, since the kind is passed to
// namespace_common_setup separately.
constexpr namespace_operations owned_ops = {.kind_name = "test",
					    .display_name = nullptr,
					    .get_of_task = get_nothing,
					    .put_ref = put_nothing,
					    .install_in = install_nothing,
					    .owner_ns = owner_of_test,
					    .parent_ns = nullptr};

// Tests run as init_task and point host_current_task at another task just around the calls that
// must act for it, then set it back. Namespaces made by one test can outlive it, which is why many
// checks give a lower bound or compare ids instead of exact counts.
struct Namespaces : MountedFilesWorld {
	static void SetUpTestSuite()
	{
		MountedFilesWorld::SetUpTestSuite();
		// TimeNamespaces inherits this function and is a suite of its own, so it is entered once
		// more in the same process. The flag keeps nsproxy_boot_init from running a second time.
		static bool booted;
		if (booted)
			return;
		booted = true;
		nsproxy_boot_init();
	}

	// Turns a host pointer into the unsigned long form in which the call entry points take their
	// addresses.
	static unsigned long at(const void *p) { return reinterpret_cast<unsigned long>(p); }
	/* A child of the current task asking for numbers, innermost first. */
	static task_struct *child_numbered(u64 flags, std::initializer_list<int> numbers)
	{
		task_create_args args{};
		args.flags = flags;
		args.fn = never_runs;
		// A bare pointer into the braced list of the caller. That array lives until the end of the
		// full expression holding the call, which is long enough for task_copy but not for keeping
		// args around afterwards.
		args.requested_pids = numbers.begin();
		args.requested_pid_count = unsigned(numbers.size());
		return task_copy(nullptr, 0, -1, &args);
	}

	/* A child of the current task (or an error pointer); the initial task holds every
	 * capability. */
	static task_struct *child_with(u64 flags)
	{
		task_create_args args{};
		args.flags = flags;
		args.fn = never_runs;
		return task_copy(nullptr, 0, -1, &args);
	}

	// ret is the number of ids written or a negative error; on an error ids stays empty.
	struct list_result {
		long ret;
		std::vector<u64> ids;
	};
	// Builds a big-endian request and runs the listing call on it. The size argument is just the
	// value claimed in the record, so a test can state a wrong one. The id array has 64 places: a
	// larger count is fit only for requests that are refused before anything is written.
	static list_result list(u32 kinds, u64 start = 0, unsigned long count = 64, u32 size = 32,
				u64 owner = 0)
	{
		u8 buf[64] = {};
		namespace_list_request r{};
		r.size = cpu_to_be32(size);
		r.start_id = cpu_to_be64(start);
		r.kinds = cpu_to_be32(kinds);
		r.user_ns_id = cpu_to_be64(owner);
		memcpy(buf, &r, sizeof(r));
		be64 ids[64];
		list_result out;
		out.ret = list_namespaces_call(at(buf), at(ids), count, 0);
		// A negative result never enters the loop, so error values are not taken for a length.
		for (long i = 0; i < out.ret; i++)
			out.ids.push_back(be64_to_cpu(ids[i]));
		return out;
	}
};

TEST_F(Namespaces, ListingChecksItsRequest)
{
	u8 buf[64] = {};
	be64 ids[4];
	// One byte less than the 32-byte record that the other requests use is too short, while an
	// oversized claim gets a different error, -E2BIG.
	EXPECT_EQ(list(0, 0, 4, 31).ret, -EINVAL) << "31 bytes";
	EXPECT_EQ(list(0, 0, 4, 4097).ret, -E2BIG);
	EXPECT_EQ(list(0, 0, 1000001).ret, -EOVERFLOW);
	EXPECT_EQ(list(0x1).ret, -EOPNOTSUPP);
	EXPECT_EQ(list_namespaces_call(at(buf), at(ids), 4, 1), -EINVAL) << "flags";
	/* Bytes past the known record must be zero. */
	namespace_list_request r{};
	// 40 bytes is the 32-byte record plus 8 more, and byte 39 is the last of those 8. With it set
	// the call fails; with it cleared the same longer request is accepted.
	r.size = cpu_to_be32(40);
	memcpy(buf, &r, sizeof(r));
	buf[39] = 1;
	EXPECT_EQ(list_namespaces_call(at(buf), at(ids), 4, 0), -E2BIG);
	buf[39] = 0;
	// The result equals the count of 4 because at least eight namespaces exist, so the array is
	// filled and the walk stops there.
	EXPECT_EQ(list_namespaces_call(at(buf), at(ids), 4, 0), 4);
	r.size = cpu_to_be32(32);
	r.reserved0 = cpu_to_be32(1);
	memcpy(buf, &r, sizeof(r));
	EXPECT_EQ(list_namespaces_call(at(buf), at(ids), 4, 0), -EINVAL) << "reserved word";
}

TEST_F(Namespaces, ListingWalksTheInitialNamespacesInIdOrder)
{
	list_result all = list(0);
	ASSERT_GE(all.ret, 8);
	// The initial namespaces hold ids 1 to 8 without a gap and come first, so id 1 is at index 0
	// and id 8 at index 7.
	for (u64 id = 1; id <= 8; id++)
		EXPECT_EQ(all.ids[id - 1], id);
	list_result uts = list(u32(CL_NEWUTS));
	ASSERT_GE(uts.ret, 1);
	EXPECT_EQ(uts.ids[0], 2u);
	// An exact match, which holds only while no other pid namespace is in use. A test that leaves
	// one alive has to run after this one.
	EXPECT_EQ(list(u32(CL_NEWPID)).ids, std::vector<u64>{4});
	// The start id is exclusive: from 6 with room for two, the answer is 7 and 8, not 6 and 7.
	EXPECT_EQ(list(0, 6, 2).ids, (std::vector<u64>{7, 8})) << "from above the start id";
	// With no namespace above the start id the call reports -ENOENT instead of an empty list.
	EXPECT_EQ(list(0, 1u << 30).ret, -ENOENT);
}

// Follows one task with its own UTS namespace through creation, renaming, the count limit and its
// children. Later steps depend on own staying alive and on its set being the source that its
// children share or copy.
TEST_F(Namespaces, CreationSharesTheSetOrMakesOneWithANewUtsNamespace)
{
	task_struct *plain = child_with(CL_SHARE_VM);
	ASSERT_FALSE(is_error_ptr(plain));
	EXPECT_EQ(plain->nsproxy, &init_nsproxy);

	u32 before = task_count;
	task_struct *own = child_with(CL_SHARE_VM | CL_NEWUTS);
	ASSERT_FALSE(is_error_ptr(own));
	ASSERT_NE(own->nsproxy, &init_nsproxy);
	EXPECT_NE(own->nsproxy->uts_ns, &init_uts_ns);
	// The new namespace starts as a copy of the creator's names, so they agree until one side
	// changes them.
	EXPECT_STREQ(own->nsproxy->uts_ns->name.sysname, init_uts_ns.name.sysname);
	EXPECT_EQ(own->nsproxy->net_ns, &init_net);
	EXPECT_EQ(own->nsproxy->mnt_ns, init_nsproxy.mnt_ns);
	EXPECT_EQ(task_count, before + 1);

	/* Its host name is its own. */
	host_current_task = own;
	// The host name call changes the namespace of the current task, so own has to be current for
	// it. The length 5 leaves out the terminator.
	const char name[] = "inner";
	EXPECT_EQ(sethostname_call(at(name), 5), 0);
	host_current_task = &init_task;
	EXPECT_STREQ(own->nsproxy->uts_ns->name.nodename, "inner");
	EXPECT_STRNE(init_uts_ns.name.nodename, "inner");

	/* Each new one is counted for its creator; a full count refuses the next. */
	constexpr int kind_uts = 2;
	int saved_max = init_user_ns.ucount_max[kind_uts];
	// A limit of 0 refuses the very next one, however many exist. The limit belongs to the global
	// init_user_ns, so it is put back below; otherwise later tests could not make UTS namespaces.
	init_user_ns.ucount_max[kind_uts] = 0;
	before = task_count;
	EXPECT_EQ(ptr_error(child_with(CL_SHARE_VM | CL_NEWUTS)), -ENOSPC);
	// The refused creation must be undone whole: no task may remain counted.
	EXPECT_EQ(task_count, before);
	init_user_ns.ucount_max[kind_uts] = saved_max;

	/* The new namespace is listed with an id of 10 or more. */
	list_result uts = list(u32(CL_NEWUTS));
	ASSERT_GE(uts.ret, 2);
	// The list is in id order, so its last entry is the newest; the initial one and the one of own
	// make up the minimum of two.
	EXPECT_GE(uts.ids.back(), 10u);

	/* A child of the new task shares its set. */
	host_current_task = own;
	task_struct *grandchild = child_with(CL_SHARE_VM);
	host_current_task = &init_task;
	ASSERT_FALSE(is_error_ptr(grandchild));
	EXPECT_EQ(grandchild->nsproxy, own->nsproxy);
	// One reference for own and one for the grandchild, since a shared set is counted per task.
	EXPECT_EQ(refcount_read(&own->nsproxy->count), 2u);

	/* A new set made by the new task starts from its own, not the initial one. */
	host_current_task = own;
	// CL_NEWNET replaces just the network link; the UTS link is carried over from the set of own,
	// where the host name is already "inner".
	task_struct *netted = child_with(CL_SHARE_VM | CL_NEWNET);
	host_current_task = &init_task;
	ASSERT_FALSE(is_error_ptr(netted));
	EXPECT_EQ(netted->nsproxy->uts_ns, own->nsproxy->uts_ns);
	EXPECT_NE(netted->nsproxy->net_ns, &init_net);

	/* A thread with a new time namespace stays in its own; only its children go there. */
	task_struct *timed = child_with(CL_SHARE_VM | CL_NEWTIME);
	ASSERT_FALSE(is_error_ptr(timed));
	EXPECT_EQ(timed->nsproxy->time_ns, &initial_time_ns);
	EXPECT_NE(timed->nsproxy->time_ns_for_children, &initial_time_ns);
	EXPECT_FALSE(timed->nsproxy->time_ns_for_children->frozen) << "nobody entered it yet";
}

TEST_F(Namespaces, ANewCgroupNamespaceIsCountedAndReleased)
{
	task_struct *t = child_with(CL_SHARE_VM | CL_NEWCGROUP);
	ASSERT_FALSE(is_error_ptr(t));
	cgroup_namespace *cg = t->nsproxy->cgroup_ns;
	EXPECT_NE(cg, &init_cgroup_ns);
	// The new set is the single holder. A second reference here would keep the namespace from
	// being released with the set.
	EXPECT_EQ(refcount_read(&cg->ns.ref_count), 1u);
	EXPECT_GT(cg->ns.unique_id, init_cgroup_ns.ns.unique_id) << "a namespace id of its own";
}

TEST_F(Namespaces, UnsharingANetworkNamespaceSwitchesTheCaller)
{
	task_struct *leader = child_with(CL_SHARE_VM);
	ASSERT_FALSE(is_error_ptr(leader));
	// Unsharing acts on the current task. The leader still shares init_nsproxy at this point, so
	// it must be given a new set instead of having the shared one changed under the other tasks.
	host_current_task = leader;
	ASSERT_EQ(unshare_call(CL_NEWNET), 0);
	host_current_task = &init_task;
	ASSERT_NE(leader->nsproxy, &init_nsproxy);
	net_namespace *net = leader->nsproxy->net_ns;
	EXPECT_NE(net, &init_net);
	EXPECT_EQ(atomic_read(&net->ns.active_refs), 1) << "the task lives in it";
	EXPECT_GT(net->ns.unique_id, NS_LAST_INITIAL_ID);
	EXPECT_EQ(leader->nsproxy->uts_ns, &init_uts_ns);
}

TEST_F(Namespaces, EnteringThroughAPidHandle)
{
	EXPECT_EQ(enter_namespaces_call(999, int(CL_NEWUTS)), -EBADF);

	task_struct *target = child_with(CL_SHARE_VM | CL_NEWUTS);
	ASSERT_FALSE(is_error_ptr(target));
	int fd = int(pidfd_open_call(target->pid, 0));
	ASSERT_GE(fd, 0);
	EXPECT_EQ(enter_namespaces_call(fd, 0), -EINVAL) << "a pid handle needs kinds";
	EXPECT_EQ(enter_namespaces_call(fd, 0x1), -EINVAL) << "outside the kinds";
	EXPECT_EQ(enter_namespaces_call(fd, int(CL_NEWUSER)), -EINVAL) << "the caller's own";

	task_struct *caller = child_with(CL_SHARE_VM);
	ASSERT_FALSE(is_error_ptr(caller));
	host_current_task = caller;
	// Both kinds are taken from the target in one call. The target has its own UTS namespace but
	// still the initial network one, so the caller's network namespace comes out unchanged.
	EXPECT_EQ(enter_namespaces_call(fd, int(CL_NEWUTS | CL_NEWNET)), 0);
	host_current_task = &init_task;
	// The pointers are equal because entering joins the existing namespace and does not copy it.
	EXPECT_EQ(caller->nsproxy->uts_ns, target->nsproxy->uts_ns);
	EXPECT_EQ(caller->nsproxy->net_ns, &init_net);
	EXPECT_EQ(close_fd(u32(fd)), 0);
}

TEST_F(Namespaces, NewPidNamespaceNumbersItsFirstChildOne)
{
	/* Another number before 1, or more numbers than levels, and nothing is left. */
	long before = task_count;
	// Requested numbers run from the innermost namespace outwards. {5} asks for 5 in the new
	// namespace, whose first process must be 1. {1, 400, 401} names three levels where there are
	// two, the new namespace and the initial one.
	EXPECT_EQ(ptr_error(child_numbered(CL_SHARE_VM | CL_NEWPID, {5})), -EINVAL);
	EXPECT_EQ(ptr_error(child_numbered(CL_SHARE_VM | CL_NEWPID, {1, 400, 401})), -EINVAL);
	EXPECT_EQ(task_count, before);

	task_struct *init = child_with(CL_SHARE_VM | CL_NEWPID);
	ASSERT_FALSE(is_error_ptr(init)) << ptr_error(init);
	pid_namespace *ns = init->nsproxy->pid_ns_for_children;
	ASSERT_NE(ns, &init_pid_ns);
	EXPECT_EQ(ns->level, 1u);
	EXPECT_EQ(ns->parent, &init_pid_ns);
	EXPECT_EQ(ns->pid_max, PID_LIMIT_MAX);
	EXPECT_GE(ns->ns.unique_id, 10u);
	EXPECT_EQ(task_active_pid_ns(init), ns);
	// One pid carries a number for each level: 1 inside the new namespace, and init->pid as seen
	// from the initial one.
	EXPECT_EQ(pid_nr_ns(init->thread_pid, ns), 1);
	EXPECT_EQ(pid_nr_ns(init->thread_pid, &init_pid_ns), init->pid);
	EXPECT_GT(init->pid, 1);
	EXPECT_EQ(ns->child_reaper, init) << "the first process reaps the namespace";
	EXPECT_EQ(atomic_read(&ns->ns.active_refs), 2) << "its pid and the set it is in";
	EXPECT_EQ(find_pid_ns(1, ns), init->thread_pid);

	/* Its children share the set and are numbered on from 2 at both levels. */
	host_current_task = init;
	task_struct *second = child_with(CL_SHARE_VM);
	host_current_task = &init_task;
	ASSERT_FALSE(is_error_ptr(second));
	EXPECT_EQ(second->nsproxy, init->nsproxy);
	EXPECT_EQ(pid_nr_ns(second->thread_pid, ns), 2);
	EXPECT_EQ(pid_nr_ns(second->thread_pid, &init_pid_ns), second->pid);

	/* A sibling namespace sees none of them. */
	task_struct *other = child_with(CL_SHARE_VM | CL_NEWPID);
	ASSERT_FALSE(is_error_ptr(other));
	pid_namespace *sibling = task_active_pid_ns(other);
	ASSERT_NE(sibling, ns);
	EXPECT_EQ(pid_nr_ns(other->thread_pid, sibling), 1);
	// A result of 0 means that the pid has no number in that namespace, which is how tasks outside
	// it appear.
	EXPECT_EQ(pid_nr_ns(init->thread_pid, sibling), 0);
	EXPECT_EQ(pid_nr_ns(other->thread_pid, ns), 0);

	/* Entering it makes it the caller's namespace for children, not its own. */
	int fd = int(pidfd_open_call(init->pid, 0));
	ASSERT_GE(fd, 0);
	task_struct *caller = child_with(CL_SHARE_VM);
	ASSERT_FALSE(is_error_ptr(caller));
	host_current_task = caller;
	EXPECT_EQ(enter_namespaces_call(fd, int(CL_NEWPID)), 0);
	EXPECT_EQ(task_active_pid_ns(caller), &init_pid_ns);
	EXPECT_EQ(caller->nsproxy->pid_ns_for_children, ns);
	// The caller now has its children in ns while it lives in init_pid_ns itself. While those two
	// differ, a further new pid namespace is refused.
	EXPECT_EQ(ptr_error(child_with(CL_SHARE_VM | CL_NEWPID)), -EINVAL)
	    << "a new one only below the caller's own";
	task_struct *joined = child_with(CL_SHARE_VM);
	host_current_task = &init_task;
	ASSERT_FALSE(is_error_ptr(joined));
	EXPECT_EQ(task_active_pid_ns(joined), ns);
	// Numbers 1 and 2 went to init and second. The refused creation just before used up none, so
	// joined gets 3.
	EXPECT_EQ(pid_nr_ns(joined->thread_pid, ns), 3);

	/* From inside the sibling, the namespace is neither below nor visible. */
	EXPECT_TRUE(pid_ns_is_descendant(ns, &init_pid_ns));
	EXPECT_FALSE(pid_ns_is_descendant(ns, sibling));
	host_current_task = other;
	// The handle call looks the number up in the namespace of the current task. The sibling holds
	// just number 1, so a number that is valid in the initial namespace finds nothing there.
	EXPECT_EQ(pidfd_open_call(init->pid, 0), -ESRCH);
	host_current_task = &init_task;
	EXPECT_EQ(close_fd(u32(fd)), 0);
}

TEST_F(Namespaces, ActiveUseClimbsTheOwnerChain)
{
	// Local objects set up by hand, so that their counters start at 0 and no task or set adds to
	// them.
	user_namespace outer{}, inner{};
	for (user_namespace *u : {&outer, &inner})
		ASSERT_EQ(namespace_common_setup(&u->ns, u32(CL_NEWUSER), &user_ns_ops, 0), 0);
	outer.parent = &init_user_ns;
	inner.parent = &outer;
	outer.ns.unique_id = 100; /* ids of new namespaces, left out of the trees */
	inner.ns.unique_id = 101;
	namespace_common owned{};
	ASSERT_EQ(namespace_common_setup(&owned, u32(CL_NEWUTS), &owned_ops, 0), 0);
	owned.unique_id = 102;
	// Completes the chain owned, inner, outer, init_user_ns: the first link goes through
	// owner_of_test, the others through parent.
	test_owner = &inner;
	auto active = [&] {
		return std::vector<int>{atomic_read(&owned.active_refs),
					atomic_read(&inner.ns.active_refs),
					atomic_read(&outer.ns.active_refs)};
	};
	// A count going from 0 to 1 also takes one on the owner. Here owned, inner and outer each go
	// from 0 to 1; the second get finds owned at 1 and stops there.
	ns_active_ref_get(&owned);
	EXPECT_EQ(active(), (std::vector<int>{1, 1, 1})) << "up to the initial one";
	ns_active_ref_get(&owned);
	EXPECT_EQ(active(), (std::vector<int>{2, 1, 1})) << "only the first user climbs";
	ns_active_ref_get(&inner.ns);
	EXPECT_EQ(active(), (std::vector<int>{2, 2, 1}));
	ns_active_ref_put(&owned);
	EXPECT_EQ(active(), (std::vector<int>{1, 2, 1}));
	// Dropping works in reverse and climbs only when a count reaches 0. Owned goes 1 to 0 and so
	// inner goes 2 to 1, where it stops; outer is touched when inner itself reaches 0 below.
	ns_active_ref_put(&owned);
	EXPECT_EQ(active(), (std::vector<int>{0, 1, 1}));
	ns_active_ref_put(&inner.ns);
	EXPECT_EQ(active(), (std::vector<int>{0, 0, 0}));
	EXPECT_EQ(atomic_read(&init_user_ns.ns.active_refs), 1)
	    << "the initial one is never counted";
}

TEST_F(Namespaces, TreesFindByIdAndListInIdOrder)
{
	EXPECT_EQ(ns_tree_find_by_id(4, u32(CL_NEWPID)), &init_pid_ns.ns);
	// Kind 0 searches across kinds, while a given kind limits the search to its own tree, so id 4
	// is not found among UTS namespaces.
	EXPECT_EQ(ns_tree_find_by_id(4, 0), &init_pid_ns.ns);
	EXPECT_EQ(ns_tree_find_by_id(4, u32(CL_NEWUTS)), nullptr) << "another kind's tree";
	EXPECT_EQ(ns_tree_find_by_id(3, u32(CL_NEWUSER)), &init_user_ns.ns);

	task_struct *a = child_with(CL_SHARE_VM | CL_NEWNET);
	task_struct *b = child_with(CL_SHARE_VM | CL_NEWNET);
	ASSERT_FALSE(is_error_ptr(a));
	ASSERT_FALSE(is_error_ptr(b));
	namespace_common *na = &a->nsproxy->net_ns->ns, *nb = &b->nsproxy->net_ns->ns;
	EXPECT_LT(na->unique_id, nb->unique_id);
	EXPECT_EQ(ns_tree_find_by_id(nb->unique_id, u32(CL_NEWNET)), nb);
	EXPECT_EQ(ns_tree_find_by_id(nb->unique_id, 0), nb);
	EXPECT_EQ(ns_tree_find_by_id(nb->unique_id, u32(CL_NEWUTS)), nullptr);

	list_result nets = list(u32(CL_NEWNET));
	ASSERT_GE(nets.ret, 3);
	EXPECT_EQ(nets.ids.front(), init_net.ns.unique_id);
	EXPECT_TRUE(std::is_sorted(nets.ids.begin(), nets.ids.end()));
	EXPECT_EQ(nets.ids.back(), nb->unique_id);
	EXPECT_EQ(list(u32(CL_NEWNET), na->unique_id).ids, std::vector<u64>{nb->unique_id})
	    << "above the start";
	EXPECT_EQ(list(u32(CL_NEWNET), nb->unique_id).ret, -ENOENT);
	// Asking for two kinds gives one list merged by id, not one kind after the other.
	list_result two = list(u32(CL_NEWNET | CL_NEWPID));
	EXPECT_TRUE(std::is_sorted(two.ids.begin(), two.ids.end()));
	EXPECT_EQ(std::count(two.ids.begin(), two.ids.end(), init_pid_ns.ns.unique_id), 1);

	/* The initial user namespace owns every namespace but itself. */
	list_result owned = list(0, 0, 64, 32, init_user_ns.ns.unique_id);
	ASSERT_GT(owned.ret, 0);
	EXPECT_TRUE(std::is_sorted(owned.ids.begin(), owned.ids.end()));
	EXPECT_EQ(std::count(owned.ids.begin(), owned.ids.end(), init_user_ns.ns.unique_id), 0);
	EXPECT_EQ(std::count(owned.ids.begin(), owned.ids.end(), init_pid_ns.ns.unique_id), 1);
	// An owner id of all ones stands for the caller's own user namespace, here the initial one, so
	// the answer matches the list above.
	EXPECT_EQ(list(0, 0, 64, 32, ~0ull).ids, owned.ids) << "the caller's own";
	EXPECT_EQ(list(0, 0, 64, 32, init_pid_ns.ns.unique_id).ret, -EINVAL)
	    << "not a user namespace";

	/* A released namespace leaves the trees. */
	net_namespace *gone = net_namespace_copy(CL_NEWNET, &init_user_ns, &init_net);
	// Made directly, without a task or a set, so the test holds the reference and the namespace
	// has no active use.
	ASSERT_FALSE(is_error_ptr(gone));
	u64 id = gone->ns.unique_id;
	EXPECT_EQ(ns_tree_find_by_id(id, 0), &gone->ns);
	// The result is 0, not -ENOENT as a few lines above: something is linked past the start id
	// now, but it is passed over because it is not in use.
	EXPECT_EQ(list(u32(CL_NEWNET), nb->unique_id).ret, 0) << "linked, but no task lives in it";
	net_namespace_put(gone);
	EXPECT_EQ(ns_tree_find_by_id(id, 0), nullptr);
	EXPECT_EQ(ns_tree_find_by_id(id, u32(CL_NEWNET)), nullptr);
}

} // namespace

namespace
{

TEST_F(Namespaces, NeighboursInTheListOfEveryNamespace)
{
	// The second argument picks the direction: false gives the next higher id, true the next
	// lower. The user namespace has id 3 and the pid one 4, so each is the other's neighbour.
	namespace_common *after_user = namespace_list_next(&init_user_ns.ns, false);
	ASSERT_FALSE(is_error_ptr(after_user));
	EXPECT_EQ(after_user, &init_pid_ns.ns);
	EXPECT_EQ(namespace_list_next(&init_pid_ns.ns, true), &init_user_ns.ns);
	EXPECT_EQ(ptr_error(namespace_list_next(&init_ipc_ns.ns, true)), -ENOENT)
	    << "id 1 is the first";

	/* Forward to the end, each id above the last. */
	namespace_common *ns = &init_cgroup_ns.ns;
	for (;;) {
		namespace_common *next = namespace_list_next(ns, false);
		if (is_error_ptr(next)) {
			EXPECT_EQ(ptr_error(next), -ENOENT);
			break;
		}
		// Ids that strictly rise also guarantee that the loop ends, as no namespace can come up
		// twice.
		EXPECT_GT(next->unique_id, ns->unique_id);
		ns = next;
	}
	EXPECT_GE(ns->unique_id, init_net.ns.unique_id);

	// Set up but never added to the list, so it has no neighbours to report.
	namespace_common loose{};
	ASSERT_EQ(namespace_common_setup(&loose, u32(CL_NEWNET), &owned_ops, 0), 0);
	EXPECT_EQ(ptr_error(namespace_list_next(&loose, false)), -ENOENT) << "not in the list";
}

/* A task of its own whose children go to a new time namespace, as after unsharing it. */
struct TimeNamespaces : Namespaces {
	task_struct *own = nullptr;
	time_namespace *later = nullptr;
	void SetUp() override
	{
		Namespaces::SetUp();
		own = child_with(CL_SHARE_VM | CL_NEWUTS);
		ASSERT_FALSE(is_error_ptr(own));
		host_current_task = own;
		nsproxy *set = nullptr;
		// This only builds the new set and hands it back through the pointer; own keeps its old
		// one until task_namespaces_switch puts the new one in place.
		ASSERT_EQ(namespaces_unshare(CL_NEWTIME, &set, nullptr, nullptr), 0);
		ASSERT_NE(set, nullptr);
		task_namespaces_switch(own, set);
		host_current_task = &init_task;
		later = set->time_ns_for_children;
	}
};

TEST_F(TimeNamespaces, TheTimeNamespaceForChildrenIsJoinedByForkAndExec)
{
	nsproxy *set = own->nsproxy;
	ASSERT_NE(later, &initial_time_ns);
	EXPECT_EQ(set->time_ns, &initial_time_ns) << "unsharing leaves the caller where it is";
	EXPECT_GT(later->ns.unique_id, NS_LAST_INITIAL_ID);
	EXPECT_EQ(ns_tree_find_by_id(later->ns.unique_id, u32(CL_NEWTIME)), &later->ns);

	host_current_task = own;
	// The two children differ in one flag. Sharing the address space keeps the set of own, while a
	// child without CL_SHARE_VM gets a new set whose time link has moved to the namespace for
	// children.
	task_struct *thread = child_with(CL_SHARE_VM);
	task_struct *forked = child_with(0);
	host_current_task = &init_task;
	ASSERT_FALSE(is_error_ptr(thread));
	ASSERT_FALSE(is_error_ptr(forked));
	EXPECT_EQ(thread->nsproxy, set) << "sharing the address space shares the set";
	ASSERT_NE(forked->nsproxy, set);
	EXPECT_EQ(forked->nsproxy->time_ns, later);
	EXPECT_EQ(forked->nsproxy->time_ns_for_children, later);
	EXPECT_EQ(forked->nsproxy->uts_ns, set->uts_ns);
	EXPECT_TRUE(later->frozen) << "the first member froze the offsets";
	unsigned refs = refcount_read(&later->ns.ref_count);
	// The three are the children link of own's set and both links of the forked child's set. The
	// thread shares own's set and so adds none.
	EXPECT_EQ(refs, 3u) << "one for each link of a set";

	/* A set whose two links agree joins nothing. */
	time_ns_join_for_children(forked->nsproxy, forked);
	EXPECT_EQ(refcount_read(&later->ns.ref_count), refs);

	host_current_task = own;
	ASSERT_EQ(task_namespaces_exec(), 0);
	// The old set is still held by the thread, so reading it through set after the exec remains
	// valid. For the same reason exec has to give own a new set and not alter the shared one.
	nsproxy *after = own->nsproxy;
	EXPECT_NE(after, set);
	EXPECT_EQ(after->time_ns, later);
	EXPECT_EQ(after->uts_ns, set->uts_ns);
	ASSERT_EQ(task_namespaces_exec(), 0);
	EXPECT_EQ(own->nsproxy, after) << "already there: the set stays";
	host_current_task = &init_task;
	EXPECT_EQ(thread->nsproxy->time_ns, &initial_time_ns) << "the thread's set is untouched";
}

TEST_F(TimeNamespaces, OffsetsAreCheckedWholeAndFrozenByTheFirstEntry)
{
	file opener{};
	opener.f_cred = &init_cred;
	const time_offset_entry good = {1, {5, 6}};
	// The range cases sit at the edge of s64 nanoseconds: 9223372037 seconds is
	// 9223372037000000000, just above the largest value, 9223372036854775807. The case of -1000000
	// relies on the host's monotonic clock reading less than 1000000 seconds.
	struct {
		time_offset_entry bad;
		int err;
	} cases[] = {
	    {{4, {1, 0}}, -EINVAL},              /* neither monotonic nor boot time */
	    {{7, {9223372037, 0}}, -ERANGE},     /* seconds out of range */
	    {{7, {-9223372037, 0}}, -ERANGE},    /* ... either way */
	    {{7, {0, 1000000000}}, -EINVAL},     /* nanoseconds */
	    {{7, {0, -1}}, -EINVAL},             /* ... */
	    {{1, {-1000000, 0}}, -ERANGE},       /* the clock would read below 0 */
	    {{1, {4611686018 + 1, 0}}, -ERANGE}, /* or past the limit of the sum */
	};
	for (const auto &c : cases) {
		// The valid entry goes first on purpose. If entries were stored as they were checked,
		// monotonic.sec would read 5 after the failure instead of 0.
		const time_offset_entry pair[] = {good, c.bad};
		EXPECT_EQ(timens_offsets_set(&opener, own, pair, 2), c.err) << c.bad.clock;
		EXPECT_EQ(later->monotonic.sec, 0) << "nothing stored before all are checked";
	}

	cred weak = init_cred;
	// Every capability but one. The current task is still init_task, which holds them all, so
	// -EPERM shows that the credentials of the opened file decide.
	weak.cap_effective = CAP_FULL_SET & ~(1ull << CAP_SYS_TIME);
	opener.f_cred = &weak;
	EXPECT_EQ(timens_offsets_set(&opener, own, &good, 1), -EPERM) << "the opener's right";
	opener.f_cred = &init_cred;

	// 999999999 is the largest nanosecond part accepted, one below the value refused in the table.
	const time_offset_entry both[] = {good, {7, {3, 999999999}}};
	ASSERT_EQ(timens_offsets_set(&opener, own, both, 2), 0);
	EXPECT_EQ(later->monotonic.sec, 5);
	EXPECT_EQ(later->monotonic.nsec, 6);
	EXPECT_EQ(later->boottime.sec, 3);
	EXPECT_EQ(later->boottime.nsec, 999999999);

	/* Host times of the namespace's clocks: shifted back by the offsets, never below 0. */
	const s64 mono = 5000000006, boot = 3999999999;
	EXPECT_EQ(timens_to_host_time(later, CLOCK_MONOTONIC, mono + 7), 7);
	EXPECT_EQ(timens_to_host_time(later, CLOCK_MONOTONIC, mono - 1), 0);
	EXPECT_EQ(timens_to_host_time(later, CLOCK_BOOTTIME, boot + 1), 1);
	EXPECT_EQ(timens_to_host_time(later, CLOCK_BOOTTIME_ALARM, boot + 5), 5);
	EXPECT_EQ(timens_to_host_time(later, CLOCK_REALTIME, 42), 42) << "the wall clock is shared";

	/* A task entering the namespace freezes its offsets and writes its page. */
	host_current_task = own;
	ASSERT_EQ(task_namespaces_exec(), 0);
	host_current_task = &init_task;
	EXPECT_TRUE(later->frozen);
	// The opener has the capability again, so the refusal now comes from the frozen state and has
	// its own error, -EACCES.
	EXPECT_EQ(timens_offsets_set(&opener, own, &good, 1), -EACCES);
	EXPECT_EQ(timens_offsets_set(&opener, &init_task, &good, 1), -EACCES)
	    << "the initial namespace is frozen from the start";
	// Reads the raw page as its users would: big-endian fields, and one 16-byte base per clock
	// with the seconds first. Clock 4, for example, starts 64 bytes into the bases. Clocks 1, 4
	// and 6 carry the monotonic offset of 5 s, clock 9 the boot time offset of 3 s.
	const u8 *page_data = static_cast<const u8 *>(page_address(later->vvar_page));
	for (unsigned rec : {VDSO_CLOCK_HRES, VDSO_CLOCK_RAW}) {
		const u8 *r = page_data + rec * VDSO_CLOCK_RECORD;
		EXPECT_EQ(be32_to_cpu(*reinterpret_cast<const be32 *>(r + VDSO_REC_MODE)),
			  u32(VDSO_CLOCK_MODE_TIMENS));
		for (unsigned clock : {1u, 4u, 6u})
			EXPECT_EQ(be64_to_cpu(*reinterpret_cast<const be64 *>(r + VDSO_REC_BASES +
									      clock * 16)),
				  5u)
			    << rec << " " << clock;
		EXPECT_EQ(
		    s64(be64_to_cpu(*reinterpret_cast<const be64 *>(r + VDSO_REC_BASES + 9 * 16))),
		    3);
	}
}

/* A registrant that keeps per-namespace state: what it started and stopped, and when it fails. */
struct per_net_log {
	std::vector<net_namespace *> started, stopped;
	net_namespace *refuse = nullptr;
};
per_net_log first_log, second_log;
int first_start(net_namespace *net)
{
	// Logged before the answer is chosen, so a refused namespace appears in started but should not
	// appear in stopped.
	first_log.started.push_back(net);
	return net == first_log.refuse ? -ENOMEM : 0;
}
void first_stop(net_namespace *net)
{
	first_log.stopped.push_back(net);
}
int second_start(net_namespace *net)
{
	second_log.started.push_back(net);
	// Here refuse is just a switch: any non-null value refuses all but init_net. The address of a
	// namespace still being made cannot be known beforehand, so it could not be named.
	return second_log.refuse && net != &init_net ? -EEXIST : 0;
}
void second_stop(net_namespace *net)
{
	second_log.stopped.push_back(net);
}

/* The entries of a log that name the given namespaces (other tests leave theirs alive). */
std::vector<net_namespace *> of(const std::vector<net_namespace *> &log,
				std::initializer_list<net_namespace *> these)
{
	// Keeps the order and any repeats of the log, so a comparison with the result also catches a
	// wrong order or a second stop.
	std::vector<net_namespace *> out;
	for (net_namespace *net : log)
		if (std::find(these.begin(), these.end(), net) != these.end())
			out.push_back(net);
	return out;
}

TEST_F(Namespaces, EveryNetworkNamespaceIsStartedAndStoppedByEachRegistration)
{
	first_log = {};
	second_log = {};
	// Both records are local and stay linked in the registration list while registered, so they
	// must be unregistered before the test returns.
	pernet_ops first = {{}, first_start, nullptr, first_stop, nullptr, 0};
	pernet_ops second = {{}, second_start, nullptr, second_stop, nullptr, 0};
	net_namespace *early = net_namespace_copy(CL_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(is_error_ptr(early));

	/* A refusal at registration stops the namespaces already started, and nothing is kept. */
	first_log.refuse = early;
	// Registering starts the namespaces that already exist, init_net before early. Early refuses,
	// so init_net is stopped again, while early is not, as its start did not succeed.
	EXPECT_EQ(register_pernet_subsys(&first), -ENOMEM);
	EXPECT_EQ(of(first_log.started, {&init_net, early}),
		  (std::vector<net_namespace *>{&init_net, early}));
	EXPECT_EQ(of(first_log.stopped, {&init_net, early}),
		  (std::vector<net_namespace *>{&init_net}));
	// Clears the refusal along with the logs, so that the same record can be registered again.
	first_log = {};
	ASSERT_EQ(register_pernet_subsys(&first), 0);
	ASSERT_EQ(register_pernet_subsys(&second), 0);
	EXPECT_EQ(of(first_log.started, {&init_net, early}),
		  (std::vector<net_namespace *>{&init_net, early}));

	/* A new namespace starts under each; a refusal undoes the earlier ones and fails the copy.
	 */
	net_namespace *later = net_namespace_copy(CL_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(is_error_ptr(later));
	EXPECT_EQ(second_log.started.back(), later);
	second_log.refuse = early;
	first_log.stopped.clear();
	EXPECT_EQ(net_namespace_copy(CL_NEWNET, &init_user_ns, &init_net),
		  error_ptr<net_namespace>(-EEXIST));
	// The failed copy leaves no pointer to filter by, so the whole log is checked: cleared just
	// before, it holds the one stop for the abandoned namespace.
	ASSERT_EQ(first_log.stopped.size(), 1u) << "the first registration's start undone";
	second_log.refuse = nullptr;

	/* The last put stops the namespace, the later registration first. */
	first_log.stopped.clear();
	second_log.stopped.clear();
	net_namespace_put(later);
	EXPECT_EQ(first_log.stopped, (std::vector<net_namespace *>{later}));
	EXPECT_EQ(second_log.stopped, (std::vector<net_namespace *>{later}));

	unregister_pernet_subsys(&second);
	unregister_pernet_subsys(&first);
	// Later was stopped by its last put, the other two by unregistering, in list order. Later must
	// not appear twice; it is gone by now, and only its address is compared.
	EXPECT_EQ(of(first_log.stopped, {&init_net, early, later}),
		  (std::vector<net_namespace *>{later, &init_net, early}));
	size_t stops = first_log.stopped.size();
	net_namespace_put(early);
	EXPECT_EQ(first_log.stopped.size(), stops)
	    << "an unregistered start-up is not stopped again";
}

} // namespace
