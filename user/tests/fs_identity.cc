/*
 * File-system identifiers from user space: the identity requests (the
 * 17-byte identifier record and the 129-byte settings-path record) on the
 * memory root, a fresh memory file system, the settings tree and a plain
 * RAM file system that has none, and statfs's file-system id made from
 * the identifier.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_STATFS = 99, NR_MOUNT = 21, NR_UMOUNT2 = 52;
constexpr unsigned long GETFSUUID = 0x40111500, GETFSSYSFSPATH = 0x40811501;

struct uuid_record {
	uint8_t len;
	uint8_t bytes[16];
};
static_assert(sizeof(uuid_record) == 17);

struct sysfs_path_record {
	uint8_t len;
	char text[128];
};
static_assert(sizeof(sysfs_path_record) == 129);

struct statfs_record {
	uint32_t type, block_size, blocks, free_blocks, available_blocks, files, free_files;
	uint32_t fs_id[2], name_max, fragment_size, flags, spare[4];
};

/* A request on a file of path: 0 or -errno. */
long request(const char *path, unsigned long cmd, void *record)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long r = ioctl(fd, cmd, record) < 0 ? -errno : 0;
	close(fd);
	return r;
}

bool identifier(const char *path, uuid_record *r)
{
	memset(r, 0xee, sizeof(*r));
	return request(path, GETFSUUID, r) == 0 && r->len == 16;
}

uint32_t le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* statfs's id of path is the identifier's words 0 ^ 2 and 1 ^ 3, each little-endian. */
bool fs_id_follows(const char *path, const uuid_record &r)
{
	statfs_record st = {};
	if (call_kernel(NR_STATFS, long(path), long(&st), 0, 0, 0, 0) != 0)
		return false;
	return st.fs_id[0] == (le32(r.bytes) ^ le32(r.bytes + 8)) &&
	       st.fs_id[1] == (le32(r.bytes + 4) ^ le32(r.bytes + 12));
}

long mount_type(const char *type, const char *target)
{
	return call_kernel(NR_MOUNT, long("none"), long(target), long(type), 0, 0, 0);
}

long umount(const char *target)
{
	return call_kernel(NR_UMOUNT2, long(target), 0, 0, 0, 0, 0);
}

void memory_file_systems()
{
	uuid_record root, again, file, fresh;
	CHECK(identifier("/", &root) && identifier("/", &again));
	CHECK(!memcmp(root.bytes, again.bytes, 16)); /* the same each time */
	CHECK(identifier("/etc/tests", &file) && !memcmp(root.bytes, file.bytes, 16));
	static const uint8_t zeros[16] = {};
	CHECK(memcmp(root.bytes, zeros, 16) != 0);
	CHECK(fs_id_follows("/", root));

	CHECK(mkdir("/fsid-tmpfs", 0755) == 0 && mount_type("tmpfs", "/fsid-tmpfs") == 0);
	CHECK(identifier("/fsid-tmpfs", &fresh) && memcmp(fresh.bytes, root.bytes, 16) != 0);
	CHECK(fs_id_follows("/fsid-tmpfs", fresh));
	/* No settings-tree name: the path request has nothing to give. */
	sysfs_path_record p = {};
	CHECK(request("/fsid-tmpfs", GETFSSYSFSPATH, &p) == -ENOTTY);
	CHECK(request("/", GETFSSYSFSPATH, &p) == -ENOTTY);
	int fd = open("/", O_RDONLY);
	CHECK(fd >= 0 && ioctl(fd, GETFSUUID, reinterpret_cast<void *>(8)) < 0 && errno == EFAULT);
	if (fd >= 0)
		close(fd);
	CHECK(umount("/fsid-tmpfs") == 0 && rmdir("/fsid-tmpfs") == 0);

	/* A plain RAM file system keeps no identifier. */
	CHECK(mkdir("/fsid-ramfs", 0755) == 0 && mount_type("ramfs", "/fsid-ramfs") == 0);
	uuid_record none;
	CHECK(request("/fsid-ramfs", GETFSUUID, &none) == -ENOTTY);
	CHECK(request("/fsid-ramfs", GETFSSYSFSPATH, &p) == -ENOTTY);
	CHECK(umount("/fsid-ramfs") == 0 && rmdir("/fsid-ramfs") == 0);
}

/* The settings tree: a random version-4 identifier made at its creation. */
void settings_tree()
{
	uuid_record sys;
	CHECK(identifier("/sys/kernel", &sys));
	CHECK((sys.bytes[6] >> 4) == 4 && (sys.bytes[8] & 0xc0) == 0x80);
	CHECK(fs_id_follows("/sys", sys));
	uuid_record root;
	CHECK(identifier("/", &root) && memcmp(root.bytes, sys.bytes, 16) != 0);
}

} // namespace

int main(int, char **, char **)
{
	memory_file_systems();
	settings_tree();
	return check::finish("fs_identity");
}
