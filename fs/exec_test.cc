/*
 * Program execution on the host: files come from a table of fake
 * executables, the argument strings land in a real new address space, and
 * a test format at the end of the registry stands for a loader (it accepts
 * files starting "FINAL" and records what it was given).
 */
#include "../kernel/task_test_fixture.h"
#include "../lib/printk_capture.h"
#include "../mm/area_test_fixture.h"
#include "exec_test_files.h"

#include <map>
#include <string>
#include <vector>

#include <asm/host_ptrace.h>
#include <asm/host_user_memory.h>
#include <asm/mmu.h>
#include <norva/fdtable.h>
#include <norva/binfmts.h>
#include <norva/sched_classes.h>
#include <norva/completion.h>
#include <norva/exec_state.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/gup.h>
#include <norva/maple_tree.h>
#include <norva/mm_area.h>
#include <norva/pathname.h>
#include <norva/rmap.h>
#include <norva/rseq.h>
#include <norva/string.h>
#include <norva/sysctl.h>

namespace
{

/* What the test format saw. */
struct final_record {
	// Stays zero when a run is refused: final_try_load counts a file once its head matches,
	// commit_try_load only after the commit and the settling have both succeeded.
	int calls = 0;
	int argc = 0, envc = 0;
	u32 unsafe_bits = 0;
	u32 task_flags = 0; /* the committing task's, once committed */
	std::vector<std::string> strings;
} seen;

// Reads one string out of the request's new address space, which is not the current one yet, so
// each byte goes through a page lookup instead of a plain load. On return *pos is just past the
// NUL, so repeated calls walk neighbouring strings; a page that cannot be had ends the text with a
// "<fault>" mark.
std::string read_stack_string(exec_request *req, unsigned long *pos) NO_THREAD_SAFETY_ANALYSIS
{
	std::string s;
	for (;;) {
		page *p = nullptr;
		down_read(&req->new_mm->map_lock);
		// The lookup needs the map lock, and the page it returns carries a reference, which
		// folio_put drops once the byte has been taken.
		long got = gup_remote_pages(req->new_mm, *pos, 1, GUP_FORCE, &p, nullptr);
		up_read(&req->new_mm->map_lock);
		if (got != 1)
			return s + "<fault>";
		char c = static_cast<char *>(page_address(p))[*pos & (PAGE_SIZE - 1)];
		folio_put(page_folio(p));
		// The position moves before the NUL test, so the terminator is consumed too and the next
		// call starts on the following string.
		++*pos;
		if (!c)
			return s;
		s += c;
	}
}

/* The argument and environment strings from the lowest up. */
std::vector<std::string> stack_strings(exec_request *req)
{
	std::vector<std::string> out;
	unsigned long pos = req->arg_top;
	for (int i = 0; i < req->arg_count + req->env_count; i++)
		out.push_back(read_stack_string(req, &pos));
	return out;
}

// Accepts without committing, so the caller keeps its own address space and the run can be
// repeated on the same task. The strings have to be read here, while req->new_mm still holds them.
int final_try_load(exec_request *req)
{
	// Only the prefix is compared. With -ENOEXEC for other files the two test formats can share
	// one registry, each leaving the other's files alone.
	if (memcmp(req->head_bytes, "FINAL", 5))
		return -ENOEXEC;
	seen.calls++;
	seen.argc = req->arg_count;
	seen.envc = req->env_count;
	seen.unsafe_bits = req->unsafe_bits;
	seen.strings = stack_strings(req);
	return 0;
}

binfmt_handler final_binfmt = {{nullptr, nullptr}, nullptr, final_try_load, nullptr, 0};

/*
 * A loader that commits and settles, for files starting "COMMIT"; with
 * "COMMIT-KILLED" the caller is killed just before it commits.
 */
int commit_try_load(exec_request *req)
{
	if (memcmp(req->head_bytes, "COMMIT", 6))
		return -ENOEXEC;
	// Recorded before the commit, so the bits are there even when the commit fails and the
	// function returns early.
	seen.unsafe_bits = req->unsafe_bits;
	// The 13 characters include the "COMMIT" prefix checked above, so both kinds of file reach
	// this point and only the longer head gets the signal.
	if (!memcmp(req->head_bytes, "COMMIT-KILLED", 13)) {
		signal_set_add(&get_current()->pending.signal, SIGKILL);
		thread_flags_set(&get_current()->thread_info, THREAD_SIGNAL_PENDING);
	}
	int err = exec_commit_to_new_program(req);
	if (err)
		return err;
	// The flags are copied here because run() puts the saved flags back afterwards; a test that
	// looked at the task after the run would not see what the commit cleared.
	seen.task_flags = get_current()->flags;
	// Settling comes after the commit because it works on the current task's mm, which is the new
	// one only by then, and it drops the old space that the commit left in req->old_mm.
	exec_settle_new_image(req);
	seen.calls++;
	return 0;
}

binfmt_handler commit_binfmt = {{nullptr, nullptr}, nullptr, commit_try_load, nullptr, 0};

} // namespace

