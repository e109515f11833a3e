/*
 * The splice engine on the host, over fake files whose read and write
 * iterators the tests control: the copy read into the free slots, a
 * page-cache buffer truncated under the pipe, a writer that claims too
 * much, direct splices through the task's own pipe, and pipes sent
 * through a socket of a fake family.
 */
#include "mounted_files_fixture.h"

#include "../lib/printk_capture.h"
#include "../net/socket_fake.h"

#include <norva/anon_inodes.h>
#include <norva/gfp.h>
#include <norva/iov_iter.h>
#include <norva/mm.h>
#include <norva/pipe.h>
#include <norva/signal.h>
#include <norva/splice.h>

#include <cstring>
#include <string>

namespace
{

constexpr size_t SOURCE_SIZE = 40000;
char source_bytes[SOURCE_SIZE];
std::string written;
ssize_t claim_extra;
int eof_calls;

ssize_t fake_read(kiocb *req, iov_iter *to)
{
	if (req->pos >= s64(SOURCE_SIZE))
		return 0;
	size_t n = min<size_t>(iov_iter_count(to), SOURCE_SIZE - size_t(req->pos));
	size_t done = _copy_to_iter(source_bytes + req->pos, n, to);
	req->pos += s64(done);
	return ssize_t(done);
}

ssize_t fake_write(kiocb *req, iov_iter *from)
{
	size_t n = iov_iter_count(from);
	std::string chunk(n, '\0');
	size_t done = _copy_from_iter(chunk.data(), n, from);
	written += chunk.substr(0, done);
	req->pos += s64(done);
	return ssize_t(done) + claim_extra;
}

void fake_end(file *)
{
	eof_calls++;
}

const file_ops source_ops = {
    .read_iterator = fake_read,
    .splice_read = SPLICE_READ_SLOT(copy_splice_read),
};
const file_ops sink_ops = {
    .write_iterator = fake_write,
    .splice_write = SPLICE_WRITE_SLOT(iter_file_splice_write),
    .splice_end = SPLICE_END_SLOT(fake_end),
};

struct Splice : FilesWorld {
	pipe_info *p = nullptr;
	file *in = nullptr, *out = nullptr;

