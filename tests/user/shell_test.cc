/*
 * The shell's commands over the fake system-call layer: the builtins, a
 * program run through fork, execve and the wait, a program that cannot
 * run, and the prompt loop up to "exit" and to the end of its input.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "user/sh/shell.h"
#include "user/sh/words.h"

namespace
{

int run(const char *text)
{
	std::string line = text;
	return shell_run_line(line.data());
}

TEST(Shell, Builtins)
{
	fake_kernel &k = fake_kernel_reset();
	EXPECT_EQ(run("echo shell-ok"), SHELL_GO_ON);
	EXPECT_EQ(run("echo  a \t b"), SHELL_GO_ON);
	EXPECT_EQ(run("echo"), SHELL_GO_ON);
	EXPECT_EQ(k.written[1], "shell-ok\na b\n\n");

	EXPECT_EQ(run("cd /tmp"), SHELL_GO_ON);
	EXPECT_EQ(run("cd"), SHELL_GO_ON);
	EXPECT_EQ(run("cd /missing"), SHELL_GO_ON);
	EXPECT_EQ(k.chdirs, (std::vector<std::string>{"/tmp", "/", "/missing"}));
	EXPECT_EQ(k.written[2], "sh: cd: /missing: no such file or directory\n");

	EXPECT_EQ(run("exit"), 0);
	EXPECT_EQ(run("exit 3"), 3);
	EXPECT_EQ(run(""), SHELL_GO_ON);
	EXPECT_EQ(run("   "), SHELL_GO_ON);
	std::string many;
	for (int n = 0; n <= SHELL_WORDS_MAX; n++)
		many += "w ";
	EXPECT_EQ(run(many.c_str()), SHELL_GO_ON);
	EXPECT_NE(k.written[2].find("sh: more than 32 words\n"), std::string::npos);
	EXPECT_EQ(k.exec_path, "");
}

TEST(Shell, ProgramsRunFromBinInAChild)
{
	fake_kernel &k = fake_kernel_reset();
	/* The parent's side: it waits for the child it forked. */
	k.fork_result = 41;
	EXPECT_EQ(run("ls -l"), SHELL_GO_ON);
	EXPECT_EQ(k.waited, std::vector<long>{41});
	EXPECT_EQ(k.exec_path, "");

	/* The child's side: /bin/ls with the words, then status 127 when it cannot run. */
	k.fork_result = 0;
	std::jmp_buf exited;
	k.exit_jump = &exited;
	if (!setjmp(exited)) {
		(void)run("ls -l /tmp");
		ADD_FAILURE() << "the child went on after execve failed";
	}
	EXPECT_EQ(k.exec_path, "/bin/ls");
	EXPECT_EQ(k.exec_argv, (std::vector<std::string>{"ls", "-l", "/tmp"}));
	EXPECT_EQ(k.exit_status, 127);
	EXPECT_EQ(k.written[2], "sh: ls: no such file or directory\n");

	/* A word with a slash is a path of its own. */
	if (!setjmp(exited))
		(void)run("/tests/files");
	EXPECT_EQ(k.exec_path, "/tests/files");
}

TEST(Shell, PromptsUntilExitOrEndOfInput)
{
	fake_kernel &k = fake_kernel_reset();
	k.read_chunks = {"echo shell-ok\n", "exit 5\n", "echo never\n"};
	EXPECT_EQ(shell_loop(0, 1), 5);
	EXPECT_EQ(k.written[1], "# shell-ok\n# ");

	fake_kernel_reset();
	k.read_chunks = {"echo again"};
	EXPECT_EQ(shell_loop(0, 1), 0);
	EXPECT_EQ(k.written[1], "# again\n# ");
}

} // namespace
