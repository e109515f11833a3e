// consolesim: the console simulator's program. `consolesim --user PROG.elf
// [args...]` runs a PowerPC user program under the user-mode harness; any
// other command line boots the console board. `--interpret` (before the
// program, or anywhere in a board's options), or CONSOLESIM_INTERPRET=1 in
// the environment, runs every instruction by the interpreter instead of
// translated code; CONSOLESIM_TRANSLATE_AFTER=N translates a block once it
// has been reached N times (32 by default; the processor checks use 1).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/cpu.h"

int user_main(int argc, char **argv);
int board_main(int argc, char **argv);

int main(int argc, char **argv)
{
	const char *env = getenv("CONSOLESIM_INTERPRET");
	if (env && *env && strcmp(env, "0") != 0)
		sim::Cpu::interpret_by_default = true;
	if (const char *after = getenv("CONSOLESIM_TRANSLATE_AFTER"))
		sim::Cpu::translate_after_by_default = unsigned(strtoul(after, nullptr, 10));
	std::vector<char *> args(argv, argv + argc);
	bool user = false;
	for (size_t i = 1; i < args.size();) {
		if (strcmp(args[i], "--interpret") == 0) {
			sim::Cpu::interpret_by_default = true;
			args.erase(args.begin() + long(i));
			continue;
		}
		if (strcmp(args[i], "--user") == 0) {
			user = true;
			// Only what stands before the program is an option.
			if (i + 1 < args.size() && strcmp(args[i + 1], "--interpret") == 0) {
				sim::Cpu::interpret_by_default = true;
				args.erase(args.begin() + long(i) + 1);
			}
			break;
		}
		i++;
	}
	args.push_back(nullptr);
	int n = int(args.size()) - 1;
	if (user && n >= 2 && strcmp(args[1], "--user") == 0)
		return user_main(n - 2, args.data() + 2);
	return board_main(n, args.data());
}
