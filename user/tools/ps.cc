/*
 * ps: one line per process, read from /proc: its number, state letter and
 * name (the second and third fields of its stat file).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

bool all_digits(const char *s)
{
	if (!*s)
		return false;
	for (; *s; s++)
		if (*s < '0' || *s > '9')
			return false;
	return true;
}

/* Prints "PID S NAME" from /proc/<name>/stat; nothing for a process that is gone. */
void show(const char *name)
{
	char path[32], text[512];
	snprintf(path, sizeof(path), "/proc/%s/stat", name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return;
	text[n] = 0;
	char *open_paren = strchr(text, '(');
	char *close_paren = strrchr(text, ')');
	if (!open_paren || !close_paren || close_paren < open_paren || !close_paren[1])
		return;
	*close_paren = 0;
	printf("%5s %c %s\n", name, close_paren[2], open_paren + 1);
}

} // namespace

int main(int, char **, char **)
{
	int fd = open("/proc", O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		printf("ps: /proc: %s\n", strerror(errno));
		return 1;
	}
	printf("%5s %c %s\n", "PID", 'S', "NAME");
	char buf[1024];
	for (;;) {
		int n = getdents64(fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		for (int off = 0; off < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + off);
			if (all_digits(d->d_name))
				show(d->d_name);
			off += d->d_reclen;
		}
	}
	close(fd);
	return 0;
}
