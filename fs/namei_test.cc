/* The path walk over a small mounted tree: both modes, mounts, "..", links and the flags. */
#include "../lib/test_errno.h"

#include "../kernel/cred_test_fixture.h"
#include "fake_fs.h"

#include <norva/fs_attr.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/pathname.h>
#include <norva/slab.h>
#include <norva/task_fs.h>
#include <norva/task_work.h>

#include <asm/current.h>

#include "internal.h"
#include "mount_internal.h"
#include "namei_internal.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

/* Revalidation answers the tests script: by mode, with a count of the calls. */
struct reval_script {
	int calls;
	int rcu_calls;
	int lockless_answer;
	int locked_answer;
	bool bump_rename_seq;
} script;

int scripted_revalidate(inode *, const hashed_name *, dentry *d, unsigned flags)
{
	script.calls++;
	if (flags & WALK_RCU) {
		script.rcu_calls++;
		if (script.bump_rename_seq) {
			seqcount_write_begin(&d->rename_seq);
			seqcount_write_end(&d->rename_seq);
		}
		return script.lockless_answer;
	}
	return script.locked_answer;
}

const char *cached_body(dentry *, inode *i, link_release *)
{
	return i->cached_link;
}

constexpr inode_operations link_ops = {.get_link = cached_body};

/* A link whose body comes from a nested walk of the path it holds, as a file system may make. */
vfsmount *nested_mount;
const char *nested_body(dentry *d, inode *, link_release *)
{
	if (!d)
		return error_ptr<const char>(-ECHILD);
	path got;
	int err = vfs_path_lookup(nested_mount->root, nested_mount,
				  static_cast<const char *>(d->fs_data), WALK_FOLLOW, &got);
	if (err)
		return error_ptr<const char>(err);
	path_put(&got);
	return "dir";
}

constexpr inode_operations nested_link_ops = {.get_link = nested_body};

constexpr dentry_ops scripted_ops = {.revalidate = scripted_revalidate};

/* A directory's own permission operation that counts its calls (and grants). */
int permission_calls;
int counted_permission(mnt_idmap *, inode *, int)
{
	permission_calls++;
	return 0;
}

constexpr inode_operations counted_permission_ops = {.lookup = table_fs_lookup,
						     .permission = counted_permission};

/* A link that moves the walk to a fixed place, as process-file links do. */
path jump_target;
int jump_answer;
const char *jumping_body(dentry *d, inode *, link_release *)
{
	if (!d)
		return error_ptr<const char>(-ECHILD);
	jump_answer = lookup_jump_to_path(&jump_target);
	return jump_answer ? error_ptr<const char>(jump_answer) : nullptr;
}

constexpr inode_operations jumping_link_ops = {.get_link = jumping_body};

/* A link whose body is made for each walk and scrubbed when let go, as process-file links are. */
const char *made_target;
int bodies_made, bodies_scrubbed;
void scrub_body(void *body)
{
	char *text = static_cast<char *>(body);
	memset(text, '#', strlen(text));
	kfree(text);
	bodies_scrubbed++;
}

const char *made_body(dentry *, inode *, link_release *release)
{
	size_t n = strlen(made_target) + 1;
	auto *text = static_cast<char *>(kmalloc(n, GFP_ATOMIC));
	if (!text)
		return error_ptr<const char>(-ENOMEM);
	memcpy(text, made_target, n);
	release->func = scrub_body;
	release->arg = text;
	bodies_made++;
	return text;
}

constexpr inode_operations made_link_ops = {.get_link = made_body};

/* An open's last step that records the names it is given and steps into what is there. */
std::vector<std::string> step_names;
dentry *recording_step(void *, const path *parent, const hashed_name *last, bool *)
{
	std::string name(reinterpret_cast<const char *>(last->name), last->len);
	step_names.push_back(name);
	hashed_name q = table_fs_name(parent->dentry, name.c_str());
	dentry *d = d_lookup(parent->dentry, &q);
	return d ? d : error_ptr<dentry>(-ENOENT);
}

