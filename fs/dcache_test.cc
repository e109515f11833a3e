/* The dentry cache over the fake file system: names, keep or kill, shrinking, parallel lookup,
 * splices. */
#include "fake_fs.h"

#include <cstring>

#include "../lib/printk_capture.h"
#include "fs_settings.h"
#include <norva/file.h>
#include <norva/sched.h>
#include <norva/sprintf.h>
#include <norva/wait.h>

namespace
{

// Checks the dentry cache through a fake file system that SetUp builds and TearDown destroys.
// Entries made by fs.child, d_alloc or positive come with one reference that the test gives back
// with dput; a lookup that finds an entry adds another, which is why some entries are dropped
// twice. Results are judged by d_count, by whether a name can still be looked up, and by
// dentries_total and dentries_unused, which span tests and are therefore compared as differences.
// The parallel lookup test hands its data to an RCU callback through the global finisher.
// DentryHash at the end needs no fixture.
struct Dentries : ::testing::Test {
	fake_fs fs;
	void SetUp() override { fs.init(); }
	void TearDown() override { fs.destroy(); }

	// The parent goes into the hash, so the same text under two parents gives two different
	// hashes. A name must be looked up under the parent it was built for.
	hashed_name name_in(dentry *parent, const std::string &s)
	{
		stash.push_back(s);
		const char *c = stash.back().c_str();
		return hashed_name_of(c, u32(s.size()), full_name_hash(parent, c, u32(s.size())));
	}
	/* A hashed positive child, as a lookup would leave it. */
	dentry *positive(dentry *parent, const char *name, u64 ino, unsigned mode)
	{
		dentry *d = fs.child(parent, name);
		// d_add both attaches the inode and hashes the entry. The caller still owns the one
		// reference that came from fs.child.
		d_add(d, fs.inode_of(ino, mode));
		return d;
	}
	std::vector<std::string> stash;
	std::string text(const dentry *d) { return std::string(d->name.name, d->name.len); }
};

TEST_F(Dentries, NamesInlineUpTo43Bytes)
{
	// The two lengths sit on either side of the boundary: 43 characters and a terminator still fit
	// in inline_name, while 44 need storage outside the entry.
	std::string n43(43, 'a'), n44(44, 'b');
	hashed_name q43 = name_in(fs.sb.root, n43), q44 = name_in(fs.sb.root, n44);
	dentry *a = d_alloc(fs.sb.root, &q43);
	dentry *b = d_alloc(fs.sb.root, &q44);
	EXPECT_EQ(a->name.name, reinterpret_cast<const char *>(a->inline_name));
	EXPECT_NE(b->name.name, reinterpret_cast<const char *>(b->inline_name));
	EXPECT_EQ(text(a), n43);
	EXPECT_EQ(text(b), n44);
	// The external copy is terminated as well, although the length is stored beside it.
	EXPECT_EQ(b->name.name[44], '\0');
	// An entry allocated without a parent gets the fixed name "/" and hash 0, since it is not
	// reached through the hash table.
	dentry *anon = dentry_alloc_anon(&fs.sb);
	EXPECT_EQ(text(anon), "/");
	EXPECT_EQ(anon->name.hash, 0u);
	dput(a);
	dput(b);
	dput(anon);
}

TEST_F(Dentries, TemporaryFileNamedInPlace)
{
	std::string n43(43, 't'), n44(44, 'u');
	hashed_name q43 = name_in(fs.sb.root, n43), q44 = name_in(fs.sb.root, n44);
	dentry *d = fs.child(fs.sb.root, "");
	file f = {};
	f.f_path.dentry = d;
	// The length is refused before anything is changed, so the same entry can still take the
	// 43-byte name on the next line.
	EXPECT_EQ(d_mark_tmpfile_name(&f, &q44), -ENAMETOOLONG);
	ASSERT_EQ(d_mark_tmpfile_name(&f, &q43), 0);
	EXPECT_EQ(d->name.name, reinterpret_cast<const char *>(d->inline_name));
	EXPECT_EQ(text(d), n43);
	EXPECT_EQ(d->name.name[43], '\0');
	EXPECT_EQ(d->name.hash, q43.hash);
	/* Only an unhashed negative child with an inline name may be renamed so. */
	dentry *hashed = positive(fs.sb.root, "h", 7, MODE_REG | 0644);
	hashed_name q_ext = name_in(fs.sb.root, n44);
	dentry *external = d_alloc(fs.sb.root, &q_ext);
	dentry *anon = dentry_alloc_anon(&fs.sb);
	// Each one breaks a different condition: the first is hashed and has an inode, the second
	// keeps its 44-byte name outside the entry, and the third was allocated without a parent.
	for (dentry *bad : {hashed, external, anon}) {
		f.f_path.dentry = bad;
		EXPECT_EQ(d_mark_tmpfile_name(&f, &q43), -EINVAL);
	}
	EXPECT_EQ(text(hashed), "h");
	dput(d);
	dput(hashed);
	dput(external);
	dput(anon);
}

TEST_F(Dentries, LookupLockFreeAndLocked)
{
	dentry *d = positive(fs.sb.root, "etc", 2, MODE_DIR | 0755);
	hashed_name q = name_in(fs.sb.root, "etc");
	// Starting from an odd value makes the check below meaningful: an even result can only have
	// been written by the lookup. In a sequence count, odd means that a change is in progress.
	u32 seq = 1;
	rcu_read_lock();
	EXPECT_EQ(dentry_lookup_lockless(fs.sb.root, &q, &seq), d);
	rcu_read_unlock();
	EXPECT_EQ(seq % 2, 0u);
	EXPECT_EQ(d_lookup(fs.sb.root, &q), d);
	// The lockless lookup took no reference. One from creation and one from d_lookup make 2, hence
	// the two dput calls at the end.
	EXPECT_EQ(d_count(d), 2);
	/* The same name under another parent hashes apart and is not found. */
	hashed_name other = name_in(d, "etc");
	EXPECT_EQ(d_lookup(d, &other), nullptr);
	// Unhashing hides the name from lookups but leaves the references alone, so d stays valid
	// until both are dropped.
	d_drop(d);
	EXPECT_EQ(d_lookup(fs.sb.root, &q), nullptr);
	dput(d);
	dput(d);
}

TEST_F(Dentries, SnapshotKeepsTheOldNameAcrossARename)
{
	// At 50 characters the name is external. The snapshot must therefore hold on to that storage,
	// because the rename takes it away from the dentry.
	std::string longname(50, 'x');
	dentry *d = fs.child(fs.sb.root, longname.c_str());
	d_add(d, fs.inode_of(3, MODE_REG));
	dentry_name_snapshot snap;
	take_dentry_name_snapshot(&snap, d);
	dentry *target = fs.child(fs.sb.root, "short");
	// Adding with a null inode gives a hashed negative entry, the usual target of a rename to a
	// name that does not exist yet.
	d_add(target, nullptr);
	d_move(d, target);
	EXPECT_EQ(text(d), "short");
	EXPECT_EQ(std::string(snap.name.name, snap.name.len), longname);
	release_dentry_name_snapshot(&snap);
	host_rcu_quiescent();
	dput(target);
	dput(d);
}

TEST_F(Dentries, RenameSharesAnExternalName)
{
	std::string longname(60, 'e');
	dentry *ext = positive(fs.sb.root, longname.c_str(), 4, MODE_REG);
	dentry *in = positive(fs.sb.root, "in", 5, MODE_REG);
	// The moved entry takes the target's name. Being 60 bytes long it is shared, not copied, so
	// both entries point at the same characters.
	d_move(in, ext);
	EXPECT_EQ(text(in), longname);
	EXPECT_EQ(in->name.name, ext->name.name);
	/* Exchange of an inline and an external name swaps both ways. */
	dentry *a = positive(fs.sb.root, "alpha", 6, MODE_REG);
	dentry *b = positive(fs.sb.root, std::string(45, 'z').c_str(), 7, MODE_REG);
	dentry_exchange(a, b);
	EXPECT_EQ(text(a), std::string(45, 'z'));
	EXPECT_EQ(text(b), "alpha");
	// An inline name lives inside its dentry, so an exchange has to copy the bytes. Swapping
	// pointers would leave b pointing into a.
	EXPECT_EQ(b->name.name, reinterpret_cast<const char *>(b->inline_name));
	for (dentry *d : {ext, in, a, b})
		dput(d);
}

// A nonzero answer from delete_ tells the last dput not to keep the entry.
int refuse_cache(const dentry *)
{
	return 1;
}
constexpr dentry_ops delete_ops = {.delete_ = refuse_cache};

TEST_F(Dentries, LastDputKeepsOrKills)
{
	struct row {
		const char *what;
		u32 flags;
		bool unhash;
		bool killed;
	} rows[] = {
	    {"hashed and positive", 0, false, false},
	    {"don't cache", DF_DONT_CACHE, false, true},
	    {"unhashed", 0, true, true},
	    {"delete says no", DF_OP_DELETE, false, true},
	    {"disconnected", DF_DISCONNECTED, false, true},
	};
	// Separate inode numbers keep the rows from becoming aliases of one another.
	u64 ino = 100;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// Both totals are read before the entry exists. A killed entry brings them back to these
		// values, and a kept one leaves each higher by one.
		long total = dentries_total(), unused = dentries_unused();
		dentry *d = positive(fs.sb.root, r.what, ino++, MODE_REG);
		// The cache learns from DF_OP_DELETE that delete_ is there to be called, so the flag and
		// the ops pointer are set together.
		d->d_flags |= r.flags;
		if (r.flags & DF_OP_DELETE)
			d->ops = &delete_ops;
		if (r.unhash)
			d_drop(d);
		dput(d);
		EXPECT_EQ(dentries_total(), r.killed ? total : total + 1);
		EXPECT_EQ(dentries_unused(), r.killed ? unused : unused + 1);
	}
	/* A second drop after reuse only marks it referenced. */
	hashed_name q = name_in(fs.sb.root, "hashed and positive");
	// Of the five rows only the first left its entry cached. This lookup raises its count from 0
	// to 1, and the dput takes it back to 0 while it is already on the LRU, so the list still
	// counts 1.
	dentry *d = d_lookup(fs.sb.root, &q);
	ASSERT_NE(d, nullptr);
	dput(d);
	EXPECT_TRUE(d->d_flags & DF_REFERENCED);
	EXPECT_EQ(list_lru_count(&fs.sb.dentry_lru), 1u);
}

