/* cat: the files named, one after the other, or standard input without a name ("-" too). */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv, char **)
{
	if (argc < 2)
		return copy_data(STDIN_FILENO, STDOUT_FILENO) < 0 ? tool_fail("cat", "-") : 0;
	int status = 0;
	for (int i = 1; i < argc; i++) {
		bool stdin_too = !strcmp(argv[i], "-");
		int fd = stdin_too ? STDIN_FILENO : open(argv[i], O_RDONLY);
		if (fd < 0) {
			status = tool_fail("cat", argv[i]);
			continue;
		}
		if (copy_data(fd, STDOUT_FILENO) < 0)
			status = tool_fail("cat", argv[i]);
		if (!stdin_too)
			close(fd);
	}
	return status;
}