/*
 * A link whose text lives in memory freed with its inode, and the removal
 * of that link (its inode evicted, the grace period passed) from inside a
 * walk, at a step the walk takes with references.
 */
inode *text_owner;
void free_inode_and_text(inode *i)
{
	if (i == text_owner) {
		kfree(const_cast<char *>(i->cached_link));
		text_owner = nullptr;
	}
	free_inode_nonrcu(i);
}

dentry *doomed_link;
void remove_doomed_link()
{
	dentry *d = doomed_link;
	if (!d)
		return;
	doomed_link = nullptr;
	clear_nlink(d->d_inode);
	d_delete(d);
	dput(d);
	host_rcu_quiescent();
}

std::vector<std::string> names_revalidated;
bool rename_doomed_link; /* lock-free: the link moves before the hand-over */
int removing_revalidate(inode *, const hashed_name *name, dentry *, unsigned flags)
{
	if (flags & WALK_RCU) {
		if (rename_doomed_link && doomed_link) {
			seqcount_write_begin(&doomed_link->rename_seq);
			seqcount_write_end(&doomed_link->rename_seq);
		}
		return -ECHILD;
	}
	remove_doomed_link();
	names_revalidated.emplace_back(reinterpret_cast<const char *>(name->name), name->len);
	return 1;
}

constexpr dentry_ops removing_ops = {.revalidate = removing_revalidate};

/*
 * Mount a holds /dir/file, /dir/sub (where mount b with /x is attached),
 * /l_dir -> "dir", /l_abs -> "/dir/file", /l_up -> "dir/sub/..", and a
 * chain /c0 -> /c1 -> ... -> /c40 -> "dir" (41 links from c0).
 */
struct Walk : Capability {
	fs_type type{.name = "walkfs", .flags = 0, .context_init = fake_fs_context_init};
	vfsmount *a = nullptr, *b = nullptr;
	dentry *sub = nullptr;
	std::vector<std::string> bodies;
	task_fs_state *fs = nullptr;
	u64 next_ino = 10;

	dentry *add(vfsmount *m, dentry *parent, const char *name, unsigned mode,
		    const char *body = nullptr, const inode_operations *ops = nullptr)
	{
		inode *i = table_fs_inode(m->sb, next_ino++, mode);
		if (body) {
			i->cached_link = body;
			i->ops = &link_ops;
		}
		if (ops)
			i->ops = ops;
		hashed_name q = table_fs_name(parent, name);
		dentry *d = d_alloc(parent, &q);
		d_add(d, i);
		return d;
	}
	void SetUp() override
	{
		Capability::SetUp();
		static bool caches;
		fake_fs_caches_init();
		if (!caches) {
			mount_cache_init();
			task_fs_cache_init();
			pathname_cache_init();
			caches = true;
		}
		a = vfs_mount_type(&type, 0, "walk-a", nullptr);
		b = vfs_mount_type(&type, 0, "walk-b", nullptr);
		ASSERT_FALSE(is_error_ptr(a) || is_error_ptr(b));
		/* Relative access times, as mounts get by default. */
		a->flags |= MNT_F_RELATIME;
		b->flags |= MNT_F_RELATIME;
		bodies.reserve(64);
		dentry *dir = add(a, a->root, "dir", MODE_DIR | 0755);
		dput(add(a, dir, "file", MODE_REG | 0644));
		sub = add(a, dir, "sub", MODE_DIR | 0755);
		dput(dir);
		dput(add(a, a->root, "l_dir", MODE_LINK | 0777, "dir"));
		dput(add(a, a->root, "l_abs", MODE_LINK | 0777, "/dir/file"));
		dput(add(a, a->root, "l_up", MODE_LINK | 0777, "dir/sub/.."));
		for (int k = 0; k <= WALK_MAX_LINKS; k++) {
			bodies.push_back(k == WALK_MAX_LINKS ? "dir" : "c" + std::to_string(k + 1));
			std::string name = "c" + std::to_string(k);
			dput(
			    add(a, a->root, name.c_str(), MODE_LINK | 0777, bodies.back().c_str()));
		}
		dput(add(b, b->root, "x", MODE_DIR | 0755));
		mount_point_record *mp = mount_point_get(sub);
		ASSERT_FALSE(is_error_ptr(mp));
		mount_attach(real_mount(b), real_mount(a), mp);

		fs = task_fs_state_copy(&init_task_fs_state);
		ASSERT_NE(fs, nullptr);
		task.fs = task.fs_lookup = fs;
		path top = {a, a->root};
		task_fs_state_set_root(fs, &top);
		task_fs_state_set_pwd(fs, &top);
		script = {};
	}
	void TearDown() override
	{
		task_fs_exit(&task);
		mount_detach(real_mount(b));
		dput(sub);
		mntput(b);
		mntput(a);
		task_work_run_pending();
		host_rcu_quiescent();
		EXPECT_TRUE(hash_list_empty(&type.supers));
		Capability::TearDown();
	}

