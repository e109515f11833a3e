/*
 * The settings tree: the table checks and their messages, shared and
 * skipped path components, duplicates, permanently empty directories,
 * removal waiting for a running handler, the read and write limits, and a
 * namespace set reached through the shared tree's links. A running handler
 * is played by a grace-period callback queued by the test, which runs when
 * the remover sleeps.
 */
#include <norva/errno.h>
#include <norva/rcupdate.h>
#include <norva/sysctl.h>

#include "proc_sysctl_internal.h"

#include "../../lib/printk_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

int value_a = 1, value_b = 2;
u8 small_value;
// One more than a u8 can hold, so a range with this limit must be refused.
unsigned limit_256 = 256;

sysctl_table_entry entry(const char *name, void *data, int maxlen, u16 mode, sysctl_handler h)
{
	return {name, data, maxlen, mode, h, nullptr, nullptr, nullptr};
}

// Registers a table and returns the outcome line followed by all that was logged, so one string
// can be searched for both. Without out the table is unregistered again at once and the tree is
// left as it was; with out the caller takes over the header.
std::string registration_log(const char *path, const sysctl_table_entry *t, size_t n,
			     sysctl_table_header **out = nullptr)
{
	// Must exist before the registration, or the messages would not land in it.
	printk_capture cap;
	sysctl_table_header *h = register_sysctl_sz(path, t, n);
	if (out)
		*out = h;
	else
		unregister_sysctl_table(h);
	return (h ? "registered\n" : "refused\n") + cap.text();
}

bool has(const std::string &log, const std::string &text)
{
	return log.find(text) != std::string::npos;
}

TEST(SettingsTree, TableChecksCollectEveryReason)
{
	sysctl_table_entry ok = entry("ok", &value_a, sizeof(int), 0644, proc_dointvec);
	EXPECT_EQ(registration_log("checks", &ok, 1), "registered\n");

	// The execute bits in 0755 are the only thing wrong with this entry.
	sysctl_table_entry bogus = entry("bogus", &value_a, sizeof(int), 0755, proc_dointvec);
	std::string log = registration_log("checks", &bogus, 1);
	EXPECT_TRUE(has(log, "refused\n"));
	EXPECT_TRUE(has(log, "sysctl table check failed: checks/bogus bogus .mode 0755\n")) << log;

	// The first entry has one fault, the limit of 256. The second has two, that limit and a length
	// of 4 where a single byte is expected. One registration must therefore log three reasons,
	// which shows that the check goes on after the first.
	sysctl_table_entry u8s[2] = {entry("u8", &small_value, 1, 0644, proc_dou8vec_minmax),
				     entry("u8wide", &small_value, 4, 0644, proc_dou8vec_minmax)};
	u8s[0].range_max = &limit_256;
	u8s[1].range_max = &limit_256;
	log = registration_log("checks", u8s, 2);
	EXPECT_TRUE(has(log, "checks/u8 range value too large for proc_dou8vec_minmax")) << log;
	EXPECT_TRUE(has(log, "checks/u8wide array not allowed")) << log;
	EXPECT_TRUE(has(log, "checks/u8wide range value too large")) << "every reason is logged";

	// Each entry lacks just one thing: its name, its data or its handler.
	sysctl_table_entry missing[3] = {entry(nullptr, &value_a, 4, 0644, proc_dointvec),
					 entry("nodata", nullptr, 4, 0644, proc_dointvec),
					 entry("nohandler", &value_a, 4, 0644, nullptr)};
	log = registration_log("checks", missing, 3);
	EXPECT_TRUE(has(log, "procname is null"));
	EXPECT_TRUE(has(log, "checks/nodata No data"));
	EXPECT_TRUE(has(log, "checks/nohandler No proc_handler"));

	/* A handler of its own is not checked for a value or a length. */
	sysctl_table_entry own = entry("own", nullptr, 0, 0644, sysctl_large_bitmap_handler);
	EXPECT_EQ(registration_log("checks", &own, 1), "registered\n");
}

