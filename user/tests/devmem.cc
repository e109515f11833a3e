/*
 * /dev/mem: only a caller with raw I/O may open it; a mapping of physical
 * page 0 shows what a read at position 0 gives, also to a reader of
 * /proc/self/mem (the mapping's access operation), which stops at the end
 * of the mapped page; offsets past 32-bit physical addresses are refused;
 * raw frames are not counted resident.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long PAGE = 4096;
constexpr long CALL_MMAP2 = 192, CALL_MINCORE = 206;
/* The node made here: the image's /dev has no memory node of its own. */
constexpr const char *DEV_MEM = "/tmp/devmem-node";

void stranger()
{
	if (setresuid(1000, 1000, 1000))
		_exit(10);
	int fd = open(DEV_MEM, O_RDONLY);
	if (fd < 0 && errno == EPERM)
		_exit(0);
	printf("non-root open: %d errno %d\n", fd, errno);
	_exit(11);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(mknod(DEV_MEM, S_IFCHR | 0666, (1u << 8) | 1u) == 0);
	int status = check::child_status(stranger);
	CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	int fd = open(DEV_MEM, O_RDONLY);
	if (!CHECK(fd >= 0)) {
		printf("open %s: errno %d\n", DEV_MEM, errno);
		return check::finish("devmem");
	}
	static unsigned char read_copy[PAGE];
	CHECK(pread64(fd, read_copy, PAGE, 0) == PAGE);
	void *m = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0);
	if (CHECK(m != MAP_FAILED)) {
		CHECK(memcmp(m, read_copy, PAGE) == 0);
		unsigned char vec[1] = {7};
		CHECK(call_kernel(CALL_MINCORE, long(reinterpret_cast<unsigned long>(m)), PAGE,
				  long(reinterpret_cast<unsigned long>(vec)), 0, 0, 0) == 0);
		CHECK(vec[0] == 0);
		CHECK(munmap(m, PAGE) == 0);
	}
	/* Two pages mapped, the second taken away again: the access stops at the first's end. */
	char *two = static_cast<char *>(mmap(nullptr, 2 * PAGE, PROT_READ, MAP_SHARED, fd, 0));
	if (CHECK(two != MAP_FAILED) && CHECK(munmap(two + PAGE, PAGE) == 0)) {
		int self = open("/proc/self/mem", O_RDONLY);
		if (CHECK(self >= 0)) {
			static unsigned char seen[PAGE];
			long long at = static_cast<long long>(reinterpret_cast<unsigned long>(two));
			CHECK(pread64(self, seen, PAGE, at) == PAGE &&
			      memcmp(seen, read_copy, PAGE) == 0);
			CHECK(pread64(self, seen, 100, at + PAGE - 20) == 20 &&
			      memcmp(seen, read_copy + PAGE - 20, 20) == 0);
			close(self);
		}
		CHECK(munmap(two, PAGE) == 0);
	}
	/* Page offset 2^20 is past a 32-bit physical address. */
	CHECK(call_kernel(CALL_MMAP2, 0, PAGE, PROT_READ, MAP_SHARED, fd, 1l << 20) == -EINVAL);
	long last = call_kernel(CALL_MMAP2, 0, PAGE, PROT_READ, MAP_SHARED, fd, (1l << 20) - 1);
	CHECK(last > 0 || last < -4095);
	if (last > 0 || last < -4095)
		CHECK(munmap(reinterpret_cast<void *>(last), PAGE) == 0);
	/* Past the end of directly mapped memory. */
	unsigned char b;
	CHECK(pread64(fd, &b, 1, 0xf0000000ll) == -1 && errno == EFAULT);
	CHECK(pread64(fd, &b, 1, 1ll << 32) == 0);
	close(fd);
	CHECK(unlink(DEV_MEM) == 0);
	return check::finish("devmem");
}
