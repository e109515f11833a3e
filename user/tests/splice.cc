/*
 * Splicing: file to pipe to file (with and without offsets), the refusals
 * of the splice call, pipe to pipe, tee, vmsplice, sendfile and
 * copy_file_range; and the generated files (mount tables, /proc entries,
 * /proc/sys and the settings tree) spliced and sent as read() gives them.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long CALL_SPLICE = 283, CALL_TEE = 284, CALL_VMSPLICE = 285;
constexpr long CALL_FTRUNCATE = 93, CALL_SENDFILE = 186, CALL_SENDFILE64 = 226,
	       CALL_COPY_FILE_RANGE = 379;
constexpr unsigned NONBLOCK = 0x2;
constexpr unsigned long FIONREAD_CMD = 0x4004667f;
constexpr unsigned long FICLONE_CMD = 0x80049409;
constexpr int BIG = 100000;
const char *const source_path = "/splice-source";
const char *const copy_path = "/splice-copy";

long splice(int in, long long *off_in, int out, long long *off_out, unsigned long len,
	    unsigned flags)
{
	return call_kernel(CALL_SPLICE, in, long(off_in), out, long(off_out), long(len),
			   long(flags));
}

long tee(int in, int out, unsigned long len, unsigned flags)
{
	return call_kernel(CALL_TEE, in, out, long(len), long(flags), 0, 0);
}

struct user_vec {
	void *base;
	unsigned long len;
};

long vmsplice(int fd, const user_vec *v, unsigned long n, unsigned flags)
{
	return call_kernel(CALL_VMSPLICE, fd, long(v), long(n), long(flags), 0, 0);
}

int queued(int fd)
{
	int n = -1;
	return ioctl(fd, FIONREAD_CMD, &n) == 0 ? n : -1;
}

char source[BIG], back[BIG];

/* The source file: BIG bytes of a pattern. */
void make_source()
{
	for (int k = 0; k < BIG; k++)
		source[k] = char(k * 7 + k / 4096);
	int fd = open(source_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write(fd, source, BIG) == BIG);
	close(fd);
}

/* Moves everything from in to out through the pipe, len at most per step. */
long through_pipe(int in, long long *off_in, int out, long long *off_out, int *p)
{
	long total = 0;
	for (;;) {
		long got = splice(in, off_in, p[1], nullptr, 65536, 0);
		if (got <= 0)
			return got < 0 ? got : total;
		long left = got;
		while (left > 0) {
			long put = splice(p[0], nullptr, out, off_out, unsigned(left), 0);
			if (put <= 0)
				return put ? put : -1;
			left -= put;
		}
		total += got;
	}
}

bool same_as_source(const char *path)
{
	int fd = open(path, O_RDONLY);
	memset(back, 0, sizeof(back));
	bool ok = fd >= 0 && read(fd, back, BIG) == BIG && memcmp(back, source, BIG) == 0;
	char extra;
	ok = ok && read(fd, &extra, 1) == 0;
	close(fd);
	return ok;
}

