/*
 * Kernel symbol names of code addresses: a sleeping child's kernel stack
 * and the reader's own list every return address as a function name with
 * its offset and size, and the pipe read the child sleeps in is named;
 * /proc/kallsyms lists the kernel's symbols, with their addresses only to a
 * reader allowed to see them; a sleeper's wait channel is named.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

char text[8192];

/* Reads path into text; its line count, or -errno. */
long read_stack(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	long err = n < 0 ? -errno : 0;
	close(fd);
	if (err)
		return err;
	text[n] = 0;
	long lines = 0;
	for (char *l = text; *l; l = strchr(l, '\n') + 1)
		lines++;
	return lines;
}

/*
 * Whether every line is "[<0>] NAME+0xOFF/0xSIZE" with a real name and
 * 0 < OFF <= SIZE (a return address is attributed to the call before it).
 */
bool every_line_named()
{
	for (char *l = text; *l;) {
		char *end = strchr(l, '\n');
		if (!end || strncmp(l, "[<0>] ", 6))
			return false;
		*end = 0;
		char *name = l + 6;
		char *plus = strrchr(name, '+');
		unsigned long off = 0, size = 0;
		char tail = 0;
		bool ok = plus && plus > name && strncmp(name, "0x", 2) &&
			  sscanf(plus, "+%lx/%lx%c", &off, &size, &tail) == 2 && off >= 1 &&
			  off <= size;
		*end = '\n';
		if (!ok) {
			printf("unnamed stack line: %.*s\n", int(end - l), l);
			return false;
		}
		l = end + 1;
	}
	return true;
}

void sleeping_child_stack()
{
	int go[2];
	CHECK(pipe(go) == 0);
	pid_t pid = fork();
	if (!pid) {
		char b;
		(void)!read(go[0], &b, 1);
		_exit(0);
	}
	timespec nap = {0, 50000000};
	(void)nanosleep(&nap, nullptr);
	char path[32];
	snprintf(path, sizeof(path), "/proc/%d/stack", pid);
	long lines = read_stack(path);
	CHECK(lines >= 2);
	CHECK(every_line_named());
	CHECK(strstr(text, "pipe") != nullptr);

	/* The sleeper's wait channel is a function name; one's own, running, is "0". */
	snprintf(path, sizeof(path), "/proc/%d/wchan", pid);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	if (fd >= 0)
		close(fd);
	CHECK(n > 1 && strncmp(text, "0x", 2) && text[n - 1] != '\n');
	fd = open("/proc/self/wchan", O_RDONLY);
	n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	if (fd >= 0)
		close(fd);
	CHECK(n == 1 && text[0] == '0');
	(void)!write(go[1], "g", 1);
	int st = -1;
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	close(go[0]);
	close(go[1]);

	CHECK(read_stack("/proc/self/stack") >= 1);
	CHECK(every_line_named());
}

/* A /proc/kallsyms line of name: its value and type; the line count. */
struct listing {
	long lines = 0;
	long found = 0;
	unsigned long value = 1;
	char type = 0;
};

listing list_symbols(const char *want)
{
	listing out;
	int fd = open("/proc/kallsyms", O_RDONLY);
	if (fd < 0)
		return out;
	static char buf[8192];
	size_t held = 0;
	for (;;) {
		ssize_t n = read(fd, buf + held, sizeof(buf) - 1 - held);
		if (n <= 0)
			break;
		held += size_t(n);
		buf[held] = 0;
		char *l = buf;
		for (char *end; (end = strchr(l, '\n')); l = end + 1) {
			*end = 0;
			unsigned long v;
			char type, name[128];
			if (sscanf(l, "%lx %c %127s", &v, &type, name) == 3) {
				out.lines++;
				if (!strcmp(name, want)) {
					out.found++;
					out.value = v;
					out.type = type;
				}
			}
		}
		held = strlen(l);
		memmove(buf, l, held);
	}
	close(fd);
	return out;
}

void kallsyms_listing()
{
	listing root = list_symbols("schedule");
	CHECK(root.lines > 1000);
	CHECK(root.found == 1 && root.type == 'T');
	CHECK(root.value >= 0xc0000000ul);
	listing start = list_symbols("_stext");
	CHECK(start.found == 1 && start.value == 0xc0000000ul);

	/* Another user sees every name with its address hidden. */
	pid_t pid = fork();
	if (!pid) {
		if (setuid(1000))
			_exit(70);
		listing l = list_symbols("schedule");
		_exit(l.lines == root.lines && l.found == 1 && l.type == 'T' && l.value == 0 ? 0
											     : 71);
	}
	int st = -1;
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

} // namespace

int main(int, char **, char **)
{
	sleeping_child_stack();
	kallsyms_listing();
	return check::finish("symbols");
}
