/* A program that always fails: the runner must name it and count it. */
#include <stdio.h>

int main(int, char **, char **)
{
	printf("fails: failing on purpose\n");
	return 1;
}