	void SetUp() override
	{
		FilesWorld::SetUp();
		for (size_t k = 0; k < SOURCE_SIZE; k++)
			source_bytes[k] = char(k * 31 + k / 4096);
		written.clear();
		claim_extra = 0;
		eof_calls = 0;
		p = pipe_info_alloc();
		ASSERT_NE(p, nullptr);
		p->reader_count = p->writer_count = 1;
		in = make_file(&source_ops, FM_READ | FM_SEEK | FM_PREAD);
		out = make_file(&sink_ops, FM_WRITE | FM_SEEK | FM_PWRITE);
	}
	void TearDown() override
	{
		pipe_info_free(p);
		fput(in);
		fput(out);
		splice_task_exit(get_current());
		FilesWorld::TearDown();
	}
	static file *make_file(const file_ops *ops, u32 mode)
	{
		file *f = opened_file();
		f->ops = ops;
		f->mode |= mode;
		f->flags |= OPEN_NOATIME; /* no path whose access time could change */
		return f;
	}
	u32 occupancy() { return pipe_occupancy(splice_ring_word(p)); }
	static void set_sigpipe_handler(unsigned long handler)
	{
		task_struct *t = get_current();
		spin_lock(&t->sighand->siglock);
		t->sighand->action[SIGPIPE - 1].handler = handler;
		spin_unlock(&t->sighand->siglock);
	}
};

TEST_F(Splice, CopyReadFillsOnlyTheFreeSlots)
{
	p->slot_limit = 3;
	s64 pos = 100;
	EXPECT_EQ(copy_splice_read(in, &pos, p, 100000, 0), 12288);
	EXPECT_EQ(pos, 100 + 12288);
	EXPECT_EQ(occupancy(), 3u);
	/* The pipe holds the bytes in order, a page a buffer. */
	s64 wpos = 0;
	EXPECT_EQ(iter_file_splice_write(p, out, &wpos, 100000, 0), 12288);
	EXPECT_EQ(wpos, 12288);
	EXPECT_EQ(occupancy(), 0u);
	EXPECT_EQ(written, std::string(source_bytes + 100, 12288));
	/* A full pipe takes nothing. */
	p->slot_limit = 0;
	EXPECT_EQ(copy_splice_read(in, &pos, p, 100, 0), 0);
}

TEST_F(Splice, PartlyWrittenBufferKeepsItsRest)
{
	s64 pos = 0;
	ASSERT_EQ(copy_splice_read(in, &pos, p, 5000, 0), 5000);
	s64 wpos = 0;
	EXPECT_EQ(iter_file_splice_write(p, out, &wpos, 4100, 0), 4100);
	EXPECT_EQ(occupancy(), 1u);
	pipe_buf *b = splice_slot(p, pipe_tail(splice_ring_word(p)));
	EXPECT_EQ(b->offset, 4u);
	EXPECT_EQ(b->len, 900u);
	EXPECT_EQ(iter_file_splice_write(p, out, &wpos, 4100, 0), 900);
	EXPECT_EQ(written, std::string(source_bytes, 5000));
}

TEST_F(Splice, TruncatedPageCacheBufferEndsQuietly)
{
	/* A page that left its mapping and never became up to date. */
	page *pg = alloc_page(GFP_KERNEL);
	ASSERT_NE(pg, nullptr);
	pipe_buf b = {};
	b.pg = pg;
	b.len = 4096;
	b.ops = &pagecache_buf_callbacks;
	ASSERT_EQ(add_to_pipe(p, &b), 4096);
	s64 wpos = 0;
	printk_capture cap;
	EXPECT_EQ(iter_file_splice_write(p, out, &wpos, 4096, 0), 0);
	EXPECT_TRUE(written.empty());
	EXPECT_EQ(cap.text().find("WARNING"), std::string::npos);
}

TEST_F(Splice, WriterClaimingTooMuchWarnsOnce)
{
	claim_extra = 50;
	printk_capture cap;
	for (int round = 0; round < 2; round++) {
		s64 pos = 0, wpos = 0;
		ASSERT_EQ(copy_splice_read(in, &pos, p, 3000, 0), 3000);
		EXPECT_EQ(iter_file_splice_write(p, out, &wpos, 3000, 0), 3000);
		EXPECT_EQ(occupancy(), 0u);
	}
	std::string text = cap.text();
	size_t first = text.find("Splice Exceeded! ret=3050 tot=3000 left=3000");
	EXPECT_NE(first, std::string::npos) << text;
	EXPECT_EQ(text.find("Splice Exceeded!", first + 1), std::string::npos);
}

TEST_F(Splice, AddToFullOrReaderlessPipe)
{
	p->slot_limit = 1;
	s64 pos = 0;
	ASSERT_EQ(copy_splice_read(in, &pos, p, 10, 0), 10);
	page *pg = alloc_page(GFP_KERNEL);
	pipe_buf b = {};
	b.pg = pg;
	b.len = 7;
	b.ops = &splice_default_buf_callbacks;
	EXPECT_EQ(add_to_pipe(p, &b), -EAGAIN); /* the buffer is released */
	p->reader_count = 0;
	b.pg = alloc_page(GFP_KERNEL);
	task_struct *t = get_current();
	set_sigpipe_handler(0x10000); /* a handler keeps the signal queued */
	EXPECT_EQ(add_to_pipe(p, &b), -EPIPE);
	EXPECT_TRUE(signal_set_has(&t->pending.signal, SIGPIPE));
	signal_set_del(&t->pending.signal, SIGPIPE);
	set_sigpipe_handler(0);
}

/* An actor that takes at most 10 bytes a call and keeps them. */
int take_ten(pipe_info *, pipe_buf *b, splice_descriptor *sd)
{
	u32 n = min<u32>(sd->offered, 10);
	written.append(static_cast<const char *>(page_address(b->pg)) + b->offset, n);
	return int(n);
}

unsigned unused_released;
void count_unused(splice_page_set *set, unsigned index)
{
	unused_released++;
	__free_page(set->pages[index]);
}

TEST_F(Splice, PageSetsAndActors)
{
	page *pages[3];
	splice_partial partial[3];
	for (unsigned k = 0; k < 3; k++) {
		pages[k] = alloc_page(GFP_KERNEL);
		ASSERT_NE(pages[k], nullptr);
		memset(page_address(pages[k]), 'a' + int(k), PAGE_SIZE);
		partial[k] = {u32(k), 100, 0};
	}
	splice_page_set set = {pages, partial, 3, &splice_default_buf_callbacks, count_unused};
	p->slot_limit = 2;
	unused_released = 0;
	EXPECT_EQ(splice_pages_to_pipe(p, &set), 200);
	EXPECT_EQ(unused_released, 1u) << "the page that did not fit goes back";
	EXPECT_EQ(occupancy(), 2u);
	EXPECT_EQ(splice_slot(p, 1)->offset, 1u);
	/* The feed hands the buffers to the actor until the wanted bytes are taken. */
	s64 pos = 1000;
	EXPECT_EQ(splice_from_pipe_locked(p, out, &pos, 150, 0, take_ten), 150);
	EXPECT_EQ(pos, 1150);
	EXPECT_EQ(written, std::string(100, 'a') + std::string(50, 'b'));
	EXPECT_EQ(occupancy(), 1u);
	/* A full pipe takes nothing and gives the pages back. */
	p->slot_limit = 1;
	pages[0] = alloc_page(GFP_KERNEL);
	set.count = 1;
	EXPECT_EQ(splice_pages_to_pipe(p, &set), -EAGAIN);
	EXPECT_EQ(unused_released, 2u);
}

TEST_F(Splice, DirectSpliceCopiesAndCallsEndOnce)
{
	s64 ipos = 10, opos = 0;
	/* More than the file holds: the input ends early. */
	EXPECT_EQ(do_splice_direct(in, &ipos, out, &opos, 100000, 0), ssize_t(SOURCE_SIZE - 10));
	EXPECT_EQ(ipos, s64(SOURCE_SIZE));
	EXPECT_EQ(opos, s64(SOURCE_SIZE - 10));
	EXPECT_EQ(written, std::string(source_bytes + 10, SOURCE_SIZE - 10));
	EXPECT_EQ(eof_calls, 1);
	/* The caller announced more: no end-of-input call. */
	ipos = 0;
	opos = 0;
	EXPECT_EQ(do_splice_direct(in, &ipos, out, &opos, 100000, SPLICE_FLAG_MORE),
		  ssize_t(SOURCE_SIZE));
	EXPECT_EQ(eof_calls, 1);
	EXPECT_TRUE(splice_pipe_empty(get_current()->splice_pipe));
}

TEST_F(Splice, DirectSpliceRefusals)
{
	s64 ipos = 0, opos = 0;
	in->mode &= ~FM_SEEK;
	EXPECT_EQ(do_splice_direct(in, &ipos, out, &opos, 10, 0), -EINVAL);
	in->mode |= FM_SEEK;
	out->flags |= OPEN_APPEND;
	EXPECT_EQ(do_splice_direct(in, &ipos, out, &opos, 10, 0), -EINVAL);
	out->flags &= ~OPEN_APPEND;
	out->mode &= ~FM_WRITE;
	EXPECT_EQ(do_splice_direct(in, &ipos, out, &opos, 10, 0), -EBADF);
	out->mode |= FM_WRITE;
	in->mode &= ~FM_READ;
	EXPECT_EQ(do_splice_direct(in, &ipos, out, &opos, 10, 0), -EBADF);
	in->mode |= FM_READ;
	EXPECT_EQ(ipos, 0);
	EXPECT_TRUE(written.empty());
}

struct SpliceToSocket : Splice {
	fake_server server;
	file *sockf = nullptr;

