/* mv SOURCE... TARGET: renames SOURCE to TARGET, or moves the sources into the directory TARGET. */
#include <unistd.h>

#include "tool.h"

namespace
{

int move(const char *from, const char *to)
{
	return rename(from, to) < 0 ? tool_fail("mv", from) : 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc < 3)
		return tool_usage("mv SOURCE... TARGET");
	return each_to_target("mv", argc - 1, argv + 1, move);
}