TEST_F(Dentries, KillingTheLastChildKillsAnUnhashedParent)
{
	dentry *dir = positive(fs.sb.root, "dir", 200, MODE_DIR | 0755);
	dentry *leaf = positive(dir, "leaf", 201, MODE_REG);
	d_drop(dir);
	// The count was 2, one from creation and one held by leaf.
	dput(dir); /* the child still holds it */
	EXPECT_EQ(d_count(dir), 1);
	long total = dentries_total();
	leaf->d_flags |= DF_DONT_CACHE;
	dput(leaf);
	// Killing leaf gives back its reference on dir. That was the last one, and dir is unhashed, so
	// it goes as well: two entries fewer from a single dput.
	EXPECT_EQ(dentries_total(), total - 2);
	EXPECT_EQ(d_count(fs.sb.root), 1);
}

TEST_F(Dentries, ShrinkerRotatesReferencedAndFreesOnlyUnreferenced)
{
	dentry *busy = positive(fs.sb.root, "busy", 300, MODE_REG);
	dentry *idle = positive(fs.sb.root, "idle", 301, MODE_REG);
	dentry *again = positive(fs.sb.root, "again", 302, MODE_REG);
	dput(idle);
	dput(again);
	// Taking the entry up again and dropping it is what sets the mark. The first dput only made it
	// unused.
	dentry_get(again);
	dput(again); /* DF_REFERENCED */
	// One pass meets three states: busy is held and must survive, idle is unused and unmarked and
	// is freed, and again is unused but marked and gets another round.
	fs.shrink();
	hashed_name qi = name_in(fs.sb.root, "idle"), qa = name_in(fs.sb.root, "again");
	EXPECT_EQ(d_lookup(fs.sb.root, &qi), nullptr);
	dentry *a = d_lookup(fs.sb.root, &qa);
	EXPECT_EQ(a, again);
	dput(a);
	EXPECT_EQ(d_count(busy), 1);
	EXPECT_EQ(d_inode(busy)->ino, 300u);
	dput(busy);
}