// The world for execution tests: caches and formats are set up once for the process, while the
// fake files, the record and the stack limit start afresh for each test. Tests that commit put
// their own child in host_current_task, so the initial task is not turned into a program.
struct Exec : TaskWorld {
	static void SetUpTestSuite()
	{
		TaskWorld::SetUpTestSuite();
		static bool done;
		// A second pass would link the same two static handlers into the format list again, so the
		// setup below runs a single time.
		if (done)
			return;
		done = true;
		AddressSpace::caches_once();
		pathname_cache_init();
		fd_table_cache_init(); /* the table a task without one gets at the commit */
		ppc_context_reset();
		// The boot formats go in first and the test formats after them, so a "#!" file is still
		// handled as a script.
		binfmt_boot_init();
		__register_binfmt(&final_binfmt, 0);
		__register_binfmt(&commit_binfmt, 0);
	}
	void SetUp() override
	{
		TaskWorld::SetUp();
		fake_files.clear();
		seen = {};
		// A soft limit of 8 MiB gives the argument strings and pointers a quarter of it, 2 MiB,
		// which the tests that fill the space count on.
		init_task.signal->rlim[RLIMIT_STACK] = {8u << 20, RLIM_INFINITY};
	}

	// Runs path as a kernel-started execution by the current task and returns its result. The
	// vectors are taken by value so that the closing null pointers can be added here; an empty
	// argv therefore arrives as a vector holding only its terminator.
	static int run(const char *path, std::vector<const char *> argv,
		       std::vector<const char *> envp = {})
	{
		argv.push_back(nullptr);
		envp.push_back(nullptr);
		/* The initial task is a kernel thread; the execution stands for a user task's. */
		task_struct *me = get_current();
		u32 saved = me->flags;
		me->flags &= ~TASK_FLAG_KERNEL_THREAD;
		int ret = exec_from_kernel(path, argv.data(), envp.data());
		// The kernel-thread flag returns only if it was set before and the task still has no mm.
		// After a commit the task owns a user address space, and marking it a kernel thread again
		// would contradict that.
		me->flags = saved & ~TASK_FLAG_KERNEL_THREAD;
		me->flags |=
		    (saved & TASK_FLAG_KERNEL_THREAD) && !me->mm ? TASK_FLAG_KERNEL_THREAD : 0;
		return ret;
	}

	/* A request for path with its name copied and room for argc strings. */
	static exec_request *request(const char *path, int argc, int flags = 0)
	{
		pathname *name = pathname_from_kernel(path);
		exec_request *req = exec_request_alloc(EXEC_AT_FDCWD, name, flags);
		pathname_put(name);
		if (is_error_ptr(req))
			return req;
		// The count has to be set before the limits are computed, since the space for the pointers
		// is taken off the string space: 4 bytes for each argument.
		req->arg_count = argc;
		EXPECT_EQ(exec_compute_arg_limits(req), 0);
		return req;
	}
};

// Compares the string space with a quarter of the stack limit, held between 128 KiB and 6 MiB,
// less the pointers. A 64 KiB limit would give 16 KiB and is raised to 128 KiB; a 1 GiB limit
// would give 256 MiB and is cut to 6 MiB.
TEST_F(Exec, ArgumentSpaceFollowsTheStackLimit)
{
	struct {
		u32 stack_limit;
		int argc, envc;
		unsigned long space; /* strings plus pointers */
	} rows[] = {
	    {8u << 20, 1, 0, 2u << 20},    /* a quarter of the limit */
	    {64u << 10, 1, 0, 128u << 10}, /* never below 128 KiB */
	    {1u << 30, 2, 3, 6u << 20},    /* never above 6 MiB */
	    {8u << 20, 0, 2, 2u << 20},    /* an empty argv still gets its pointer */
	};
	for (auto &r : rows) {
		exec_request req{};
		req.stack_limit = {r.stack_limit, RLIM_INFINITY};
		req.arg_top = 0xafbffffc;
		req.arg_count = r.argc;
		req.env_count = r.envc;
		ASSERT_EQ(exec_compute_arg_limits(&req), 0) << r.stack_limit;
		// An argv of zero counts as one, because an empty argument is added later. The last row
		// thus has 1 + 2 = 3 pointers, and its floor lies 12 bytes higher than the 2 MiB alone
		// would put it.
		unsigned long words = unsigned(std::max(r.argc, 1) + r.envc);
		EXPECT_EQ(req.arg_top - req.arg_floor, r.space - 4 * words) << r.stack_limit;
	}
	exec_request bad{};
	bad.stack_limit = {8u << 20, RLIM_INFINITY};
	bad.arg_top = 0xafbffffc;
	bad.arg_count = -1;
	EXPECT_EQ(exec_compute_arg_limits(&bad), -E2BIG);
	// 0x80000 pointers of 4 bytes are exactly 2 MiB, the whole allowance under an 8 MiB limit, so
	// no byte is left for strings.
	bad.arg_count = 0x80000;
	EXPECT_EQ(exec_compute_arg_limits(&bad), -E2BIG) << "the pointers alone fill the space";
}

