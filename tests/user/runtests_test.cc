/*
 * The test runner's list over the fake system calls: blank and comment
 * lines skipped, passes and failures counted by exit status, each failure
 * named with its status or signal, and a program that cannot run.
 */
#include <gtest/gtest.h>

#include <csetjmp>

#include "fake_kernel.h"
#include "user/runtests/run_list.h"

namespace
{

TEST(TestRunner, CountsAndNamesFailures)
{
	fake_kernel &k = fake_kernel_reset();
	k.read_chunks = {"/tests/a\n\n# not a program\n  /tests/b  \n", "/tests/c\n/tests/d"};
	k.fork_result = 41;
	k.wait_statuses = {0, 1 << 8, 9, 0};
	run_counts c = run_list(0);
	EXPECT_EQ(c.passed, 2);
	EXPECT_EQ(c.failed, 2);
	EXPECT_EQ(k.waited.size(), 4u);
	EXPECT_EQ(k.written[1], "runtests: starting /tests/a\n"
				"runtests: starting /tests/b\n"
				"failed: /tests/b (exit status 1)\n"
				"runtests: starting /tests/c\n"
				"failed: /tests/c (signal 9)\n"
				"runtests: starting /tests/d\n");

	fake_kernel_reset();
	k.read_chunks = {"# nothing to run\n"};
	c = run_list(0);
	EXPECT_EQ(c.passed + c.failed, 0);
}

TEST(TestRunner, ChildRunsTheProgramAlone)
{
	fake_kernel &k = fake_kernel_reset();
	k.read_chunks = {"/tests/missing\n"};
	k.fork_result = 0;
	std::jmp_buf exited;
	k.exit_jump = &exited;
	if (!setjmp(exited)) {
		(void)run_list(0);
		ADD_FAILURE() << "the child went on after execve failed";
	}
	EXPECT_EQ(k.exec_path, "/tests/missing");
	EXPECT_EQ(k.exec_argv, std::vector<std::string>{"/tests/missing"});
	EXPECT_EQ(k.exit_status, 127);
	EXPECT_EQ(k.written[1], "runtests: starting /tests/missing\n"
				"runtests: /tests/missing: No such file or directory\n");
}

} // namespace
