/*
 * Mount propagation over ramfs trees: type changes and where slaves go,
 * peer-group ids, propagation that skips anonymous namespaces, the busy
 * test of counterparts, and overmounts sliding down when what they sat
 * on is unmounted with its master. Also entering an anonymous namespace
 * and statmount of a detached mount by descriptor.
 */
#include "vfs_names_fixture.h"

#include <norva/nsproxy.h>
#include <norva/open.h>

#include "pnode.h"

namespace
{

constexpr u32 MS_BIND = 0x1000;

struct Propagation : Names {
	nsproxy own{};
	void SetUp() override
	{
		Names::SetUp();
		own.mnt_ns = &ns;
		task.nsproxy = &own;
	}
	static vfsmount *mount_of(const char *p)
	{
		path got;
		if (lookup(p, &got))
			return nullptr;
		vfsmount *v = got.mnt;
		path_put(&got);
		return v;
	}
	static int mount_on(const char *p)
	{
		path where;
		TRY(lookup(p, &where));
		int err = mount_at_path("none", &where, "ramfs", 0, nullptr);
		path_put(&where);
		return err;
	}
	static int bind(const char *from, const char *to)
	{
		path where;
		TRY(lookup(to, &where));
		int err = mount_at_path(from, &where, nullptr, MS_BIND, nullptr);
		path_put(&where);
		return err;
	}
	static int set_type(const char *p, u32 type)
	{
		path where;
		TRY(lookup(p, &where));
		int err = mount_at_path(nullptr, &where, nullptr, type, nullptr);
		path_put(&where);
		return err;
	}
	static mount *at(const char *p)
	{
		vfsmount *v = mount_of(p);
		return v ? real_mount(v) : nullptr;
	}
	/* a, shared, with b its peer (a bind of it). */
	void peers(void)
	{
		ASSERT_EQ(mkdir("a"), 0);
		ASSERT_EQ(mkdir("b"), 0);
		ASSERT_EQ(mount_on("a"), 0);
		ASSERT_EQ(set_type("a", MS_PROP_SHARED), 0);
		ASSERT_EQ(bind("a", "b"), 0);
	}
	void TearDown() override
	{
		/* Everything mounted goes, leaves first. */
		for (int round = 0; round < 8; round++)
			for (const char *p :
			     {"b/x/in/deep", "a/x/in/deep", "b/x/own", "b/x/in", "a/x/in", "s/x",
			      "s2/x", "t/x", "b/x", "a/x", "s", "s2", "t", "b", "a"})
				(void)umount(p, UMOUNT_DETACH);
		task_work_run_pending();
		host_rcu_quiescent();
		task.nsproxy = nullptr;
		Names::TearDown();
	}
};

TEST_F(Propagation, TypeChangesAndWhereTheSlavesGo)
{
	peers();
	mount *a = at("a"), *b = at("b");
	ASSERT_TRUE(a && b && a != b);
	EXPECT_TRUE(a->group_id > 0 && a->group_id == b->group_id) << "a bind of a shared mount";
	int g1 = a->group_id;

	/* A shared mount with peers made a slave becomes the slave of its peers. */
	ASSERT_EQ(set_type("b", MS_PROP_SLAVE), 0);
	EXPECT_EQ(b->master, a);
	EXPECT_EQ(b->group_id, 0);
	EXPECT_FALSE(b->propagation & MOUNT_PROP_SHARED);

	/* b shared again with a slave t of its own, then b made private alone in its group. */
	ASSERT_EQ(set_type("b", MS_PROP_SHARED), 0);
	int g2 = b->group_id;
	EXPECT_NE(g2, g1);
	EXPECT_EQ(b->master, a) << "a shared slave";
	ASSERT_EQ(mkdir("t"), 0);
	ASSERT_EQ(bind("b", "t"), 0);
	mount *t = at("t");
	ASSERT_EQ(set_type("t", MS_PROP_SLAVE), 0);
	EXPECT_EQ(t->master, b);
	ASSERT_EQ(set_type("b", MS_PROP_PRIVATE), 0);
	EXPECT_EQ(t->master, a) << "the only member's slaves go to its master";
	EXPECT_EQ(b->master, nullptr);
	EXPECT_EQ(b->group_id, 0);
	/* Its id was freed: the next group takes it. */
	ASSERT_EQ(set_type("t", MS_PROP_SHARED), 0);
	EXPECT_EQ(t->group_id, g2);
	EXPECT_EQ(vfsmount_to_propagation_flags(&t->mnt), MS_PROP_SHARED | MS_PROP_SLAVE);
	EXPECT_EQ(vfsmount_to_propagation_flags(&b->mnt), MS_PROP_PRIVATE);
	ASSERT_EQ(set_type("b", MS_PROP_UNBINDABLE), 0);
	EXPECT_EQ(vfsmount_to_propagation_flags(&b->mnt), MS_PROP_UNBINDABLE);
	EXPECT_EQ(bind("b", "a"), -EINVAL);
}

TEST_F(Propagation, PeersAndSlavesReceiveButAnonymousNamespacesDoNot)
{
	peers();
	ASSERT_EQ(mkdir("s"), 0);
	ASSERT_EQ(bind("a", "s"), 0);
	ASSERT_EQ(set_type("s", MS_PROP_SLAVE), 0);
	/* A clone of a in an anonymous namespace: a peer that must receive nothing. */
	mount *a = at("a");
	mnt_namespace *anon = alloc_mount_namespace(&init_user_ns, true);
	ASSERT_FALSE(is_error_ptr(anon));
	down_write(&mount_tree_sem);
	vfsmount *c = mount_clone(&a->mnt, a->mnt.root, 0);
	bool made = !is_error_ptr(c);
	if (made) {
		mount_ns_add(anon, real_mount(c));
		anon->root = real_mount(c);
		anon->nr_mounts = 1;
	}
	mount_tree_sem_release();
	ASSERT_TRUE(made);
	EXPECT_EQ(real_mount(c)->group_id, a->group_id);

	ASSERT_EQ(mkdir("a/x"), 0);
	ASSERT_EQ(mount_on("a/x"), 0);
	mount *xa = at("a/x"), *xb = at("b/x"), *xs = at("s/x");
	EXPECT_TRUE(xa != a && xb != at("b") && xs != at("s"));
	EXPECT_EQ(xb->group_id, xa->group_id) << "the peer's copy is a peer";
	EXPECT_TRUE(xs->master == xa || xs->master == xb) << "the slave's copy is a slave";
	EXPECT_TRUE(list_empty(&real_mount(c)->children)) << "anonymous namespaces receive nothing";
	EXPECT_EQ(ns.nr_mounts, 6u);

	/* Nothing comes back from the slave. */
	ASSERT_EQ(mkdir("a/x/in"), 0);
	ASSERT_EQ(mount_on("s/x/in"), 0);
	EXPECT_EQ(at("a/x/in"), xa);

	/* The setns rule: an anonymous namespace is never entered. */
	nsproxy set{};
	set.mnt_ns = &ns;
	namespace_set_request req{};
	req.set = &set;
	req.fs = fs;
	EXPECT_EQ(mnt_ns_operations.install_in(&req, &anon->ns), -EINVAL);
	EXPECT_EQ(set.mnt_ns, &ns);
	mnt_namespace_put(anon);
}

/*
 * Copies down a tree of groups: a and b peers; s a shared slave of them
 * with its peer s2; t a slave of s. A mount on b/x reaches every one:
 * s/x and s2/x are peers of each other and slaves of the a/x group, t/x a
 * slave of s's copy, each copy once.
 */
TEST_F(Propagation, EverySlaveGroupGetsACopyOfWhatItsMasterGot)
{
	peers();
	for (const char *d : {"s", "s2", "t"})
		ASSERT_EQ(mkdir(d), 0);
	ASSERT_EQ(bind("a", "s"), 0);
	ASSERT_EQ(set_type("s", MS_PROP_SLAVE), 0);
	ASSERT_EQ(set_type("s", MS_PROP_SHARED), 0);
	ASSERT_EQ(bind("s", "s2"), 0);
	ASSERT_EQ(bind("s", "t"), 0);
	ASSERT_EQ(set_type("t", MS_PROP_SLAVE), 0);
	ASSERT_EQ(at("s2")->master, at("s")->master)
	    << "a peer of a shared slave shares its master";
	unsigned before = ns.nr_mounts;

	ASSERT_EQ(mkdir("b/x"), 0);
	ASSERT_EQ(mount_on("b/x"), 0);
	EXPECT_EQ(ns.nr_mounts, before + 5) << "one copy each for a, s, s2 and t";
	mount *xa = at("a/x"), *xb = at("b/x"), *xs = at("s/x"), *xs2 = at("s2/x"), *xt = at("t/x");
	EXPECT_TRUE(xa != at("a") && xs != at("s") && xs2 != at("s2") && xt != at("t"));
	EXPECT_EQ(xa->group_id, xb->group_id);
	EXPECT_TRUE(xs->group_id && xs->group_id == xs2->group_id) << "peers under a shared slave";
	EXPECT_NE(xs->group_id, xa->group_id);
	EXPECT_TRUE(xs->master == xa || xs->master == xb);
	EXPECT_TRUE(xs2->master == xa || xs2->master == xb);
	EXPECT_TRUE(xt->master == xs || xt->master == xs2) << "t's copy is a slave of s's";
	EXPECT_EQ(xt->group_id, 0);

	/* And an unmount on b takes every copy back. */
	EXPECT_EQ(umount("b/x"), 0);
	EXPECT_EQ(ns.nr_mounts, before);
	EXPECT_EQ(at("a/x"), at("a"));
	EXPECT_EQ(at("s/x"), at("s"));
	EXPECT_EQ(at("s2/x"), at("s2"));
	EXPECT_EQ(at("t/x"), at("t"));
}

bool umount_lock_free(super_block *sb) NO_THREAD_SAFETY_ANALYSIS
{
	if (!down_read_trylock(&sb->umount))
		return false;
	up_read(&sb->umount);
	return true;
}

void umount_unlock(super_block *sb) NO_THREAD_SAFETY_ANALYSIS
{
	up_write(&sb->umount);
}

/*
 * A name resolved inside a fresh mount, alone in a namespace of its own
 * for the walk: through a mount made below it, the found dentry comes with
 * an active reference and the umount lock of its super block, and the tree
 * is unmounted after.
 */
TEST_F(Propagation, ANameResolvedInsideAFreshMount)
{
	ASSERT_EQ(mkdir("a"), 0);
	ASSERT_EQ(mount_on("a"), 0);
	ASSERT_EQ(mkdir("a/x"), 0);
	ASSERT_EQ(mount_on("a/x"), 0);
	mount *inner = at("a/x");
	/* A private copy of a's tree, detached: the fresh mount. */
	path where;
	ASSERT_EQ(lookup("a", &where), 0);
	down_write(&mount_tree_sem);
	mount *copy = mount_tree_copy(real_mount(where.mnt), where.dentry, MOUNT_CLONE_PRIVATE);
	mount_tree_sem_release();
	path_put(&where);
	ASSERT_FALSE(is_error_ptr(copy));
	int before = atomic_read(&inner->mnt.sb->active);

	dentry *d = mount_subtree(&copy->mnt, "x");
	ASSERT_FALSE(is_error_ptr(d)) << ptr_error(d);
	super_block *sb = d->sb;
	EXPECT_EQ(sb, inner->mnt.sb) << "crossed into the copy of the mount below";
	EXPECT_EQ(d, sb->root);
	EXPECT_EQ(atomic_read(&sb->active), before + 1);
	EXPECT_FALSE(umount_lock_free(sb)) << "held for writing";
	umount_unlock(sb);
	deactivate_super(sb);
	dput(d);
	for (int round = 0; round < 4; round++) {
		task_work_run_pending();
		host_rcu_quiescent();
	}

	ASSERT_EQ(lookup("a", &where), 0);
	down_write(&mount_tree_sem);
	copy = mount_tree_copy(real_mount(where.mnt), where.dentry, MOUNT_CLONE_PRIVATE);
	mount_tree_sem_release();
	path_put(&where);
	ASSERT_FALSE(is_error_ptr(copy));
	EXPECT_EQ(ptr_error(mount_subtree(&copy->mnt, "missing")), -ENOENT);
	for (int round = 0; round < 4; round++) {
		task_work_run_pending();
		host_rcu_quiescent();
	}
	EXPECT_EQ(atomic_read(&inner->mnt.sb->active), before - 1)
	    << "both copies went with their namespaces: only the original holds it";
}

TEST_F(Propagation, CounterpartHeldOpenOnASlaveIsBusy)
{
	peers();
	ASSERT_EQ(mkdir("s"), 0);
	ASSERT_EQ(bind("a", "s"), 0);
	ASSERT_EQ(set_type("s", MS_PROP_SLAVE), 0);
	ASSERT_EQ(mkdir("a/x"), 0);
	ASSERT_EQ(mount_on("a/x"), 0);
	vfsmount *held = mntget(mount_of("s/x"));
	ASSERT_NE(held, &at("s")->mnt);
	EXPECT_EQ(umount("a/x"), -EBUSY);
	mntput(held);
	EXPECT_EQ(umount("a/x"), 0);
	EXPECT_EQ(at("s/x"), at("s")) << "the slave's copy went with it";
	EXPECT_EQ(at("b/x"), at("b"));
}

TEST_F(Propagation, OvermountsSlideDown)
{
	peers();
	ASSERT_EQ(mkdir("s"), 0);
	ASSERT_EQ(bind("a", "s"), 0);
	ASSERT_EQ(set_type("s", MS_PROP_SLAVE), 0);
	ASSERT_EQ(mkdir("a/x"), 0);
	ASSERT_EQ(mount_on("a/x"), 0);
	mount *copy = at("s/x");
	dentry *place = copy->mountpoint;
	/* Something mounted on the slave's copy alone (the copy sends nothing). */
	ASSERT_EQ(mount_on("s/x"), 0);
	mount *over = at("s/x");
	ASSERT_NE(over, copy);
	EXPECT_EQ(over->parent, copy);
	EXPECT_EQ(umount("a/x"), 0);
	EXPECT_EQ(at("s/x"), over) << "still there";
	EXPECT_EQ(over->parent, at("s")) << "slid down onto the slave";
	EXPECT_EQ(over->mountpoint, place);
	EXPECT_EQ(umount("s/x"), 0);
	EXPECT_EQ(at("s/x"), at("s"));
}

TEST_F(Propagation, ALazyUnmountTakesTheCounterpartTreesAlong)
{
	peers();
	ASSERT_EQ(mkdir("a/x"), 0);
	ASSERT_EQ(mount_on("a/x"), 0);
	ASSERT_EQ(mkdir("a/x/y"), 0);
	ASSERT_EQ(mount_on("a/x/y"), 0);
	ASSERT_NE(at("b/x/y"), at("b/x")) << "the copy of the copy";
	EXPECT_EQ(ns.nr_mounts, 6u);
	EXPECT_EQ(umount("a/x"), -EBUSY);
	EXPECT_EQ(umount("a/x", UMOUNT_DETACH), 0);
	EXPECT_EQ(at("b/x"), at("b")) << "the peer's copies went too";
	EXPECT_EQ(at("a/x"), at("a"));
	EXPECT_EQ(ns.nr_mounts, 2u);
}

/*
 * Locks on the counterparts: a locked copy goes only with the mount it
 * sits on, and an unmount first clears the locks of the top's copies.
 * Each row mounts a/x (and a/x/in, a/x/in/deep), locks copies on the peer
 * b, and unmounts a/x.
 */
TEST_F(Propagation, LockedCounterpartsGoOnlyWithWhatTheySitOn)
{
	struct row {
		const char *what;
		bool nested, lazy, lock_x, lock_in, x_carries_own;
		bool x_stays, in_stays, deep_stays;
	} rows[] = {
	    {"the top copy's lock is cleared: it goes", false, false, true, false, false, false,
	     false, false},
	    {"a locked child goes with its unlocked parent", true, true, false, true, false, false,
	     false, false},
	    {"the same with copies below it", true, true, true, false, false, false, false, false},
	    {"below a copy that stays, a locked one stays and what it carries goes", true, true,
	     false, true, true, true, true, false},
	    {"the same unlocked: it goes too", true, true, false, false, true, true, false, false},
	};
	peers();
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		(void)mkdir("a/x");
		ASSERT_EQ(mount_on("a/x"), 0);
		if (r.nested) {
			(void)mkdir("a/x/in");
			ASSERT_EQ(mount_on("a/x/in"), 0);
			(void)mkdir("a/x/in/deep");
			ASSERT_EQ(mount_on("a/x/in/deep"), 0);
		}
		mount *bx = at("b/x"), *bin = r.nested ? at("b/x/in") : nullptr;
		mount *deep = r.nested ? at("b/x/in/deep") : nullptr;
		ASSERT_NE(bx, at("b"));
		if (r.x_carries_own) {
			/* A mount of b/x's own (a slave sends nothing back). */
			ASSERT_EQ(set_type("b/x", MS_PROP_SLAVE), 0);
			(void)mkdir("b/x/own");
			ASSERT_EQ(mount_on("b/x/own"), 0);
		}
		if (r.lock_x)
			bx->mnt.flags |= MNT_F_LOCKED;
		if (bin && r.lock_in)
			bin->mnt.flags |= MNT_F_LOCKED;
		ASSERT_EQ(umount("a/x", r.lazy ? UMOUNT_DETACH : 0), 0);
		EXPECT_EQ(at("a/x"), at("a"));
		EXPECT_EQ(at("b/x") == bx, r.x_stays);
		if (bin) {
			EXPECT_EQ(at("b/x/in") == bin, r.in_stays);
			EXPECT_EQ(at("b/x/in/deep") == deep, r.deep_stays);
		}
		/* What stayed goes, its locks cleared, before the next row. */
		if (r.x_stays)
			bx->mnt.flags &= ~MNT_F_LOCKED;
		if (r.in_stays)
			bin->mnt.flags &= ~MNT_F_LOCKED;
		(void)umount("b/x", UMOUNT_DETACH);
		ASSERT_EQ(at("b/x"), at("b"));
		task_work_run_pending();
		host_rcu_quiescent();
	}
}