TEST_F(Exec, AStringOf128KiBWithItsNulFitsAndOneMoreByteDoesNot)
{
	add_file("/bin/two", "FINAL");
	exec_request *req = request("/bin/two", 2);
	ASSERT_FALSE(is_error_ptr(req));
	// One character less than the limit, because the NUL is counted: the copy then moves arg_top
	// down by exactly EXEC_MAX_ARG_STRLEN.
	std::string fits(EXEC_MAX_ARG_STRLEN - 1, 'a');
	unsigned long top = req->arg_top;
	EXPECT_EQ(copy_string_kernel(fits.c_str(), req), 0);
	EXPECT_EQ(top - req->arg_top, EXEC_MAX_ARG_STRLEN);
	std::string over(EXEC_MAX_ARG_STRLEN, 'b');
	EXPECT_EQ(copy_string_kernel(over.c_str(), req), -E2BIG);
	EXPECT_EQ(top - req->arg_top, EXEC_MAX_ARG_STRLEN) << "nothing copied";
	EXPECT_EQ(copy_string_kernel("tail", req), 0);
	// Strings are stacked downwards, so the one copied last lies lowest. Reading up from arg_top
	// gives "tail" first and then the long string, which also shows that the refused one left no
	// gap between them.
	unsigned long pos = req->arg_top;
	EXPECT_EQ(read_stack_string(req, &pos), "tail");
	EXPECT_EQ(read_stack_string(req, &pos).size(), fits.size());
	exec_request_free(req);
}

TEST_F(Exec, StringsCrossPagesAndTheFloorStopsThem)
{
	add_file("/bin/two", "FINAL");
	exec_request *req = request("/bin/two", 1);
	ASSERT_FALSE(is_error_ptr(req));
	// With its NUL the string is 18 bytes longer than three pages, so it must span at least four.
	// The different first and last characters show up a piece that lands in the wrong place.
	std::string big(3 * PAGE_SIZE + 17, 'x');
	big[0] = 'A';
	big[big.size() - 1] = 'Z';
	ASSERT_EQ(copy_string_kernel(big.c_str(), req), 0);
	unsigned long pos = req->arg_top;
	EXPECT_EQ(read_stack_string(req, &pos), big);
	/* Fill up to the floor: the string that passes it is refused. */
	std::string chunk(EXEC_MAX_ARG_STRLEN - 1, 'y');
	int err = 0;
	// Sixteen such strings alone would fill the 2 MiB, so the loop meets the floor long before its
	// bound of 40, and the bound only keeps a missing check from looping on.
	for (int i = 0; i < 40 && !err; i++)
		err = copy_string_kernel(chunk.c_str(), req);
	EXPECT_EQ(err, -E2BIG);
	EXPECT_GE(req->arg_top, req->arg_floor);
	exec_request_free(req);
}

TEST_F(Exec, ArgumentsAndEnvironmentReachTheFormatInOrder)
{
	add_file("/bin/two", "FINAL");
	ASSERT_EQ(run("/bin/two", {"two", "alpha", "beta"}, {"HOME=/", "TERM=x"}), 0);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.argc, 3);
	EXPECT_EQ(seen.envc, 2);
	std::vector<std::string> want = {"two", "alpha", "beta", "HOME=/", "TERM=x"};
	EXPECT_EQ(seen.strings, want);
	// This format does not commit, so no address space holds on to the file and the write denial
	// ends with the request.
	EXPECT_EQ(atomic_read(&fake_files["/bin/two"].ino.writers), 0) << "writers allowed again";
}

TEST_F(Exec, KernelExecutionNeedsAnArgument)
{
	add_file("/bin/two", "FINAL");
	printk_capture cap;
	// Unlike the system call, which adds an empty argument for a null argv, a start from the
	// kernel is refused before a format sees the file.
	EXPECT_EQ(run("/bin/two", {}), -EINVAL);
	EXPECT_EQ(seen.calls, 0);
}

TEST_F(Exec, ATracedCallerIsMarkedUnsafe)
{
	add_file("/bin/two", "FINAL");
	ASSERT_EQ(run("/bin/two", {"two"}), 0);
	EXPECT_EQ(seen.unsafe_bits & EXEC_UNSAFE_TRACED, 0u);
	// The first run shows the bit clear, so the second can blame the tracer word alone. The word
	// is cleared straight after the run so that later executions count as untraced.
	host_tracer.word = PTRACE_WORD_TRACED;
	ASSERT_EQ(run("/bin/two", {"two"}), 0);
	host_tracer.word = 0;
	EXPECT_EQ(seen.unsafe_bits & EXEC_UNSAFE_TRACED, EXEC_UNSAFE_TRACED);
}

