// consolesim: the console simulator's program. `consolesim --user PROG.elf
// [args...]` runs a PowerPC user program under the user-mode harness; any
// other command line boots the console board.
#include <cstring>

int user_main(int argc, char **argv);
int board_main(int argc, char **argv);

int main(int argc, char **argv)
{
	if (argc >= 2 && strcmp(argv[1], "--user") == 0)
		return user_main(argc - 2, argv + 2);
	return board_main(argc, argv);
}