	/* The ino reached (negative: an error), walked once in the mode given or in full. */
	long long walk(const char *text, unsigned flags, int mode, const path *root = nullptr)
	{
		pathname *name = pathname_from_kernel(text);
		if (is_error_ptr(name))
			return ptr_error(name);
		path got{};
		int err = mode < 0 ? path_lookup_by_name(WALK_AT_CWD, name, flags, &got, root)
				   : path_walk_once(WALK_AT_CWD, name,
						    flags | (mode ? WALK_RCU : 0), &got, root);
		pathname_put(name);
		if (err)
			return err;
		long long ino = (long long)got.dentry->d_inode->ino;
		if (got.mnt == b)
			ino += 1000;
		path_put(&got);
		return ino;
	}
	long long ino_of(dentry *parent, const char *name, vfsmount *m)
	{
		hashed_name q = table_fs_name(parent, name);
		dentry *d = d_lookup(parent, &q);
		long long ino = (long long)d->d_inode->ino + (m == b ? 1000 : 0);
		dput(d);
		return ino;
	}
	dentry *find(dentry *parent, const char *name)
	{
		hashed_name q = table_fs_name(parent, name);
		dentry *d = d_lookup(parent, &q);
		dput(d); /* still cached: the tree holds it */
		return d;
	}
};

constexpr int FULL = -1, REFS = 0, LOCKLESS = 1;

