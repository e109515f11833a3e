/*
 * /bin/threads: execution from a thread that does not lead its process.
 * Run with no argument (as the start program), it makes a child process
 * whose second thread runs this program again with the process ID as its
 * argument while the leader spins; it then waits for that child. Run so,
 * the new program checks that it has the process's ID and is its only
 * thread's leader (its thread ID is the process ID) and exits with 43.
 * The start program exits with 42 when the wait collected the child by
 * its process ID with status 43; a status below 42 names the failed step.
 */
#include "user_calls.h"

using namespace user;

namespace
{

constexpr long SIGCHLD = 17;

char pid_text[12];

void decimal(long v, char *out)
{
	char digits[12];
	int n = 0;
	do {
		digits[n++] = char('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*out++ = digits[--n];
	*out = 0;
}

long number(const char *s)
{
	long v = 0;
	for (; *s >= '0' && *s <= '9'; s++)
		v = v * 10 + (*s - '0');
	return *s ? -1 : v;
}

/* The second thread's work: run this program again with the process ID. */
void exec_from_thread(void)
{
	const char *const argv[] = {"/bin/threads", pid_text, nullptr};
	const char *const envp[] = {nullptr};
	(void)system_call(EXECVE, long("/bin/threads"), long(argv), long(envp));
	(void)system_call(EXIT, 33);
}

} // namespace

int program_main(const uint32_t *sp, uint32_t)
{
	uint32_t argc = sp[0];
	const char *const *argv = reinterpret_cast<const char *const *>(sp + 1);
	if (argc == 2) {
		long process = system_call(GETPID);
		if (number(argv[1]) != process)
			return 34;
		if (system_call(GETTID) != process)
			return 35;
		return 43;
	}
	long child = system_call(CLONE, SIGCHLD, 0);
	if (child < 0)
		return 30;
	if (child == 0) {
		decimal(system_call(GETPID), pid_text);
		static uint32_t stack[256] __attribute__((aligned(16)));
		if (thread_start(stack + 252, exec_from_thread) <= 0)
			return 31;
		asm volatile("1:\tb 1b"); /* until the execution kills this thread */
	}
	int status = 0;
	if (system_call(WAIT4, child, long(&status), 0, 0) != child)
		return 36;
	return status == 43 << 8 ? 42 : 37;
}
