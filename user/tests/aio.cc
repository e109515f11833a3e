/*
 * Asynchronous I/O from user space: the completion ring a context maps
 * into the process, reads, polls, syncs and cancel, the event-counter
 * flag, the submission and get-events errors, a faulting event array,
 * destroy with requests in flight and a forked child's view.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

using u32 = uint32_t;
using u64 = unsigned long long;

constexpr long NR_SETUP = 227, NR_DESTROY = 228, NR_GETEVENTS = 229, NR_SUBMIT = 230,
	       NR_CANCEL = 231, NR_PGETEVENTS = 388, NR_PGETEVENTS64 = 416, NR_EVENTFD2 = 314;
constexpr uint16_t OP_READ = 0, OP_WRITE = 1, OP_SYNC = 2, OP_POLL = 5, OP_READV = 7;

struct ring_header {
	u32 id, nr, head, tail, magic, compat, incompat, header_length;
};

struct io_event {
	u64 data, obj;
	long long res, res2;
};

struct request {
	u64 data;
	u32 rw_flags, key;
	uint16_t opcode;
	int16_t reqprio;
	u32 fd;
	u64 buf, nbytes;
	long long offset;
	u64 reserved2;
	u32 flags, resfd;
};
static_assert(sizeof(request) == 64);

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	return call_kernel(n, a, b, c, d, e, f);
}

u32 setup(u32 capacity)
{
	u32 id = 0;
	return sys(NR_SETUP, capacity, long(&id)) == 0 ? id : 0;
}

long submit(u32 ctx, request **reqs, long n)
{
	return sys(NR_SUBMIT, long(ctx), n, long(reqs));
}

long submit_one(u32 ctx, request *r)
{
	request *list[1] = {r};
	return submit(ctx, list, 1);
}

long getevents(u32 ctx, long min, long max, io_event *out, long ms)
{
	long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
	return sys(NR_GETEVENTS, long(ctx), min, max, long(out), ms < 0 ? 0 : long(ts));
}

ring_header *header(u32 ctx)
{
	return reinterpret_cast<ring_header *>(uintptr_t(ctx));
}

unsigned long aio_nr()
{
	char text[32] = {};
	int fd = open("/proc/sys/fs/aio-nr", 0);
	if (fd < 0)
		return ~0ul;
	(void)read(fd, text, sizeof(text) - 1);
	close(fd);
	return strtoul(text, nullptr, 10);
}

void test_setup()
{
	unsigned long before = aio_nr();
	u32 ctx = setup(1);
	CHECK(ctx != 0);
	ring_header *h = header(ctx);
	CHECK(h->nr == 127 && h->magic == 0xA10A10A1 && h->head == 0 && h->tail == 0);
	CHECK(h->compat == 1 && h->incompat == 0 && h->header_length == 32);
	CHECK(aio_nr() == before + 1);
	u32 id = 0;
	CHECK(sys(NR_SETUP, 65537, long(&id)) == -EAGAIN);
	/* A context that would take "aio-nr" over the limit. */
	int limit = open("/proc/sys/fs/aio-max-nr", O_RDWR);
	char line[24];
	snprintf(line, sizeof(line), "%lu\n", before + 2);
	CHECK(limit >= 0 && write(limit, line, strlen(line)) == ssize_t(strlen(line)));
	CHECK(sys(NR_SETUP, 2, long(&id)) == -EAGAIN && id == 0);
	u32 fits = setup(1);
	CHECK(fits != 0 && aio_nr() == before + 2);
	CHECK(sys(NR_DESTROY, long(fits)) == 0);
	CHECK(lseek(limit, 0, SEEK_SET) == 0 && write(limit, "65536\n", 6) == 6);
	close(limit);
	id = 5;
	CHECK(sys(NR_SETUP, 1, long(&id)) == -EINVAL);
	id = 0;
	CHECK(sys(NR_SETUP, 0, long(&id)) == -EINVAL);
	CHECK(sys(NR_SETUP, 1, 0xc0000000) == -EFAULT);
	/* Twice the capacity beyond the largest ring (in 64 bits, not wrapped to a small one). */
	CHECK(sys(NR_SETUP, 0x80000000, long(&id)) == -EINVAL);
	CHECK(sys(NR_SETUP, 0x400001, long(&id)) == -EINVAL);

	/* The ring moves only at its own size, and the context follows it; a fork has no copy. */
	CHECK(mremap(h, 4096, 8192, MREMAP_MAYMOVE, nullptr) == MAP_FAILED);
	void *spot = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(spot != MAP_FAILED);
	void *moved = mremap(h, 4096, 4096, MREMAP_MAYMOVE | MREMAP_FIXED, spot);
	CHECK(moved == spot);
	u32 old = ctx;
	ctx = u32(uintptr_t(moved));
	io_event none[1];
	CHECK(getevents(ctx, 0, 1, none, 0) == 0);
	CHECK(getevents(old, 0, 1, none, 0) == -EINVAL);
	CHECK(header(ctx)->magic == 0xA10A10A1);
	static u32 ring_at;
	ring_at = ctx;
	int status = check::child_status([] {
		int q[2];
		if (pipe(q))
			_exit(1);
		_exit(write(q[1], header(ring_at), 32) == -1 && errno == EFAULT ? 0 : 2);
	});
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(sys(NR_DESTROY, long(ctx)) == 0);
	CHECK(aio_nr() == before);
	CHECK(sys(NR_DESTROY, long(ctx)) == -EINVAL);
	CHECK(sys(NR_DESTROY, 12345) == -EINVAL);
}

