/*
 * mount -t TYPE [-o OPTIONS] SOURCE TARGET: mounts SOURCE (a device, or
 * any name for a file system without one) of file-system TYPE at TARGET.
 * OPTIONS: "ro" mounts read-only, "rw" read-write; the rest is passed to
 * the file system. Without arguments, mount lists the mounts.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

int show_mount(const mount_entry *m, void *)
{
	printf("%s on %s type %s (%s)\n", m->source, m->dir, m->type, m->options);
	return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc == 1)
		return for_each_mount(show_mount, nullptr) < 0
			   ? tool_fail("mount", "/proc/self/mounts")
			   : 0;
	const char *type = nullptr, *options = "";
	for (int c; (c = getopt(argc, argv, "t:o:")) != -1;) {
		if (c == 't')
			type = optarg;
		else if (c == 'o')
			options = optarg;
		else
			return tool_usage("mount -t TYPE [-o OPTIONS] SOURCE TARGET");
	}
	if (!type || argc - optind != 2)
		return tool_usage("mount -t TYPE [-o OPTIONS] SOURCE TARGET");
	/* ro and rw become flags; the other options stay in the data, comma-separated. */
	unsigned long flags = 0;
	char *data = static_cast<char *>(calloc(strlen(options) + 1, 1));
	if (!data)
		return tool_fail("mount", "options");
	size_t used = 0;
	for (const char *p = options; *p;) {
		size_t n = strcspn(p, ",");
		if (n == 2 && !strncmp(p, "ro", 2)) {
			flags |= MS_RDONLY;
		} else if (n == 2 && !strncmp(p, "rw", 2)) {
			flags &= ~MS_RDONLY;
		} else if (n) {
			if (used)
				data[used++] = ',';
			memcpy(data + used, p, n);
			used += n;
		}
		p += n + (p[n] == ',');
	}
	int ret = mount(argv[optind], argv[optind + 1], type, flags, *data ? data : nullptr);
	free(data);
	return ret < 0 ? tool_fail("mount", argv[optind + 1]) : 0;
}
