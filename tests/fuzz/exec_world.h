/*
 * For the program-execution targets: the execution tests' world (tasks,
 * address spaces, the registered formats) over their table of fake files,
 * and a format at the end of the registry that accepts files starting
 * "FINAL" without loading anything, as interpreters that are no concern of
 * the input. The input runs as the file "/fuzz" from the initial task,
 * standing for a user task; afterwards the task is set back for the next
 * input: the task gives up the new program's address space.
 */
#pragma once

#include "../../fs/exec_test_files.h"
#include "../../kernel/task_test_fixture.h"
#include "../../mm/area_test_fixture.h"

#include <string>

#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <norva/binfmts.h>
#include <norva/fdtable.h>
#include <norva/mm_area.h>
#include <norva/pathname.h>
#include <norva/signal.h>

inline int fuzz_final_try_load(exec_request *req)
{
	return memcmp(req->head_bytes, "FINAL", 5) ? -ENOEXEC : 0;
}

inline binfmt_handler fuzz_final_binfmt = {
    {nullptr, nullptr}, nullptr, fuzz_final_try_load, nullptr, 0};

/* A fake file as an open for execution leaves it: readable. */
inline void exec_world_file(const std::string &name, const std::string &data)
{
	add_file(name, data).f.mode = FM_READ | FM_CAN_READ | FM_OPENED;
}

inline void exec_world_once()
{
	static bool done;
	if (done)
		return;
	done = true;
	TaskWorld::SetUpTestSuite();
	AddressSpace::caches_once();
	pathname_cache_init();
	fd_table_cache_init();
	ppc_context_reset();
	binfmt_boot_init();
	__register_binfmt(&fuzz_final_binfmt, 0);
	init_task.signal->rlim[RLIMIT_STACK] = {8u << 20, RLIM_INFINITY};
	/* A user task enters the kernel with a frame of its registers. */
	static saved_regs frame;
	task_thread(&init_task)->user_frame = &frame;
}

/* Runs "/fuzz" with one argument and one environment string: the result. */
inline int exec_world_run(const u8 *data, size_t size)
{
	exec_world_once();
	exec_world_file("/fuzz", std::string(reinterpret_cast<const char *>(data), size));
	task_struct *me = get_current();
	u32 saved = me->flags;
	me->flags &= ~TASK_FLAG_KERNEL_THREAD;
	init_task.thread_info.preempt_count++;
	const char *argv[] = {"fuzz", nullptr};
	const char *envp[] = {"HOME=/", nullptr};
	int ret = exec_from_kernel("/fuzz", argv, envp);
	init_task.thread_info.preempt_count--;
	me->flags = saved;
	/* The new program's space goes, with its hold on the file, as at an exit. */
	mm_release_own(me);
	/* A failure past the point of no return kills the task: it lives on here. */
	signal_flush_queue(&me->pending);
	thread_flags_clear(&me->thread_info, THREAD_SIGNAL_PENDING);
	fake_files.erase("/fuzz");
	return ret;
}
