/* sleep SECONDS: waits that long; SECONDS may have a fraction (0.25). */
#include <errno.h>
#include <unistd.h>

#include "tool.h"

// Parses the decimal text by hand into a timespec, then sleeps it out.
int main(int argc, char **argv, char **)
{
	if (argc != 2)
		return tool_usage("sleep SECONDS");
	timespec t = {0, 0};
	const char *p = argv[1];
	bool digits = false;
	for (; *p >= '0' && *p <= '9'; p++, digits = true) {
		if (t.tv_sec > 100000000)
			return tool_usage("sleep SECONDS");
		t.tv_sec = t.tv_sec * 10 + (*p - '0');
	}
	if (*p == '.') {
		// .25 gives 200000000 + 50000000 ns; from the tenth decimal on scale is 0.
		long scale = 100000000;
		for (p++; *p >= '0' && *p <= '9'; p++, scale /= 10, digits = true)
			t.tv_nsec += (*p - '0') * scale;
	}
	if (*p || !digits)
		return tool_usage("sleep SECONDS");
	// An interrupted sleep leaves the remaining time in t.
	while (nanosleep(&t, &t) < 0) {
		if (errno != EINTR)
			return tool_fail("sleep", argv[1]);
	}
	return 0;
}
