/*
 * The node tree without mounts: tags in one directory, removal waiting for
 * a running operation, self-removal from two callers, ids past the 32-bit
 * number space, renames and relative paths. The waits are interleaved
 * deterministically: a grace-period callback queued by the test plays the
 * other caller, and runs when the waiting task sleeps.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernfs.h>
#include <norva/nsproxy.h>
#include <norva/rcupdate.h>
#include <norva/string.h>

#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// No callback is set, so kernfs_make_file adds none of the KERNFS_HAS_ flags. The tests only need
// nodes whose active count they can hold, not files with content.
constexpr kernfs_file_ops plain_ops = {};

// Each test builds its own hierarchy, so a changed last_number or a leftover directory cannot
// affect the next one.
struct Tree : ::testing::Test {
	kernfs_hierarchy *root = nullptr;
	kernfs_node *top = nullptr;

	void SetUp() override
	{
		sysfs_ready();
		root = kernfs_hierarchy_create(nullptr, 0, nullptr);
		ASSERT_FALSE(is_error_ptr(root));
		top = kernfs_root_node(root);
	}
	void TearDown() override { kernfs_root_destroy(root); }

	kernfs_node *dir(kernfs_node *parent, const char *name)
	{
		return kernfs_make_dir(parent, name, 0755, 0, 0, nullptr, nullptr);
	}
	kernfs_node *file(kernfs_node *parent, const char *name)
	{
		return kernfs_make_file(parent, name, 0644, 0, 0, 4096, &plain_ops, nullptr,
					nullptr);
	}
	// A negative result becomes the text "error", so a failed path shows up as an ordinary string
	// mismatch in EXPECT_EQ.
	std::string path_from(kernfs_node *to, kernfs_node *from)
	{
		char buf[256];
		int n = kernfs_node_path_from(to, from, buf, sizeof(buf));
		return n < 0 ? "error" : std::string(buf);
	}
};

/* The other caller of an interleaving: what it does when the waiter sleeps. */
struct other_caller {
	// Embedded in the record, so that finish_operation can get from the callback head back to the
	// whole record.
	rcu_callback head;
	kernfs_node *kn;
	bool ran;
};

// The flag is set before the active reference is dropped, since that drop is what lets the waiting
// removal go on and the test read it. The records live on the test's stack, so the callback has to
// run before the test returns.
void finish_operation(rcu_callback *h)
{
	auto *o = record_of(h, other_caller, head);
	o->ran = true;
	kernfs_active_put(o->kn);
}

TEST_F(Tree, TaggedNamesCoexistAndAnUntaggedLookupFindsNothing)
{
	namespace_common ns1 = {}, ns2 = {};
	ns1.unique_id = 5;
	ns2.unique_id = 6;
	kernfs_node *d = dir(top, "net");
	ASSERT_FALSE(is_error_ptr(d));
	// Set by hand before the first child is made, so that both children named "a" are added under
	// their tags.
	d->flags |= KERNFS_NS;
	kernfs_node *a1 = kernfs_make_dir(d, "a", 0755, 0, 0, nullptr, &ns1);
	kernfs_node *a2 = kernfs_make_dir(d, "a", 0755, 0, 0, nullptr, &ns2);
	ASSERT_FALSE(is_error_ptr(a1));
	ASSERT_FALSE(is_error_ptr(a2)) << "the same name under another tag";
	// Name and tag together must be unique: "a" under ns1 exists already, so this one fails.
	EXPECT_TRUE(is_error_ptr(kernfs_make_dir(d, "a", 0755, 0, 0, nullptr, &ns1)));

	kernfs_node *found = kernfs_lookup_child_ns(d, "a", &ns2);
	EXPECT_EQ(found, a2);
	kernfs_put(found);
	printk_capture cap;
	EXPECT_EQ(kernfs_lookup_child_ns(d, "a", nullptr), nullptr);
	EXPECT_NE(cap.text().find("kernfs: ns required in 'net' for 'a'"), std::string::npos)
	    << cap.text();
}

TEST_F(Tree, RemovalWaitsForARunningOperationWhichThenCannotStartAgain)
{
	kernfs_node *d = dir(top, "d");
	kernfs_node *f = file(d, "value");
	ASSERT_FALSE(is_error_ptr(f));
	// This plain reference keeps the node readable after its removal, for the checks on its active
	// count below.
	kernfs_node_get_ref(f);
	ASSERT_TRUE(kernfs_active_get(f)) << "a read is inside the file";

	other_caller reader = {{}, f, false};
	// Queued before the removal starts. Without this drop of the active reference the removal
	// would have nothing to end its wait.
	call_rcu(&reader.head, finish_operation);
	kernfs_remove_subtree(d);
	EXPECT_TRUE(reader.ran) << "removal returned only after the read had ended";
	EXPECT_FALSE(kernfs_active_get(f)) << "a read after removal began fails";
	EXPECT_EQ(atomic_read(&f->active_count), KERNFS_INACTIVE_BIAS);
	EXPECT_EQ(kernfs_lookup_child_ns(top, "d", nullptr), nullptr);
	kernfs_put(f);
}