TEST_F(Exec, NullArgvGetsOneEmptyArgumentAndOneWarningPerBoot)
{
	add_file("/bin/two", "FINAL");
	char *user = host_user_space_enter();
	strcpy(user, "/bin/two");
	// One capture spans both calls, since the single warning can only be judged over the two
	// together. Another test in the same process that passed a null argv earlier would use the
	// warning up.
	printk_capture cap;
	EXPECT_EQ(execve_call(user, nullptr, nullptr), 0);
	EXPECT_EQ(seen.argc, 1);
	ASSERT_EQ(seen.strings.size(), 1u);
	EXPECT_EQ(seen.strings[0], "");
	EXPECT_EQ(execve_call(user, nullptr, nullptr), 0);
	std::string text = cap.text();
	const std::string warning = "launched '/bin/two' with NULL argv: empty string added";
	size_t first = text.find(warning);
	EXPECT_NE(first, std::string::npos) << text;
	EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "once per boot";
	host_user_space_leave();
}

TEST_F(Exec, UserVectorsAreCountedAndCopied)
{
	add_file("/bin/two", "FINAL");
	char *user = host_user_space_enter();
	strcpy(user, "/bin/two");
	strcpy(user + 64, "first");
	strcpy(user + 128, "E=1");
	// User pointers are 32 bits wide, so the vectors are arrays of u32. argv takes four words from
	// offset 256 and envp starts after them at 272, clear of the strings at 64 and 128.
	u32 *argv = reinterpret_cast<u32 *>(user + 256);
	argv[0] = u32(uintptr_t(user + 64));
	argv[1] = 0;
	u32 *envp = argv + 4;
	envp[0] = u32(uintptr_t(user + 128));
	envp[1] = 0;
	EXPECT_EQ(execve_call(user, argv, envp), 0);
	std::vector<std::string> want = {"first", "E=1"};
	EXPECT_EQ(seen.strings, want);
	// The first argument is still good; a single pointer at the end of user space is enough to
	// fail the whole call.
	argv[1] = u32(host_user_space_end); /* at the user limit */
	argv[2] = 0;
	EXPECT_EQ(execve_call(user, argv, envp), -EFAULT);
	host_user_space_leave();
}

TEST_F(Exec, AUserLeftOverItsProcessLimitWaitsUntilBackUnderIt)
{
	add_file("/bin/two", "FINAL");
	char *user = host_user_space_enter();
	strcpy(user, "/bin/two");
	u32 *argv = reinterpret_cast<u32 *>(user + 256);
	argv[0] = u32(uintptr_t(user));
	argv[1] = 0;
	task_struct *me = get_current();
	// The count is raised by one process below, so that a limit of zero is surely exceeded; the
	// same amount is taken off again at the end.
	ucounts *uc = current_cred()->ucounts_ref;
	ASSERT_NE(uc, nullptr);
	(void)ucounts_rlimit_add(uc, UCOUNT_RLIMIT_NPROC, 1);
	resource_limit saved = me->signal->rlim[RLIMIT_NPROC];
	// The limit matters only to a flagged task. Flagged and over it, the call fails and the flag
	// stays for the next try; unflagged, a limit of zero is ignored; flagged but back under the
	// limit, the call succeeds and the flag is cleared.
	const struct {
		bool flagged;
		u64 limit;
		long want;
		bool still_flagged;
	} rows[] = {
	    {true, 0, -EAGAIN, true},
	    {false, 0, 0, false},
	    {true, RLIM_INFINITY, 0, false},
	};
	for (const auto &r : rows) {
		me->signal->rlim[RLIMIT_NPROC].cur = r.limit;
		// The flag is set or cleared outright for each row, so a row does not depend on what the
		// one before left behind.
		me->flags = r.flagged ? me->flags | TASK_FLAG_NPROC_EXCEEDED
				      : me->flags & ~TASK_FLAG_NPROC_EXCEEDED;
		EXPECT_EQ(execve_call(user, argv, nullptr), r.want) << r.flagged << " " << r.limit;
		EXPECT_EQ(bool(me->flags & TASK_FLAG_NPROC_EXCEEDED), r.still_flagged);
	}
	me->flags &= ~TASK_FLAG_NPROC_EXCEEDED;
	me->signal->rlim[RLIMIT_NPROC] = saved;
	(void)ucounts_rlimit_sub(uc, UCOUNT_RLIMIT_NPROC, 1);
	host_user_space_leave();
}

TEST_F(Exec, FiveNestedScriptsRunAndSixLoop)
{
	/* /s0 runs /s1 ... up to /sN, which is the final program. */
	auto chain = [](int scripts) {
		fake_files.clear();
		for (int i = 0; i < scripts; i++)
			add_file("/s" + std::to_string(i), "#!/s" + std::to_string(i + 1) + "\n");
		add_file("/s" + std::to_string(scripts), "FINAL");
	};
	chain(5);
	ASSERT_EQ(run("/s0", {"s0", "arg"}), 0);
	EXPECT_EQ(seen.calls, 1);
	/* Each script prepends its interpreter and gives its own path for argument zero. */
	std::vector<std::string> want = {"/s5", "/s4", "/s3", "/s2", "/s1", "/s0", "arg"};
	EXPECT_EQ(seen.strings, want);
	chain(6);
	seen = {};
	EXPECT_EQ(run("/s0", {"s0"}), -ELOOP);
	EXPECT_EQ(seen.calls, 0);
	// A chain given up halfway must have released the files it had already opened, so none may be
	// left with writers denied.
	for (auto &[name, e] : fake_files)
		EXPECT_EQ(atomic_read(&e.ino.writers), 0) << name;
}

