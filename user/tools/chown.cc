/*
 * chown OWNER[:GROUP] FILE..., chown :GROUP FILE...: sets each file's owner
 * and group, given as numbers ("root" is 0; the system has no user list).
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

/* An id of the text s (up to its end or stop): -1 for none given, -2 for a bad one. */
int parse_id(const char *s, size_t len)
{
	if (!len)
		return -1;
	if (len == 4 && !strncmp(s, "root", 4))
		return 0;
	int v = 0;
	for (size_t k = 0; k < len; k++) {
		if (s[k] < '0' || s[k] > '9' || v > 100000000)
			return -2;
		v = v * 10 + (s[k] - '0');
	}
	return v;
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc < 3)
		return tool_usage("chown OWNER[:GROUP] FILE...");
	const char *owner_text = argv[1];
	const char *colon = strchr(owner_text, ':');
	size_t owner_len = colon ? size_t(colon - owner_text) : strlen(owner_text);
	int owner = parse_id(owner_text, owner_len);
	int group = colon ? parse_id(colon + 1, strlen(colon + 1)) : -1;
	if (owner == -2 || group == -2 || (owner == -1 && group == -1))
		return tool_usage("chown OWNER[:GROUP] FILE...");
	int status = 0;
	for (int i = 2; i < argc; i++) {
		if (chown(argv[i], owner, group) < 0)
			status = tool_fail("chown", argv[i]);
	}
	return status;
}