TEST(SettingsTree, PathsShareDirectoriesAndDuplicatesLeaveTheFirst)
{
	sysctl_table_entry a = entry("a", &value_a, sizeof(int), 0644, proc_dointvec);
	sysctl_table_entry b = entry("b", &value_b, sizeof(int), 0644, proc_dointvec);
	// Empty components are skipped, so "a//b/" names the same directory as "a/b" in the next line.
	sysctl_table_header *ha = register_sysctl_sz("a//b/", &a, 1);
	sysctl_table_header *hb = register_sysctl_sz("a/b", &b, 1);
	ASSERT_NE(ha, nullptr);
	ASSERT_NE(hb, nullptr);
	// The lookup returns the address of the caller's own table entry, so comparing pointers tells
	// which registration answered.
	EXPECT_EQ(sysctl_entry_find("a/b/a"), &a);
	EXPECT_EQ(sysctl_entry_find("a/b/b"), &b);
	EXPECT_EQ(ha->parent_dir, hb->parent_dir) << "one directory for both";

	// Same name but another address and value, so the pointer check after the refusal can tell the
	// two entries apart.
	sysctl_table_entry again = entry("a", &value_b, sizeof(int), 0644, proc_dointvec);
	std::string log = registration_log("a/b", &again, 1);
	EXPECT_TRUE(has(log, "refused\n"));
	EXPECT_TRUE(has(log, "sysctl duplicate entry: /a/b/a\n")) << log;
	EXPECT_EQ(sysctl_entry_find("a/b/a"), &a) << "the first stays intact";

	sysctl_table_entry file = entry("f", &value_a, sizeof(int), 0644, proc_dointvec);
	sysctl_table_header *hf = register_sysctl_sz("a", &file, 1);
	// "a/f" is a file, so no directory can be made below it; the -20 in the message is -ENOTDIR.
	log = registration_log("a/f/x", &b, 1);
	EXPECT_TRUE(has(log, "sysctl could not get directory: /a/f -20")) << log;
	unregister_sysctl_table(hf);

	// Takes only ha's entry away; hb still holds the directory both were sharing.
	unregister_sysctl_table(ha);
	EXPECT_EQ(sysctl_entry_find("a/b/a"), nullptr);
	EXPECT_NE(sysctl_entry_find("a/b"), nullptr) << "the directory lives while b is there";
	// With the last table gone, the removal climbs: "b" goes, and then "a", which has become
	// empty.
	unregister_sysctl_table(hb);
	EXPECT_EQ(sysctl_entry_find("a/b"), nullptr) << "the last registration below removes it";
	EXPECT_EQ(sysctl_entry_find("a"), nullptr);
}

TEST(SettingsTree, APermanentlyEmptyDirectoryTakesNothing)
{
	sysctl_table_header *mount_point = sysctl_register_empty_dir("fs/binfmt_misc");
	// The returned header is what keeps the directory permanently empty; unregistering it below
	// makes the same path usable again.
	ASSERT_NE(mount_point, nullptr);
	sysctl_table_entry a = entry("a", &value_a, sizeof(int), 0644, proc_dointvec);
	std::string log = registration_log("fs/binfmt_misc", &a, 1);
	EXPECT_TRUE(has(log, "refused\n")) << log;
	// A path through the empty directory fails as well, as "sub" cannot be made in it; -30 is
	// -EROFS.
	log = registration_log("fs/binfmt_misc/sub", &a, 1);
	EXPECT_TRUE(has(log, "sysctl could not get directory: /fs/binfmt_misc/sub -30")) << log;
	unregister_sysctl_table(mount_point);
	EXPECT_TRUE(has(registration_log("fs/binfmt_misc", &a, 1), "registered\n"));
}

/* What a handler does while the table is unregistered: it finishes after the remover waits. */
struct running_access {
	rcu_callback head;
	sysctl_table_header *table;
	bool ended;
};

// The flag is set before the use is given back, because that may let the remover go on, and the
// test reads the flag as soon as the remover returns.
void access_ends(rcu_callback *h)
{
	auto *a = record_of(h, running_access, head);
	a->ended = true;
	sysctl_head_unuse(a->table);
}

// The test holds two things on the header: a use count, which removal has to wait for, and a
// memory reference, which lets the header be examined after removal.
TEST(SettingsTree, RemovalWaitsForARunningHandler)
{
	sysctl_table_entry a = entry("wait", &value_a, sizeof(int), 0644, proc_dointvec);
	sysctl_table_header *h = register_sysctl_sz("removal", &a, 1);
	ASSERT_NE(h, nullptr);
	/* Keeps the memory as an open file's inode would. */
	h->mem_refs++;
	ASSERT_TRUE(sysctl_head_use(h)) << "a read is in its handler";
	running_access read = {{}, h, false};
	// Queued but not yet run: the callback gets its turn when unregistration sleeps. The record
	// lives on this stack, so it must have run before the test ends, and the wait sees to that.
	call_rcu(&read.head, access_ends);
	unregister_sysctl_table(h);
	EXPECT_TRUE(read.ended) << "unregistration returned after the handler";
	char buf[16];
	s64 pos = 0;
	// The header's memory is still there but it takes no new use, so the access fails before the
	// handler is reached.
	EXPECT_EQ(sysctl_entry_rw(h, &a, buf, sizeof(buf), &pos, false), -ENOENT);
	EXPECT_EQ(sysctl_entry_find("removal/wait"), nullptr);
	// Gives back the reference taken by hand above; h is gone after this.
	sysctl_head_mem_put(h);
}