TEST_F(Exec, AFileOpenForWritingCannotBeExecuted)
{
	fake_exe &e = add_file("/bin/two", "FINAL");
	// The count is positive while the file is open for writing and negative while writing is
	// denied. A refused execution has to leave the 1 as it was.
	atomic_set(&e.ino.writers, 1);
	EXPECT_EQ(run("/bin/two", {"two"}), -ETXTBSY);
	EXPECT_EQ(atomic_read(&e.ino.writers), 1);
	atomic_set(&e.ino.writers, 0);
	/* While it is being executed, opening it for writing is refused. */
	pathname *name = pathname_from_kernel("/bin/two");
	// The request is made directly and not run, so that the denial can be seen while the execution
	// is still under way.
	exec_request *req = exec_request_alloc(EXEC_AT_FDCWD, name, 0);
	pathname_put(name);
	ASSERT_FALSE(is_error_ptr(req));
	EXPECT_EQ(atomic_read(&e.ino.writers), -1);
	exec_request_free(req);
	EXPECT_EQ(atomic_read(&e.ino.writers), 0);
}

TEST_F(Exec, OpeningRulesAndCheckOnly)
{
	add_file("/dir", "", 040755);
	EXPECT_EQ(run("/dir", {"dir"}), -EACCES);
	EXPECT_EQ(run("/missing", {"missing"}), -ENOENT);
	add_file("/bin/two", "FINAL");
	pathname *name = pathname_from_kernel("/bin/two");
	// A refused flag must not use up the caller's name, as the same name serves the next request
	// and is released only after that.
	EXPECT_EQ(ptr_error(exec_request_alloc(EXEC_AT_FDCWD, name, 0x2)), -EINVAL);
	exec_request *req = exec_request_alloc(EXEC_AT_FDCWD, name, EXEC_AT_CHECK);
	pathname_put(name);
	ASSERT_FALSE(is_error_ptr(req));
	req->arg_count = 1;
	EXPECT_EQ(exec_run_request(req), 0);
	EXPECT_EQ(seen.calls, 0) << "a check runs no format";
	exec_request_free(req);
	add_file("/bin/junk", "not a program");
	EXPECT_EQ(run("/bin/junk", {"junk"}), -ENOEXEC);
}

TEST_F(Exec, ScriptLines)
{
	// Everything after the interpreter's name is one argument, so "-x -e" is not split. Blanks
	// before the name and at the end of the line are dropped, and a line with no name, or without
	// the "#!", is no program.
	struct {
		const char *line;
		int result;
		std::vector<std::string> args; /* before the script path */
	} rows[] = {
	    {"#!/bin/sh -x -e\n", 0, {"/bin/sh", "-x -e"}},
	    {"#! \t /bin/sh\n", 0, {"/bin/sh"}},
	    {"#!/bin/sh   \n", 0, {"/bin/sh"}},
	    {"#!/bin/sh\t-a  \necho\n", 0, {"/bin/sh", "-a"}},
	    {"#!   \n", -ENOEXEC, {}},
	    {"#/bin/sh\n", -ENOEXEC, {}},
	};
	for (auto &r : rows) {
		fake_files.clear();
		// A refused row runs no format, so without this reset the strings of an earlier row would
		// still stand in the record.
		seen = {};
		add_file("/bin/sh", "FINAL");
		add_file("/script", r.line);
		EXPECT_EQ(run("/script", {"script", "one"}), r.result) << r.line;
		if (r.result)
			continue;
		// The script's path takes the place of the caller's argument zero, "script", so only "one"
		// is left of the original arguments.
		std::vector<std::string> want = r.args;
		want.push_back("/script");
		want.push_back("one");
		EXPECT_EQ(seen.strings, want) << r.line;
	}
}

TEST_F(Exec, ALongFirstLineMustHoldTheWholeInterpreterName)
{
	add_file("/bin/sh", "FINAL");
	/* 300 characters without a newline; the name fills the 254 bytes after "#!". */
	std::string cut = "#!/" + std::string(297, 'n');
	add_file("/cut", cut);
	// A name that runs to the end of the buffer may have been cut, and running the shortened path
	// could start a different program, so it is refused.
	EXPECT_EQ(run("/cut", {"cut"}), -ENOEXEC);
	/* The same length, but the name ends inside the buffer. */
	std::string whole = "#!/bin/sh " + std::string(290, 'o');
	add_file("/whole", whole);
	ASSERT_EQ(run("/whole", {"whole"}), 0);
	ASSERT_GE(seen.strings.size(), 2u);
	EXPECT_EQ(seen.strings[0], "/bin/sh");
	// The buffer holds 2 + 254 = 256 bytes and its last one is given up, leaving 255. "#!/bin/sh "
	// takes 10 of them, so 245 of the 290 characters survive.
	EXPECT_EQ(seen.strings[1], std::string(245, 'o'))
	    << "the line is cut at the buffer's last byte";
}

