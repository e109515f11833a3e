/*
 * ls: the names of a directory, one a line (the working directory without
 * an argument); -l adds the type and mode, links, owner, group, size and,
 * for a symbolic link, its target. A file that is no directory is listed
 * as itself.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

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

/* One line of the long listing; path names the entry, name is what is shown. */
int show_long(const char *path, const char *name)
{
	struct stat64 st;
	if (lstat64(path, &st) < 0) {
		dprintf(2, "ls: %s: error %d\n", path, errno);
		return 1;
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

int list(const char *dir, bool detailed)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		if (errno == ENOTDIR)
			return detailed ? show_long(dir, dir) : (printf("%s\n", dir), 0);
		dprintf(2, "ls: %s: error %d\n", dir, errno);
		return 1;
	}
	static char buf[4096];
	int status = 0;
	for (;;) {
		int n = getdents64(fd, buf, sizeof(buf));
		if (n < 0) {
			dprintf(2, "ls: %s: error %d\n", dir, errno);
			status = 1;
			break;
		}
		if (n == 0)
			break;
		for (int at = 0; at < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			at += d->d_reclen;
			if (d->d_name[0] == '.')
				continue;
			if (!detailed) {
				printf("%s\n", d->d_name);
				continue;
			}
			char path[512];
			snprintf(path, sizeof(path), "%s/%s", dir, d->d_name);
			status |= show_long(path, d->d_name);
		}
	}
	close(fd);
	return status;
}

} // namespace

int main(int argc, char **argv, char **)
{
	bool detailed = false;
	int first = 1;
	if (argc > 1 && !strcmp(argv[1], "-l")) {
		detailed = true;
		first = 2;
	}
	if (first >= argc)
		return list(".", detailed);
	int status = 0;
	for (int i = first; i < argc; i++)
		status |= list(argv[i], detailed);
	return status;
}