/*
 * The busy test over the stack at a counterpart's place: a held copy that
 * carries a mount of its own stays behind (it keeps that mount) and so
 * cannot make the unmount busy; a held copy that carries only its
 * overmount goes, so it does. b/x is made a slave so that what is mounted
 * on it stays its own.
 */
TEST_F(Propagation, BusyTestLooksThroughTheStackAtTheCounterpart)
{
	peers();
	ASSERT_EQ(mkdir("a/x"), 0);
	ASSERT_EQ(mount_on("a/x"), 0);
	mount *bx = at("b/x");
	ASSERT_NE(bx, at("b"));
	ASSERT_EQ(set_type("b/x", MS_PROP_SLAVE), 0);
	ASSERT_EQ(mkdir("b/x/own"), 0);
	ASSERT_EQ(mount_on("b/x/own"), 0);
	vfsmount *held = mntget(&bx->mnt);
	EXPECT_EQ(umount("a/x"), 0) << "the held copy keeps its own mount and stays";
	EXPECT_EQ(at("b/x"), bx);
	mntput(held);
	ASSERT_EQ(umount("b/x/own"), 0);
	ASSERT_EQ(umount("b/x"), 0);
	task_work_run_pending();
	host_rcu_quiescent();

	ASSERT_EQ(mount_on("a/x"), 0);
	bx = at("b/x");
	ASSERT_NE(bx, at("b"));
	ASSERT_EQ(set_type("b/x", MS_PROP_SLAVE), 0);
	ASSERT_EQ(mount_on("b/x"), 0);
	mount *over = at("b/x");
	ASSERT_NE(over, bx);
	held = mntget(&bx->mnt);
	EXPECT_EQ(umount("a/x"), -EBUSY) << "the held copy carries only its overmount";
	mntput(held);
	EXPECT_EQ(umount("a/x"), 0);
	EXPECT_EQ(at("b/x"), over);
	EXPECT_EQ(over->parent, at("b")) << "the overmount slid down onto b";
	ASSERT_EQ(umount("b/x"), 0);
}

