// Stands in for the console board until it is built: says so and fails.
#include <cstdio>

int board_main(int, char **)
{
	fprintf(stderr, "consolesim: the console board is not built yet (only --user works)\n");
	return 3;
}
