/* rmdir DIR...: removes each empty directory. */
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv, char **)
{
	if (argc < 2)
		return tool_usage("rmdir DIR...");
	int status = 0;
	for (int i = 1; i < argc; i++) {
		if (rmdir(argv[i]) < 0)
			status = tool_fail("rmdir", argv[i]);
	}
	return status;
}
