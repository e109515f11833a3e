/*
 * df [-a]: the size, use and free space of each mounted file system, in
 * KiB, from its figures (statfs); -a also lists those of no size (/proc,
 * /sys, ...).
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

struct listing {
	bool all;
	int status;
};

int show_fs(const mount_entry *m, void *arg)
{
	auto *l = static_cast<listing *>(arg);
	statfs64_record st;
	if (statfs64(m->dir, &st) < 0) {
		l->status = tool_fail("df", m->dir);
		return 0;
	}
	if (!st.blocks && !l->all)
		return 0;
	unsigned long long unit = st.fragment_size ? st.fragment_size : st.block_size;
	unsigned long long size = st.blocks * unit / 1024, free_kb = st.free_blocks * unit / 1024;
	unsigned long long avail = st.available_blocks * unit / 1024, used = size - free_kb;
	char share[8] = "-";
	if (used + avail)
		snprintf(share, sizeof(share), "%llu%%",
			 (used * 100 + used + avail - 1) / (used + avail));
	printf("%-20s %10llu %10llu %10llu %4s %s\n", m->source, size, used, avail, share, m->dir);
	return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
	listing l = {false, 0};
	for (int c; (c = getopt(argc, argv, "a")) != -1;) {
		if (c != 'a')
			return tool_usage("df [-a]");
		l.all = true;
	}
	if (optind < argc)
		return tool_usage("df [-a]");
	printf("%-20s %10s %10s %10s %4s %s\n", "Filesystem", "1K-blocks", "Used", "Available",
	       "Use%", "Mounted on");
	if (for_each_mount(show_fs, &l) < 0)
		return tool_fail("df", "/proc/self/mounts");
	return l.status;
}