TEST_F(Dentries, DeleteTurnsNegativeInPlaceWhenAlone)
{
	dentry *d = positive(fs.sb.root, "gone", 400, MODE_REG);
	clear_nlink(d_inode(d));
	// The test is the only holder, so the inode can be detached from the entry. The name stays
	// hashed and can answer later lookups with "does not exist".
	d_delete(d);
	EXPECT_TRUE(d_is_negative(d));
	EXPECT_FALSE(d_unhashed(d));
	dentry *e = positive(fs.sb.root, "shared", 401, MODE_REG);
	// With a second holder the inode may not vanish under it, so d_delete takes the name out of
	// the hash and leaves the entry positive.
	dentry_get(e);
	d_delete(e);
	EXPECT_TRUE(d_is_positive(e));
	EXPECT_TRUE(d_unhashed(e));
	dput(e);
	dput(e);
	dput(d);
	/* With "dentry-negative" at 1 the entry that turns negative is unhashed too. */
	dentry_negative_unhash = 1;
	dentry *f = positive(fs.sb.root, "gone-too", 402, MODE_REG);
	d_delete(f);
	EXPECT_TRUE(d_is_negative(f));
	EXPECT_TRUE(d_unhashed(f));
	// This setting is global; left at 1 it would change how d_delete behaves in later tests.
	dentry_negative_unhash = 0;
	dput(f);
}

