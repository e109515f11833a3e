/*
 * What a first program sets up, as a system's start-up does: the device
 * file system on /dev, so that every device gets its node when it appears
 * (the image's own /dev holds only the console), the process, settings and
 * pseudo-terminal file systems, and the loopback interface up.
 */
#include <sockets.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr int FAMILY_IPV4 = 2;
constexpr unsigned long GET_FLAGS = 0x8913, SET_FLAGS = 0x8914;
constexpr short FLAG_UP = 0x1;

/* The interface request of the flag ioctls (32 bytes). */
struct flags_request {
	char name[16];
	short flags;
	char pad[14];
};
static_assert(sizeof(flags_request) == 32);

/* Whether path is a mount of its own (another file system than its parent's). */
bool is_mount_point(const char *path, const char *parent)
{
	struct stat64 at, above;
	return stat64(path, &at) == 0 && stat64(parent, &above) == 0 && at.st_dev != above.st_dev;
}

} // namespace

extern "C" {

void mount_standard_filesystems(void)
{
	/* A second call (a test program under the runner) leaves /dev as it is. */
	if (!is_mount_point("/dev", "/"))
		(void)mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
	(void)mkdir("/dev/pts", 0755);
	static const char *const mounts[][2] = {
	    {"proc", "/proc"}, {"sysfs", "/sys"}, {"devpts", "/dev/pts"}};
	for (const auto &m : mounts)
		(void)mount(m[0], m[1], m[0], 0, nullptr);
}

void raise_loopback(void)
{
	int fd = socket(FAMILY_IPV4, SOCK_DGRAM, 0);
	if (fd < 0)
		return;
	flags_request r = {};
	strcpy(r.name, "lo");
	if (ioctl(fd, GET_FLAGS, &r) == 0 && !(r.flags & FLAG_UP)) {
		r.flags = short(r.flags | FLAG_UP);
		(void)ioctl(fd, SET_FLAGS, &r);
	}
	close(fd);
}

} // extern "C"
