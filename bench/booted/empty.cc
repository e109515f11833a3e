/*
 * /bench/empty: does nothing but end the run, so that the boot and exit
 * it costs can be taken off the other programs' times.
 */
#include "booted.h"

int main(int argc, char **argv, char **)
{
	return booted::finish("empty", booted::rounds(argc, argv, 1), 0);
}
