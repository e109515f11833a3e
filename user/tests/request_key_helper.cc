/*
 * The test system's key request program: run by the kernel with the
 * operation, the key's serial, the requestor's uid and gid and its thread,
 * process and session keyrings. It assumes authority over the key and
 * instantiates "test:..." keys with the callout text, leaves "test-none:..."
 * keys alone, and rejects the rest. Each run appends a line to
 * /tmp/request-key.runs with its arguments and what it did.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr long NR_KEYCTL = 271;
constexpr int DESCRIBE = 6, READ = 11, INSTANTIATE = 12, ASSUME = 16, REJECT = 19;
constexpr int AUTH_KEY = -7;

long ctl(int cmd, long a = 0, long b = 0, long c = 0, long d = 0)
{
	return call_kernel(NR_KEYCTL, cmd, a, b, c, d, 0);
}

void note(int argc, char **argv, const char *what)
{
	char line[256];
	int n = snprintf(line, sizeof(line), "%d", argc);
	for (int i = 1; i < argc && n < int(sizeof(line)); i++)
		n += snprintf(line + n, sizeof(line) - size_t(n), " %s", argv[i]);
	if (n < int(sizeof(line)))
		n += snprintf(line + n, sizeof(line) - size_t(n), " %s\n", what);
	if (n > int(sizeof(line)))
		n = int(sizeof(line));
	int fd = open("/tmp/request-key.runs", O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd < 0)
		return;
	(void)write(fd, line, size_t(n));
	close(fd);
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc != 8 || strcmp(argv[1], "create")) {
		note(argc, argv, "bad-arguments");
		return 1;
	}
	long serial = strtol(argv[2], nullptr, 10);
	if (ctl(ASSUME, serial) <= 0) {
		note(argc, argv, "no-authority");
		return 1;
	}
	char text[512] = {};
	if (ctl(DESCRIBE, serial, long(text), sizeof(text)) <= 0) {
		note(argc, argv, "no-description");
		return 1;
	}
	/* "type;uid;gid;perm;description" */
	const char *desc = text;
	for (int i = 0; i < 4 && desc; i++) {
		desc = strchr(desc, ';');
		if (desc)
			desc++;
	}
	if (!desc) {
		note(argc, argv, "bad-description");
		return 1;
	}
	if (!strncmp(desc, "test-none:", 10)) {
		note(argc, argv, "left");
		return 0;
	}
	if (!strncmp(desc, "test:", 5)) {
		char callout[512];
		long n = ctl(READ, AUTH_KEY, long(callout), sizeof(callout));
		if (n <= 0 || n > long(sizeof(callout)) ||
		    ctl(INSTANTIATE, serial, long(callout), n, 0) != 0) {
			note(argc, argv, "instantiate-failed");
			return 1;
		}
		note(argc, argv, "instantiated");
		return 0;
	}
	long r = ctl(REJECT, serial, 60, EKEYREJECTED, 0);
	note(argc, argv, r == 0 ? "rejected" : "reject-failed");
	return 0;
}
