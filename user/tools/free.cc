/*
 * free: the memory and swap figures of /proc/meminfo in KiB: total, used
 * (neither free nor buffers and caches), free, shared, buffers and caches
 * (with the reclaimable slab), and the estimate of what is available.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

char meminfo[4096];

/* The figure of a "Name: N kB" line, or 0 when the file has none. */
long figure(const char *name)
{
	size_t n = strlen(name);
	for (const char *p = meminfo; *p;) {
		if (!strncmp(p, name, n) && p[n] == ':')
			return strtol(p + n + 1, nullptr, 10);
		const char *next = strchr(p, '\n');
		if (!next)
			break;
		p = next + 1;
	}
	return 0;
}

} // namespace

int main(int argc, char **, char **)
{
	if (argc > 1)
		return tool_usage("free");
	int fd = open("/proc/meminfo", O_RDONLY);
	if (fd < 0)
		return tool_fail("free", "/proc/meminfo");
	size_t len = 0;
	for (ssize_t n; len < sizeof(meminfo) - 1 &&
			(n = read(fd, meminfo + len, sizeof(meminfo) - 1 - len)) > 0;)
		len += size_t(n);
	close(fd);
	meminfo[len] = '\0';
	long total = figure("MemTotal"), free_kb = figure("MemFree");
	long cache = figure("Buffers") + figure("Cached") + figure("SReclaimable");
	long used = total - free_kb - cache;
	long swap_total = figure("SwapTotal"), swap_free = figure("SwapFree");
	printf("%18s %11s %11s %11s %11s %11s\n", "total", "used", "free", "shared", "buff/cache",
	       "available");
	printf("Mem:   %11ld %11ld %11ld %11ld %11ld %11ld\n", total, used < 0 ? 0 : used, free_kb,
	       figure("Shmem"), cache, figure("MemAvailable"));
	printf("Swap:  %11ld %11ld %11ld\n", swap_total, swap_total - swap_free, swap_free);
	return 0;
}