/* The second caller of d_alloc_parallel sleeps; its sleep lets this finish the first's lookup. */
struct finish_lookup {
	// The callback takes everything from the single global finisher and ignores its argument, so
	// one lookup at a time can be finished this way.
	rcu_callback rcu;
	dentry *first;
	inode *answer;
	bool ran;
} finisher;

void finish_first_lookup(rcu_callback *)
{
	finisher.ran = true;
	// Adding the entry ends its in-lookup state, which is what the sleeping second caller waits
	// for.
	d_add(finisher.first, finisher.answer);
}

TEST_F(Dentries, ParallelLookupWaitsForTheFirst)
{
	hashed_name q = name_in(fs.sb.root, "racy");
	// With no such name cached, the first caller gets a new entry marked as in lookup and has the
	// duty to finish it.
	dentry *first = d_alloc_parallel(fs.sb.root, &q);
	ASSERT_FALSE(is_error_ptr(first));
	EXPECT_TRUE(d_in_lookup(first));
	finisher = {.first = first, .answer = fs.inode_of(500, MODE_REG), .ran = false};
	// Queued before the second call, because that call sleeps on this very thread and nothing else
	// here would complete the first lookup.
	call_rcu(&finisher.rcu, finish_first_lookup);
	dentry *second = d_alloc_parallel(fs.sb.root, &q);
	EXPECT_TRUE(finisher.ran);
	// The waiter gets the same entry with a reference of its own, hence one dput for each name.
	EXPECT_EQ(second, first);
	EXPECT_FALSE(d_in_lookup(second));
	EXPECT_EQ(d_inode(second)->ino, 500u);
	dput(second);
	dput(first);
	/* Once cached, the answer comes at once. */
	dentry *third = d_alloc_parallel(fs.sb.root, &q);
	EXPECT_EQ(third, first);
	dput(third);
}

