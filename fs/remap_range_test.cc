/*
 * Cloning and deduplication over a fake file system that remaps: its
 * remap operation runs the generic preparation and reports the length it
 * was left with, and its files read their pages from a string.
 */
#include "mounted_files_fixture.h"

#include <norva/cred.h>
#include <norva/fdtable.h>
#include <norva/mnt_idmapping.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/remap.h>

#include <cstring>
#include <map>
#include <string>

namespace
{

// Drives the clone and deduplication calls against fake files and checks results, per-target
// outcomes and the flags that arrive. Remap::make ties a file to its text through the inode
// number, which keys contents. fake_remap is the operation the calls reach; it runs the real
// preparation, whose comparison reads pages through read_from_string. SetUp resets the shared
// contents, the preparation switch and the call counter before each test.
std::map<u64, std::string> contents;
bool prepare_in_remap = true;
s64 remap_calls, last_flags;

int read_from_string(file *, folio *fo)
{
	const std::string &c =
	    contents[static_cast<page_cache_mapping *>(fo->head.mapping)->host->ino];
	// Page n starts at byte n * PAGE_SIZE of the string, and what lies past its end reads as
	// zeros. For a text of 16484 bytes and 4096-byte pages, page 4 holds 100 bytes of text.
	size_t at = size_t(fo->head.file_index) * PAGE_SIZE;
	char *bytes = static_cast<char *>(page_address(&fo->head));
	memset(bytes, 0, PAGE_SIZE);
	if (at < c.size())
		memcpy(bytes, c.data() + at, min<size_t>(PAGE_SIZE, c.size() - at));
	// Reports the read as successful; compare_ranges treats a folio that is not up to date as
	// different.
	folio_end_read(fo, true);
	return 0;
}

constexpr mapping_operations string_ops = {.read_folio = read_from_string};

s64 fake_remap(file *in, s64 pos_in, file *out, s64 pos_out, s64 len, unsigned flags)
{
	remap_calls++;
	last_flags = flags;
	// With the preparation off, the length comes back as it arrived, so a test can use sizes that
	// contents does not back.
	if (!prepare_in_remap)
		return len;
	// The preparation changes len through the pointer, so the value returned is the shortened one.
	int err = generic_remap_file_range_prep(in, pos_in, out, pos_out, &len, flags);
	return err ? err : len;
}

const file_ops remap_fops = {.remap_range = REMAP_RANGE_SLOT(fake_remap)};
// Has no remap operation, which leads to -EOPNOTSUPP.
const file_ops plain_fops = {};

struct Remap : MountedFilesWorld {
	fake_fs fs;
	mount mnt = {};
	file files[4] = {};
	dentry *dentries[4] = {};

