/*
 * /bin/helper of the user-mode helper test: started by the kernel with
 * "seven" and HOME=/, it exits with 7 when its arguments and environment
 * are those, else with 1.
 */
#include "user_calls.h"

using namespace user;

int program_main(const uint32_t *sp, uint32_t)
{
	uint32_t argc = sp[0];
	const char *const *argv = reinterpret_cast<const char *const *>(sp + 1);
	const char *const *envp = argv + argc + 1;
	const char *const want_args[] = {"/bin/helper", "seven"};
	const char *const want_env[] = {"HOME=/"};
	if (argc != 2 || !strings_are(argv, want_args, 2) || !strings_are(envp, want_env, 1) ||
	    envp[1])
		return 1;
	return 7;
}
