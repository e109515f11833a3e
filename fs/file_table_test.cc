/*
 * Open-file objects: the file limit and the privileged pass, the release of
 * a never-opened file, the deferred release (on return to user space, or
 * through the work item from a kernel thread), and the reference word.
 */
#include "files_test_fixture.h"

#include <asm/host_capability.h>
#include <norva/dcache.h>
#include <norva/sprintf.h>
#include <norva/sysctl.h>

#include "../lib/printk_capture.h"

#include <cstdio>
#include <cstring>

namespace
{

using Files = FilesWorld;

TEST_F(Files, LimitRefusesUnprivilegedAndLetsPrivilegedPass)
{
	unsigned long saved = file_limits[2];
	s64 before = open_file_count;
	file_limits[2] = static_cast<unsigned long>(before);
	unsigned long long caps = host_capabilities;
	host_capabilities = 0;
	EXPECT_EQ(file_alloc_empty(0, current_cred()), error_ptr<file>(-ENFILE));
	EXPECT_EQ(file_alloc_empty(0, current_cred()), error_ptr<file>(-ENFILE));
	EXPECT_EQ(open_file_count, before);
	host_capabilities = caps;
	file *f = file_alloc_empty(0, current_cred());
	ASSERT_FALSE(is_error_ptr(f)) << "the administrator is never refused";
	EXPECT_EQ(open_file_count, before + 1);
	file_limits[2] = saved;
	fput(f);
	EXPECT_EQ(open_file_count, before) << "a file never opened is freed at once";
	EXPECT_EQ(releases, 0);
}

TEST_F(Files, LimitMessageOncePerNewHigh)
{
	unsigned long saved = file_limits[2];
	unsigned long long caps = host_capabilities;
	file *raised[2];
	for (file *&extra : raised) {
		/* A count above any reported before: the next refusal is a new high. */
		host_capabilities = caps;
		extra = file_alloc_empty(0, current_cred());
		ASSERT_FALSE(is_error_ptr(extra));
		host_capabilities = 0;
		file_limits[2] = static_cast<unsigned long>(open_file_count);
		printk_capture cap;
		EXPECT_EQ(file_alloc_empty(0, current_cred()), error_ptr<file>(-ENFILE));
		EXPECT_EQ(file_alloc_empty(0, current_cred()), error_ptr<file>(-ENFILE));
		std::string text = cap.text();
		size_t first = text.find("VFS: file-max limit");
		EXPECT_NE(first, std::string::npos);
		EXPECT_EQ(text.find("VFS: file-max limit", first + 1), std::string::npos)
		    << "a second failure at the same count prints nothing";
	}
	host_capabilities = caps;
	file_limits[2] = saved;
	for (file *extra : raised)
		fput(extra);
}

TEST_F(Files, FilesPrintAsTheirDentrysName)
{
	alignas(dentry) static unsigned char store[2][sizeof(dentry)];
	auto *root = reinterpret_cast<dentry *>(store[0]);
	auto *child = reinterpret_cast<dentry *>(store[1]);
	root->parent = root;
	root->name.name = "/";
	child->parent = root;
	child->name.name = "notes";
	file f{};
	f.f_path.dentry = child;
	char buf[64];
	KLIBC(snprintf)(buf, sizeof(buf), "[%pD]", &f);
	EXPECT_STREQ(buf, "[notes]");
}

TEST_F(Files, ModeFollowsTheAccessMode)
{
	const struct {
		u32 flags, mode;
	} cases[] = {{0, FM_READ}, {1, FM_WRITE}, {2, FM_READ | FM_WRITE}};
	for (const auto &c : cases) {
		file *f = file_alloc_empty(c.flags, current_cred());
		ASSERT_FALSE(is_error_ptr(f));
		EXPECT_EQ(f->mode, c.mode | FM_NOTIFY_ON);
		EXPECT_EQ(file_ref_read(f), 1u);
		fput(f);
	}
	file *u = file_alloc_empty_unaccounted(0, current_cred());
	s64 before = open_file_count;
	EXPECT_TRUE(u->mode & FM_UNACCOUNTED);
	fput(u);
	EXPECT_EQ(open_file_count, before);
}

TEST_F(Files, UserTaskReleasesOnReturnToUserSpace)
{
	file *f = opened_file();
	get_file(f);
	fput(f);
	EXPECT_EQ(releases, 0);
	fput(f);
	EXPECT_EQ(releases, 0) << "deferred to the return to user space";
	task_work_run_pending();
	EXPECT_EQ(releases, 1);
}

TEST_F(Files, KernelThreadReleasesThroughTheWorkItem)
{
	init_task.flags |= TASK_FLAG_KERNEL_THREAD;
	file *a = opened_file();
	file *b = opened_file();
	fput(a);
	fput(b);
	task_work_run_pending();
	EXPECT_EQ(releases, 0) << "no task work for a kernel thread";
	deferred_file_release_flush();
	EXPECT_EQ(releases, 2);
}

TEST_F(Files, CloseFastPathAndSyncPut)
{
	file *f = opened_file();
	file_put_on_close_sync(f);
	EXPECT_EQ(releases, 1);
	file *g = opened_file();
	get_file(g);
	file_put_on_close_sync(g);
	EXPECT_EQ(releases, 1) << "a second reference keeps it";
	__fput_sync(g);
	EXPECT_EQ(releases, 2);
}

TEST_F(Files, DeadCounterStaysDeadAndIsNeverReleasedTwice)
{
	s32 refs = FILE_REF_DEAD;
	s32 r = __atomic_sub_fetch(&refs, 1, __ATOMIC_ACQ_REL);
	EXPECT_FALSE(file_ref_drop_last(&refs, r));
	EXPECT_EQ(refs, FILE_REF_DEAD);
	refs = 0;
	r = __atomic_sub_fetch(&refs, 1, __ATOMIC_ACQ_REL);
	EXPECT_TRUE(file_ref_drop_last(&refs, r)) << "the last put";
	EXPECT_EQ(refs, FILE_REF_DEAD);
	refs = FILE_REF_SATURATED - 1;
	EXPECT_FALSE(file_ref_drop_last(&refs, refs));
	EXPECT_EQ(refs, FILE_REF_SATURATED);

	file *f = opened_file();
	file_put_on_close_sync(f);
	EXPECT_EQ(releases, 1);
	file dead{};
	dead.refs = FILE_REF_DEAD;
	dead.ops = &counted_ops;
	EXPECT_FALSE(file_ref_get(&dead));
	EXPECT_FALSE(file_ref_put(&dead));
	EXPECT_EQ(dead.refs, FILE_REF_DEAD);
}

TEST_F(Files, SettingsShowAndBoundTheLimit)
{
	char buf[64] = {};
	size_t len = sizeof(buf);
	s64 pos = 0;
	ASSERT_EQ(fs_stat_sysctls[0].proc_handler(&fs_stat_sysctls[0], 0, buf, &len, &pos), 0);
	char want[64];
	snprintf(want, sizeof(want), "%u\t0\t%lu\n", u32(open_file_count), file_limits[2]);
	EXPECT_STREQ(buf, want);
	unsigned long saved = file_limits[2];
	const struct {
		const char *text;
		int err;
		unsigned long value;
	} writes[] = {{"2147483647", 0, 2147483647ul}, {"0", 0, 0}, {"2147483648", -EINVAL, 0}};
	for (const auto &w : writes) {
		char in[32];
		strcpy(in, w.text);
		len = strlen(in);
		pos = 0;
		EXPECT_EQ(fs_stat_sysctls[1].proc_handler(&fs_stat_sysctls[1], 1, in, &len, &pos),
			  w.err);
		EXPECT_EQ(file_limits[2], w.value) << w.text;
	}
	file_limits[2] = saved;
}

} // namespace