	void SetUp() override
	{
		MountedFilesWorld::SetUp();
		fs.init();
		// The largest limit keeps output_limits from cutting any length used here.
		fs.sb.maxbytes = 0x7fffffffffffffffll;
		mnt.mnt.sb = &fs.sb;
		mnt.mnt.idmap = &nop_mnt_idmap;
		contents.clear();
		prepare_in_remap = true;
		remap_calls = 0;
	}
	void TearDown() override
	{
		for (int k = 0; k < 4; k++) {
			// Tests make fewer than four files, so unused slots are skipped.
			if (!dentries[k])
				continue;
			// The cached pages and the dentry go before fs.destroy takes down the super block they
			// belong to.
			truncate_inode_pages(&dentries[k]->d_inode->data, 0);
			dput(dentries[k]);
		}
		MountedFilesWorld::TearDown();
		/* The super block's teardown waits for grace periods, which the task
		 * fixture's raised preemption count would read as an RCU reader. */
		int saved = init_task.thread_info.preempt_count;
		init_task.thread_info.preempt_count = 0;
		fs.destroy();
		init_task.thread_info.preempt_count = saved;
	}
	/* File k (inode 10 + k) holding text, open for reading and writing. */
	file *make(int k, const std::string &text, unsigned mode = MODE_REG | 0644)
	{
		inode *i = fs.inode_of(u64(10 + k), mode);
		i->size = s64(text.size());
		i->data.ops = &string_ops;
		// Must agree with i->size: the preparation checks ranges against the size, the comparison
		// reads this text.
		contents[i->ino] = text;
		char name[8] = {'f', char('0' + k), 0};
		dentries[k] = fs.child(fs.sb.root, name);
		d_add(dentries[k], i);
		file *f = &files[k];
		f->f_inode = i;
		f->mapping = &i->data;
		f->ops = &remap_fops;
		f->mode = FM_READ | FM_WRITE | FM_CAN_READ | FM_CAN_WRITE | FM_OPENED;
		// OPEN_LARGEFILE makes output_limits use the super block's maxbytes instead of 2 GiB - 1.
		f->flags = OPEN_LARGEFILE | OPEN_F_NOATIME;
		f->refs = 0x1000; /* the test's own, never released */
		f->f_path.mnt = &mnt.mnt;
		f->f_path.dentry = dentries[k];
		f->f_cred = current_cred();
		return f;
	}
};

TEST_F(Remap, ClonePreparation)
{
	// Four pages and a tail of 100 bytes, 16484 with 4096-byte pages, so a range can end inside a
	// block at the file's end. The output is a single page, so a clone may also land past its end,
	// as the whole-block case does at 8192.
	std::string text(4 * PAGE_SIZE + 100, 'x');
	file *a = make(0, text), *b = make(1, std::string(PAGE_SIZE, 'y'));
	const struct {
		const char *what;
		s64 pos_in, pos_out, len;
		unsigned flags;
		s64 result;
	} cases[] = {
	    {"zero length from the middle: to the end", 4096, 0, 0, 0, s64(text.size()) - 4096},
	    {"zero length at the end", s64(text.size()), 0, 0, 0, 0},
	    {"zero length past the end", s64(text.size()) + 4096, 0, 0, 0, -EINVAL},
	    {"unaligned start", 100, 0, 4096, 0, -EINVAL},
	    {"whole blocks", 0, 8192, 8192, 0, 8192},
	    {"a tail inside the input's end", 0, 0, 4096 + 10, 0, -EINVAL},
	    {"the same tail, shortening allowed", 0, 0, 4096 + 10, REMAP_MAY_SHORTEN, 4096},
	    {"a range reaching the input's end", 4096, 0, s64(text.size()) - 4096, 0,
	     s64(text.size()) - 4096},
	    {"cut to the input's end", 4096, 0, 1 << 20, REMAP_MAY_SHORTEN,
	     s64(text.size()) - 4096},
	};
	// The cases can share both files because fake_remap moves no data and changes no size.
	for (const auto &c : cases)
		EXPECT_EQ(vfs_clone_file_range(a, c.pos_in, b, c.pos_out, c.len, c.flags), c.result)
		    << c.what;
	/* Within one file: overlapping block ranges are refused. */
	EXPECT_EQ(vfs_clone_file_range(a, 0, a, 4096, 8192, 0), -EINVAL);
	// The ranges 0 to 8192 and 8192 to 16384 touch without overlapping, so this one is accepted.
	EXPECT_EQ(vfs_clone_file_range(a, 0, a, 8192, 8192, 0), 8192);
}

// Each refusal is provoked by one change that is undone before the next, so no two causes mix.
TEST_F(Remap, CloneRefusals)
{
	file *a = make(0, std::string(8192, 'x')), *b = make(1, std::string(8192, 'y'));
	file *dir = make(2, "", MODE_DIR | 0755);
	EXPECT_EQ(vfs_clone_file_range(a, 0, dir, 0, 4096, 0), -EISDIR);
	b->flags |= OPEN_APPEND;
	EXPECT_EQ(vfs_clone_file_range(a, 0, b, 0, 4096, 0), -EBADF);
	b->flags &= ~OPEN_APPEND;
	EXPECT_EQ(vfs_clone_file_range(a, -1, b, 0, 4096, 0), -EINVAL);
	// vfs_clone_file_range does not look at this flag; the preparation does, so this call reaches
	// fake_remap and is the one counted at the end.
	b->f_inode->flags |= INODE_F_IMMUTABLE;
	EXPECT_EQ(vfs_clone_file_range(a, 0, b, 0, 4096, 0), -EPERM);
	b->f_inode->flags &= ~INODE_F_IMMUTABLE;
	a->ops = &plain_fops;
	EXPECT_EQ(vfs_clone_file_range(a, 0, b, 0, 4096, 0), -EOPNOTSUPP);
	a->ops = &remap_fops;
	/* Another super block. */
	super_block other_sb = {};
	inode other = {};
	other.sb = &other_sb;
	other.mode = MODE_REG | 0644;
	// A copy of b that differs only in its inode, and so in its super block.
	file elsewhere = *b;
	elsewhere.f_inode = &other;
	EXPECT_EQ(vfs_clone_file_range(a, 0, &elsewhere, 0, 4096, 0), -EXDEV);
	EXPECT_EQ(remap_calls, 1) << "only the immutable output reached the file system";
}

TEST_F(Remap, DeduplicationComparesContents)
{
	std::string text(3 * PAGE_SIZE, 'q');
	for (size_t k = 0; k < text.size(); k++)
		text[k] = char(k * 17);
	std::string other = text;
	// One flipped bit in the second page: the first page compares equal, so the loop has to go on
	// to find it.
	other[PAGE_SIZE + 5] ^= 1;
	file *src = make(0, text);
	file *same = make(1, text);
	file *differs = make(2, other);
	int fd_same = get_unused_fd_flags(0), fd_differs = get_unused_fd_flags(0);
	ASSERT_GE(fd_same, 0);
	ASSERT_GE(fd_differs, 0);
	fd_install(u32(fd_same), same);
	fd_install(u32(fd_differs), differs);
	// The descriptor table now holds a reference too, besides the one of the test.
	same->refs++;
	differs->refs++;
	alignas(8) unsigned char record[sizeof(dedupe_request) + 4 * sizeof(dedupe_target)] = {};
	auto *req = reinterpret_cast<dedupe_request *>(record);
	dedupe_target *t = dedupe_targets(req);
	req->source_offset = 0;
	req->source_length = text.size();
	req->target_count = 4;
	t[0].target_fd = fd_same;
	t[1].target_fd = fd_differs;
	t[2].target_fd = 99;
	t[3].target_fd = fd_same;
	// This descriptor would deduplicate well, so the -EINVAL can only come from the pad field.
	t[3].pad = 1;
	// A stale value that the request must clear, since a failing target does not set it again.
	t[1].deduplicated = 77;
	EXPECT_EQ(vfs_dedupe_request(src, req), 0);
	EXPECT_EQ(t[0].outcome, 0);
	EXPECT_EQ(t[0].deduplicated, text.size());
	EXPECT_EQ(t[1].outcome, 1) << "contents differ";
	EXPECT_EQ(t[1].deduplicated, 0u);
	EXPECT_EQ(t[2].outcome, -EBADF);
	EXPECT_EQ(t[3].outcome, -EINVAL);
	// vfs_dedupe_request passes REMAP_MAY_SHORTEN and vfs_dedupe_file_range_one adds REMAP_DEDUPE.
	EXPECT_EQ(last_flags, s64(REMAP_DEDUPE | REMAP_MAY_SHORTEN));
	/* The request's own checks. */
	req->pad1 = 1;
	EXPECT_EQ(vfs_dedupe_request(src, req), -EINVAL);
	req->pad1 = 0;
	// One byte too many is an error, not a cut.
	req->source_length = text.size() + 1;
	EXPECT_EQ(vfs_dedupe_request(src, req), -EINVAL) << "beyond the source's end";
	/* A zero length does nothing. */
	s64 len = 0;
	EXPECT_EQ(generic_remap_file_range_prep(src, 0, same, 0, &len, REMAP_DEDUPE), 0);
	EXPECT_EQ(len, 0);
}

TEST_F(Remap, DeduplicationIsCutToOneGigabyte)
{
	// The files claim 3 GiB but hold no text, so the preparation must not run and compare them.
	prepare_in_remap = false;
	file *src = make(0, "");
	file *dst = make(1, "");
	src->f_inode->size = dst->f_inode->size = s64(3) << 30;
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	fd_install(u32(fd), dst);
	dst->refs++;
	alignas(8) unsigned char record[sizeof(dedupe_request) + sizeof(dedupe_target)] = {};
	auto *req = reinterpret_cast<dedupe_request *>(record);
	// 2 GiB lies within the source's size, so the end check passes and only the cut to
	// DEDUPE_MAX_LENGTH is at work.
	req->source_length = u64(2) << 30;
	req->target_count = 1;
	dedupe_targets(req)[0].target_fd = fd;
	EXPECT_EQ(vfs_dedupe_request(src, req), 0);
	EXPECT_EQ(dedupe_targets(req)[0].outcome, 0);
	EXPECT_EQ(dedupe_targets(req)[0].deduplicated, u64(DEDUPE_MAX_LENGTH));
}

} // namespace