TEST_F(Dentries, SpliceMovesAConnectedDirectory)
{
	dentry *a = positive(fs.sb.root, "a", 600, MODE_DIR | 0755);
	dentry *sub = positive(a, "sub", 601, MODE_DIR | 0755);
	/* A lookup elsewhere answers with the same directory inode. */
	dentry *b = fs.child(fs.sb.root, "b");
	// Inode 601 already belongs to sub, and a directory may have only one place in the tree. So
	// sub is moved to where b would have gone, and sub is returned in place of b.
	dentry *res = d_splice_alias(fs.inode_of(601, MODE_DIR), b);
	EXPECT_EQ(res, sub);
	EXPECT_EQ(sub->parent, fs.sb.root);
	EXPECT_EQ(text(sub), "b");
	hashed_name qsub = name_in(a, "sub");
	EXPECT_EQ(d_lookup(a, &qsub), nullptr);
	dput(res);
	dput(b);

	/* Busy old parent: the move cannot be made without sleeping. */
	dentry *c = positive(a, "c", 602, MODE_DIR | 0755);
	// Taking c away from a needs this lock. The thread making the splice is the one holding it, so
	// waiting would never end; the call has to give up and leave c where it is.
	down_write(&d_inode(a)->i_rwsem);
	dentry *d = fs.child(fs.sb.root, "d");
	EXPECT_EQ(ptr_error(d_splice_alias(fs.inode_of(602, MODE_DIR), d)), -ESTALE);
	up_write(&d_inode(a)->i_rwsem);
	EXPECT_EQ(c->parent, a);
	dput(d);

	/* An ancestor of the name looked up would make a loop. */
	printk_capture cap;
	// The name lies at a/c/loop and inode 600 is a itself. Moving a below c would cut both off
	// from the root.
	dentry *inside = fs.child(c, "loop");
	EXPECT_EQ(ptr_error(d_splice_alias(fs.inode_of(600, MODE_DIR), inside)), -ELOOP);
	EXPECT_NE(cap.text().find("VFS: Lookup of 'loop' in fakefs fakefs would have caused loop"),
		  std::string::npos);
	dput(inside);
	dput(c);
	dput(sub);
	dput(a);
}

TEST_F(Dentries, SubdirAndMountMarks)
{
	dentry *a = positive(fs.sb.root, "m", 700, MODE_DIR | 0755);
	dentry *b = positive(a, "n", 701, MODE_DIR | 0755);
	// An entry counts as lying within itself.
	EXPECT_TRUE(is_subdir(b, b));
	EXPECT_TRUE(is_subdir(b, a));
	EXPECT_FALSE(is_subdir(a, b));
	EXPECT_EQ(dentry_mark_mounted(b), 0);
	EXPECT_EQ(dentry_mark_mounted(b), -EBUSY);
	// The entry c made next is itself hashed, yet marking it fails because its parent a is not: a
	// mount point must be reachable all the way up.
	d_drop(a);
	dentry *c = positive(a, "o", 702, MODE_DIR | 0755);
	EXPECT_EQ(dentry_mark_mounted(c), -ENOENT);
	// No mount stands behind the mark, so it is cleared by hand before the entry is dropped.
	b->d_flags &= ~DF_MOUNTED;
	dput(c);
	dput(b);
	dput(a);
}

TEST_F(Dentries, UnmountReportsBusyEntries)
{
	printk_capture cap;
	dentry *open = positive(fs.sb.root, "open-file", 800, MODE_REG);
	dentry *idle = positive(fs.sb.root, "idle-file", 801, MODE_REG);
	// Now unused but still cached, so the unmount can discard it. Only open-file keeps a
	// reference, the (1) in the message.
	dput(idle);
	dentry_get(fs.sb.root);
	dentry *root = fs.sb.root;
	dentry_cache_umount(&fs.sb);
	EXPECT_NE(cap.text().find("still in use (1) [unmount of fakefs fakefs]"),
		  std::string::npos);
	/* Repair for the fixture's own teardown: the open file closes late. */
	dput(open);
	(void)root;
	fs.sb.root = nullptr;
}

TEST_F(Dentries, FormattedNames)
{
	dentry *dir = positive(fs.sb.root, "dir", 900, MODE_DIR | 0755);
	dentry *leaf = positive(dir, "leaf", 901, MODE_REG);
	// The digit after %pd is the number of path components, counted from the end. For leaf, 3
	// already reaches the root, so 4 prints the same. Width and precision act on the whole text:
	// "%.5pd2" cuts "dir/leaf" to "dir/l". The bar makes trailing spaces visible.
	struct {
		const char *fmt;
		const dentry *d;
		const char *text;
	} rows[] = {
	    {"%pd", leaf, "leaf"},        {"%pd2", leaf, "dir/leaf"},  {"%pd3", leaf, "/dir/leaf"},
	    {"%pd4", leaf, "/dir/leaf"},  {"%pd", fs.sb.root, "/"},    {"%pd2", dir, "/dir"},
	    {"%8pd|", leaf, "    leaf|"}, {"%-6pd|", leaf, "leaf  |"}, {"%.5pd2", leaf, "dir/l"},
	    {"%pd", nullptr, "(null)"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.fmt);
		char buf[64];
		KLIBC(snprintf)(buf, sizeof(buf), r.fmt, r.d);
		EXPECT_STREQ(buf, r.text);
	}
	dput(leaf);
	dput(dir);
}

