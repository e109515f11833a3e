/*
 * rm [-rf] FILE...: removes each file; -r removes directories with all
 * they hold (a symbolic link is removed, never followed); -f is quiet
 * about files that do not exist and asks for no operand.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

struct rm_options {
	bool recursive, force;
};

int remove_path(const rm_options &o, const char *path);

int remove_entry(const char *dir, const char *name, void *arg)
{
	char path[512];
	if (!join_path(path, sizeof(path), dir, name)) {
		errno = ENAMETOOLONG;
		return tool_fail("rm", name);
	}
	return remove_path(*static_cast<const rm_options *>(arg), path);
}

int remove_path(const rm_options &o, const char *path)
{
	struct stat64 st;
	if (lstat64(path, &st) < 0)
		return o.force && errno == ENOENT ? 0 : tool_fail("rm", path);
	if ((st.st_mode & S_IFMT) != S_IFDIR)
		return unlink(path) < 0 ? tool_fail("rm", path) : 0;
	if (!o.recursive) {
		errno = EISDIR;
		return tool_fail("rm", path);
	}
	/* The entries first; the first failure stops the walk of this directory. */
	int status = for_each_entry(path, remove_entry, const_cast<rm_options *>(&o));
	if (status < 0)
		return tool_fail("rm", path);
	if (status)
		return status;
	return rmdir(path) < 0 ? tool_fail("rm", path) : 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
	rm_options o = {};
	for (int c; (c = getopt(argc, argv, "rRf")) != -1;) {
		if (c == 'r' || c == 'R')
			o.recursive = true;
		else if (c == 'f')
			o.force = true;
		else
			return tool_usage("rm [-rf] FILE...");
	}
	if (optind >= argc)
		return o.force ? 0 : tool_usage("rm [-rf] FILE...");
	int status = 0;
	for (int i = optind; i < argc; i++) {
		char name[256];
		base_name(argv[i], name, sizeof(name));
		if (!strcmp(name, ".") || !strcmp(name, "..") || !strcmp(name, "/")) {
			dprintf(STDERR_FILENO, "rm: refusing to remove '%s'\n", argv[i]);
			status = 1;
			continue;
		}
		status |= remove_path(o, argv[i]);
	}
	return status;
}