TEST_F(Walk, BothModesGiveTheSameResults)
{
	dentry *dir = find(a->root, "dir");
	long long root = (long long)a->root->d_inode->ino, dir_ino = ino_of(a->root, "dir", a),
		  file = ino_of(dir, "file", a), x = ino_of(b->root, "x", b),
		  l_abs = ino_of(a->root, "l_abs", a),
		  b_root = (long long)b->root->d_inode->ino + 1000;
	struct row {
		const char *path;
		unsigned flags;
		long long want;
		bool restarts = false; /* the lock-free attempt cannot finish: -ECHILD */
	} rows[] = {
	    {"/dir/file", 0, file},
	    {"dir/file", 0, file},
	    {"./dir/./file", 0, file},
	    {"/dir/../dir/file", 0, file},
	    {"/", 0, root},
	    {"///", 0, root},
	    {"/..", 0, root},
	    {"../../dir", 0, dir_ino},
	    {"/dir/sub", 0, b_root},
	    {"/dir/sub/x", 0, x},
	    {"/dir/sub/x/..", 0, b_root},
	    {"/dir/sub/..", 0, dir_ino},
	    {"/dir/sub/x/../../file", 0, file},
	    {"/l_dir/file", 0, file},
	    {"/l_abs", 0, l_abs},
	    {"/l_abs", WALK_FOLLOW, file},
	    {"/l_up/file", 0, file},
	    {"/l_dir/", 0, dir_ino},
	    {"/dir/file/", 0, -ENOTDIR},
	    {"/dir/file/x", 0, -ENOTDIR},
	    {"/dir/file", WALK_DIRECTORY, -ENOTDIR},
	    {"/c1", WALK_FOLLOW, dir_ino},
	    {"/c0", WALK_FOLLOW, -ELOOP},
	    {"/c0/file", 0, -ELOOP},
	    {"/l_dir/file", WALK_NO_SYMLINKS, -ELOOP},
	    {"/dir/sub/x", WALK_NO_XDEV, -EXDEV},
	    {"/dir", WALK_BENEATH, -EXDEV},
	    {"..", WALK_BENEATH, -EXDEV, true},
	    {"dir/..", WALK_BENEATH, root},
	    {"dir/sub/x", WALK_BENEATH, x},
	    {"l_abs", WALK_BENEATH | WALK_FOLLOW, -EXDEV},
	    {"/dir/file", WALK_IN_ROOT, file},
	};
	int a_count = real_mount(a)->count, b_count = real_mount(b)->count,
	    dir_count = d_count(dir);
	for (const row &r : rows) {
		SCOPED_TRACE(r.path);
		long long locked = walk(r.path, r.flags, REFS);
		EXPECT_EQ(locked, r.want);
		/*
		 * Every name here is cached: the lock-free attempt finishes, handing over to
		 * references where a step needs them (a crossing refused by WALK_NO_XDEV).
		 */
		EXPECT_EQ(walk(r.path, r.flags, LOCKLESS), r.restarts ? -ECHILD : locked);
		EXPECT_EQ(walk(r.path, r.flags, FULL), locked);
	}
	/* Nothing leaked. */
	EXPECT_EQ(real_mount(a)->count, a_count);
	EXPECT_EQ(real_mount(b)->count, b_count);
	EXPECT_EQ(d_count(dir), dir_count);
}

TEST_F(Walk, NestedWalksShareTheLinkBudget)
{
	nested_mount = a;
	dentry *ok = add(a, a->root, "nest_ok", MODE_LINK | 0777, "");
	dentry *over = add(a, a->root, "nest_over", MODE_LINK | 0777, "");
	ok->fs_data = const_cast<char *>("/c2");   /* 1 + 39 links */
	over->fs_data = const_cast<char *>("/c1"); /* 1 + 40 links */
	for (dentry *d : {ok, over}) {
		d->d_inode->ops = &nested_link_ops;
		d->d_inode->cached_link = nullptr;
	}
	long long dir_ino = ino_of(a->root, "dir", a);
	EXPECT_EQ(walk("/nest_ok", WALK_FOLLOW, FULL), dir_ino);
	EXPECT_EQ(walk("/nest_over", WALK_FOLLOW, FULL), -ELOOP);
	EXPECT_EQ(walk("/c1", WALK_FOLLOW, FULL), dir_ino) << "no budget is left over";
	EXPECT_EQ(task.walk, nullptr);
	dput(ok);
	dput(over);
}

TEST_F(Walk, MissesGoToTheFileSystemWithReferences)
{
	/* The miss hands the one attempt over to references, which asks the file system. */
	EXPECT_EQ(walk("/dir/missing", 0, LOCKLESS), -ENOENT);
	EXPECT_EQ(walk("/dir/missing2", 0, FULL), -ENOENT);
	/* Now a cached negative entry. */
	EXPECT_EQ(walk("/dir/missing", 0, REFS), -ENOENT);
	EXPECT_EQ(walk("/dir/missing/x", 0, FULL), -ENOENT);
	EXPECT_EQ(walk("/dir/other", WALK_CACHED, FULL), -EAGAIN);
	EXPECT_EQ(walk("/dir/file", WALK_CACHED, REFS), -EAGAIN);
}