TEST_F(Propagation, ACopyArrivingUnderAnExistingMountGoesBeneath)
{
	ASSERT_EQ(mkdir("a"), 0);
	ASSERT_EQ(mkdir("b"), 0);
	ASSERT_EQ(mount_on("a"), 0);
	ASSERT_EQ(mkdir("a/x"), 0);
	ASSERT_EQ(mount_on("a/x"), 0); /* a private: stays on a alone */
	mount *old = at("a/x");
	ASSERT_EQ(set_type("a", MS_PROP_SHARED), 0);
	ASSERT_EQ(bind("a", "b"), 0);
	EXPECT_EQ(at("b/x"), at("b"));
	ASSERT_EQ(mount_on("b/x"), 0);
	mount *arrived = at("b/x");
	EXPECT_EQ(at("a/x"), old) << "the old mount stays on top";
	EXPECT_NE(old->parent, at("a")) << "it now sits on the copy";
	EXPECT_EQ(old->parent->group_id, arrived->group_id);
}

/* A user namespace below the initial one, as far as the mount code looks at it. */
struct lesser_user_ns {
	user_namespace ns{};
	lesser_user_ns()
	{
		ns.parent = &init_user_ns;
		ns.level = 1;
		for (int &max : ns.ucount_max)
			max = 16;
		refcount_set(&ns.ns.ref_count, 2);
		ns.ns.unique_id = 1000;
		INIT_LIST_HEAD(&ns.owned_namespaces.list);
	}
};