void test_requests()
{
	/* An 8 KB file read whole. */
	int file = open("/aio-file", O_CREAT | O_RDWR, 0644);
	CHECK(file >= 0);
	static char data[8192], back[8192];
	for (int k = 0; k < 8192; k++)
		data[k] = char(k * 7);
	CHECK(write(file, data, sizeof(data)) == 8192);
	u32 ctx = setup(16);
	CHECK(ctx != 0);
	request rd = {};
	rd.data = 0xfeedface12345678ull;
	rd.opcode = OP_READ;
	rd.fd = u32(file);
	rd.buf = uintptr_t(back);
	rd.nbytes = sizeof(back);
	rd.key = 77;
	CHECK(submit_one(ctx, &rd) == 1);
	CHECK(rd.key == 0);
	io_event ev[4] = {};
	CHECK(header(ctx)->tail == 1);
	CHECK(getevents(ctx, 1, 4, ev, 1000) == 1);
	CHECK(ev[0].res == 8192 && ev[0].data == 0xfeedface12345678ull &&
	      ev[0].obj == uintptr_t(&rd));
	CHECK(memcmp(back, data, sizeof(data)) == 0);
	CHECK(header(ctx)->head == 1);

	/* A vectored write, then a sync. */
	struct {
		void *base;
		size_t len;
	} vec[2] = {{data, 100}, {data + 100, 28}};
	request wv = {};
	wv.opcode = 8;
	wv.fd = u32(file);
	wv.buf = uintptr_t(vec);
	wv.nbytes = 2;
	wv.offset = 8192;
	request sync = {};
	sync.opcode = OP_SYNC;
	sync.fd = u32(file);
	request *two[2] = {&wv, &sync};
	CHECK(submit(ctx, two, 2) == 2);
	CHECK(getevents(ctx, 2, 4, ev, 1000) == 2);
	CHECK(ev[0].res == 128 && ev[1].res == 0);

	/* Polls: a readable pipe at once; an empty one pending, then cancelled. */
	int p[2];
	CHECK(pipe(p) == 0);
	CHECK(write(p[1], "x", 1) == 1);
	request poll = {};
	poll.opcode = OP_POLL;
	poll.fd = u32(p[0]);
	poll.buf = 0x1;
	poll.data = 5;
	CHECK(submit_one(ctx, &poll) == 1);
	CHECK(getevents(ctx, 1, 4, ev, 0) == 1 && ev[0].res == 0x1 && ev[0].data == 5);
	char c;
	CHECK(read(p[0], &c, 1) == 1);
	request pending = poll;
	pending.data = 6;
	CHECK(submit_one(ctx, &pending) == 1);
	CHECK(getevents(ctx, 1, 4, ev, 5) == 0);
	CHECK(sys(NR_CANCEL, long(ctx), long(&pending), long(ev)) == -EINPROGRESS);
	CHECK(getevents(ctx, 1, 4, ev, 1000) == 1 && ev[0].res == 0 && ev[0].data == 6);
	CHECK(sys(NR_CANCEL, long(ctx), long(&pending), long(ev)) == -EINVAL);
	request keyed = pending;
	keyed.key = 1;
	CHECK(sys(NR_CANCEL, long(ctx), long(&keyed), long(ev)) == -EINVAL);

	/* A pending poll that a child's write completes while get-events sleeps. */
	request woken = poll;
	woken.data = 7;
	CHECK(submit_one(ctx, &woken) == 1);
	pid_t child = fork();
	if (!child) {
		timespec t = {0, 3000000};
		(void)nanosleep(&t, nullptr);
		_exit(write(p[1], "y", 1) == 1 ? 0 : 1);
	}
	CHECK(getevents(ctx, 1, 4, ev, 2000) == 1 && ev[0].data == 7 && ev[0].res == 0x1);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(read(p[0], &c, 1) == 1);

	/* The event-counter flag adds one to that counter. */
	int counter = int(sys(NR_EVENTFD2, 0, O_NONBLOCK));
	request signalled = rd;
	signalled.flags = 0x1;
	signalled.resfd = u32(counter);
	CHECK(submit_one(ctx, &signalled) == 1);
	CHECK(getevents(ctx, 1, 4, ev, 1000) == 1 && ev[0].res == 8192);
	u64 count = 0;
	CHECK(read(counter, &count, 8) == 8 && count == 1);

	/* Submission errors. */
	request bad = rd;
	bad.reserved2 = 1;
	request *pair[2] = {&rd, &bad};
	CHECK(submit(ctx, pair, 2) == 1);
	CHECK(submit_one(ctx, &bad) == -EINVAL);
	CHECK(getevents(ctx, 1, 4, ev, 1000) == 1 && ev[0].res == 8192);
	request sized_sync = sync;
	sized_sync.nbytes = 1;
	CHECK(submit_one(ctx, &sized_sync) == -EINVAL);
	request flags = rd;
	flags.rw_flags = 0x10 | 0x20;
	CHECK(submit_one(ctx, &flags) == -EINVAL);
	flags.rw_flags = 0x200;
	CHECK(submit_one(ctx, &flags) == -EOPNOTSUPP);
	request op = rd;
	op.opcode = 4;
	CHECK(submit_one(ctx, &op) == -EINVAL);
	request nofile = rd;
	nofile.fd = 333;
	CHECK(submit_one(ctx, &nofile) == -EBADF);
	request wronly = rd;
	wronly.fd = u32(p[1]);
	CHECK(submit_one(ctx, &wronly) == -EBADF);
	request big = rd;
	big.nbytes = 0x80000000ull;
	CHECK(submit_one(ctx, &big) == -EINVAL);
	CHECK(submit(ctx, pair, -1) == -EINVAL);
	CHECK(submit(12345, pair, 1) == -EINVAL);
	request *faulty[1] = {reinterpret_cast<request *>(0xc0000000)};
	CHECK(submit(ctx, faulty, 1) == -EFAULT);
	CHECK(getevents(ctx, 2, 1, ev, 0) == -EINVAL);
	CHECK(getevents(ctx, -1, 1, ev, 0) == -EINVAL);
	CHECK(getevents(12345, 1, 1, ev, 0) == -EINVAL);
	(void)OP_WRITE;
	(void)OP_READV;

	/* An array that faults: -EFAULT, the head stays, and the next call gets the same records.
	 */
	request r1 = rd, r2 = rd;
	r1.data = 21;
	r2.data = 22;
	request *both[2] = {&r1, &r2};
	CHECK(submit(ctx, both, 2) == 2);
	u32 head = header(ctx)->head;
	CHECK(getevents(ctx, 2, 2, reinterpret_cast<io_event *>(0xc0000000), 0) == -EFAULT);
	void *ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(getevents(ctx, 2, 2, static_cast<io_event *>(ro), 0) == -EFAULT);
	CHECK(munmap(ro, 4096) == 0);
	CHECK(header(ctx)->head == head);
	CHECK(getevents(ctx, 2, 2, ev, 0) == 2 && ev[0].data == 21 && ev[1].data == 22);

	/* Call 416 with a 64-bit time, and a temporary signal mask record. */
	long long t64[2] = {0, 1000000};
	CHECK(sys(NR_PGETEVENTS64, long(ctx), 1, 4, long(ev), long(t64), 0) == 0);
	sigset_t none;
	sigemptyset(&none);
	u32 sig[2] = {u32(uintptr_t(&none)), 8};
	long t32[2] = {0, 1000000};
	CHECK(sys(NR_PGETEVENTS, long(ctx), 1, 4, long(ev), long(t32), long(sig)) == 0);
	sig[1] = 4;
	CHECK(sys(NR_PGETEVENTS, long(ctx), 1, 4, long(ev), long(t32), long(sig)) == -EINVAL);
	long bad_time[2] = {0, 1000000000};
	CHECK(sys(NR_GETEVENTS, long(ctx), 1, 4, long(ev), long(bad_time)) == -EINVAL);

	/* A forked child does not share the contexts. */
	static u32 shared;
	shared = ctx;
	status = check::child_status([] {
		io_event e[1];
		_exit(getevents(shared, 0, 1, e, 0) == -EINVAL &&
			      sys(NR_DESTROY, long(shared)) == -EINVAL
			  ? 0
			  : 1);
	});
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Destroy with a poll in flight returns after it; the context is gone. */
	request last = poll;
	last.data = 9;
	CHECK(submit_one(ctx, &last) == 1);
	CHECK(sys(NR_DESTROY, long(ctx)) == 0);
	CHECK(getevents(ctx, 0, 1, ev, 0) == -EINVAL);
	close(counter);
	close(p[0]);
	close(p[1]);
	close(file);
	CHECK(unlink("/aio-file") == 0);

	/* A context left to the exit of its process. */
	status = check::child_status([] {
		u32 left = setup(4);
		int q[2];
		if (!left || pipe(q))
			_exit(1);
		request r = {};
		r.opcode = OP_POLL;
		r.fd = u32(q[0]);
		r.buf = 1;
		_exit(submit_one(left, &r) == 1 ? 0 : 2);
	});
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

/* A request's own I/O priority is checked as the priority call checks it. */
void priority_body()
{
	if (setresuid(1000, 1000, 1000))
		_exit(80);
	int file = open("/aio-prio", O_RDONLY);
	u32 ctx = setup(4);
	if (file < 0 || !ctx)
		_exit(81);
	static char back[512];
	request r = {};
	r.opcode = OP_READ;
	r.fd = u32(file);
	r.buf = uintptr_t(back);
	r.nbytes = sizeof(back);
	r.flags = 0x2; /* the request names its priority */
	const struct {
		int16_t prio;
		long want;
	} rows[] = {
	    {int16_t(0x2000), -EPERM},  /* real-time class, without the capability */
	    {int16_t(0xA000), -EINVAL}, /* class 5 does not exist */
	    {int16_t(0x4004), 1},       /* best effort, level 4 */
	};
	for (const auto &row : rows) {
		r.reqprio = row.prio;
		if (submit_one(ctx, &r) != row.want)
			_exit(82);
	}
	io_event ev[1];
	_exit(getevents(ctx, 1, 1, ev, 1000) == 1 && ev[0].res == sizeof(back) ? 0 : 83);
}

int main(int, char **, char **)
{
	test_setup();
	test_requests();
	static char zeros[512];
	int prio_file = open("/aio-prio", O_CREAT | O_WRONLY, 0644);
	CHECK(prio_file >= 0 && write(prio_file, zeros, sizeof(zeros)) == 512);
	close(prio_file);
	CHECK(check::child_status(priority_body) == 0);
	CHECK(unlink("/aio-prio") == 0);
	return check::finish("aio");
}