TEST_F(Walk, RootPresetBoundsTheWalk)
{
	dentry *dir = find(a->root, "dir");
	path at_dir = {a, dir};
	long long file = ino_of(dir, "file", a);
	EXPECT_EQ(walk("/file", 0, FULL, &at_dir), file);
	EXPECT_EQ(walk("../../file", 0, FULL, &at_dir), file);
	EXPECT_EQ(walk("../../file", 0, LOCKLESS, &at_dir), file);
	dentry *f = find(dir, "file");
	path at_file = {a, f};
	EXPECT_EQ(walk("x", 0, FULL, &at_file), -ENOTDIR);
}

TEST_F(Walk, RevalidationByMode)
{
	dentry *dir = find(a->root, "dir");
	dir->ops = &scripted_ops;
	dir->d_flags |= DF_OP_REVALIDATE;
	long long file = ino_of(dir, "file", a);

	/*
	 * -ECHILD lock-free is asked again with references, where the walk stands:
	 * the one lock-free attempt finishes, and the components before are not
	 * walked again (the directory's search permission is checked once).
	 */
	script = {.lockless_answer = -ECHILD, .locked_answer = 1};
	dentry *top = a->root;
	const inode_operations *top_ops = top->d_inode->ops;
	top->d_inode->op_flags &= ~IOP_FAST_PERM;
	top->d_inode->ops = &counted_permission_ops;
	permission_calls = 0;
	EXPECT_EQ(walk("/dir/file", 0, LOCKLESS), file);
	EXPECT_EQ(script.rcu_calls, 1);
	EXPECT_EQ(script.calls, 2);
	EXPECT_EQ(permission_calls, 1);
	top->d_inode->ops = top_ops;
	top->d_inode->op_flags |= IOP_FAST_PERM;

	/*
	 * Stale every time: lock-free (handing over), with references, revalidating,
	 * then -ESTALE. A stale answer lock-free goes straight to revalidating.
	 */
	script = {.lockless_answer = -ECHILD, .locked_answer = -ESTALE};
	EXPECT_EQ(walk("/dir/file", 0, FULL), -ESTALE);
	EXPECT_EQ(script.calls, 3);
	script = {.lockless_answer = -ESTALE, .locked_answer = -ESTALE};
	EXPECT_EQ(walk("/dir/file", 0, FULL), -ESTALE);
	EXPECT_EQ(script.rcu_calls, 1);
	EXPECT_EQ(script.calls, 2);

	/* A rename while the lock-free walk is in the entry: redone with references. */
	script = {.lockless_answer = 1, .locked_answer = 1, .bump_rename_seq = true};
	EXPECT_EQ(walk("/dir/file", 0, LOCKLESS), -ECHILD);
	EXPECT_EQ(walk("/dir/file", 0, FULL), file);
	dir->d_flags &= ~DF_OP_REVALIDATE;
	dir->ops = nullptr;
}

TEST_F(Walk, ParentLookupLeavesTheLastComponent)
{
	pathname *name = pathname_from_kernel("/dir/sub/newname");
	path parent{};
	hashed_name last{};
	int kind = -1;
	ASSERT_EQ(path_parent_lookup_by_name(WALK_AT_CWD, name, 0, &parent, &last, &kind), 0);
	EXPECT_EQ(parent.mnt, b);
	EXPECT_EQ(parent.dentry, b->root);
	EXPECT_EQ(std::string(last.name, last.len), "newname");
	EXPECT_EQ(kind, COMP_NORMAL);
	path_put(&parent);
	pathname_put(name);

	name = pathname_from_kernel("/");
	ASSERT_EQ(path_parent_lookup_by_name(WALK_AT_CWD, name, 0, &parent, &last, &kind), 0);
	EXPECT_EQ(kind, COMP_ROOT);
	path_put(&parent);
	pathname_put(name);
}

TEST_F(Walk, FollowUpAndDown)
{
	path p = {b, dentry_get(b->root)};
	mntget(b);
	EXPECT_EQ(follow_up(&p), 1);
	EXPECT_EQ(p.mnt, a);
	EXPECT_EQ(p.dentry, sub);
	EXPECT_EQ(follow_up(&p), 0);
	EXPECT_EQ(follow_down_one(&p), 1);
	EXPECT_EQ(p.mnt, b);
	EXPECT_EQ(follow_down_one(&p), 0);
	path_put(&p);
}