TEST_F(Propagation, ACopyForALesserUserNamespaceIsSlavedAndLocked)
{
	peers();
	nsproxy_boot_init(); /* the namespace trees by id */
	lesser_user_ns below;
	mnt_namespace *copy = copy_mount_namespace(MNT_NS_CLONE_FLAG, &ns, &below.ns, nullptr);
	ASSERT_FALSE(is_error_ptr(copy));
	mount *a = at("a");
	mount *ca = nullptr;
	for (mount *q = mount_ns_find_from(copy, 0); q; q = mount_ns_member_next(q))
		if (q->mnt.root == a->mnt.root && q != copy->root)
			ca = q;
	ASSERT_NE(ca, nullptr);
	EXPECT_TRUE(ca->master == a || ca->master == at("b"))
	    << "a copy of a shared mount is its slave";
	EXPECT_FALSE(ca->propagation & MOUNT_PROP_SHARED);
	EXPECT_TRUE(ca->mnt.flags & MNT_F_LOCKED);
	EXPECT_TRUE(ca->mnt.flags & MNT_F_LOCK_ATIME);
	EXPECT_FALSE(copy->root->mnt.flags & MNT_F_LOCKED) << "the top may be revealed";
	EXPECT_EQ(copy->nr_mounts, 3u);
	/* Nothing propagates back: a mount on a reaches the slave copy, not the reverse. */
	ASSERT_EQ(mkdir("a/x"), 0);
	ASSERT_EQ(mount_on("a/x"), 0);
	EXPECT_FALSE(list_empty(&ca->children));
	EXPECT_EQ(umount("a/x"), 0);
	EXPECT_TRUE(list_empty(&ca->children));
	mnt_namespace_put(copy);
}

