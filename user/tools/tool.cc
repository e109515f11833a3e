/* The helpers of tool.h. */
#include "tool.h"

#include <errno.h>
#include <lines.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns failures into exit statuses, and walks operands, directory entries and the mount table
// through callbacks. tool_fail prints the text of errno, so it must run before another call can
// change it. The operand walks go on after a failure and or the statuses together, while the
// directory and mount walks stop at the first non-zero result.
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

// Finds the component from its end: "/a/b//" shrinks to "/a/b", then start moves back to the "b".
// An empty path gives an empty name.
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
	// snprintf returns the length wanted without the terminator, so a result equal to cap is
	// already cut.
	return size_t(snprintf(out, cap, "%s%s%s", dir, sep, name)) < cap;
}

int for_each_entry(const char *dir, int (*fn)(const char *dir, const char *name, void *arg),
		   void *arg)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	// On the stack, not static, because fn may walk a subdirectory, as rm does.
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
	// close may change errno, which callers report.
	int err = errno;
	close(fd);
	errno = err;
	return ret;
}

// argv starts at the first source, not at the tool's name, and argc must be at least 1.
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

int parse_line_count(int argc, char **argv, long *lines, const char *usage)
{
	char *end = nullptr;
	optind = 1;
	if (argc > 1 && argv[1][0] == '-' && argv[1][1] >= '0' && argv[1][1] <= '9') {
		*lines = strtol(argv[1] + 1, &end, 10);
		if (*end)
			return tool_usage(usage);
		// getopt would take "-20" for options, so it starts after that word.
		optind = 2;
	}
	for (int c; (c = getopt(argc, argv, "n:")) != -1;) {
		if (c == 'n')
			*lines = strtol(optarg, &end, 10);
		// c is tested first: on an unknown option end may still be null.
		if (c != 'n' || !*optarg || *end || *lines < 0)
			return tool_usage(usage);
	}
	return 0;
}

int for_each_line_input(const char *tool, int argc, char **argv, long lines,
			int (*fn)(int fd, const char *name, long lines))
{
	if (optind >= argc)
		return fn(STDIN_FILENO, "standard input", lines);
	int status = 0;
	for (int i = optind; i < argc; i++) {
		int fd = open(argv[i], O_RDONLY);
		if (fd < 0) {
			status = tool_fail(tool, argv[i]);
			continue;
		}
		if (argc - optind > 1)
			printf("%s==> %s <==\n", i > optind ? "\n" : "", argv[i]);
		status |= fn(fd, argv[i], lines);
		close(fd);
	}
	return status;
}

namespace
{

/* The next blank-separated field of a table line, its octal escapes decoded; null at the end. */
char *mount_field(char **at)
{
	char *p = *at;
	while (*p == ' ')
		p++;
	if (!*p)
		return nullptr;
	// Decodes in place: the four bytes \040 become one (4 << 3 = 32, a blank), so out never passes
	// p.
	char *field = p, *out = p;
	for (; *p && *p != ' '; p++) {
		if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
		    p[3] >= '0' && p[3] <= '7') {
			*out++ = char((p[1] - '0') << 6 | (p[2] - '0') << 3 | (p[3] - '0'));
			p += 3;
		} else {
			*out++ = *p;
		}
	}
	*at = *p ? p + 1 : p;
	*out = '\0';
	return field;
}

} // namespace

// The strings of m point into one static line, so fn must copy what it keeps and must not start
// another mount walk.
int for_each_mount(int (*fn)(const mount_entry *m, void *arg), void *arg)
{
	int fd = open("/proc/self/mounts", O_RDONLY);
	if (fd < 0)
		return -1;
	line_reader table = {fd, 0, 0, {}};
	static char line[1024];
	int ret = 0;
	while (!ret && read_line(&table, line, sizeof(line)) >= 0) {
		char *at = line;
		mount_entry m;
		m.source = mount_field(&at);
		m.dir = mount_field(&at);
		m.type = mount_field(&at);
		m.options = mount_field(&at);
		// Null when the line has fewer than four fields; such a line is skipped.
		if (m.options)
			ret = fn(&m, arg);
	}
	close(fd);
	return ret;
}