TEST_F(Dentries, AliasesPersistenceAndCaseFolding)
{
	/* A non-directory's only, unhashed alias is not found; a directory's is. */
	inode *reg = fs.inode_of(1000, MODE_REG);
	dentry *r = fs.child(fs.sb.root, "r");
	// Unlike d_add, this attaches the inode without hashing the entry, which is the case wanted
	// here.
	d_instantiate(r, reg);
	EXPECT_EQ(d_find_alias(reg), nullptr);
	inode *dir = fs.inode_of(1001, MODE_DIR | 0755);
	dentry *dd = fs.child(fs.sb.root, "dd");
	d_instantiate(dd, dir);
	// The alias comes back with a new reference, so dd is dropped twice.
	EXPECT_EQ(d_find_alias(dir), dd);
	dput(dd);

	/* Two obtains of one inode give one disconnected dentry. */
	inode *orphan = fs.inode_of(1002, MODE_REG);
	// Each d_obtain_alias uses up one inode reference, even when it returns an existing dentry;
	// two calls need two.
	ihold(orphan);
	dentry *o1 = d_obtain_alias(orphan);
	dentry *o2 = d_obtain_alias(orphan);
	EXPECT_EQ(o1, o2);
	EXPECT_TRUE(o1->d_flags & DF_DISCONNECTED);
	EXPECT_EQ(ptr_error(d_obtain_alias(nullptr)), -ESTALE);
	dput(o1);
	dput(o2);

	/* The pinning reference of a persistent entry is its last: dropping it kills at once. */
	long total = dentries_total();
	dentry *p = fs.child(fs.sb.root, "pinned");
	// The pin is a reference of the cache's own. After the test's dput the entry therefore still
	// exists, and d_make_discardable gives the pin back.
	d_make_persistent(p, fs.inode_of(1003, MODE_REG));
	dput(p);
	EXPECT_EQ(dentries_total(), total + 1);
	d_make_discardable(p);
	EXPECT_EQ(dentries_total(), total);

	dput(r);
	dput(dd);
}

/* Names compared without regard to case. */
int fold_compare(const dentry *, u32 len, const char *str, const hashed_name *name)
{
	if (len != name->len)
		return 1;
	// Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form: 'R' is 0x52 and
	// becomes 0x72, 'r'.
	for (u32 k = 0; k < len; k++)
		if ((str[k] | 0x20) != (name->name[k] | 0x20))
			return 1;
	return 0;
}
// Folds just as fold_compare does. If names that compare equal hashed differently, the lookup
// would search the wrong chain and never reach the comparison.
int fold_hash(const dentry *parent, hashed_name *name)
{
	char lower[64];
	for (u32 k = 0; k < name->len && k < sizeof(lower); k++)
		lower[k] = char(name->name[k] | 0x20);
	name->hash = full_name_hash(parent, lower, name->len);
	return 0;
}
constexpr dentry_ops fold_ops = {.hash = fold_hash, .compare = fold_compare};

TEST_F(Dentries, CaseFoldingParentAndCaseInsensitiveAdd)
{
	dentry *dir = positive(fs.sb.root, "fold", 1100, MODE_DIR | 0755);
	// Names are hashed and compared by the ops of the directory they are in, so these go on the
	// parent and not on the children.
	dir->ops = &fold_ops;
	dir->d_flags |= DF_OP_HASH | DF_OP_COMPARE;
	hashed_name stored = hashed_name_of("README", 6, 0);
	ASSERT_EQ(fold_hash(dir, &stored), 0);
	dentry *d = d_alloc(dir, &stored);
	d_add(d, fs.inode_of(1101, MODE_REG));
	// The hash is left at 0 because dentry_hash_lookup first computes it through the parent's
	// fold_hash. "readme" then lands where "README" was stored.
	hashed_name asked = hashed_name_of("readme", 6, 0);
	EXPECT_EQ(dentry_hash_lookup(dir, &asked), d);
	/* d_add_ci finds the stored form cached and leaves the given entry alone. */
	hashed_name again = hashed_name_of("ReadMe", 6, 0);
	dentry *given = fs.child(dir, "rEADME");
	dentry *res = d_add_ci(given, fs.inode_of(1101, MODE_REG), &again);
	EXPECT_EQ(res, d);
	EXPECT_TRUE(d_is_negative(given));
	dput(res);
	dput(given);
	dput(d);
	dput(d);
	dput(dir);
}