TEST_F(Propagation, TooRevealingMounts)
{
	peers();
	static fs_type visible_type;
	visible_type = *at("a")->mnt.sb->type;
	visible_type.flags |= FS_TYPE_USERNS_VISIBLE;
	super_block fresh{};
	fresh.type = &visible_type;
	fresh.iflags = SB_IF_NOEXEC | SB_IF_NODEV;
	u32 flags = 0;
	EXPECT_FALSE(mount_too_revealing(&fresh, &flags)) << "the initial user namespace sees all";
	lesser_user_ns below;
	ns.user_ns = &below.ns;
	fresh.type = at("a")->mnt.sb->type;
	EXPECT_FALSE(mount_too_revealing(&fresh, &flags)) << "a type not shown to namespaces";
	fresh.type = &visible_type;
	EXPECT_TRUE(mount_too_revealing(&fresh, &flags)) << "none of its kind shown here";
	fresh.iflags = SB_IF_NOEXEC | SB_IF_NODEV | SB_IF_USERNS_VISIBLE;
	EXPECT_FALSE(mount_too_revealing(&fresh, &flags));
	/* A mount of the same type shown whole: locked read-only, so must be the new one. */
	fresh.iflags = SB_IF_NOEXEC | SB_IF_NODEV;
	super_block *shown = at("a")->mnt.sb;
	const fs_type *saved = shown->type;
	shown->type = &visible_type;
	at("a")->mnt.flags |= MNT_F_LOCK_RO | MNT_F_READONLY;
	EXPECT_FALSE(mount_too_revealing(&fresh, &flags)) << "b shows the same, writable";
	at("b")->mnt.flags |= MNT_F_LOCK_RO | MNT_F_READONLY;
	EXPECT_TRUE(mount_too_revealing(&fresh, &flags)) << "writable where it is read-only";
	flags = MNT_F_READONLY;
	EXPECT_FALSE(mount_too_revealing(&fresh, &flags));
	EXPECT_TRUE(flags & MNT_F_LOCK_RO) << "the lock is taken over";
	at("a")->mnt.flags &= ~(MNT_F_LOCK_RO | MNT_F_READONLY);
	at("b")->mnt.flags &= ~(MNT_F_LOCK_RO | MNT_F_READONLY);
	shown->type = saved;
	ns.user_ns = &init_user_ns;
}