	static void SetUpTestSuite()
	{
		MountedFilesWorld::SetUpTestSuite();
		anon_inode_init();
		sock_boot_init();
	}
	void SetUp() override
	{
		Splice::SetUp();
		ASSERT_TRUE(server.start());
		sockf = socket_file(0);
	}
	void TearDown() override
	{
		fput(sockf);
		deferred_file_release_flush();
		server.stop();
		Splice::TearDown();
	}
	static file *socket_file(u32 flags)
	{
		socket *s = nullptr;
		EXPECT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_LOCAL, SOCK_TYPE_STREAM, 0, &s),
			  0);
		file *f = socket_file_alloc(s, flags, nullptr);
		EXPECT_FALSE(is_error_ptr(f));
		return f;
	}
	/* n reads of size bytes each: one buffer apiece. */
	void fill(unsigned n, size_t size)
	{
		s64 pos = 0;
		for (unsigned k = 0; k < n; k++)
			ASSERT_EQ(copy_splice_read(in, &pos, p, size, 0), ssize_t(size));
	}
	int grow(unsigned slots) NO_THREAD_SAFETY_ANALYSIS
	{
		pipe_lock(p);
		int err = pipe_ring_resize(p, slots);
		pipe_unlock(p);
		return err;
	}
	ssize_t send(size_t len, unsigned flags = 0, file *f = nullptr)
	{
		return splice_pipe_to_socket(p, f ? f : sockf, nullptr, len, flags);
	}
};

