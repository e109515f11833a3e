/*
 * The open-file fixture with what internal mounts need: the inode and
 * dentry caches of the fake file system and the mount cache, made once per
 * test program (handle files, pipes, namespace files).
 */
#pragma once

#include "fake_fs.h"
#include "files_test_fixture.h"

#include <norva/mount.h>

struct MountedFilesWorld : FilesWorld {
	static void SetUpTestSuite()
	{
		FilesWorld::SetUpTestSuite();
		static bool booted;
		if (booted)
			return;
		booted = true;
		fake_fs_caches_init();
		mount_cache_init();
	}
};