TEST_F(Exec, TheCommitSwitchesToTheProgramAndItsFileStaysUnwritable)
{
	fake_exe &e = add_file("/bin/setuid", "COMMIT", 0104755);
	e.ino.uid = {1000};
	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	// The commit changes whichever task is current, so a child stands in for the initial task,
	// which the other tests go on using.
	host_current_task = child;
	ASSERT_EQ(run("/bin/setuid", {"setuid"}), 0);
	EXPECT_EQ(seen.calls, 1);
	ASSERT_NE(child->mm, nullptr);
	EXPECT_EQ(child->active_mm, child->mm);
	EXPECT_STREQ(child->comm, "setuid");
	EXPECT_EQ(child->cred->euid.val, 1000u) << "the set-user-ID owner";
	// The effective user is now 1000 while the real one is still 0. That difference makes the
	// commit take the suid_dumpable setting in place of the ordinary user mode.
	EXPECT_EQ(exec_state_get_dumpable(child), u32(suid_dumpable)) << "a set-id program";
	EXPECT_EQ(child->cred->uid.val, 0u);
	EXPECT_EQ(child->self_exec_id, 1u);
	/* While the program runs its file cannot be opened for writing (or truncated). */
	EXPECT_EQ(atomic_read(&e.ino.writers), -1);
	EXPECT_EQ(child->mm->exe_file, &e.f);
	mm_struct *mm = child->mm;
	// The task lets go of the space before its last use is dropped, so no freed mm stays reachable
	// from it. Dropping that use also gives up exe_file, and with it the write denial.
	child->mm = child->active_mm = nullptr;
	mm_users_put(mm);
	EXPECT_EQ(atomic_read(&e.ino.writers), 0) << "writers allowed once the program is gone";
	host_current_task = &init_task;
}

TEST_F(Exec, LeavingTheVforkParentsSpaceReleasesItAndClearsTheChildTid)
{
	add_file("/bin/next", "COMMIT");
	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	host_current_task = child;
	/* The child runs in its vfork parent's space until the new program replaces it. */
	mm_struct *shared = mm_alloc_new();
	ASSERT_NE(shared, nullptr);
	// One use for the parent and one for the child; the execution must drop only the child's,
	// which leaves 1.
	shared->users = 2;
	child->mm = child->active_mm = shared;
	// The registration is kept both in the address space and on the run queue. Both are set here,
	// so a commit that reset only one of them would be noticed.
	shared->membarrier_state = sched_run_queue.barrier_state =
	    MEMBARRIER_STATE_PRIVATE_READY | MEMBARRIER_STATE_PRIVATE;
	u32 *word = reinterpret_cast<u32 *>(host_user_space_enter());
	*word = 77;
	completion done;
	completion_init(&done);
	child->vfork_done = &done;
	child->clear_child_tid = reinterpret_cast<unsigned long>(word);
	ASSERT_EQ(run("/bin/next", {"next"}), 0);
	EXPECT_TRUE(completion_done(&done)) << "the parent goes on at the exec, not at the exit";
	EXPECT_EQ(child->vfork_done, nullptr);
	EXPECT_EQ(*word, 0u) << "the parent's space still has a user waiting on the word";
	EXPECT_EQ(child->clear_child_tid, 0u);
	EXPECT_EQ(child->mm->membarrier_state, 0u) << "no membarrier registration survives";
	EXPECT_EQ(sched_run_queue.barrier_state, 0u);
	EXPECT_NE(shared->membarrier_state, 0u) << "the parent's space keeps its own";
	EXPECT_NE(child->mm, shared);
	EXPECT_EQ(shared->users, 1) << "the parent's use remains";
	host_user_space_leave();
	mm_struct *mm = child->mm;
	child->mm = child->active_mm = nullptr;
	mm_users_put(mm);
	mm_users_put(shared);
	host_current_task = &init_task;
}