TEST_F(Walk, JumpingLinksMoveTheWalkUnlessForbidden)
{
	dentry *jump = add(a, a->root, "jump", MODE_LINK | 0777, nullptr, &jumping_link_ops);
	jump_target = {b, b->root};
	long long b_root = (long long)b->root->d_inode->ino + 1000, x = ino_of(b->root, "x", b);
	struct row {
		const char *path;
		unsigned flags;
		long long want;
	} rows[] = {
	    {"/jump", WALK_FOLLOW, b_root},
	    {"/jump/x", 0, x},
	    {"/jump/x/..", 0, b_root},
	    {"/jump", 0, (long long)jump->d_inode->ino},
	    {"/jump", WALK_FOLLOW | WALK_NO_MAGICLINKS, -ELOOP},
	    {"/jump/x", WALK_NO_MAGICLINKS, -ELOOP},
	    {"jump", WALK_FOLLOW | WALK_BENEATH, -EXDEV},
	    {"jump/x", WALK_IN_ROOT, -EXDEV},
	    {"/jump", WALK_FOLLOW | WALK_NO_XDEV, -EXDEV},
	};
	int a_count = real_mount(a)->count, b_count = real_mount(b)->count,
	    root_count = d_count(b->root);
	for (const row &r : rows) {
		SCOPED_TRACE(r.path);
		EXPECT_EQ(walk(r.path, r.flags, FULL), r.want);
	}
	/* Within one mount a walk without mount crossings may still jump. */
	dentry *dir = find(a->root, "dir");
	jump_target = {a, dir};
	EXPECT_EQ(walk("/jump/file", WALK_NO_XDEV, FULL), ino_of(dir, "file", a));
	EXPECT_EQ(real_mount(a)->count, a_count);
	EXPECT_EQ(real_mount(b)->count, b_count);
	EXPECT_EQ(d_count(b->root), root_count);
	dput(jump);
}

/* The last component of a made body is resolved before the body is let go, wherever it ends. */
TEST_F(Walk, AMadeLinkBodyOutlivesItsLastComponent)
{
	dentry *made = add(a, a->root, "l_made", MODE_LINK | 0777, nullptr, &made_link_ops);
	dput(add(a, a->root, "l_outer", MODE_LINK | 0777, "l_made/file"));
	dentry *dir = find(a->root, "dir");
	long long dir_ino = ino_of(a->root, "dir", a), file = ino_of(dir, "file", a);
	made_target = "dir";
	bodies_made = bodies_scrubbed = 0;
	struct row {
		const char *path;
		unsigned flags;
		long long want;
	} rows[] = {
	    {"/l_made/file", 0, file},         /* the body ends with text after the link */
	    {"/l_made", WALK_FOLLOW, dir_ino}, /* the body's last is the walk's last */
	    {"/l_made/", 0, dir_ino},
	    {"/l_outer", WALK_FOLLOW, file}, /* inside another link's body */
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.path);
		for (int mode : {REFS, LOCKLESS, FULL})
			EXPECT_EQ(walk(r.path, r.flags, mode), r.want) << "mode " << mode;
	}
	EXPECT_GT(bodies_made, 0);
	EXPECT_EQ(bodies_scrubbed, bodies_made);

	/* An open's last step gets the body's last component whole. */
	made_target = "dir/file";
	step_names.clear();
	pathname *name = pathname_from_kernel("/l_made");
	path got{};
	vfsuid_t owner;
	u16 mode = 0;
	ASSERT_EQ(path_open_lookup(WALK_AT_CWD, name, WALK_FOLLOW, WALK_OPEN, recording_step,
				   nullptr, &got, &owner, &mode),
		  0);
	EXPECT_EQ(got.dentry->d_inode->ino, u64(file));
	path_put(&got);
	pathname_put(name);
	EXPECT_EQ(step_names, (std::vector<std::string>{"l_made", "file"}));
	EXPECT_EQ(bodies_scrubbed, bodies_made);
	dput(made);
}

