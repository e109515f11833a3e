/*
 * Descriptor tables: lowest-free numbers, growth (256, then powers of two)
 * within the ceiling, the duplicate calls, the range close, copies at fork
 * and the lookups.
 */
#include "files_test_fixture.h"

namespace
{

// Runs the descriptor calls against the table of init_task and checks returned numbers,
// capacities, bitmaps and reference counts. The tests open files with installed_file and read the
// counters flushes and releases, the latter after task_work_run_pending has run the deferred work.
// Several take an extra use with fd_table_get, so that the table counts as shared, and must put it
// again. TearDown restores the ceiling, a global that a test may have lowered.
struct Descriptors : FilesWorld {
	static fd_table *table() { return init_task.files; }
	static bool is_open(u32 fd)
	{
		file *f = fget_raw(fd);
		if (f)
			fput(f);
		return f;
	}
	void TearDown() override
	{
		sysctl_nr_open = 0x100000;
		FilesWorld::TearDown();
	}
};

TEST_F(Descriptors, LowestFreeNumberIsReused)
{
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(installed_file(), i);
	EXPECT_EQ(close_fd(2), 0);
	EXPECT_EQ(flushes, 1);
	EXPECT_EQ(close_fd(2), -EBADF);
	// Closing 2 lowered next_free from 5 to 2. Taking 2 moves it to 3, and the search then passes
	// 3 and 4 to reach 5.
	EXPECT_EQ(installed_file(), 2);
	EXPECT_EQ(installed_file(), 5);
	task_work_run_pending();
	EXPECT_EQ(releases, 1);
}

TEST_F(Descriptors, GrowthGives256ThenPowersOfTwo)
{
	EXPECT_EQ(table()->slots->capacity, 32u);
	// Numbers 0..31 fill the first slots; number 32 asks for 33 slots and gets the first growth of
	// 256.
	for (int i = 0; i < 33; i++)
		ASSERT_EQ(installed_file(), i);
	EXPECT_EQ(table()->slots->capacity, 256u);
	for (int i = 0; i < 33; i++)
		EXPECT_TRUE(is_open(u32(i))) << "copied across the growth: " << i;
	ASSERT_EQ(installed_file(), 33);
	// Number 300 asks for 301 slots, and the next power of two is 512. dup2 does not move
	// next_free, so the next file gets 34, not 301.
	EXPECT_EQ(dup2_call(0, 300), 300);
	EXPECT_EQ(table()->slots->capacity, 512u);
	EXPECT_EQ(installed_file(), 34) << "the full-word bits still find the lowest hole";
}

TEST_F(Descriptors, CeilingBoundsGrowth)
{
	ASSERT_EQ(installed_file(), 0);
	sysctl_nr_open = 1000;
	// 991 slots are wanted: 1024 is over the ceiling of 1000, which rounds down to 992.
	EXPECT_EQ(dup2_call(0, 990), 990);
	EXPECT_EQ(table()->slots->capacity, 992u);
	/* 992 is no power of two: a lookup must still find slot 40 in a shared table. */
	EXPECT_EQ(dup2_call(0, 40), 40);
	fd_table *other = fd_table_get(table());
	file *found = fget_raw(40);
	EXPECT_EQ(found, table()->slots->files[0]);
	if (found)
		fput(found);
	fd_table_put(other);
	// 995 is below the ceiling and passes the first check, but the 996 slots it needs exceed the
	// 992 that fit.
	EXPECT_EQ(dup2_call(0, 995), -EBADF) << "growth's -EMFILE becomes -EBADF";
	EXPECT_EQ(fd_replace(995, fget_raw(0), 0), -EMFILE);
	fput(fget_raw(0)); /* the lookup's reference in the line above */
}

TEST_F(Descriptors, DuplicateCalls)
{
	EXPECT_EQ(dup2_call(3, 3), -EBADF);
	EXPECT_EQ(dup_call(3), -EBADF);
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(installed_file(), i);
	EXPECT_EQ(dup2_call(3, 3), 3);
	EXPECT_EQ(dup3_call(3, 3, 0), -EINVAL);
	// 0x1 is not OPEN_CLOEXEC, the one flag dup3 accepts.
	EXPECT_EQ(dup3_call(3, 4, 0x1), -EINVAL);
	EXPECT_EQ(dup3_call(3, 7, OPEN_CLOEXEC), 7);
	EXPECT_TRUE(fd_get_cloexec(7));
	EXPECT_EQ(dup_call(3), 4);
	// Close-on-exec belongs to the number, not the file: 7 has it, while 4 names the same file
	// without it.
	EXPECT_FALSE(fd_get_cloexec(4));
	file *f = fget_raw(3);
	EXPECT_EQ(file_ref_read(f), 4u) << "3, 4, 7 and this lookup";
	fput(f);
	/* Onto an open number: the file it held is closed. */
	EXPECT_EQ(dup2_call(0, 1), 1);
	EXPECT_EQ(flushes, 1);
	task_work_run_pending();
	EXPECT_EQ(releases, 1);
	/* A number reserved but not yet installed. */
	int reserved = get_unused_fd_flags(0);
	// The open bit is set but the slot is null, which is how a reservation looks to dup2.
	EXPECT_EQ(dup2_call(0, u32(reserved)), -EBUSY);
	put_unused_fd(u32(reserved));
}

TEST_F(Descriptors, FileControlOfTheDescriptor)
{
	EXPECT_EQ(fcntl_call(3, 1, 0), -EBADF);
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(installed_file(), i);
	EXPECT_EQ(fcntl_call(3, 1, 0), 0) << "F_GETFD: not close-on-exec";
	EXPECT_EQ(fcntl_call(3, 2, 0x3), 0) << "F_SETFD takes bit 0";
	EXPECT_EQ(fcntl_call(3, 1, 0), 1);
	EXPECT_EQ(fcntl_call(3, 2, 0), 0);
	EXPECT_EQ(fcntl_call(3, 1, 0), 0);
	EXPECT_EQ(fcntl_call(3, 0, 10), 10) << "F_DUPFD: the lowest free number from 10";
	// Taking 10 with a start above next_free left the hint at 4, so a search from 0 still finds 4.
	EXPECT_EQ(fcntl_call(3, 0, 0), 4);
	// 10 is taken by the earlier duplicate, so the search from 10 gives 11.
	EXPECT_EQ(fcntl_call(3, 1030, 10), 11) << "F_DUPFD_CLOEXEC";
	EXPECT_EQ(fcntl_call(11, 1, 0), 1);
	EXPECT_EQ(fcntl64_call(10, 1, 0), 0);
	EXPECT_EQ(fcntl_call(3, 0, 0x7fffffff), -EINVAL) << "at or beyond the open-file limit";
	EXPECT_EQ(fcntl_call(3, 9999, 0), -EINVAL) << "a command the switch does not know";
}

TEST_F(Descriptors, CloseRange)
{
	for (int i = 0; i < 6; i++)
		ASSERT_EQ(installed_file(), i);
	EXPECT_EQ(close_range_call(4, 3, 0), -EINVAL);
	EXPECT_EQ(close_range_call(0, 1, 0x1), -EINVAL);
	// The last number is cut to the table's end at 31, so this marks 3..31, open or not.
	EXPECT_EQ(close_range_call(3, ~0u, 0x4), 0);
	for (u32 fd = 0; fd < 6; fd++) {
		EXPECT_TRUE(is_open(fd));
		EXPECT_EQ(fd_get_cloexec(fd), fd >= 3) << fd;
	}
	EXPECT_EQ(close_range_call(3, ~0u, 0), 0);
	for (u32 fd = 0; fd < 6; fd++)
		EXPECT_EQ(is_open(fd), fd < 3) << fd;
	// One flush for each of 3, 4 and 5; the marking pass before it closed nothing.
	EXPECT_EQ(flushes, 3);
}

TEST_F(Descriptors, CloseRangeUnsharesASharedTable)
{
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(installed_file(), i);
	fd_table *shared = fd_table_get(table());
	// The highest open number, 3, lies above the hole 1..2, so all four files are copied, and 1
	// and 2 are then closed in the copy.
	EXPECT_EQ(close_range_call(1, 2, 0x2), 0);
	EXPECT_NE(table(), shared);
	EXPECT_TRUE(is_open(0));
	EXPECT_FALSE(is_open(1));
	EXPECT_FALSE(is_open(2));
	EXPECT_TRUE(is_open(3));
	EXPECT_EQ(flushes, 2) << "closed in the copy";
	EXPECT_NE(shared->slots->files[1], nullptr) << "the other user keeps its files";
	EXPECT_EQ(file_ref_read(shared->slots->files[1]), 1u);
	// File 3 is held by both tables, while file 1 lost the copy's reference again.
	EXPECT_EQ(file_ref_read(shared->slots->files[3]), 2u);
	// The last use of the old table, as the task gave up its own in the swap. Files 0 and 3 live
	// on in the copy, so only 1 and 2 are released.
	fd_table_put(shared);
	task_work_run_pending();
	EXPECT_EQ(releases, 2) << "the other user's files go with its table";
}

TEST_F(Descriptors, CloseOnExecClosesMarkedFiles)
{
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(installed_file(), i);
	fd_set_cloexec(1, true);
	fd_table_close_on_exec(table());
	EXPECT_TRUE(is_open(0));
	EXPECT_FALSE(is_open(1));
	EXPECT_TRUE(is_open(2));
	// Closing 1 set next_free back to it.
	EXPECT_EQ(installed_file(), 1);
}

TEST_F(Descriptors, CopyTakesReferencesAndDropsReservedNumbers)
{
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(installed_file(), i);
	int reserved = get_unused_fd_flags(0);
	ASSERT_EQ(reserved, 40);
	fd_table *copy = fd_table_dup(table(), nullptr);
	ASSERT_FALSE(is_error_ptr(copy));
	EXPECT_EQ(copy->slots->capacity, 256u) << "41 numbers need two words, so a grown table";
	EXPECT_EQ(file_ref_read(table()->slots->files[39]), 2u);
	// Number 40 is bit 40 - 32 = 8 of word 1.
	EXPECT_FALSE(copy->slots->open_bits[1] & (1u << 8))
	    << "the reserved number is free in the copy";
	EXPECT_EQ(fd_table_fget_rcu(copy, 40, 0), nullptr);
	fd_table_put(copy);
	EXPECT_EQ(file_ref_read(table()->slots->files[39]), 1u);
	put_unused_fd(u32(reserved));

	// The highest open number, 39, lies in the hole, so the size comes from 7, the highest below
	// it: (7 + 32) & ~31 = 32.
	u32 hole[2] = {8, 50};
	copy = fd_table_dup(table(), hole);
	ASSERT_FALSE(is_error_ptr(copy));
	EXPECT_EQ(copy->slots->capacity, 32u) << "only 0..7 outside the hole";
	fd_table_put(copy);
}

TEST_F(Descriptors, LightLookupsCountOnlyInSharedTables)
{
	ASSERT_EQ(installed_file(), 0);
	fd_ref r = fdget(0);
	// With one user, fdget borrows the table's reference and the count stays 1; with a second user
	// it takes its own, so the count below is 2.
	EXPECT_EQ(r & FD_REF_COUNTED, 0ul);
	EXPECT_EQ(file_ref_read(fd_ref_file(r)), 1u);
	fd_ref_release(r);
	fd_table *other = fd_table_get(table());
	r = fdget(0);
	EXPECT_EQ(r & FD_REF_COUNTED, FD_REF_COUNTED);
	EXPECT_EQ(file_ref_read(fd_ref_file(r)), 2u);
	fd_ref_release(r);
	EXPECT_EQ(fdget(5), 0ul);
	fd_table_put(other);
	fd_table_get(table());
	table()->slots->files[0]->mode |= FM_PATH_ONLY;
	EXPECT_EQ(fget(0), nullptr) << "path-only files are invisible to plain lookups";
	file *raw = fget_raw(0);
	EXPECT_NE(raw, nullptr);
	fput(raw);
	// The flag is taken off again, so that later lookups see the file as before.
	table()->slots->files[0]->mode &= ~FM_PATH_ONLY;
	fd_table_put(table());
}

TEST_F(Descriptors, LookupOfAReleasedFileInItsSlotFindsNone)
{
	ASSERT_EQ(installed_file(), 0);
	file *f = table()->slots->files[0];
	s32 live = f->refs;
	f->refs = FILE_REF_DEAD; /* released, its slot not cleared yet */
	// The get fails while the slot still names the same file, so the lookup must report no file
	// instead of trying again forever.
	EXPECT_EQ(fget_raw(0), nullptr);
	// The saved count is put back, so that the file can be looked up and closed normally.
	f->refs = live;
	file *again = fget_raw(0);
	EXPECT_EQ(again, f);
	EXPECT_EQ(file_ref_read(f), 2u);
	fput(again);
}

} // namespace
