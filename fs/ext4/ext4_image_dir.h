/*
 * The scratch directory of a host test that makes volume images: made
 * under /tmp on first use, named after the test program, and removed with
 * everything in it when the tests end.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ext4_images
{

inline std::string &dir_name()
{
	static std::string dir;
	return dir;
}

struct RemoveDir : testing::Environment {
	void TearDown() override
	{
		if (!dir_name().empty())
			(void)std::system(("rm -rf " + dir_name()).c_str());
	}
};
inline testing::Environment *const remove_dir = testing::AddGlobalTestEnvironment(new RemoveDir);

/* prefix names the directory: /tmp/PREFIX.XXXXXX. */
inline std::string work_dir(const char *prefix)
{
	std::string &dir = dir_name();
	if (dir.empty()) {
		std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
		const char *made = mkdtemp(tmpl.data());
		dir = made ? made : "/tmp";
	}
	return dir;
}

} // namespace ext4_images