// Claims two bytes whatever count it was given, so a caller that passes on the handler's count can
// be told from one that returns the requested size.
int short_handler(const sysctl_table_entry *, int, char *, size_t *lenp, s64 *)
{
	*lenp = 2;
	return 0;
}

TEST(SettingsTree, ReadsAndWritesThroughTheHandler)
{
	sysctl_table_entry t[3] = {entry("value", &value_a, sizeof(int), 0644, proc_dointvec),
				   entry("short", nullptr, 0, 0644, short_handler),
				   entry("ro", &value_b, sizeof(int), 0444, proc_dointvec)};
	sysctl_table_header *h = register_sysctl_sz("rw", t, 3);
	ASSERT_NE(h, nullptr);
	char buf[16] = "41\n";
	s64 pos = 0;
	EXPECT_EQ(sysctl_entry_rw(h, &t[0], buf, 3, &pos, true), 3);
	EXPECT_EQ(value_a, 41);
	// Each call moves pos on, and the handler works from it, so every step starts again at 0.
	pos = 0;
	// Clears the written text, so the comparison below sees only what the read put there, with
	// zeros behind it to end the string.
	memset(buf, 0, sizeof(buf));
	// Sixteen bytes are asked for and three come back: two digits and the newline.
	EXPECT_EQ(sysctl_entry_rw(h, &t[0], buf, sizeof(buf), &pos, false), 3);
	EXPECT_STREQ(buf, "41\n");
	pos = 0;
	EXPECT_EQ(sysctl_entry_rw(h, &t[1], buf, 5, &pos, true), 2)
	    << "the handler's smaller count";
	pos = 0;
	// The entry's mode counts here too, without any file or inode in between; the refusal is
	// -EPERM.
	EXPECT_EQ(sysctl_entry_rw(h, &t[2], buf, 2, &pos, true), -EPERM) << "no write bit";
	pos = 0;
	// The null buffer shows that the size is refused before a byte is copied.
	EXPECT_EQ(sysctl_entry_rw(h, &t[0], nullptr, 0x400000, &pos, true), -ENOMEM);
	unregister_sysctl_table(h);
}

/* A namespace's own set, chosen for every caller while `in_namespace` is set. */
bool in_namespace;
sysctl_root ns_root;
sysctl_set ns_set;

// The tree calls this on lookups, so changing in_namespace takes effect on the next one.
sysctl_set *ns_set_for_caller(sysctl_root *root)
{
	return in_namespace ? &ns_set : &root->default_set;
}

TEST(SettingsTree, NamespaceSetsAreReachedThroughLinks)
{
	ns_root.set_for_caller = ns_set_for_caller;
	// Both sets belong to ns_root: default_set is what callers outside the namespace get, and it
	// stays empty.
	sysctl_set_init(&ns_root.default_set, &ns_root, nullptr);
	sysctl_set_init(&ns_set, &ns_root, nullptr);
	/* The shared tree must hold the directory the namespace's tables link from. */
	sysctl_table_entry top = entry("shared", &value_b, sizeof(int), 0644, proc_dointvec);
	sysctl_table_header *shared = register_sysctl_sz("user", &top, 1);
	sysctl_table_entry own = entry("max_things", &value_a, sizeof(int), 0644, proc_dointvec);
	// The entry lives in ns_set, while the shared "user" directory gets a link of the same name
	// for lookups to follow.
	sysctl_table_header *h = sysctl_register_table_in_set(&ns_set, "user", &own, 1);
	ASSERT_NE(h, nullptr);

	in_namespace = true;
	EXPECT_EQ(sysctl_entry_find("user/max_things"), &own) << "the link leads into the set";
	in_namespace = false;
	EXPECT_EQ(sysctl_entry_find("user/max_things"), nullptr) << "the default set has none";

	unregister_sysctl_table(h);
	// Switched back on so that the null below can only come from the link's removal, not from the
	// choice of the default set.
	in_namespace = true;
	EXPECT_EQ(sysctl_entry_find("user/max_things"), nullptr) << "the link went with it";
	in_namespace = false;
	// The set has to be empty by now, so its table was unregistered first.
	sysctl_set_retire(&ns_set);
	unregister_sysctl_table(shared);
}

} // namespace
