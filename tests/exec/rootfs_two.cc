/*
 * /bin/two of the root-file-system execution test. Run by /init with
 * "direct", it checks its arguments, environment and auxiliary vector,
 * checks that the timer /init created did not survive the execution, then
 * runs the script /bin/run, which names this program as its
 * interpreter; run so, it checks them again and exits with 42. A failed
 * check exits with 50 plus its number on the direct run, 60 plus its
 * number on the scripted one, and 70 when the timer is still there.
 */
#include "user_calls.h"

using namespace user;

int program_main(const uint32_t *sp, uint32_t)
{
	uint32_t argc = sp[0];
	const char *const *argv = reinterpret_cast<const char *const *>(sp + 1);
	const char *const *envp = argv + argc + 1;
	const char *const direct_args[] = {"/bin/two", "direct"};
	const char *const direct_env[] = {"ALPHA=1", "BETA=two"};
	if (argc == 2 && strings_are(argv, direct_args, 2)) {
		if (!strings_are(envp, direct_env, 2))
			return 53;
		if (int failed = auxv_check(envp))
			return 50 + failed;
		constexpr long EINVAL = 22;
		if (system_call(TIMER_GETOVERRUN, 0) != -EINVAL)
			return 70;
		const char *const next_args[] = {"/bin/run", "last", nullptr};
		const char *const next_env[] = {"GAMMA=3", nullptr};
		(void)system_call(EXECVE, long("/bin/run"), long(next_args), long(next_env));
		return 51;
	}
	/* The interpreter, its argument from the "#!" line, the script, then the script's own. */
	const char *const script_args[] = {"/bin/two", "script", "/bin/run", "last"};
	const char *const script_env[] = {"GAMMA=3"};
	if (argc != 4 || !strings_are(argv, script_args, 4))
		return 61;
	if (!strings_are(envp, script_env, 1))
		return 63;
	if (int failed = auxv_check(envp))
		return 60 + failed;
	return 42;
}
