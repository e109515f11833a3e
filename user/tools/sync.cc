/* sync: writes everything cached to its devices. */
#include <unistd.h>

#include "tool.h"

int main(int argc, char **, char **)
{
	if (argc > 1)
		return tool_usage("sync");
	return sync() < 0 ? tool_fail("sync", "sync call") : 0;
}
