/* umount [-f] [-l] TARGET...: unmounts each; -f forces it, -l detaches it at once. */
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv, char **)
{
	int flags = 0;
	for (int c; (c = getopt(argc, argv, "fl")) != -1;) {
		if (c == 'f')
			flags |= MNT_FORCE;
		else if (c == 'l')
			flags |= MNT_DETACH;
		else
			return tool_usage("umount [-f] [-l] TARGET...");
	}
	if (optind >= argc)
		return tool_usage("umount [-f] [-l] TARGET...");
	int status = 0;
	for (int i = optind; i < argc; i++) {
		if (umount2(argv[i], flags) < 0)
			status = tool_fail("umount", argv[i]);
	}
	return status;
}
