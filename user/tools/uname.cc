/*
 * uname [-asnrvm]: the system's name (-s, alone the default), the node
 * name (-n), the release (-r), the version (-v), the machine (-m), or all
 * of them (-a), in that order.
 */
#include <stdio.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv, char **)
{
	unsigned pick = 0;
	for (int c; (c = getopt(argc, argv, "asnrvm")) != -1;) {
		switch (c) {
		case 'a':
			pick = 0x1f;
			break;
		case 's':
			pick |= 1;
			break;
		case 'n':
			pick |= 2;
			break;
		case 'r':
			pick |= 4;
			break;
		case 'v':
			pick |= 8;
			break;
		case 'm':
			pick |= 16;
			break;
		default:
			return tool_usage("uname [-asnrvm]");
		}
	}
	if (optind < argc)
		return tool_usage("uname [-asnrvm]");
	utsname u;
	if (uname(&u) < 0)
		return tool_fail("uname", "names");
	const char *fields[] = {u.sysname, u.nodename, u.release, u.version, u.machine};
	const char *sep = "";
	for (int k = 0; k < 5; k++) {
		if ((pick ? pick : 1u) & (1u << k)) {
			printf("%s%s", sep, fields[k]);
			sep = " ";
		}
	}
	printf("\n");
	return 0;
}
