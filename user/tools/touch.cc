/* touch FILE...: makes each file that does not exist (empty), and sets its times to now. */
#include <errno.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv, char **)
{
	if (argc < 2)
		return tool_usage("touch FILE...");
	int status = 0;
	for (int i = 1; i < argc; i++) {
		int fd = open(argv[i], O_WRONLY | O_CREAT, 0666);
		if (fd < 0 && errno != EISDIR) {
			status = tool_fail("touch", argv[i]);
			continue;
		}
		if (fd >= 0)
			close(fd);
		if (utimensat(AT_FDCWD, argv[i], nullptr, 0) < 0)
			status = tool_fail("touch", argv[i]);
	}
	return status;
}