TEST_F(Exec, NoNewPrivilegesKeepsTheCallersIdentityAndTheCommitResetsTheTask)
{
	fake_exe &e = add_file("/bin/setuid", "COMMIT", 0104755);
	e.ino.uid = {1000};
	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	EXPECT_TRUE(child->flags & TASK_FLAG_NOT_EXECUTED);
	task_set_no_new_privileges(child);
	// Stale restartable-sequence state from the old program: its address would mean nothing in the
	// new space, so the commit must bring it back to the unregistered state.
	child->rseq.area = 0x10000;
	child->rseq.mode = RSEQ_MODE_BASE;
	host_current_task = child;
	ASSERT_EQ(run("/bin/setuid", {"setuid"}), 0);
	host_current_task = &init_task;
	EXPECT_EQ(seen.unsafe_bits & EXEC_UNSAFE_NO_NEW_PRIVS, EXEC_UNSAFE_NO_NEW_PRIVS);
	EXPECT_EQ(child->cred->euid.val, 0u) << "the set-user-ID bit is not honoured";
	// With the bit ignored the effective and real user are both still 0, so the commit has no
	// reason to narrow the dump mode.
	EXPECT_EQ(exec_state_get_dumpable(child), DUMP_MODE_USER);
	EXPECT_TRUE(task_no_new_privileges(child));
	// Read from the record, not from the child: run() has already restored the saved flags, which
	// still contain the not-executed bit checked above.
	EXPECT_FALSE(seen.task_flags & TASK_FLAG_NOT_EXECUTED);
	EXPECT_TRUE(seen.task_flags & TASK_FLAG_IN_EXEC) << "until the execution ends";
	EXPECT_EQ(child->rseq.mode, RSEQ_MODE_NONE);
	EXPECT_EQ(child->rseq.area, 0u);
	EXPECT_EQ(child->rseq.last_cpu_id, RSEQ_CPU_ID_UNINITIALISED);
	mm_struct *mm = child->mm;
	child->mm = child->active_mm = nullptr;
	mm_users_put(mm);
}

TEST_F(Exec, AThreadOtherThanTheLeaderTakesTheLeadersPlace)
{
	add_file("/bin/two", "COMMIT");
	task_struct *leader = make_child(0);
	ASSERT_NE(leader, nullptr);
	task_struct *thread = make_thread_of(leader);
	ASSERT_NE(thread, nullptr);
	ASSERT_EQ(leader->signal->nr_threads, 2);
	/* The leader has exited already: nothing is left to wait for. */
	leader->exit_state = TASK_EXIT_ZOMBIE;
	// The numbers are saved now because the takeover exchanges them and then releases the old
	// leader together with the thread's former number. With two threads and a non-leader caller
	// the count to wait for is 2 - 2 = 0, so the zombie leader is replaced without sleeping.
	int process_nr = leader->pid, thread_nr = thread->pid;
	pid *process = leader->signal->pids[PIDTYPE_TGID];
	// The two start times are made to differ, so that finding them equal later proves the leader's
	// was taken over.
	thread->start_time = leader->start_time + 1000;

	host_current_task = thread;
	ASSERT_EQ(run("/bin/two", {"two"}), 0);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(thread->group_leader, thread);
	EXPECT_EQ(thread->pid, process_nr) << "the thread ID is the process's";
	EXPECT_EQ(thread->thread_pid, process);
	EXPECT_EQ(pid_first_task(process, PIDTYPE_PID), thread);
	EXPECT_EQ(pid_first_task(process, PIDTYPE_TGID), thread);
	// A link must move, not be copied: the old leader has to be out of the process group and the
	// session when the thread is in them.
	for (int kind : {PIDTYPE_PGID, PIDTYPE_SID}) {
		EXPECT_FALSE(list_empty(&thread->pid_links[kind])) << "in the group: " << kind;
		EXPECT_TRUE(list_empty(&leader->pid_links[kind])) << kind;
	}
	EXPECT_EQ(find_pid_ns(thread_nr, &init_pid_ns), nullptr) << "the old thread ID is freed";
	EXPECT_EQ(thread->signal->nr_threads, 1);
	EXPECT_EQ(thread->start_time, leader->start_time);
	EXPECT_EQ(thread->exit_signal, SIGCHLD);
	EXPECT_EQ(thread->real_parent, &init_task);
	bool child_of_init = false;
	// The parent pointer alone would not show that the thread took over the leader's link in the
	// list of children, so the list itself is walked.
	for (list_head *n = init_task.children.next; n != &init_task.children; n = n->next)
		child_of_init |= n == &thread->sibling;
	EXPECT_TRUE(child_of_init) << "the parent finds the process through the new leader";
	EXPECT_EQ(leader->exit_state, TASK_EXIT_DEAD);
	EXPECT_EQ(leader->signal->group_exec_task, nullptr);
	EXPECT_EQ(leader->signal->notify_count, 0);
	mm_struct *mm = thread->mm;
	thread->mm = thread->active_mm = nullptr;
	mm_users_put(mm);
	host_current_task = &init_task;
}

TEST_F(Exec, AThreadKilledWhileTheLeaderLivesGetsEagain)
{
	add_file("/bin/two", "COMMIT-KILLED");
	task_struct *leader = make_child(0);
	ASSERT_NE(leader, nullptr);
	task_struct *thread = make_thread_of(leader);
	ASSERT_NE(thread, nullptr);
	int thread_nr = thread->pid;
	host_current_task = thread;
	// The first wait has nothing to count, as the leader is left out of it. The thread then finds
	// the leader alive and its own SIGKILL pending, and gives up before any link or number has
	// changed.
	EXPECT_EQ(run("/bin/two", {"two"}), -EAGAIN) << "no wait for a leader that never exits";
	EXPECT_EQ(seen.calls, 0);
	EXPECT_EQ(thread->group_leader, leader) << "nothing is taken over";
	EXPECT_EQ(thread->pid, thread_nr);
	EXPECT_EQ(leader->signal->group_exec_task, nullptr);
	EXPECT_EQ(leader->signal->notify_count, 0);
	EXPECT_TRUE(signal_set_has(&leader->pending.signal, SIGKILL)) << "the leader was killed";
	// The loader set this flag by hand to make the signal pending, so it is taken away again by
	// hand.
	thread_flags_clear(&thread->thread_info, THREAD_SIGNAL_PENDING);
	host_current_task = &init_task;
}