/*
 * A link's own text, its last component taken lock-free and resolved after
 * the walk hands over to references, stays while the link is removed.
 */
TEST_F(Walk, ALinkTextOutlivesItsRemovalDuringTheHandOver)
{
	super_block_ops ops = a->sb->ops ? *a->sb->ops : super_block_ops{};
	ops.inode_free = free_inode_and_text;
	const super_block_ops *old_ops = a->sb->ops;
	a->sb->ops = &ops;
	dentry *rdir = add(a, a->root, "rdir", MODE_DIR | 0755);
	rdir->ops = &removing_ops;
	rdir->d_flags |= DF_OP_REVALIDATE;
	dentry *x = add(a, rdir, "x", MODE_REG | 0644);
	long long rdir_ino = (long long)rdir->d_inode->ino, x_ino = (long long)x->d_inode->ino;
	dput(x);
	auto make_link = [&](const char *target) {
		size_t n = strlen(target) + 1;
		auto *text = static_cast<char *>(kmalloc(n, GFP_KERNEL));
		memcpy(text, target, n);
		doomed_link = add(a, a->root, "l_doomed", MODE_LINK | 0777, text);
		text_owner = doomed_link->d_inode;
	};
	struct row {
		const char *path, *target;
		unsigned flags;
		long long want;
	} rows[] = {
	    {"/l_doomed/x", "rdir", 0, x_ino}, /* the body ends with text after the link */
	    {"/l_doomed", "rdir", WALK_FOLLOW, rdir_ino}, /* the body's last is the walk's last */
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.path);
		make_link(r.target);
		names_revalidated.clear();
		EXPECT_EQ(walk(r.path, r.flags, LOCKLESS), r.want);
		EXPECT_EQ(names_revalidated, std::vector<std::string>{"rdir"});
		EXPECT_EQ(doomed_link, nullptr) << "the link was removed during the walk";
		host_rcu_quiescent();
		EXPECT_EQ(text_owner, nullptr) << "the link's inode is freed after the walk";
	}

	/* A link changed since it was followed fails the hand-over: redone with references. */
	make_link("rdir");
	rename_doomed_link = true;
	names_revalidated.clear();
	EXPECT_EQ(walk("/l_doomed/x", 0, LOCKLESS), -ECHILD);
	EXPECT_NE(doomed_link, nullptr);
	EXPECT_EQ(walk("/l_doomed/x", 0, FULL), x_ino);
	rename_doomed_link = false;
	EXPECT_EQ(names_revalidated, std::vector<std::string>{"rdir"});
	EXPECT_EQ(doomed_link, nullptr);
	host_rcu_quiescent();
	EXPECT_EQ(text_owner, nullptr);

	rdir->d_flags &= ~DF_OP_REVALIDATE;
	rdir->ops = nullptr;
	dput(rdir);
	a->sb->ops = old_ops;
}

TEST_F(Walk, FollowingALinkUpdatesItsAccessTime)
{
	dentry *link = find(a->root, "l_dir");
	inode *i = link->d_inode;
	timespec64 now = current_time(i);
	inode_set_atime_to_ts(i, {now.tv_sec + 5, 0});
	long long dir_ino = ino_of(a->root, "dir", a);
	/* A due update needs references: the lock-free walk hands over and makes it. */
	EXPECT_EQ(walk("/l_dir", WALK_FOLLOW, LOCKLESS), dir_ino);
	EXPECT_TRUE(timespec64_equal(inode_get_atime(i), current_time(i)));
	/* Now recent under relative access times: lock-free again. */
	EXPECT_EQ(walk("/l_dir", WALK_FOLLOW, LOCKLESS), dir_ino);
}

