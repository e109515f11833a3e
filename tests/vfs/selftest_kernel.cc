/*
 * The VFS object test kernel (kimage-vfs-test): the real kernel whose late
 * scheduler set-up is followed by a kernel thread that works the dentry
 * and inode caches over a test-only super block, whose directory lookup
 * answers from a table of names. It allocates and hashes dentries and
 * inodes through parallel lookups, looks names up lock-free and locked,
 * unlinks and renames some, then runs the super block's shrinker at
 * priority 0 and checks that only the unreferenced objects went. It prints
 * "vfs objects selftest: N passed, M failed", then stops.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/kthread.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/shrinker.h>
#include <norva/string.h>

#include "table_fs.h"
#include "../harness/test_checks.h"

extern "C" void __real_sched_late_init(void);
extern "C" void __wrap_sched_late_init(void);

namespace
{

test_checks checks = {"vfs objects selftest", true, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

/* The directory of the test file system; "missing" has no entry (a negative answer). */
constexpr table_fs_entry table[] = {
    {"bin", 2, MODE_DIR | 0755},
    {"etc", 3, MODE_DIR | 0755},
    {"hosts", 4, MODE_REG | 0644},
    {"passwd", 5, MODE_REG | 0644},
    {"motd", 6, MODE_REG | 0644},
    {"a-name-long-enough-to-need-its-own-record", 7, MODE_REG | 0600},
};
constexpr table_fs_data table_data = {table, ARRAY_SIZE(table)};

super_block sb;
constexpr fs_type type = {.name = "vfs-selftest", .flags = 0};

dentry *lookup(dentry *parent, const char *s)
{
	return table_fs_walk_one(parent, s);
}

bool cached(dentry *parent, const char *s)
{
	hashed_name q = table_fs_name(parent, s);
	u32 seq;
	rcu_read_lock();
	bool found = dentry_lookup_lockless(parent, &q, &seq) != nullptr;
	rcu_read_unlock();
	return found;
}

void run(void)
{
	check("the super block's caches", super_caches_init(&sb, type.name) == 0);
	sb.type = &type;
	sb.fs_info = const_cast<table_fs_data *>(&table_data);
	sb.blocksize_bits = 12;
	sb.flags |= SB_F_BORN | SB_F_ACTIVE;
	sb.root = d_make_root(table_fs_inode(&sb, 1, MODE_DIR | 0755));
	dentry *root = sb.root;
	long dentries0 = dentries_total(), inodes0 = inodes_in_existence();

	dentry *got[ARRAY_SIZE(table)];
	bool all = true;
	for (unsigned k = 0; k < ARRAY_SIZE(table); k++) {
		got[k] = lookup(root, table[k].name);
		all &= !is_error_ptr(got[k]) && d_inode(got[k]) &&
		       d_inode(got[k])->ino == table[k].ino;
	}
	check("every table name looks up positive", all);
	dentry *missing = lookup(root, "missing");
	check("a name outside the table is a negative entry",
	      !is_error_ptr(missing) && d_is_negative(missing) && !d_unhashed(missing));
	check("dentries and inodes were counted",
	      dentries_total() == dentries0 + long(ARRAY_SIZE(table)) + 1 &&
		  inodes_in_existence() == inodes0 + long(ARRAY_SIZE(table)));

	all = true;
	for (const table_fs_entry &e : table)
		all &= cached(root, e.name);
	check("lock-free lookups hit every name", all);
	hashed_name q = table_fs_name(root, "etc");
	dentry *etc = d_lookup(root, &q);
	check("a locked lookup returns the same entry", etc == got[1]);
	dput(etc);
	check("a second lookup is answered from the cache", lookup(root, "hosts") == got[2]);
	dput(got[2]);

	/* Unlink "motd" (ours is the only reference): it turns negative in place. */
	clear_nlink(d_inode(got[4]));
	d_delete(got[4]);
	check("an unlinked name becomes negative", d_is_negative(got[4]));
	/* Rename "passwd" onto a new name. */
	dentry *target = lookup(root, "shadow");
	d_move(got[3], target);
	check("a renamed entry is found under its new name only",
	      cached(root, "shadow") && !cached(root, "passwd") && d_inode(got[3])->ino == 5);
	dput(target);

	/* Keep "etc" and the long name referenced; drop everything else. */
	constexpr unsigned dropped[] = {0, 2, 3, 4};
	for (unsigned k : dropped)
		dput(got[k]);
	dput(missing);
	dentry *busy[] = {got[1], got[5]};
	inode *busy_inodes[] = {d_inode(got[1]), d_inode(got[5])};
	check("unreferenced entries stay cached until pressure",
	      cached(root, "bin") && cached(root, "shadow"));

	/* Two passes: the second takes what the first rotated. */
	shrinkers_scan_all(GFP_KERNEL, 0, nullptr, 0);
	shrinkers_scan_all(GFP_KERNEL, 0, nullptr, 0);
	check("the shrinker freed the unreferenced dentries",
	      !cached(root, "bin") && !cached(root, "hosts") && !cached(root, "shadow") &&
		  !cached(root, "motd") && !cached(root, "missing"));
	check("the referenced dentries survived",
	      cached(root, "etc") && cached(root, table[5].name) && d_count(busy[0]) == 1 &&
		  d_count(busy[1]) == 1);
	check("the unreferenced inodes went",
	      !inode_hash_peek_ino(&sb, 2) && !inode_hash_peek_ino(&sb, 4) &&
		  !inode_hash_peek_ino(&sb, 5) && !inode_hash_peek_ino(&sb, 6));
	check("the referenced inodes stayed", inode_hash_peek_ino(&sb, 3) == busy_inodes[0] &&
						  inode_hash_peek_ino(&sb, 7) == busy_inodes[1]);
	check("the counts are back to the referenced objects",
	      dentries_total() == dentries0 + 2 && inodes_in_existence() == inodes0 + 2);
	for (dentry *d : busy)
		dput(d);
}

int selftest_thread(void *)
{
	run();
	test_checks_report(checks);
	panic("vfs objects selftest: finished");
}

} // namespace

extern "C" {

void __wrap_sched_late_init(void)
{
	__real_sched_late_init();
	int pid = kernel_thread_create(selftest_thread, nullptr, "vfs-selftest", 0);
	BUG_ON(pid < 0);
	idle_task_enter_loop(0);
}
}
