/*
 * ln [-s] TARGET LINK, ln [-s] TARGET... DIR: a hard link to each TARGET,
 * or with -s a symbolic link holding the TARGET text.
 */
#include <unistd.h>

#include "tool.h"

namespace
{

int hard_link(const char *from, const char *to)
{
	return link(from, to) < 0 ? tool_fail("ln", to) : 0;
}

int soft_link(const char *from, const char *to)
{
	return symlink(from, to) < 0 ? tool_fail("ln", to) : 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
	bool soft = false;
	for (int c; (c = getopt(argc, argv, "s")) != -1;) {
		if (c != 's')
			return tool_usage("ln [-s] TARGET... LINK");
		soft = true;
	}
	if (argc - optind < 2)
		return tool_usage("ln [-s] TARGET... LINK");
	return each_to_target("ln", argc - optind, argv + optind, soft ? soft_link : hard_link);
}
