/*
 * Reading and writing the test disks through their device nodes, on the
 * block test image: buffered round trips on tda1 before and after the
 * cache is dropped, direct I/O and its alignment rules, the end of tda2,
 * the whole disk's own cache after an fsync of its partition, read-only
 * devices, a shared mapping of tda, fallocate's zeroing (also under
 * another opener's exclusive hold), splicing a pipe into a partition,
 * untorn writes refused and a high-priority direct read. A direct write
 * is charged to the writer's I/O report. statx of a partition node gives
 * its queue's direct-I/O alignments.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr unsigned long BLKROSET = 0x2000125d, BLKFLSBUF = 0x20001261, BLKGETSIZE64 = 0x40041272;
constexpr long CALL_PWRITE64 = 180, CALL_FSYNC = 118, CALL_FALLOCATE = 309, CALL_SPLICE = 283;
constexpr int FALLOC_KEEP_SIZE = 0x1, FALLOC_PUNCH_HOLE = 0x2, FALLOC_ZERO_RANGE = 0x10;
/* tda1 starts at sector 2048; tda2 holds 8192 sectors. */
constexpr long long TDA1_START = 2048 * 512ll, TDA2_BYTES = 8192 * 512ll;

long hi(long long v)
{
	return long(static_cast<unsigned long long>(v) >> 32);
}
long lo(long long v)
{
	return long(v & 0xffffffff);
}

/* The raw calls: the result, or -1 with errno. */
long result(long r)
{
	if (r < 0 && r > -4096) {
		errno = int(-r);
		return -1;
	}
	return r;
}
long pwrite_at(int fd, const void *buf, size_t n, long long offset)
{
	return result(
	    call_kernel(CALL_PWRITE64, fd, long(buf), long(n), 0, hi(offset), lo(offset)));
}
long pread_at(int fd, void *buf, size_t n, long long offset)
{
	return pread64(fd, buf, n, offset);
}
long fsync_fd(int fd)
{
	return result(call_kernel(CALL_FSYNC, fd, 0, 0, 0, 0, 0));
}
long fallocate_fd(int fd, int mode, long long offset, long long len)
{
	return result(
	    call_kernel(CALL_FALLOCATE, fd, mode, hi(offset), lo(offset), hi(len), lo(len)));
}
bool fails_with(long r, int err)
{
	return r < 0 && errno == err;
}

alignas(4096) unsigned char pattern_a[4096], pattern_b[4096], got[8192];

void fill(unsigned char *buf, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		buf[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 9));
}

void buffered_round_trip()
{
	int fd = open("/dev/tda1", O_RDWR);
	CHECK(fd >= 0);
	CHECK(pwrite_at(fd, pattern_a, 4096, 8192) == 4096);
	/* A write inside a block: the rest of the block is read first. */
	CHECK(pwrite_at(fd, pattern_b, 100, 5000) == 100);
	CHECK(pread_at(fd, got, 4096, 8192) == 4096 && !memcmp(got, pattern_a, 4096));
	CHECK(pread_at(fd, got, 100, 5000) == 100 && !memcmp(got, pattern_b, 100));
	/* write() moves the position by what it wrote, once. */
	CHECK(lseek(fd, 12288, SEEK_SET) == 12288);
	CHECK(write(fd, pattern_a, 4096) == 4096);
	CHECK(lseek(fd, 0, SEEK_CUR) == 12288 + 4096);
	CHECK(ioctl(fd, BLKFLSBUF, nullptr) == 0);
	memset(got, 0, sizeof(got));
	CHECK(pread_at(fd, got, 4096, 8192) == 4096 && !memcmp(got, pattern_a, 4096));
	CHECK(pread_at(fd, got, 100, 5000) == 100 && !memcmp(got, pattern_b, 100));
	close(fd);
}

/* A counter of a /proc I/O report ("write_bytes: N"), this thread's by default, or -1. */
long long io_counter(const char *name, const char *report = "/proc/thread-self/io")
{
	static char text[512];
	const char *at = strstr(check::file_whole(report, text, sizeof(text)), name);
	return at ? atoi(at + strlen(name)) : -1;
}