TEST_F(Propagation, StatmountOfADetachedMountByDescriptor)
{
	vfsmount *v = vfs_mount_type(&ramfs_fs_type, 0, "loose", nullptr);
	ASSERT_FALSE(is_error_ptr(v));
	path p = {v, v->root};
	file *f = dentry_open(&p, OPEN_F_PATH, current_cred());
	ASSERT_FALSE(is_error_ptr(f));
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	fd_install(u32(fd), f);
	struct {
		u32 size, fd;
		u64 mnt_id, param, ns_id;
	} req = {24, u32(fd), 0, 0x10 | 0x40 | 0x20 | 0x2, 0};
	alignas(8) static char buf[2048];
	ASSERT_EQ(statmount_call(&req, buf, sizeof(buf), 1), 0);
	u64 mask;
	memcpy(&mask, buf + 8, 8);
	EXPECT_EQ(mask, 0x20u | 0x2u) << "no mount point and no namespace id";
	u32 type_at;
	memcpy(&type_at, buf + 36, 4);
	EXPECT_STREQ(buf + 512 + type_at, "ramfs");
	req.mnt_id = 0x80000001ull;
	EXPECT_EQ(statmount_call(&req, buf, sizeof(buf), 1), -EINVAL) << "an id with a descriptor";
	EXPECT_EQ(close_fd(u32(fd)), 0);
	task_work_run_pending();
	mntput(v);
	task_work_run_pending();
	host_rcu_quiescent();
}

} // namespace
