/*
 * Persistent reservations on the simulator's USB stick through the block
 * device's reservation ioctls, on the boot whose stick has another
 * initiator's key 0xabc registered: register, register ignoring the old
 * key, reserve, release, preempt, preempt and abort, clear, the key list
 * and the held reservation; conflicts, refused flags, partitions, bad
 * pointers and an unprivileged caller's open mode.
 */
#include <errno.h>
#include <unistd.h>

#include "check.h"
#include "disk_io.h"

namespace
{

constexpr unsigned long PR_REGISTER = 0x801870c8, PR_RESERVE = 0x801070c9, PR_RELEASE = 0x801070ca,
			PR_PREEMPT = 0x801870cb, PR_PREEMPT_ABORT = 0x801870cc,
			PR_CLEAR = 0x801070cd, PR_READ_KEYS = 0xc01070ce,
			PR_READ_RESERVATION = 0x401070cf;
/*
 * A reservation conflict comes back as a failed command: the stick's
 * Bulk-Only transport reports only pass or fail, so the conflict status
 * does not reach the disk driver.
 */
constexpr int CONFLICT = 2;
constexpr uint32_t WRITE_EXCLUSIVE = 1, EXCLUSIVE_ACCESS = 2;
constexpr uint64_t OTHER_KEY = 0xabc;

struct registration {
	uint64_t old_key, new_key;
	uint32_t flags, pad;
};
struct reservation {
	uint64_t key;
	uint32_t type, flags;
};
struct preemption {
	uint64_t old_key, new_key;
	uint32_t type, flags;
};
struct clearing {
	uint64_t key;
	uint32_t flags, pad;
};
struct key_list {
	uint32_t generation, num_keys;
	uint64_t keys;
};
struct report {
	uint64_t key;
	uint32_t generation, type;
};

long do_register(int fd, uint64_t old_key, uint64_t new_key, uint32_t flags = 0)
{
	registration r = {old_key, new_key, flags, 0};
	return ioctl(fd, PR_REGISTER, &r);
}

long do_reserve(int fd, unsigned long cmd, uint64_t key, uint32_t type, uint32_t flags = 0)
{
	reservation r = {key, type, flags};
	return ioctl(fd, cmd, &r);
}

long do_preempt(int fd, unsigned long cmd, uint64_t old_key, uint64_t new_key, uint32_t type,
		uint32_t flags = 0)
{
	preemption p = {old_key, new_key, type, flags};
	return ioctl(fd, cmd, &p);
}

long do_clear(int fd, uint64_t key, uint32_t flags = 0)
{
	clearing c = {key, flags, 0};
	return ioctl(fd, PR_CLEAR, &c);
}

/* The registered keys (at most room of them) into keys; the count the unit has, or -1. */
long read_keys(int fd, uint64_t *keys, uint32_t room, uint32_t *generation = nullptr)
{
	key_list l = {0, room, uint64_t(uintptr_t(keys))};
	if (ioctl(fd, PR_READ_KEYS, &l))
		return -1;
	if (generation)
		*generation = l.generation;
	return l.num_keys;
}

report held(int fd)
{
	report r = {~0ull, ~0u, ~0u};
	if (ioctl(fd, PR_READ_RESERVATION, &r))
		r.type = ~0u;
	return r;
}

void keys_and_registration(int fd)
{
	uint64_t keys[4] = {};
	uint32_t gen0 = 0, gen1 = 0;
	CHECK(read_keys(fd, keys, 4, &gen0) == 1 && keys[0] == OTHER_KEY);
	report r = held(fd);
	CHECK(r.type == 0 && r.key == 0); /* nothing held: the report stays zeroed */

	CHECK(do_register(fd, 0, 0x1234) == 0);
	CHECK(read_keys(fd, keys, 4, &gen1) == 2 && keys[0] == 0x1234 && keys[1] == OTHER_KEY);
	CHECK(gen1 == gen0 + 1);
	/* Room for one key: the count is the unit's, only one key is copied. */
	uint64_t one[2] = {0, 0x5555};
	CHECK(read_keys(fd, one, 1) == 2 && one[0] == 0x1234 && one[1] == 0x5555);
	CHECK(read_keys(fd, one, 0) == 2);
	key_list huge = {0, 65537, uint64_t(uintptr_t(keys))};
	CHECK(ioctl(fd, PR_READ_KEYS, &huge) < 0 && errno == EINVAL);
	key_list bad_array = {0, 4, 16};
	CHECK(ioctl(fd, PR_READ_KEYS, &bad_array) < 0 && errno == EFAULT);

	/* A wrong old key conflicts; ignoring it replaces the key. */
	CHECK(do_register(fd, 0x999, 0x5) == CONFLICT);
	CHECK(do_register(fd, 0, 0x5678, 2) < 0 && errno == EOPNOTSUPP);
	CHECK(do_register(fd, 0, 0x5678, 1) == 0);
	CHECK(read_keys(fd, keys, 4) == 2 && keys[0] == 0x5678);
	CHECK(ioctl(fd, PR_REGISTER, (void *)16) < 0 && errno == EFAULT);
}

void reserve_release(int fd)
{
	CHECK(do_reserve(fd, PR_RESERVE, 0x5678, WRITE_EXCLUSIVE, 2) < 0 && errno == EOPNOTSUPP);
	CHECK(do_reserve(fd, PR_RESERVE, 0x1234, WRITE_EXCLUSIVE) == CONFLICT); /* old key */
	CHECK(do_reserve(fd, PR_RESERVE, 0x5678, WRITE_EXCLUSIVE) == 0);
	report r = held(fd);
	CHECK(r.key == 0x5678 && r.type == WRITE_EXCLUSIVE);
	CHECK(do_reserve(fd, PR_RESERVE, 0x5678, EXCLUSIVE_ACCESS) == CONFLICT);
	/* Releasing with another type is an illegal request; flags are refused. */
	CHECK(do_reserve(fd, PR_RELEASE, 0x5678, EXCLUSIVE_ACCESS) < 0 && errno == EINVAL);
	CHECK(do_reserve(fd, PR_RELEASE, 0x5678, WRITE_EXCLUSIVE, 1) < 0 && errno == EOPNOTSUPP);
	CHECK(do_reserve(fd, PR_RELEASE, 0x5678, WRITE_EXCLUSIVE) == 0);
	r = held(fd);
	CHECK(r.type == 0 && r.key == 0);
}

void preempt_and_clear(int fd)
{
	uint64_t keys[4] = {};
	CHECK(do_preempt(fd, PR_PREEMPT, 0x5678, OTHER_KEY, WRITE_EXCLUSIVE, 1) < 0 &&
	      errno == EOPNOTSUPP);
	CHECK(do_preempt(fd, PR_PREEMPT, 0x5678, 0xdead, WRITE_EXCLUSIVE) == CONFLICT);
	/* The other initiator's registration goes. */
	CHECK(do_preempt(fd, PR_PREEMPT, 0x5678, OTHER_KEY, WRITE_EXCLUSIVE) == 0);
	CHECK(read_keys(fd, keys, 4) == 1 && keys[0] == 0x5678);
	/* Preempting one's own reservation changes its type. */
	CHECK(do_reserve(fd, PR_RESERVE, 0x5678, WRITE_EXCLUSIVE) == 0);
	CHECK(do_preempt(fd, PR_PREEMPT_ABORT, 0x5678, 0x5678, EXCLUSIVE_ACCESS) == 0);
	report r = held(fd);
	CHECK(r.key == 0x5678 && r.type == EXCLUSIVE_ACCESS);

	CHECK(do_clear(fd, 0x5678, 1) < 0 && errno == EOPNOTSUPP);
	CHECK(do_clear(fd, 0x1111) == CONFLICT);
	CHECK(do_clear(fd, 0x5678) == 0);
	CHECK(read_keys(fd, keys, 4) == 0);
	r = held(fd);
	CHECK(r.type == 0 && r.key == 0);
}

/* Every reservation command on a partition is refused, even to the administrator. */
void partition_refused()
{
	int fd = open("/dev/sda1", O_RDWR);
	CHECK(fd >= 0);
	uint64_t keys[1];
	CHECK(do_register(fd, 0, 0x42) < 0 && errno == EPERM);
	CHECK(do_reserve(fd, PR_RESERVE, 0x42, WRITE_EXCLUSIVE) < 0 && errno == EPERM);
	CHECK(do_clear(fd, 0x42) < 0 && errno == EPERM);
	CHECK(read_keys(fd, keys, 1) < 0 && errno == EPERM);
	report r;
	CHECK(ioctl(fd, PR_READ_RESERVATION, &r) < 0 && errno == EPERM);
	close(fd);
}

/* Without the administrator's capability, a read-only open reads but does not register. */
void unprivileged()
{
	int failed_before = check::failed;
	if (setresuid(1000, 1000, 1000)) {
		CHECK(false);
		_exit(1);
	}
	int fd = open("/dev/sda", O_RDONLY);
	CHECK(fd >= 0);
	uint64_t keys[2];
	CHECK(read_keys(fd, keys, 2) == 0);
	CHECK(do_register(fd, 0, 0x77) < 0 && errno == EPERM);
	close(fd);
	fd = open("/dev/sda", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(do_register(fd, 0, 0x77) == 0);
	CHECK(read_keys(fd, keys, 2) < 0 && errno == EPERM);
	close(fd);
	_exit(check::failed != failed_before ? 1 : 0);
}

} // namespace

int main(int, char **, char **)
{
	if (!CHECK(disk_io::wait_for_node("/dev/sda3")))
		return check::finish("usbresv");
	int fd = open("/dev/sda", O_RDWR);
	if (!CHECK(fd >= 0))
		return check::finish("usbresv");
	keys_and_registration(fd);
	reserve_release(fd);
	preempt_and_clear(fd);
	partition_refused();
	CHECK(chmod("/dev/sda", 0666) == 0);
	CHECK(check::child_status(unprivileged) == 0);
	CHECK(chmod("/dev/sda", 0600) == 0);
	uint64_t keys[2] = {};
	CHECK(read_keys(fd, keys, 2) == 1 && keys[0] == 0x77);
	CHECK(do_register(fd, 0x77, 0) == 0);
	CHECK(read_keys(fd, keys, 2) == 0);
	close(fd);
	return check::finish("usbresv");
}
