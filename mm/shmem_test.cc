/*
 * tmpfs on the host: the lookup-or-allocate modes that user space cannot
 * choose (no-allocate, preallocate), and the block charge that follows
 * each allocation and truncation.
 */
#include "../fs/mounted_files_fixture.h"

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/shmem_fs.h>

namespace
{

struct TmpfsFiles : MountedFilesWorld {
	file *f = nullptr;
	inode *i = nullptr;
	void SetUp() override
	{
		MountedFilesWorld::SetUp();
		f = shmem_kernel_file_setup("t", 4 * 4096, SHMEM_FLAG_NO_ACCOUNT);
		ASSERT_FALSE(is_error_ptr(f));
		i = f->mapping->host;
	}
	void TearDown() override
	{
		fput(f);
		MountedFilesWorld::TearDown();
	}
	int get(u32 index, int mode, folio **out)
	{
		return shmem_get_folio(i, index, 0, out, mode);
	}
	static void release(folio *fo)
	{
		folio_unlock(fo);
		folio_put(fo);
	}
};

TEST_F(TmpfsFiles, HolesAllocateOnlyInTheModesThatFillThem)
{
	folio *fo = reinterpret_cast<folio *>(1);
	EXPECT_EQ(get(1, TMPFS_GET_READ, &fo), 0);
	EXPECT_EQ(fo, nullptr);
	EXPECT_EQ(get(1, TMPFS_GET_NOALLOC, &fo), -ENOENT);
	EXPECT_EQ(i->data.nrpages, 0u);
	EXPECT_EQ(i->blocks, 0u);
	/* Past the end only the write mode allocates. */
	EXPECT_EQ(get(4, TMPFS_GET_CACHE, &fo), -EINVAL);
	EXPECT_EQ(get(4, TMPFS_GET_READ, &fo), -EINVAL);

	ASSERT_EQ(get(1, TMPFS_GET_CACHE, &fo), 0);
	ASSERT_NE(fo, nullptr);
	EXPECT_TRUE(folio_test_flag(fo, PG_uptodate));
	EXPECT_TRUE(folio_test_flag(fo, PG_swapbacked));
	const u8 *data = static_cast<const u8 *>(page_address(&fo->head));
	EXPECT_EQ(data[0] | data[4095], 0);
	release(fo);
	EXPECT_EQ(i->data.nrpages, 1u);
	EXPECT_EQ(i->blocks, 8u);

	/* A preallocated folio stays not up to date: reading it is still a hole. */
	ASSERT_EQ(get(2, TMPFS_GET_FALLOC, &fo), 0);
	EXPECT_FALSE(folio_test_flag(fo, PG_uptodate));
	release(fo);
	EXPECT_EQ(get(2, TMPFS_GET_READ, &fo), 0);
	EXPECT_EQ(fo, nullptr);
	EXPECT_EQ(i->blocks, 16u);

	ASSERT_EQ(get(7, TMPFS_GET_WRITE, &fo), 0);
	release(fo);
	EXPECT_EQ(i->data.nrpages, 3u);

	/* Truncation gives back the block of each folio it removes. */
	shmem_truncate_range(i, 4096, 3 * 4096 - 1);
	EXPECT_EQ(i->data.nrpages, 1u);
	EXPECT_EQ(i->blocks, 8u);
	shmem_truncate_range(i, 0, -1);
	EXPECT_EQ(i->blocks, 0u);
	EXPECT_EQ(get(1, TMPFS_GET_NOALLOC, &fo), -ENOENT);
}

TEST_F(TmpfsFiles, KernelFilesAreUnlinkedTmpfsFilesWithoutSeals)
{
	EXPECT_TRUE(inode_is_tmpfs(i));
	EXPECT_EQ(i->nlink, 0u);
	EXPECT_EQ(i->size, 4 * 4096);
	EXPECT_EQ(tmpfs_file_seals(i), F_SEAL_SEAL);
	/* Sizes beyond 2^44 - 4096 bytes, or negative, are refused before any charge. */
	EXPECT_EQ(ptr_error(shmem_kernel_file_setup("big", 0x100000000000ll, 0)), -EINVAL);
	EXPECT_EQ(ptr_error(shmem_kernel_file_setup("neg", -1, 0)), -EINVAL);
	file *max = shmem_kernel_file_setup("max", 0xffffffff000ll, SHMEM_FLAG_NO_ACCOUNT);
	ASSERT_FALSE(is_error_ptr(max));
	fput(max);
}

} // namespace
