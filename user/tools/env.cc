/*
 * env [-i] [NAME=VALUE...] [COMMAND [ARG...]]: runs COMMAND (found by PATH)
 * in the environment with the assignments made (from an empty one with
 * -i); without a command, prints that environment.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv, char **envp)
{
	int i = 1;
	bool empty = i < argc && !strcmp(argv[i], "-i");
	if (empty)
		i++;
	int count = 0;
	for (char **e = envp; !empty && *e; e++)
		count++;
	auto **env = static_cast<char **>(calloc(size_t(count + argc + 1), sizeof(char *)));
	if (!env)
		return tool_fail("env", "environment");
	int n = 0;
	for (; n < count; n++)
		env[n] = envp[n];
	for (; i < argc && strchr(argv[i], '=') && argv[i][0] != '='; i++) {
		size_t name_len = size_t(strchr(argv[i], '=') - argv[i]);
		int k = 0;
		while (k < n && (strncmp(env[k], argv[i], name_len + 1)))
			k++;
		env[k] = argv[i];
		if (k == n)
			n++;
	}
	if (i >= argc) {
		for (int k = 0; k < n; k++)
			printf("%s\n", env[k]);
		return 0;
	}
	const char *path = "/bin";
	for (int k = 0; k < n; k++) {
		if (!strncmp(env[k], "PATH=", 5))
			path = env[k] + 5;
	}
	(void)exec_search(argv[i], argv + i, env, path);
	int err = errno;
	tool_fail("env", argv[i]);
	return err == ENOENT ? 127 : 126;
}