void file_pipe_file()
{
	int p[2];
	CHECK(pipe(p) == 0);
	/* With the file positions. */
	int in = open(source_path, O_RDONLY);
	int out = open(copy_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(through_pipe(in, nullptr, out, nullptr, p) == BIG);
	CHECK(lseek(in, 0, SEEK_CUR) == BIG && lseek(out, 0, SEEK_CUR) == BIG);
	close(out);
	CHECK(same_as_source(copy_path));
	/* With offset pointers: they advance, the positions stay. */
	out = open(copy_path, O_RDWR | O_TRUNC);
	CHECK(lseek(in, 5, SEEK_SET) == 5 && lseek(out, 9, SEEK_SET) == 9);
	long long oin = 0, oout = 0;
	CHECK(through_pipe(in, &oin, out, &oout, p) == BIG);
	CHECK(oin == BIG && oout == BIG);
	CHECK(lseek(in, 0, SEEK_CUR) == 5 && lseek(out, 0, SEEK_CUR) == 9);
	close(out);
	CHECK(same_as_source(copy_path));
	close(in);
	close(p[0]);
	close(p[1]);
}

void splice_to_readerless_pipe()
{
	int p[2];
	if (pipe(p))
		_exit(2);
	close(p[0]);
	int in = open(source_path, O_RDONLY);
	(void)splice(in, nullptr, p[1], nullptr, 100, 0);
	_exit(0);
}

void refusals()
{
	int p[2], q[2];
	CHECK(pipe(p) == 0 && pipe(q) == 0);
	int in = open(source_path, O_RDONLY);
	int out = open(copy_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	int app = open(copy_path, O_WRONLY | O_APPEND);
	long long off = 0;
	struct {
		const char *what;
		long got, want;
	} cases[] = {
	    {"length 0 with bad descriptors", splice(-1, nullptr, -1, nullptr, 0, 0), 0},
	    {"pipe to itself", splice(p[0], nullptr, p[1], nullptr, 10, 0), -EINVAL},
	    {"offset on the pipe side", splice(in, nullptr, p[1], &off, 10, 0), -ESPIPE},
	    {"offset on the pipe input", splice(p[0], &off, out, nullptr, 10, 0), -ESPIPE},
	    {"unknown flag", splice(in, nullptr, p[1], nullptr, 10, 0x10), -EINVAL},
	    {"two files", splice(in, nullptr, out, nullptr, 10, 0), -EINVAL},
	    {"append-mode output", splice(p[0], nullptr, app, nullptr, 10, 0), -EINVAL},
	    {"bad descriptor", splice(in, nullptr, 99, nullptr, 10, 0), -EBADF},
	    {"tee of one pipe", tee(p[0], p[1], 10, 0), -EINVAL},
	    {"tee from a file", tee(in, p[1], 10, 0), -EINVAL},
	    {"vmsplice unknown flag", vmsplice(p[1], nullptr, 0, 0x20), -EINVAL},
	    {"empty pipe, non-blocking", splice(p[0], nullptr, q[1], nullptr, 10, NONBLOCK),
	     -EAGAIN},
	};
	for (auto &c : cases)
		if (!CHECK(c.got == c.want))
			printf("  %s: %ld, expected %ld\n", c.what, c.got, c.want);
	/* No writers left and empty: end of input. */
	close(p[1]);
	CHECK(splice(p[0], nullptr, out, nullptr, 10, 0) == 0);
	CHECK(splice(p[0], nullptr, q[1], nullptr, 10, 0) == 0);
	close(p[0]);
	/* No readers: SIGPIPE ends the caller, or -EPIPE when ignored. */
	CHECK(check::dies_of(splice_to_readerless_pipe, SIGPIPE));
	struct sigaction ignore = {}, old = {};
	ignore.handler = SIG_IGN;
	CHECK(sigaction(SIGPIPE, &ignore, &old) == 0);
	close(q[0]);
	CHECK(splice(in, nullptr, q[1], nullptr, 10, 0) == -EPIPE);
	CHECK(sigaction(SIGPIPE, &old, nullptr) == 0);
	close(q[1]);
	close(app);
	close(out);
	close(in);
}

void pipes()
{
	int p[2], q[2], r[2];
	CHECK(pipe(p) == 0 && pipe(q) == 0 && pipe(r) == 0);
	static char page[4096];
	memset(page, 'a', sizeof(page));
	CHECK(write(p[1], page, 4096) == 4096);
	CHECK(splice(p[0], nullptr, q[1], nullptr, 100, 0) == 100);
	CHECK(queued(p[0]) == 3996 && queued(q[0]) == 100);
	/* tee links without consuming. */
	CHECK(tee(q[0], r[1], 1000, 0) == 100);
	CHECK(queued(q[0]) == 100 && queued(r[0]) == 100);
	char buf[200];
	CHECK(read(r[0], buf, sizeof(buf)) == 100 && buf[0] == 'a' && buf[99] == 'a');
	CHECK(read(q[0], buf, sizeof(buf)) == 100);
	CHECK(tee(q[0], r[1], 10, NONBLOCK) == -EAGAIN);
	/* vmsplice: 20 pages into 16 slots take 16 pages. */
	static char pages[20 * 4096] __attribute__((aligned(4096)));
	for (int k = 0; k < 20; k++)
		memset(pages + k * 4096, 'A' + k, 4096);
	user_vec v = {pages, sizeof(pages)};
	CHECK(vmsplice(r[1], &v, 1, 0) == 65536);
	CHECK(vmsplice(r[1], &v, 1, NONBLOCK) == -EAGAIN);
	CHECK(read(r[0], buf, 1) == 1 && buf[0] == 'A');
	/* The pipe's bytes out to user memory. */
	static char out[8192];
	user_vec o = {out, sizeof(out)};
	CHECK(vmsplice(r[0], &o, 1, 0) == 8192 && out[0] == 'A' && out[4095] == 'B' &&
	      out[8191] == 'C');
	int *all[] = {p, q, r};
	for (int *fd : all) {
		close(fd[0]);
		close(fd[1]);
	}
}

void sendfile_and_copy()
{
	int in = open(source_path, O_RDONLY);
	int out = open(copy_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	/* With an offset pointer: it advances, the input position stays. */
	long off = 1000;
	CHECK(call_kernel(CALL_SENDFILE, out, in, long(&off), 5000, 0, 0) == 5000);
	CHECK(off == 6000 && lseek(in, 0, SEEK_CUR) == 0 && lseek(out, 0, SEEK_CUR) == 5000);
	long long off64 = BIG - 10;
	CHECK(call_kernel(CALL_SENDFILE64, out, in, long(&off64), 100, 0, 0) == 10);
	CHECK(off64 == BIG);
	char got[16];
	CHECK(pread64(out, got, 16, 0) == 16 && memcmp(got, source + 1000, 16) == 0);
	CHECK(pread64(out, got, 10, 5000) == 10 && memcmp(got, source + BIG - 10, 10) == 0);
	/* Without one, into a pipe: the file position moves. */
	int p[2];
	CHECK(pipe(p) == 0);
	CHECK(call_kernel(CALL_SENDFILE64, p[1], in, 0, 300, 0, 0) == 300);
	CHECK(lseek(in, 0, SEEK_CUR) == 300 && queued(p[0]) == 300);
	close(p[0]);
	close(p[1]);
	/* copy_file_range: a whole copy, then the refusals. */
	CHECK(call_kernel(CALL_FTRUNCATE, out, 0, 0, 0, 0, 0) == 0);
	long long oin = 0, oout = 0;
	CHECK(call_kernel(CALL_COPY_FILE_RANGE, in, long(&oin), out, long(&oout), BIG, 0) == BIG);
	CHECK(oin == BIG && oout == BIG && lseek(in, 0, SEEK_CUR) == 300);
	close(out);
	CHECK(same_as_source(copy_path));
	out = open(copy_path, O_RDWR);
	long long a = 0, b = 100;
	CHECK(call_kernel(CALL_COPY_FILE_RANGE, out, long(&a), out, long(&b), 200, 0) == -EINVAL);
	CHECK(call_kernel(CALL_COPY_FILE_RANGE, in, 0, out, 0, 10, 1) == -EINVAL);
	long long past = BIG + 5;
	CHECK(call_kernel(CALL_COPY_FILE_RANGE, in, long(&past), out, 0, 10, 0) == 0);
	CHECK(ioctl(out, FICLONE_CMD, (void *)(long)in) == -1 && errno == EOPNOTSUPP);
	close(out);
	close(in);
}

} // namespace

/* A hole of a sparse file splices as zeros, the data after it as written. */
void holes()
{
	const char *name = "/splice-hole";
	int fd = open(name, O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0 && call_kernel(CALL_FTRUNCATE, fd, 8192, 0, 0, 0, 0) == 0);
	CHECK(lseek(fd, 4096, SEEK_SET) == 4096 && write(fd, "data", 4) == 4);
	int p[2];
	CHECK(pipe(p) == 0);
	long long off = 0;
	CHECK(splice(fd, &off, p[1], nullptr, 4100, 0) == 4100 && off == 4100);
	static char got[4100];
	size_t have = 0;
	while (have < sizeof(got)) {
		ssize_t n = read(p[0], got + have, sizeof(got) - have);
		if (n <= 0)
			break;
		have += size_t(n);
	}
	bool zeros = true;
	for (size_t k = 0; k < 4096; k++)
		zeros = zeros && got[k] == 0;
	CHECK(have == sizeof(got) && zeros && !memcmp(got + 4096, "data", 4));
	close(p[0]);
	close(p[1]);
	close(fd);
	CHECK(unlink(name) == 0);
}

/* Up to size bytes of path by read() at its start; the count or -errno. */
long read_start(const char *path, char *buf, long size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long n = read(fd, buf, size_t(size));
	if (n < 0)
		n = -errno;
	close(fd);
	return n;
}

/* Up to len bytes of path spliced into a pipe and read back; the count or the error. */
long splice_start(const char *path, char *buf, long len)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int p[2];
	if (pipe(p) != 0) {
		close(fd);
		return -errno;
	}
	long got = splice(fd, nullptr, p[1], nullptr, unsigned(len), 0);
	long have = 0;
	while (got > 0 && have < got) {
		ssize_t n = read(p[0], buf + have, size_t(got - have));
		if (n <= 0)
			break;
		have += n;
	}
	close(p[0]);
	close(p[1]);
	close(fd);
	return got < 0 ? got : have;
}

/* The keys of a "Key:\tvalue" text, one a line, in order. */
void keys_of(const char *text, long n, char *keys, long size)
{
	long at = 0;
	bool in_key = true;
	for (long k = 0; k < n && at < size - 1; k++) {
		if (text[k] == '\n') {
			keys[at++] = '\n';
			in_key = true;
		} else if (text[k] == ':') {
			in_key = false;
		} else if (in_key) {
			keys[at++] = text[k];
		}
	}
	keys[at] = 0;
}

/* Mount tables, /proc entries, /proc/sys and settings files spliced as they read. */
void generated_files()
{
	static char by_read[8192], by_splice[8192];
	static const char *const paths[] = {
	    "/proc/self/mountinfo", "/proc/self/mounts", "/proc/self/mountstats",
	    "/proc/self/status",    "/proc/version",     "/proc/sys/kernel/ostype",
	    "/sys/kernel/notes",
	};
	/* Both buffers in memory first: a page faulted in between the two would change the
	 * resident size /proc/self/status shows. */
	memset(by_read, 0, sizeof(by_read));
	memset(by_splice, 0, sizeof(by_splice));
	for (const char *path : paths) {
		long r = read_start(path, by_read, 4096);
		long s = splice_start(path, by_splice, 4096);
		/* The status file's values (context switches, times) may move between the two
		 * reads: its keys must agree; every other file's bytes. */
		static char keys_read[2048], keys_spliced[2048];
		bool same;
		if (!strcmp(path, "/proc/self/status")) {
			keys_of(by_read, r, keys_read, sizeof(keys_read));
			keys_of(by_splice, s, keys_spliced, sizeof(keys_spliced));
			same = s > 0 && !strcmp(keys_read, keys_spliced);
		} else {
			same = s == r && !memcmp(by_read, by_splice, size_t(r));
		}
		if (!CHECK(r > 0 && same))
			printf("%s: read %ld, splice %ld\n", path, r, s);
	}
	/* A splice at an offset of a generated file starts there. */
	long r = read_start("/proc/sys/kernel/ostype", by_read, sizeof(by_read));
	int fd = open("/proc/sys/kernel/ostype", O_RDONLY);
	int p[2];
	CHECK(fd >= 0 && pipe(p) == 0);
	long long off = 2;
	CHECK(r > 2 && splice(fd, &off, p[1], nullptr, 4096, 0) == r - 2 && off == r &&
	      read(p[0], by_splice, sizeof(by_splice)) == r - 2 &&
	      !memcmp(by_splice, by_read + 2, size_t(r - 2)));
	close(fd);
	close(p[0]);
	close(p[1]);

	/* sendfile of the status file: the whole text, key by key as read() gives it. */
	r = read_start("/proc/self/status", by_read, sizeof(by_read));
	int in = open("/proc/self/status", O_RDONLY);
	int out = open(copy_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	long sent = in >= 0 && out >= 0 ? call_kernel(CALL_SENDFILE, out, in, 0, 65536, 0, 0) : -1;
	long copied = out >= 0 ? pread64(out, by_splice, sizeof(by_splice), 0) : -1;
	static char keys_read[2048], keys_sent[2048];
	keys_of(by_read, r, keys_read, sizeof(keys_read));
	keys_of(by_splice, copied, keys_sent, sizeof(keys_sent));
	if (!CHECK(r > 0 && sent > 0 && copied == sent && !strcmp(keys_read, keys_sent) &&
		   !strncmp(by_splice, "Name:\t", 6)))
		printf("status: read %ld, sent %ld, file %ld\n", r, sent, copied);
	if (in >= 0)
		close(in);
	if (out >= 0)
		close(out);

	/* A setting written from a pipe takes the text; the old name is put back. */
	const char *host = "/proc/sys/kernel/hostname";
	r = read_start(host, by_read, sizeof(by_read) - 1);
	fd = open(host, O_WRONLY);
	CHECK(r > 0 && fd >= 0 && pipe(p) == 0);
	CHECK(write(p[1], "spliced-name\n", 13) == 13 &&
	      splice(p[0], nullptr, fd, nullptr, 13, 0) == 13);
	CHECK(read_start(host, by_splice, sizeof(by_splice)) == 13 &&
	      !memcmp(by_splice, "spliced-name\n", 13));
	close(fd);
	close(p[0]);
	close(p[1]);
	fd = open(host, O_WRONLY);
	CHECK(fd >= 0 && r > 0 && write(fd, by_read, size_t(r)) == r);
	if (fd >= 0)
		close(fd);
}

int main(int, char **, char **)
{
	make_source();
	generated_files();
	holes();
	file_pipe_file();
	refusals();
	pipes();
	sendfile_and_copy();
	CHECK(unlink(source_path) == 0 && unlink(copy_path) == 0);
	return check::finish("splice");
}
