/*
 * The fixture of the open-file and descriptor tests: the task world (the
 * initial task current, with a descriptor table of its own) and the file
 * caches, and test files whose release is counted.
 */
#pragma once

#include "../kernel/task_test_fixture.h"

#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/task_work.h>
#include <norva/workqueue.h>

struct FilesWorld : TaskWorld {
	static inline int releases;
	static inline int flushes;

	static int count_release(inode *, file *)
	{
		releases++;
		return 0;
	}
	static int count_flush(file *, void *)
	{
		flushes++;
		return 0;
	}
	static constexpr file_ops counted_ops = {.flush = count_flush, .release = count_release};

	static void SetUpTestSuite()
	{
		TaskWorld::SetUpTestSuite();
		static bool booted;
		if (booted)
			return;
		booted = true;
		workqueue_start_early();
		file_caches_init();
		fd_table_cache_init();
	}
	void SetUp() override
	{
		TaskWorld::SetUp();
		releases = flushes = 0;
		init_task.files = fd_table_new();
		ASSERT_NE(init_task.files, nullptr);
	}
	void TearDown() override
	{
		task_files_exit(&init_task);
		task_work_run_pending();
		deferred_file_release_flush();
		init_task.flags &= ~TASK_FLAG_KERNEL_THREAD;
		TaskWorld::TearDown();
	}

	/* An opened file without a path whose release and flush are counted. */
	static file *opened_file()
	{
		file *f = file_alloc_empty(2, current_cred());
		if (is_error_ptr(f))
			return f;
		f->ops = &counted_ops;
		f->mode |= FM_OPENED;
		return f;
	}
	/* An opened file installed at a new number; that number. */
	static int installed_file()
	{
		int fd = get_unused_fd_flags(0);
		if (fd < 0)
			return fd;
		fd_install(u32(fd), opened_file());
		return fd;
	}
};
