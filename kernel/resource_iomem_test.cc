/* The "iomem" pseudo file system: its one inode and the mapping the memory device shares. */
#include "../fs/mounted_files_fixture.h"

#include <norva/ioport.h>
#include <norva/page_cache.h>

namespace
{

using IomemFs = MountedFilesWorld;

TEST_F(IomemFs, OneAnonymousInodeWhoseMappingIsShared)
{
	EXPECT_EQ(iomem_file_mapping(), nullptr) << "absent before the file system is mounted";
	ASSERT_EQ(iomem_fs_init(), 0);
	page_cache_mapping *m = iomem_file_mapping();
	ASSERT_NE(m, nullptr);
	inode *i = m->host;
	ASSERT_NE(i, nullptr);
	EXPECT_EQ(i->sb->magic, 0x454D444Du);
	EXPECT_EQ(i->mode, 0600u) << "no file-type bits";
	EXPECT_EQ(i->state & I_DIRTY_ALL, unsigned(I_DIRTY_ALL)) << "never queued for writeback";
	EXPECT_NE(i->ino, 0u);
	ASSERT_EQ(iomem_fs_init(), 0);
	EXPECT_EQ(iomem_file_mapping(), m) << "made once";
}

} // namespace
