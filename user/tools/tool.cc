/* The helpers of tool.h. */
#include "tool.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

int tool_fail(const char *tool, const char *what)
{
	dprintf(STDERR_FILENO, "%s: %s: %s\n", tool, what, strerror(errno));
	return 1;
}

int tool_usage(const char *text)
{
	dprintf(STDERR_FILENO, "usage: %s\n", text);
	return 2;
}

int write_all(int fd, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	while (n) {
		ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		p += w;
		n -= size_t(w);
	}
	return 0;
}

int copy_data(int in, int out)
{
	static char buf[4096];
	for (;;) {
		ssize_t n = read(in, buf, sizeof(buf));
		if (n == 0)
			return 0;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (write_all(out, buf, size_t(n)) < 0)
			return -1;
	}
}

bool is_directory(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

void base_name(const char *path, char *out, size_t cap)
{
	size_t end = strlen(path);
	while (end > 1 && path[end - 1] == '/')
		end--;
	size_t start = end;
	while (start > 0 && path[start - 1] != '/')
		start--;
	if (start == end && end)
		start = end - 1; /* "/" alone */
	snprintf(out, cap, "%.*s", int(end - start), path + start);
}

bool join_path(char *out, size_t cap, const char *dir, const char *name)
{
	size_t len = strlen(dir);
	const char *sep = len && dir[len - 1] == '/' ? "" : "/";
	return size_t(snprintf(out, cap, "%s%s%s", dir, sep, name)) < cap;
}

int for_each_entry(const char *dir, int (*fn)(const char *dir, const char *name, void *arg),
		   void *arg)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char buf[2048];
	int ret = 0;
	while (!ret) {
		int n = getdents64(fd, buf, sizeof(buf));
		if (n <= 0) {
			ret = n;
			break;
		}
		for (int at = 0; at < n && !ret;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			at += d->d_reclen;
			if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
				ret = fn(dir, d->d_name, arg);
		}
	}
	int err = errno;
	close(fd);
	errno = err;
	return ret;
}

int each_to_target(const char *tool, int argc, char **argv,
		   int (*fn)(const char *from, const char *to))
{
	const char *target = argv[argc - 1];
	bool into = is_directory(target);
	if (argc > 2 && !into) {
		dprintf(STDERR_FILENO, "%s: %s: not a directory\n", tool, target);
		return 1;
	}
	int status = 0;
	for (int i = 0; i < argc - 1; i++) {
		char name[256], to[512];
		base_name(argv[i], name, sizeof(name));
		if (into && !join_path(to, sizeof(to), target, name)) {
			dprintf(STDERR_FILENO, "%s: %s: name too long\n", tool, target);
			status = 1;
			continue;
		}
		status |= fn(argv[i], into ? to : target);
	}
	return status;
}
