/*
 * What the file tools of /bin share: messages, copying, paths, directory
 * walks, the line count of head and tail, and the mount table.
 */
#pragma once

#include <stddef.h>
#include <unistd.h>

/* "tool: what: <the text of errno>" on standard error; returns 1. */
int tool_fail(const char *tool, const char *what);
/* "usage: text" on standard error; returns 2. */
int tool_usage(const char *text);
/* Copies in to out until the end of in: 0, or -1 with errno. */
int copy_data(int in, int out);
/* Whether path is a directory (following links). */
bool is_directory(const char *path);
/* The last component of path, without trailing slashes ("/" stays "/"), in out. */
void base_name(const char *path, char *out, size_t cap);
/* dir "/" name in out; false when it does not fit. */
bool join_path(char *out, size_t cap, const char *dir, const char *name);
/*
 * Calls fn for every entry of the directory but "." and ".."; stops at the
 * first non-zero result and returns it. -1 with errno when the directory
 * cannot be read.
 */
int for_each_entry(const char *dir, int (*fn)(const char *dir, const char *name, void *arg),
		   void *arg);
/*
 * SOURCE... TARGET of mv, cp and ln: fn(source, destination) for each
 * source, the destination being TARGET, or TARGET/(the source's last
 * component) when TARGET is a directory (which it must be for more than
 * one source). The statuses or-ed together.
 */
int each_to_target(const char *tool, int argc, char **argv,
		   int (*fn)(const char *from, const char *to));
/*
 * head and tail: fn(fd, name, lines) for each FILE of argv from optind, or
 * for standard input when there is none; each of several files comes
 * after a "==> FILE <==" line. The statuses or-ed together.
 */
int for_each_line_input(const char *tool, int argc, char **argv, long lines,
			int (*fn)(int fd, const char *name, long lines));
/*
 * The options of head and tail: "-n N", or its short form "-N" as the first
 * word. 0 with the count in *lines and optind at the first file, or the
 * usage status (2) after the usage message.
 */
int parse_line_count(int argc, char **argv, long *lines, const char *usage);

/* One line of /proc/self/mounts, its escapes (\040 for a blank) decoded. */
struct mount_entry {
	char *source, *dir, *type, *options;
};
/*
 * Calls fn for every mount of the caller's namespace, in the order of the
 * table; stops at the first non-zero result and returns it. -1 with errno
 * when the table cannot be read.
 */
int for_each_mount(int (*fn)(const mount_entry *m, void *arg), void *arg);