TEST_F(Exec, ALeaderInAProcessAlreadyExitingGetsEagain)
{
	add_file("/bin/two", "COMMIT");
	task_struct *leader = make_child(0);
	ASSERT_NE(leader, nullptr);
	task_struct *thread = make_thread_of(leader);
	ASSERT_NE(thread, nullptr);
	// A group exit under way is checked before the caller registers itself or signals anyone, so
	// the other thread must be left untouched.
	leader->signal->flags |= SIGNAL_STATE_GROUP_EXIT;
	host_current_task = leader;
	EXPECT_EQ(run("/bin/two", {"two"}), -EAGAIN);
	EXPECT_FALSE(signal_set_has(&thread->pending.signal, SIGKILL)) << "nobody is killed";
	EXPECT_EQ(leader->signal->group_exec_task, nullptr);
	leader->signal->flags &= ~SIGNAL_STATE_GROUP_EXIT;
	host_current_task = &init_task;
}

TEST(ExecSetId, GroupNeedsGroupExecute)
{
	struct {
		// In 0102745 the group digit is 4, read without execute, so the set-group-ID bit does not
		// change the group; 0102755 has the execute bit and does.
		unsigned mode;
		bool euid_changes, egid_changes;
	} rows[] = {
	    {0104755, true, false},  {0102755, false, true},
	    {0102745, false, false}, /* set-group-ID without group execute */
	    {0106755, true, true},   {0100755, false, false},
	};
	/* The caller: uid 1000 in group 100, without capabilities. */
	cred caller{};
	atomic_set(&caller.usage, 1);
	caller.uid = caller.euid = caller.suid = caller.fsuid = {1000};
	caller.gid = caller.egid = caller.sgid = caller.fsgid = {100};
	caller.user_ns = &init_user_ns;
	task_struct *me = host_current_task;
	const cred *own = me->cred, *own_real = me->real_cred;
	// Both credential pointers are replaced, so the capability step compares the new identity with
	// this unprivileged caller. The cred lives on the stack, and the originals are put back at the
	// end.
	me->cred = me->real_cred = &caller;
	for (auto &r : rows) {
		cred c = caller;
		exec_request req{};
		req.new_cred = &c;
		req.shown_name = "/bin/setid";
		// Owner 0 and group 5 differ from the caller's 1000 and 100, so a change in either one can
		// be told from no change.
		exec_apply_setid(&req, r.mode, {0}, {5});
		EXPECT_EQ(c.euid.val == 0, r.euid_changes) << std::oct << r.mode;
		EXPECT_EQ(c.egid.val == 5, r.egid_changes) << std::oct << r.mode;
		EXPECT_EQ(req.personality_clear != 0, r.euid_changes || r.egid_changes);
		ASSERT_EQ(commoncap_bprm_creds_from_file(&req, nullptr), 0);
		EXPECT_EQ(req.secure_exec, r.euid_changes || r.egid_changes);
		// The file-system and saved IDs must follow the effective ones even in the rows where
		// nothing changed.
		EXPECT_EQ(c.fsuid.val, c.euid.val);
		EXPECT_EQ(c.sgid.val, c.egid.val);
	}
	me->cred = own;
	me->real_cred = own_real;
}

TEST(ExecSettings, SuidDumpableStaysWithinZeroToTwo)
{
	const sysctl_table_entry &e = fs_exec_sysctls[0];
	EXPECT_STREQ(e.procname, "suid_dumpable");
	EXPECT_EQ(e.mode, 0644);
	EXPECT_EQ(suid_dumpable, 0) << "the default: set-id programs dump no core";
	// Calls the table's own handler as a write from the start of the setting, with a fresh length
	// and position each time because the handler takes both by pointer.
	auto write = [&](std::string text) {
		size_t len = text.size();
		s64 pos = 0;
		return e.proc_handler(&e, 1, text.data(), &len, &pos);
	};
	EXPECT_EQ(write("2"), 0);
	EXPECT_EQ(suid_dumpable, 2);
	EXPECT_EQ(write("3"), -EINVAL);
	EXPECT_EQ(write("-1"), -EINVAL);
	// Both refused values leave the earlier 2 in place; they are not clamped to the nearest bound.
	EXPECT_EQ(suid_dumpable, 2);
	// The setting is global, and the commit reads it for set-id programs, so it goes back to its
	// default.
	EXPECT_EQ(write("0"), 0);
	EXPECT_EQ(suid_dumpable, 0);
}