TEST_F(Dentries, ShrinkParentKillsOnlyUnusedDescendants)
{
	dentry *top = positive(fs.sb.root, "top", 1200, MODE_DIR | 0755);
	dentry *mid = positive(top, "mid", 1201, MODE_DIR | 0755);
	dentry *busy = positive(mid, "busy", 1202, MODE_REG);
	dentry *idle = positive(mid, "idle", 1203, MODE_REG);
	dentry *idle2 = positive(top, "idle2", 1204, MODE_REG);
	dput(idle);
	dput(idle2);
	// From here mid is held only by its children. Once idle is gone, busy still keeps it alive.
	dput(mid);
	long total = dentries_total();
	shrink_dcache_parent(top);
	// The two are idle and idle2, found at different depths.
	EXPECT_EQ(dentries_total(), total - 2);
	hashed_name q = name_in(mid, "busy");
	dentry *b = d_lookup(mid, &q);
	EXPECT_EQ(b, busy);
	dput(b);
	dput(busy);
	dput(top);
}

TEST_F(Dentries, TableLookupThroughTheCache)
{
	static constexpr table_fs_entry entries[] = {{"usr", 1300, MODE_DIR | 0755},
						     {"README", 1301, MODE_REG | 0644}};
	fs.table = {entries, 2};
	dentry *usr = table_fs_walk_one(fs.sb.root, "usr");
	ASSERT_FALSE(is_error_ptr(usr));
	EXPECT_TRUE(d_is_dir(usr));
	EXPECT_EQ(d_inode(usr)->ino, 1300u);
	// A miss is remembered as a hashed negative entry, so a missing name also needs the table only
	// once.
	dentry *none = table_fs_walk_one(fs.sb.root, "nothing");
	EXPECT_TRUE(d_is_negative(none));
	EXPECT_FALSE(d_unhashed(none));
	/* The second walk is answered from the cache: the same entries. */
	EXPECT_EQ(table_fs_walk_one(fs.sb.root, "usr"), usr);
	EXPECT_EQ(table_fs_walk_one(fs.sb.root, "nothing"), none);
	EXPECT_EQ(d_count(usr), 2);
	// Each entry is listed twice because both walks returned a reference.
	for (dentry *d : {usr, usr, none, none})
		dput(d);
	fs.table = {};
}

TEST(DentryHash, NameHashAndPressure)
{
	/* h = ((0 + (0x61 << 4) + (0x61 >> 4)) * 11) * 0x61C88647 for "a" with salt 0. */
	u32 h = ((0x610u + 6u) * 11u) * 0x61C88647u;
	EXPECT_EQ(full_name_hash(nullptr, "a", 1), h);
	// The length goes in the upper 32 bits and the hash in the lower 32, so a single 64-bit
	// comparison covers both.
	EXPECT_EQ(hashlen_string(nullptr, "a"), (u64(1) << 32) | h);
	EXPECT_EQ(vfs_pressure_ratio(1000), 1000u);
	super_block sb{};
	static constexpr dentry_ops ops = {
	    .revalidate = [](inode *, const hashed_name *, dentry *, unsigned) { return 1; },
	    .hash = [](const dentry *, hashed_name *) { return 0; }};
	set_default_d_op(&sb, &ops);
	// The flags are derived from which callbacks are set: two of them here, and two bits, 0x4 and
	// 0x1.
	EXPECT_EQ(sb.dentry_default_flags, 0x5u);
}

} // namespace