void direct_io()
{
	int fd = open("/dev/tda1", O_RDWR);
	int direct = open("/dev/tda1", O_RDWR | O_DIRECT);
	CHECK(fd >= 0 && direct >= 0);
	/* The cached page holds the old bytes; the direct write must drop it. */
	CHECK(pread_at(fd, got, 4096, 16384) == 4096);
	long long written = io_counter("write_bytes: ");
	CHECK(written >= 0);
	CHECK(pwrite_at(direct, pattern_b, 4096, 16384) == 4096);
	CHECK(io_counter("write_bytes: ") == written + 4096);
	memset(got, 0, sizeof(got));
	CHECK(pread_at(fd, got, 4096, 16384) == 4096 && !memcmp(got, pattern_b, 4096));
	memset(got, 0, sizeof(got));
	CHECK(pread_at(direct, got, 4096, 16384) == 4096 && !memcmp(got, pattern_b, 4096));
	CHECK(fails_with(pread_at(direct, got, 512, 256), EINVAL));
	CHECK(fails_with(pread_at(direct, got + 1, 512, 512), EINVAL));
	close(direct);
	close(fd);
}

/* Asynchronous I/O requests, as the aio calls take them. */
struct aio_request {
	unsigned long long data;
	unsigned rw_flags, key;
	unsigned short opcode;
	short reqprio;
	unsigned fd;
	unsigned long long buf, nbytes;
	long long offset;
	unsigned long long reserved2;
	unsigned flags, resfd;
};
static_assert(sizeof(aio_request) == 64);
struct aio_event {
	unsigned long long data, obj;
	long long res, res2;
};
constexpr long CALL_IO_SETUP = 227, CALL_IO_DESTROY = 228, CALL_IO_GETEVENTS = 229,
	       CALL_IO_SUBMIT = 230;

void asynchronous_direct_read()
{
	int direct = open("/dev/tda1", O_RDONLY | O_DIRECT);
	CHECK(direct >= 0);
	unsigned ctx = 0;
	CHECK(call_kernel(CALL_IO_SETUP, 4, long(&ctx), 0, 0, 0, 0) == 0);
	memset(got, 0, sizeof(got));
	aio_request r = {};
	r.opcode = 0; /* read */
	r.fd = unsigned(direct);
	r.buf = reinterpret_cast<unsigned long>(got);
	r.nbytes = 8192;
	r.offset = 16384;
	aio_request *list[1] = {&r};
	CHECK(call_kernel(CALL_IO_SUBMIT, long(ctx), 1, long(list), 0, 0, 0) == 1);
	aio_event ev = {};
	CHECK(call_kernel(CALL_IO_GETEVENTS, long(ctx), 1, 1, long(&ev), 0, 0) == 1);
	CHECK(ev.res == 8192);
	CHECK(!memcmp(got, pattern_b, 4096));
	CHECK(call_kernel(CALL_IO_DESTROY, long(ctx), 0, 0, 0, 0, 0) == 0);
	close(direct);
}

void end_of_device()
{
	int fd = open("/dev/tda2", O_RDWR);
	CHECK(fd >= 0);
	unsigned long long size = 0;
	CHECK(ioctl(fd, BLKGETSIZE64, &size) == 0 && size == TDA2_BYTES);
	CHECK(pread_at(fd, got, 1000, TDA2_BYTES - 200) == 200);
	CHECK(fails_with(pwrite_at(fd, pattern_a, 512, TDA2_BYTES), ENOSPC));
	CHECK(pwrite_at(fd, pattern_a, 0, TDA2_BYTES) == 0);
	CHECK(lseek(fd, 0, SEEK_END) == TDA2_BYTES);
	close(fd);
}

void whole_disk_after_fsync()
{
	int fd = open("/dev/tda1", O_RDWR);
	CHECK(fd >= 0);
	CHECK(pwrite_at(fd, pattern_a, 4096, 24576) == 4096);
	CHECK(fsync_fd(fd) == 0);
	int whole = open("/dev/tda", O_RDONLY | O_DIRECT);
	CHECK(whole >= 0);
	memset(got, 0, sizeof(got));
	CHECK(pread_at(whole, got, 4096, TDA1_START + 24576) == 4096 &&
	      !memcmp(got, pattern_a, 4096));
	close(whole);
	close(fd);
}

void no_wait_buffered_write()
{
	/* A buffered write that must not wait cannot be served. */
	int fd = open("/dev/tda1", O_RDWR);
	CHECK(fd >= 0);
	struct {
		const void *base;
		unsigned long len;
	} vec = {pattern_a, 512};
	constexpr long CALL_PWRITEV2 = 381, RWF_NOWAIT = 0x8;
	CHECK(call_kernel(CALL_PWRITEV2, fd, long(&vec), 1, 0, 0, RWF_NOWAIT) == -EOPNOTSUPP);
	close(fd);
}

void read_only()
{
	int fd = open("/dev/tda2", O_RDWR);
	CHECK(fd >= 0);
	int ro = 1;
	CHECK(ioctl(fd, BLKROSET, &ro) == 0);
	CHECK(fails_with(pwrite_at(fd, pattern_a, 512, 0), EPERM));
	ro = 0;
	CHECK(ioctl(fd, BLKROSET, &ro) == 0);
	CHECK(pwrite_at(fd, pattern_a, 512, 0) == 512);
	close(fd);
}