TEST_F(SpliceToSocket, PagesGoInSendsOfSixteenWithTheirFlags)
{
	ASSERT_EQ(grow(32), 0);
	fill(20, 100);
	EXPECT_EQ(send(2000), 2000);
	EXPECT_EQ(server.from_kernel, std::string(source_bytes, 2000));
	/* Sixteen buffers first, marked as more to come; the last four end the length. */
	const std::vector<unsigned> want = {SOCK_MSG_SPLICE_PAGES | SOCK_MSG_MORE,
					    SOCK_MSG_SPLICE_PAGES};
	EXPECT_EQ(server.send_flags, want);
	EXPECT_EQ(occupancy(), 0u);

	/* The caller's "more" marks every send; a non-blocking socket file does not wait. */
	file *nonblocking = socket_file(0x800);
	fill(2, 100);
	server.send_flags.clear();
	EXPECT_EQ(send(200, SPLICE_FLAG_MORE, nonblocking), 200);
	const std::vector<unsigned> want2 = {SOCK_MSG_SPLICE_PAGES | SOCK_MSG_MORE |
					     SOCK_MSG_DONTWAIT};
	EXPECT_EQ(server.send_flags, want2);
	fput(nonblocking);
}

TEST_F(SpliceToSocket, PartialSendsConsumeExactlyWhatWent)
{
	s64 pos = 0;
	ASSERT_EQ(copy_splice_read(in, &pos, p, 10000, 0), 10000);
	server.send_limit = 5000;
	EXPECT_EQ(send(6000), 6000);
	EXPECT_EQ(server.from_kernel, std::string(source_bytes, 6000));
	EXPECT_EQ(server.send_flags.size(), 2u);
	/* The rest stays in the pipe, in order. */
	s64 wpos = 0;
	EXPECT_EQ(iter_file_splice_write(p, out, &wpos, 100000, 0), 4000);
	EXPECT_EQ(written, std::string(source_bytes + 6000, 4000));
}

TEST_F(SpliceToSocket, EmptyPipesAndRefusedSends)
{
	/* Empty with a writer: non-blocking gives -EAGAIN; without writers the end, 0. */
	EXPECT_EQ(send(100, SPLICE_FLAG_NONBLOCK), -EAGAIN);
	p->writer_count = 0;
	EXPECT_EQ(send(100), 0);
	p->writer_count = 1;
	/* A refused send with nothing sent is the result; the buffer stays. */
	fill(1, 100);
	server.shut = true;
	EXPECT_EQ(send(100), -EPIPE);
	EXPECT_EQ(occupancy(), 1u);
	/* What was sent before a refusal is what counts. */
	server.shut = false;
	server.send_limit = 40;
	EXPECT_EQ(send(40), 40);
	EXPECT_EQ(occupancy(), 1u);
	EXPECT_EQ(server.from_kernel, std::string(source_bytes, 40));
	/* Not a socket file. */
	EXPECT_EQ(splice_pipe_to_socket(p, out, nullptr, 10, 0), -EINVAL);
}

} // namespace
