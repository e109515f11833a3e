/*
 * /bin/sleep SECONDS: waits that many whole seconds (nanosleep), then
 * exits 0; a missing or malformed count is a usage error (status 1).
 */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv, char **)
{
	long seconds = 0;
	const char *p = argc == 2 ? argv[1] : "";
	if (!*p) {
		printf("usage: sleep SECONDS\n");
		return 1;
	}
	for (; *p; p++) {
		if (*p < '0' || *p > '9' || seconds > 100000000) {
			printf("sleep: not a number of seconds: %s\n", argv[1]);
			return 1;
		}
		seconds = seconds * 10 + (*p - '0');
	}
	timespec t = {seconds, 0};
	while (nanosleep(&t, &t) != 0)
		if (errno != EINTR)
			return 1;
	return 0;
}