void shared_mapping()
{
	int fd = open("/dev/tda", O_RDONLY);
	CHECK(fd >= 0);
	void *map = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, long(TDA1_START + 8192));
	CHECK(map != MAP_FAILED);
	if (map != MAP_FAILED) {
		CHECK(pread_at(fd, got, 8192, TDA1_START + 8192) == 8192);
		CHECK(!memcmp(map, got, 8192));
		CHECK(!memcmp(map, pattern_a, 4096));
		CHECK(munmap(map, 8192) == 0);
	}
	close(fd);
}

void zeroing()
{
	int fd = open("/dev/tda1", O_RDWR);
	CHECK(fd >= 0);
	CHECK(fails_with(fallocate_fd(fd, FALLOC_PUNCH_HOLE, 0, 4096), EOPNOTSUPP));
	CHECK(pwrite_at(fd, pattern_a, 4096, 32768) == 4096);
	CHECK(fallocate_fd(fd, FALLOC_ZERO_RANGE, 32768, 4096) == 0);
	static unsigned char zero[4096];
	memset(got, 0xff, sizeof(got));
	CHECK(pread_at(fd, got, 4096, 32768) == 4096 && !memcmp(got, zero, 4096));
	CHECK(fails_with(fallocate_fd(fd, FALLOC_ZERO_RANGE, 100, 4096), EINVAL));
	CHECK(fallocate_fd(fd, FALLOC_ZERO_RANGE | FALLOC_KEEP_SIZE, 32768, 4096) == 0);
	/* The range ioctl drops the cached copy first: a buffered read sees the zeros. */
	CHECK(pwrite_at(fd, pattern_a, 4096, 36864) == 4096);
	memset(got, 0xff, sizeof(got));
	CHECK(pread_at(fd, got, 4096, 36864) == 4096 && !memcmp(got, pattern_a, 4096));
	unsigned long long range[2] = {36864, 4096};
	CHECK(ioctl(fd, 0x2000127f, range) == 0);
	memset(got, 0xff, sizeof(got));
	CHECK(pread_at(fd, got, 4096, 36864) == 4096 && !memcmp(got, zero, 4096));
	close(fd);
}

/*
 * Zeroing while another opener holds tda2 exclusively: the device cannot be
 * claimed, so the cached (dirty) copy is written back and dropped, and a
 * buffered read still sees the zeros.
 */
void zeroing_under_a_holder()
{
	int holder = open("/dev/tda2", O_RDWR | O_EXCL);
	int fd = open("/dev/tda2", O_RDWR);
	CHECK(holder >= 0 && fd >= 0);
	CHECK(fails_with(open("/dev/tda2", O_RDWR | O_EXCL), EBUSY));
	CHECK(pwrite_at(fd, pattern_b, 4096, 8192) == 4096);
	CHECK(fallocate_fd(fd, FALLOC_ZERO_RANGE, 8192, 4096) == 0);
	static unsigned char zero[4096];
	memset(got, 0xff, sizeof(got));
	CHECK(pread_at(fd, got, 4096, 8192) == 4096 && !memcmp(got, zero, 4096));
	close(fd);
	close(holder);
}

struct io_vector {
	void *base;
	unsigned long len;
};
constexpr long CALL_PREADV2 = 380, CALL_PWRITEV2 = 381;
constexpr long RWF_HIPRI = 0x1, RWF_ATOMIC = 0x40;

/*
 * The test disks have no untorn writes: such a write is refused. A
 * high-priority direct read (polling only applies to queued requests)
 * reads as any other.
 */
void untorn_and_polled()
{
	int direct = open("/dev/tda1", O_RDWR | O_DIRECT);
	CHECK(direct >= 0);
	io_vector v = {got, 4096};
	CHECK(result(call_kernel(CALL_PWRITEV2, direct, long(&v), 1, 16384, 0, RWF_ATOMIC)) == -1 &&
	      errno == EOPNOTSUPP);
	memset(got, 0, sizeof(got));
	CHECK(result(call_kernel(CALL_PREADV2, direct, long(&v), 1, 16384, 0, RWF_HIPRI)) == 4096);
	CHECK(!memcmp(got, pattern_b, 4096));
	close(direct);
}

