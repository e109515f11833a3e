/*
 * mkdir [-p] [-m MODE] DIR...: makes each directory (mode 0777 less the
 * creation mask, or the octal MODE); with -p the missing parents too, and
 * an existing directory is no error.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

int make_parents(char *path, mode_t mode)
{
	/* Each prefix that ends before a slash, then the whole path. */
	for (char *p = path + 1;; p++) {
		if (*p && *p != '/')
			continue;
		char end = *p;
		*p = 0;
		int ret = mkdir(path, mode);
		bool exists = ret < 0 && errno == EEXIST && is_directory(path);
		*p = end;
		if (ret < 0 && !exists) {
			if (errno == EEXIST)
				errno = ENOTDIR;
			return -1;
		}
		if (!end)
			return 0;
		while (p[1] == '/')
			p++;
		if (!p[1])
			return 0;
	}
}

} // namespace

int main(int argc, char **argv, char **)
{
	bool parents = false;
	mode_t mode = 0777;
	for (int c; (c = getopt(argc, argv, "pm:")) != -1;) {
		if (c == 'p') {
			parents = true;
		} else if (c == 'm') {
			char *end;
			mode = mode_t(strtoul(optarg, &end, 8));
			if (!*optarg || *end || mode > 07777)
				return tool_usage("mkdir [-p] [-m MODE] DIR...");
		} else {
			return tool_usage("mkdir [-p] [-m MODE] DIR...");
		}
	}
	if (optind >= argc)
		return tool_usage("mkdir [-p] [-m MODE] DIR...");
	int status = 0;
	for (int i = optind; i < argc; i++) {
		int ret = parents ? make_parents(argv[i], mode) : mkdir(argv[i], mode);
		if (ret < 0)
			status = tool_fail("mkdir", argv[i]);
	}
	return status;
}