TEST_F(Walk, UserPathsAndMountCrossingsAtAPath)
{
	static char user[64];
	strcpy(user, "/dir/sub/x");
	path got{};
	ASSERT_EQ(user_path_at(WALK_AT_CWD, user, 0, &got), 0);
	EXPECT_EQ(got.mnt, b);
	EXPECT_EQ(got.dentry, find(b->root, "x"));
	path_put(&got);
	user[0] = 0;
	EXPECT_EQ(user_path_at(WALK_AT_CWD, user, 0, &got), -ENOENT);
	ASSERT_EQ(user_path_at(WALK_AT_CWD, user, WALK_EMPTY, &got), 0);
	EXPECT_EQ(got.dentry, a->root);
	path_put(&got);

	path p = {mntget(a), dentry_get(sub)};
	EXPECT_EQ(path_cross_mounts(&p, 0), 0);
	EXPECT_EQ(p.mnt, b);
	EXPECT_EQ(p.dentry, b->root);
	path_put(&p);
	p = {mntget(a), dentry_get(sub)};
	EXPECT_EQ(path_cross_mounts(&p, WALK_NO_XDEV), -EXDEV);
	path_put(&p);
}

TEST_F(Walk, FromTheMultiplexerNodeToPts)
{
	dentry *dir = find(a->root, "dir");
	dentry *ptmx = add(a, dir, "ptmx", MODE_CHAR | 0666);
	path p = {mntget(a), ptmx};
	EXPECT_EQ(path_to_pts(&p), -ENOENT) << "no pts beside it";
	EXPECT_EQ(p.dentry, dir);
	path_put(&p);

	dentry *pts = add(a, dir, "pts", MODE_DIR | 0755);
	p = {mntget(a), dentry_get(ptmx)};
	EXPECT_EQ(path_to_pts(&p), 0);
	EXPECT_EQ(p.mnt, a);
	EXPECT_EQ(p.dentry, pts);
	path_put(&p);
	/* At a mount's root the parent lies outside the mount. */
	p = {mntget(b), dentry_get(b->root)};
	EXPECT_EQ(path_to_pts(&p), -ENOENT);
	path_put(&p);
	dput(pts);
	dput(ptmx);
}

TEST_F(Walk, PathParametersResolveWithOneMessagePerRejection)
{
	fs_context *fc = fs_context_new_for_mount(&type, 0);
	ASSERT_FALSE(is_error_ptr(fc));
	ASSERT_EQ(fs_context_log_create(fc), 0);
	auto next_message = [fc]() {
		bool allocated = false;
		char *m = fs_context_log_take(fc->log.log, &allocated);
		std::string text = m ? m : "";
		if (allocated)
			kfree(m);
		return text;
	};
	char good[] = "/dir/file", missing[] = "/dir/none";
	struct row {
		const char *key;
		u8 type;
		char *value;
		bool want_bdev;
		int err;
		const char *message;
	} rows[] = {
	    {"source", FS_VALUE_STRING, good, false, 0, ""},
	    {"source", FS_VALUE_STRING, missing, false, -ENOENT,
	     "e source: Lookup failure for '/dir/none'\n"},
	    {"source", FS_VALUE_STRING, good, true, -ENOTBLK,
	     "e source: Non-blockdev passed as '/dir/file'\n"},
	    {"source", FS_VALUE_BLOB, good, false, -EINVAL, "e source: not usable as path\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.message);
		fs_parameter param{};
		param.key = r.key;
		param.type = r.type;
		param.string = r.value;
		path got{};
		EXPECT_EQ(fs_param_lookup_path(fc, &param, r.want_bdev, 0, &got), r.err);
		if (!r.err) {
			EXPECT_EQ(got.dentry, find(find(a->root, "dir"), "file"));
			path_put(&got);
		} else {
			EXPECT_EQ(got.dentry, nullptr);
		}
		EXPECT_EQ(next_message(), r.message);
	}
	put_fs_context(fc);
}

} // namespace