/* A pipe's bytes spliced into tda1 at an offset land there; past the end → ENOSPC. */
void splice_write()
{
	int fd = open("/dev/tda1", O_RDWR);
	int p[2];
	CHECK(fd >= 0 && pipe(p) == 0);
	CHECK(write(p[1], pattern_a, 3000) == 3000);
	long long offset = 40960 + 100;
	CHECK(result(call_kernel(CALL_SPLICE, p[0], 0, fd, long(&offset), 3000, 0)) == 3000);
	CHECK(offset == 40960 + 100 + 3000);
	memset(got, 0, sizeof(got));
	CHECK(pread_at(fd, got, 3000, 40960 + 100) == 3000 && !memcmp(got, pattern_a, 3000));
	close(fd);
	int end = open("/dev/tda2", O_RDWR);
	CHECK(end >= 0);
	CHECK(write(p[1], pattern_b, 512) == 512);
	long long at_end = TDA2_BYTES;
	CHECK(fails_with(result(call_kernel(CALL_SPLICE, p[0], 0, end, long(&at_end), 512, 0)),
			 ENOSPC));
	close(end);
	close(p[0]);
	close(p[1]);
}

void fsync_without_cache()
{
	/* tda has no volatile write cache: nothing to flush. */
	int fd = open("/dev/tda", O_RDWR);
	CHECK(fd >= 0);
	CHECK(fsync_fd(fd) == 0);
	close(fd);
}

alignas(16) char writer_stack[16384];
int writer_fd = -1;
volatile long writer_result;

int direct_writer(void *)
{
	writer_result = pwrite_at(writer_fd, pattern_a, 4096, 32768);
	return 0;
}

/* A thread's block writes stay in its process's I/O report after the thread exits. */
void exited_thread_bytes()
{
	writer_fd = open("/dev/tda1", O_RDWR | O_DIRECT);
	CHECK(writer_fd >= 0);
	long long before = io_counter("write_bytes: ", "/proc/self/io");
	CHECK(before >= 0);
	volatile int tid = -1;
	CHECK(thread_spawn(direct_writer, nullptr, writer_stack + sizeof(writer_stack), &tid) > 0);
	while (tid) {
		timespec pause = {0, 1000000};
		(void)nanosleep(&pause, nullptr);
	}
	CHECK(writer_result == 4096);
	CHECK(io_counter("write_bytes: ", "/proc/self/io") == before + 4096);
	close(writer_fd);
}

/* A number shown by a settings file, or -1. */
long setting(const char *path)
{
	long v = -1;
	return sscanf(check::file_text(path), "%ld", &v) == 1 ? v : -1;
}

/* statx of a partition node gives its queue's direct-I/O alignments when asked. */
void statx_alignments()
{
	constexpr unsigned DIO_ALIGN = 0x2000;
	const long dma = setting("/sys/block/tda/queue/dma_alignment");
	const long lbs = setting("/sys/block/tda/queue/logical_block_size");
	const long io_min = setting("/sys/block/tda/queue/minimum_io_size");
	CHECK(dma >= 0 && lbs == 512 && io_min > 0);
	struct statx st = {};
	CHECK(statx(AT_FDCWD, "/dev/tda1", 0, STATX_BASIC_STATS | DIO_ALIGN, &st) == 0);
	CHECK((st.stx_mask & DIO_ALIGN) && st.stx_dio_mem_align == unsigned(dma + 1) &&
	      st.stx_dio_offset_align == unsigned(lbs));
	CHECK(st.stx_blksize == unsigned(io_min));
	/* Not asked for: not reported. */
	memset(&st, 0, sizeof(st));
	CHECK(statx(AT_FDCWD, "/dev/tda1", 0, STATX_BASIC_STATS, &st) == 0);
	CHECK(!(st.stx_mask & DIO_ALIGN) && !st.stx_dio_mem_align && !st.stx_dio_offset_align);
	/* A regular file of the memory root has no such alignments. */
	memset(&st, 0, sizeof(st));
	CHECK(statx(AT_FDCWD, "/etc/tests", 0, STATX_BASIC_STATS | DIO_ALIGN, &st) == 0);
	CHECK(!(st.stx_mask & DIO_ALIGN) && !st.stx_dio_mem_align);
}

} // namespace

int main(int, char **, char **)
{
	fill(pattern_a, sizeof(pattern_a), 0x11);
	fill(pattern_b, sizeof(pattern_b), 0x5a);
	buffered_round_trip();
	direct_io();
	asynchronous_direct_read();
	end_of_device();
	whole_disk_after_fsync();
	no_wait_buffered_write();
	read_only();
	shared_mapping();
	zeroing();
	zeroing_under_a_holder();
	splice_write();
	untorn_and_polled();
	fsync_without_cache();
	exited_thread_bytes();
	statx_alignments();
	return check::finish("blockdev");
}
