/*
 * ls [-adil] [FILE...]: the names of each directory, sorted, one a line
 * (the working directory without an argument); a file that is no directory
 * is listed as itself.
 *   -a  the names starting with '.' too
 *   -d  a directory itself, not its entries
 *   -i  the inode number first
 *   -l  the type and mode, links, owner, group, size and, for a symbolic
 *       link, its target
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

struct options {
	bool all, itself, inodes, detailed;
};

char type_char(uint32_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFDIR:
		return 'd';
	case S_IFLNK:
		return 'l';
	case S_IFCHR:
		return 'c';
	case S_IFBLK:
		return 'b';
	case S_IFIFO:
		return 'p';
	case S_IFSOCK:
		return 's';
	default:
		return '-';
	}
}

void mode_text(uint32_t mode, char *out)
{
	out[0] = type_char(mode);
	const char *rwx = "rwxrwxrwx";
	for (int i = 0; i < 9; i++)
		out[1 + i] = (mode & (0400u >> i)) ? rwx[i] : '-';
	out[10] = 0;
}

/* One line; path names the entry, name is what is shown. */
int show(const options &o, const char *path, const char *name)
{
	if (!o.detailed && !o.inodes) {
		printf("%s\n", name);
		return 0;
	}
	struct stat64 st;
	if (lstat64(path, &st) < 0)
		return tool_fail("ls", path);
	if (o.inodes)
		printf("%llu ", st.st_ino);
	if (!o.detailed) {
		printf("%s\n", name);
		return 0;
	}
	char mode[11];
	mode_text(st.st_mode, mode);
	printf("%s %u %u %u %lld %s", mode, st.st_nlink, st.st_uid, st.st_gid, st.st_size, name);
	if ((st.st_mode & S_IFMT) == S_IFLNK) {
		char target[256];
		ssize_t n = readlink(path, target, sizeof(target) - 1);
		if (n >= 0) {
			target[n] = 0;
			printf(" -> %s", target);
		}
	}
	printf("\n");
	return 0;
}

struct name_list {
	char **names;
	int n, cap;
	bool all;
};

int collect(const char *, const char *name, void *arg)
{
	auto *l = static_cast<name_list *>(arg);
	if (name[0] == '.' && !l->all)
		return 0;
	if (l->n == l->cap) {
		int cap = l->cap ? l->cap * 2 : 32;
		auto *names = static_cast<char **>(realloc(l->names, size_t(cap) * sizeof(char *)));
		if (!names)
			return -1;
		l->names = names;
		l->cap = cap;
	}
	if (!(l->names[l->n] = strdup(name)))
		return -1;
	l->n++;
	return 0;
}

void sort_names(char **v, int n)
{
	for (int i = 1; i < n; i++) {
		char *x = v[i];
		int j = i;
		for (; j > 0 && strcmp(v[j - 1], x) > 0; j--)
			v[j] = v[j - 1];
		v[j] = x;
	}
}

int list(const options &o, const char *dir)
{
	name_list l = {nullptr, 0, 0, o.all};
	int status = 0;
	/* for_each_entry skips "." and ".."; -a shows them first, as they stand in a directory. */
	if (o.all) {
		(void)collect(dir, ".", &l);
		(void)collect(dir, "..", &l);
	}
	if (for_each_entry(dir, collect, &l) < 0)
		status = tool_fail("ls", dir);
	sort_names(l.names, l.n);
	for (int i = 0; i < l.n; i++) {
		char path[512];
		if (join_path(path, sizeof(path), dir, l.names[i]))
			status |= show(o, path, l.names[i]);
		free(l.names[i]);
	}
	free(l.names);
	return status;
}

} // namespace

int main(int argc, char **argv, char **)
{
	options o = {};
	for (int c; (c = getopt(argc, argv, "adil")) != -1;) {
		switch (c) {
		case 'a':
			o.all = true;
			break;
		case 'd':
			o.itself = true;
			break;
		case 'i':
			o.inodes = true;
			break;
		case 'l':
			o.detailed = true;
			break;
		default:
			return tool_usage("ls [-adil] [FILE...]");
		}
	}
	char here[] = ".";
	char *only[] = {here, nullptr};
	char **files = optind < argc ? argv + optind : only;
	int count = optind < argc ? argc - optind : 1;
	int status = 0;
	for (int i = 0; i < count; i++) {
		struct stat64 st;
		if (stat64(files[i], &st) < 0 && lstat64(files[i], &st) < 0) {
			status |= tool_fail("ls", files[i]);
			continue;
		}
		if (o.itself || (st.st_mode & S_IFMT) != S_IFDIR) {
			status |= show(o, files[i], files[i]);
			continue;
		}
		if (count > 1)
			printf("%s%s:\n", i ? "\n" : "", files[i]);
		status |= list(o, files[i]);
	}
	return status;
}
