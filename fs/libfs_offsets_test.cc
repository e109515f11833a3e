/*
 * Stable directory offsets over ramfs dentries (a context of the test's
 * own), and stashed dentries on the ramfs super block: offsets given
 * cyclically, listings from the highest offset down that resume where they
 * stopped, and a slot that two racing requests end up sharing.
 */
#include "vfs_names_fixture.h"

#include <norva/libfs_offsets.h>
#include <norva/maple_tree.h>

#include <string>
#include <vector>

namespace
{

struct listing {
	readdir_context ctx;
	std::vector<std::string> names;
	std::vector<s64> positions;
	int room;
};

bool take(readdir_context *ctx, const char *name, int len, s64 pos, u64, unsigned)
{
	auto *l = reinterpret_cast<listing *>(ctx);
	if (l->room-- <= 0)
		return false;
	l->names.emplace_back(name, size_t(len));
	l->positions.push_back(pos);
	return true;
}

struct Offsets : Names {
	simple_offset_ctx ctx;
	std::vector<dentry *> held;
	void SetUp() override
	{
		Names::SetUp();
		static bool trees;
		if (!trees) {
			maple_tree_boot_init();
			trees = true;
		}
		simple_offset_ctx_init(&ctx);
	}
	void TearDown() override
	{
		for (dentry *d : held) {
			d->fs_data = nullptr;
			dput(d);
		}
		simple_offset_ctx_destroy(&ctx);
		Names::TearDown();
	}
	dentry *entry(const std::string &name)
	{
		std::string p = "/" + name;
		EXPECT_EQ(mknod(p.c_str()), 0);
		path got;
		EXPECT_EQ(lookup(p.c_str(), &got), 0);
		mntput(got.mnt);
		held.push_back(got.dentry);
		return got.dentry;
	}
	static unsigned long offset(const dentry *d)
	{
		return reinterpret_cast<uintptr_t>(d->fs_data);
	}
	listing list(s64 from, int room)
	{
		listing l{};
		l.ctx.actor = take;
		l.ctx.pos = from;
		l.room = room;
		EXPECT_EQ(offset_dir_iterate_ctx(&ctx, d_inode(m->root), 1, &l.ctx), 0);
		return l;
	}
};

TEST_F(Offsets, GivenCyclicallyAndNeverReusedAtOnce)
{
	dentry *a = entry("a"), *b = entry("b"), *c = entry("c");
	ASSERT_EQ(simple_offset_assign(&ctx, a), 0);
	ASSERT_EQ(simple_offset_assign(&ctx, b), 0);
	ASSERT_EQ(simple_offset_assign(&ctx, c), 0);
	EXPECT_EQ(offset(a), 3u);
	EXPECT_EQ(offset(b), 4u);
	EXPECT_EQ(offset(c), 5u);
	EXPECT_EQ(simple_offset_assign(&ctx, a), -EBUSY) << "a has one";
	simple_offset_release(&ctx, b);
	EXPECT_EQ(offset(b), 0u);
	dentry *d = entry("d");
	ASSERT_EQ(simple_offset_assign(&ctx, d), 0);
	EXPECT_EQ(offset(d), 6u) << "4 is free, but the cycle goes on";

	/* Past the top the cycle starts again from 3: the lowest free offset is 4. */
	ctx.next_offset = OFFSET_DIR_LAST;
	dentry *e = entry("e"), *f = entry("f");
	ASSERT_EQ(simple_offset_assign(&ctx, e), 0);
	EXPECT_EQ(offset(e), OFFSET_DIR_LAST);
	ASSERT_EQ(simple_offset_assign(&ctx, f), 0);
	EXPECT_EQ(offset(f), 4u);

	/* Every offset taken: creation fails. */
	ASSERT_EQ(mtree_put_range(&ctx.tree, 7, OFFSET_DIR_LAST - 1, a, GFP_KERNEL), 0);
	EXPECT_EQ(simple_offset_assign(&ctx, entry("g")), -ENOSPC);
}

TEST_F(Offsets, ListingsGoFromTheHighestOffsetDownAndResume)
{
	dentry *a = entry("a"), *b = entry("b"), *c = entry("c");
	ASSERT_EQ(simple_offset_assign(&ctx, a), 0);
	ctx.next_offset = 5;
	ASSERT_EQ(simple_offset_assign(&ctx, b), 0);
	ctx.next_offset = 9;
	ASSERT_EQ(simple_offset_assign(&ctx, c), 0);
	listing all = list(0, 100);
	EXPECT_EQ(all.names, (std::vector<std::string>{".", "..", "c", "b", "a"}));
	EXPECT_EQ(all.positions, (std::vector<s64>{0, 1, 9, 5, 3}));
	EXPECT_EQ(all.ctx.pos, OFFSET_DIR_END);

	listing first = list(0, 3);
	EXPECT_EQ(first.names.back(), "c");
	EXPECT_EQ(first.ctx.pos, 5) << "the position names the entry not taken";
	listing rest = list(first.ctx.pos, 100);
	EXPECT_EQ(rest.names, (std::vector<std::string>{"b", "a"}));
	EXPECT_EQ(list(OFFSET_DIR_END, 100).names.size(), 0u);
	EXPECT_EQ(list(2, 100).names, (std::vector<std::string>{"c", "b", "a"}))
	    << "position 2 starts from the top";
}

TEST_F(Offsets, SeeksStayWithinTheOffsets)
{
	file f{};
	EXPECT_EQ(offset_dir_seek(&f, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(offset_dir_seek(&f, OFFSET_DIR_END + 1, SEEK_SET), -EINVAL);
	EXPECT_EQ(offset_dir_seek(&f, 4, SEEK_SET), 4);
	EXPECT_EQ(offset_dir_seek(&f, -5, SEEK_CUR), -EINVAL);
	EXPECT_EQ(f.pos, 4);
}

/* A pseudo file system's stash: the first request races with a second one that wins. */
dentry *race_slot;
vfsmount *race_mount;
int put_data_calls, stash_calls;

void put_data(void *)
{
	put_data_calls++;
}

int init_inode(inode *i, void *)
{
	i->ino = 77;
	return 0;
}

dentry *stash_after_a_rival(dentry **slot, dentry *d)
{
	if (stash_calls++ == 0) {
		path rival;
		EXPECT_EQ(stashed_dentry_path_get(slot, race_mount, nullptr, &rival), 0);
		dput(rival.dentry);
		mntput(rival.mnt);
	}
	return stashed_dentry_install(slot, d);
}

constexpr stashed_dentry_ops racing_ops = {stash_after_a_rival, put_data, init_inode};

TEST_F(Offsets, RacingPathRequestsShareOneDentry)
{
	void *own = m->sb->fs_info;
	m->sb->fs_info = const_cast<stashed_dentry_ops *>(&racing_ops);
	race_mount = m;
	race_slot = nullptr;
	put_data_calls = stash_calls = 0;
	path got;
	ASSERT_EQ(stashed_dentry_path_get(&race_slot, m, nullptr, &got), 0);
	EXPECT_EQ(got.dentry, race_slot) << "the rival's dentry is the one kept";
	EXPECT_EQ(stash_calls, 2);
	EXPECT_EQ(d_inode(got.dentry)->ino, 77u);
	path again;
	ASSERT_EQ(stashed_dentry_path_get(&race_slot, m, nullptr, &again), 0);
	EXPECT_EQ(again.dentry, got.dentry);
	EXPECT_EQ(put_data_calls, 1) << "a found dentry drops the caller's reference";
	stashed_dentry_prune_slot(got.dentry);
	EXPECT_EQ(race_slot, nullptr) << "pruned: the next request makes a new one";
	dput(again.dentry);
	mntput(again.mnt);
	dput(got.dentry);
	mntput(got.mnt);
	m->sb->fs_info = own;
}

} // namespace
