/* readlink LINK...: the text of each symbolic link. */
#include <stdio.h>
#include <unistd.h>

#include "tool.h"

// Prints one target per line; a link that fails sets status 1 and the rest still run.
int main(int argc, char **argv, char **)
{
	if (argc < 2)
		return tool_usage("readlink LINK...");
	int status = 0;
	for (int i = 1; i < argc; i++) {
		char text[512];
		ssize_t n = readlink(argv[i], text, sizeof(text) - 1);
		if (n < 0) {
			status = tool_fail("readlink", argv[i]);
			continue;
		}
		// readlink adds no terminator.
		text[n] = 0;
		printf("%s\n", text);
	}
	return status;
}
