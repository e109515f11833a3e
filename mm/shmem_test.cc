/*
 * tmpfs on the host: the lookup-or-allocate modes that user space cannot
 * choose (no-allocate, preallocate), and the block charge that follows
 * each allocation and truncation.
 */
#include "../fs/mounted_files_fixture.h"

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/mm_area.h>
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

namespace
{

struct MemoryFiles : MountedFilesWorld {
	static void release_folio(folio *fo)
	{
		folio_unlock(fo);
		folio_put(fo);
	}
};

TEST_F(MemoryFiles, AWriteSealCountsNoLruBatchAsAPinAndStopsWritableSharedMappings)
{
	/* The name is read as user memory of up to 250 bytes. */
	static char name[256] = "pins";
	long fd = memfd_create_call(name, 0x2);
	ASSERT_GE(fd, 0);
	file *f = fget(u32(fd));
	ASSERT_NE(f, nullptr);
	inode *i = f->mapping->host;
	ASSERT_EQ(memfd_seal_control(f, 1034, 0), 0);
	/* A fresh folio still sits in an LRU batch, whose reference is no pin. */
	folio *fo = nullptr;
	ASSERT_EQ(shmem_get_folio(i, 0, 4096, &fo, TMPFS_GET_WRITE), 0);
	folio_set_flag(fo, PG_uptodate);
	release_folio(fo);
	EXPECT_EQ(memfd_seal_control(f, 1033, F_SEAL_WRITE), 0);
	EXPECT_EQ(memfd_seal_control(f, 1034, 0), long(F_SEAL_WRITE));
	EXPECT_EQ(i->data.writable_areas, -1);
	/* While sealed no writable shared mapping appears; a read-only one may never gain write. */
	u32 flags = VM_SHARED | VM_MAYSHARE | VM_READ | VM_WRITE | VM_MAYWRITE;
	EXPECT_EQ(memfd_seal_mmap_check(f, &flags), -EPERM);
	flags = VM_SHARED | VM_MAYSHARE | VM_READ | VM_MAYWRITE;
	EXPECT_EQ(memfd_seal_mmap_check(f, &flags), 0);
	EXPECT_FALSE(flags & VM_MAYWRITE);
	fput(f);
}

} // namespace