TEST_F(Tree, SelfRemovalFromTwoCallersRemovesOnce)
{
	kernfs_node *f = file(top, "delete");
	ASSERT_FALSE(is_error_ptr(f));
	kernfs_node_get_ref(f);
	/* Writes A and B are inside the file. */
	ASSERT_TRUE(kernfs_active_get(f));
	// The active count is now 2, one for each write.
	ASSERT_TRUE(kernfs_active_get(f));

	/* While A removes, B gives up its protection on its way into the same call. */
	other_caller b_enters = {{}, f, false};
	call_rcu(&b_enters.head, finish_operation);
	EXPECT_TRUE(kernfs_remove_from_inside(f)) << "A removes the node";
	EXPECT_TRUE(b_enters.ran);
	// Of the two active references B's is gone and A's is left, on top of the bias that removal
	// put on the count.
	EXPECT_EQ(atomic_read(&f->active_count), KERNFS_INACTIVE_BIAS + 1)
	    << "A's operation goes on under its reference";

	/* B's call: it waits until A's operation has ended, and removes nothing. */
	kernfs_restore_active_protection(f);
	// The restore gave B its active reference back, so two drops are due: A's through this
	// callback and B's after the call. Together they bring the count down to the bare bias.
	other_caller a_ends = {{}, f, false};
	call_rcu(&a_ends.head, finish_operation);
	EXPECT_FALSE(kernfs_remove_from_inside(f));
	EXPECT_TRUE(a_ends.ran);
	kernfs_active_put(f);
	EXPECT_EQ(atomic_read(&f->active_count), KERNFS_INACTIVE_BIAS);
	EXPECT_EQ(kernfs_lookup_child_ns(top, "delete", nullptr), nullptr);
	kernfs_put(f);
}

TEST_F(Tree, NumbersWrapWithANewGeneration)
{
	// The next number is 0xffffffff, still in generation 1, and the one after that has to wrap.
	root->last_number = 0xfffffffeu;
	kernfs_node *a = dir(top, "a");
	kernfs_node *b = dir(top, "b");
	ASSERT_FALSE(is_error_ptr(a));
	ASSERT_FALSE(is_error_ptr(b));
	EXPECT_EQ(kernfs_id_number(a->id), 0xffffffffu);
	EXPECT_EQ(kernfs_id_generation(a->id), 1u);
	/* Number 1 is the root's: the next free one after the wrap. */
	EXPECT_EQ(kernfs_id_number(b->id), 2u);
	EXPECT_EQ(kernfs_id_generation(b->id), 2u) << "the generation moves on at the wrap";
	EXPECT_NE(a->id, b->id);

	kernfs_node *by_id = kernfs_lookup_by_id(root, b->id);
	EXPECT_EQ(by_id, b);
	kernfs_put(by_id);
	// This id is number 2 in generation 1. Node b has number 2 in generation 2, so the lookup must
	// not return it.
	EXPECT_EQ(kernfs_lookup_by_id(root, (u64(1) << 32) | 2), nullptr) << "an old generation";
	by_id = kernfs_lookup_by_id(root, 2);
	EXPECT_EQ(by_id, b) << "generation 0 matches any";
	kernfs_put(by_id);
}

TEST_F(Tree, RenamesAndRelativePaths)
{
	kernfs_node *a = dir(top, "a");
	kernfs_node *b = dir(a, "b");
	kernfs_node *c = dir(b, "c");
	kernfs_node *d = dir(a, "d");
	ASSERT_FALSE(is_error_ptr(c));
	ASSERT_FALSE(is_error_ptr(d));
	// The nearest common directory is /a: one step up from /a/d, then down through b and c.
	EXPECT_EQ(path_from(c, d), "/../b/c");
	EXPECT_EQ(path_from(c, nullptr), "/a/b/c");
	EXPECT_EQ(path_from(a, a), "/");

	// kernfs_dop_revalidate compares this revision with the one kept in a negative dentry, so a
	// move that changes nothing should not disturb it.
	u32 revision = a->dir.revision;
	EXPECT_EQ(kernfs_move_ns(b, a, "b", nullptr), 0);
	EXPECT_EQ(a->dir.revision, revision) << "the same name and tag changes nothing";
	EXPECT_EQ(kernfs_move_ns(b, a, "d", nullptr), -EEXIST);
	EXPECT_EQ(kernfs_move_ns(top, a, "x", nullptr), -EINVAL) << "the root stays";

	EXPECT_EQ(kernfs_move_ns(c, d, "e", nullptr), 0);
	EXPECT_EQ(path_from(c, nullptr), "/a/d/e");
	EXPECT_EQ(c->parent, d);
	// refresh_inode derives a directory's link count from this field, so a move has to adjust both
	// the old and the new parent.
	EXPECT_EQ(b->dir.subdir_count, 0u);
	EXPECT_EQ(d->dir.subdir_count, 1u);
}

TEST_F(Tree, ActivationOfDeactivatedHierarchies)
{
	// The fixture's hierarchy is created without the flag, so this test makes a second one and
	// destroys it itself.
	kernfs_hierarchy *r =
	    kernfs_hierarchy_create(nullptr, KERNFS_ROOT_CREATE_DEACTIVATED, nullptr);
	ASSERT_FALSE(is_error_ptr(r));
	kernfs_node *t = kernfs_root_node(r);
	kernfs_activate_subtree(t);
	kernfs_node *x = kernfs_make_dir(t, "x", 0755, 0, 0, nullptr, nullptr);
	kernfs_node *y = kernfs_make_dir(x, "y", 0755, 0, 0, nullptr, nullptr);
	ASSERT_FALSE(is_error_ptr(y));
	EXPECT_FALSE(kernfs_active(x)) << "made deactivated";
	kernfs_activate_subtree(x);
	EXPECT_TRUE(kernfs_active(x));
	EXPECT_TRUE(kernfs_active(y)) << "the whole subtree";
	EXPECT_TRUE(y->flags & KERNFS_ACTIVATED);
	kernfs_root_destroy(r);
}

} // namespace
