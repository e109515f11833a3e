/*
 * /bench/mount_query: 100 memory file systems mounted below /bm, then, in
 * the same run, the mount queries (listmount of the mounts below /bm and a
 * statmount of each asking for its type and mount point) beside one read
 * of /proc/self/mountinfo listing the same mounts, each repeated and given
 * in simulated instructions a round (one tick every 12 instructions).
 * Started as the first program it powers the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

using u64 = unsigned long long;

constexpr int MOUNTS = 100, ROUNDS = 20;
constexpr long NR_MOUNT = 21, NR_STATMOUNT = 457, NR_LISTMOUNT = 458;
constexpr u64 SM_MNT_BASIC = 0x2, SM_MNT_POINT = 0x10, SM_FS_TYPE = 0x20;

struct id_request {
	unsigned size, fd;
	u64 mnt_id, param, ns_id;
};

alignas(8) char record[4096];
char table[65536];
u64 ids[2 * MOUNTS];

/* The unique id of the mount at path, or 0. */
u64 mount_id(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	id_request r = {24, unsigned(fd), 0, SM_MNT_BASIC, 0};
	long err = call_kernel(NR_STATMOUNT, long(&r), long(record), sizeof(record), 1, 0, 0);
	close(fd);
	u64 id;
	memcpy(&id, record + 40, sizeof(id));
	return err ? 0 : id;
}

/* One round of the queries: the mounts found, each with its type and mount point. */
int query_round(u64 base)
{
	id_request l = {24, 0, base, 0, 0};
	long n = call_kernel(NR_LISTMOUNT, long(&l), long(ids), 2 * MOUNTS, 0, 0, 0);
	int good = 0;
	for (long k = 0; k < n; k++) {
		id_request r = {24, 0, ids[k], SM_FS_TYPE | SM_MNT_POINT, 0};
		if (call_kernel(NR_STATMOUNT, long(&r), long(record), sizeof(record), 0, 0, 0) == 0)
			good++;
	}
	return good;
}

/* One read of the whole table: the mounts it lists below /bm. */
int table_round(void)
{
	int fd = open("/proc/self/mountinfo", O_RDONLY);
	long total = 0, got;
	while (fd >= 0 && (got = read(fd, table + total, sizeof(table) - 1 - total)) > 0)
		total += got;
	if (fd >= 0)
		close(fd);
	table[total] = 0;
	int found = 0;
	for (const char *p = table; (p = strstr(p, " /bm/")); p++)
		found++;
	return found;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	mount_standard_filesystems();
	char path[32];
	bool ready = mkdir("/bm", 0755) == 0 &&
		     call_kernel(NR_MOUNT, long("none"), long("/bm"), long("ramfs"), 0, 0, 0) == 0;
	for (int k = 0; ready && k < MOUNTS; k++) {
		snprintf(path, sizeof(path), "/bm/d%d", k);
		ready = mkdir(path, 0755) == 0 && call_kernel(NR_MOUNT, long("none"), long(path),
							      long("ramfs"), 0, 0, 0) == 0;
	}
	u64 base = ready ? mount_id("/bm") : 0;
	if (!base) {
		printf("mount_query: set-up failed\n");
		return 1;
	}
	int failures = 0;
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		failures += query_round(base) != MOUNTS;
	uint32_t queries = time_base() - start;
	start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		failures += table_round() != MOUNTS;
	uint32_t reads = time_base() - start;
	unsigned long q = queries / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
	unsigned long t = reads / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
	printf("mount queries of 100 mounts %9lu instructions\n", q);
	printf("mountinfo read of 100 mounts %9lu instructions\n", t);
	printf("mount_query: goal at most the mountinfo read: %s\n", q <= t ? "met" : "NOT MET");
	if (failures)
		printf("mount_query: %d rounds found the wrong mounts\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
