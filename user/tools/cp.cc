/*
 * cp SOURCE... TARGET: copies the file SOURCE to TARGET (with the source's
 * permission bits when it is made), or the sources into the directory
 * TARGET.
 */
#include <stdio.h>
#include <unistd.h>

#include "tool.h"

namespace
{

int copy_file(const char *from, const char *to)
{
	int in = open(from, O_RDONLY);
	if (in < 0)
		return tool_fail("cp", from);
	struct stat64 st;
	if (fstat64(in, &st) < 0) {
		close(in);
		return tool_fail("cp", from);
	}
	if ((st.st_mode & S_IFMT) == S_IFDIR) {
		close(in);
		dprintf(STDERR_FILENO, "cp: %s: is a directory (not copied)\n", from);
		return 1;
	}
	int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
	if (out < 0) {
		close(in);
		return tool_fail("cp", to);
	}
	int status = copy_data(in, out) < 0 ? tool_fail("cp", to) : 0;
	close(in);
	if (close(out) < 0)
		status = tool_fail("cp", to);
	return status;
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc < 3)
		return tool_usage("cp SOURCE... TARGET");
	return each_to_target("cp", argc - 1, argv + 1, copy_file);
}
