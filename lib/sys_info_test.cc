/* The system information report's names: parsing and the run-time setting. */
#include <string>

#include <gtest/gtest.h>

#include <norva/sys_info.h>

namespace
{

// Each row writes names through the handler, checks the stored mask and reads it back. Names come
// back in bit order, not as written: 0x85 = 1 + 4 + 128 shows tasks, timers, blocked_tasks. In
// "mem,,tasks" the empty name ends the list, so only mem (2) is stored.
TEST(SysInfo, TheSettingStoresAndShowsNames)
{
	u32 mask = 0;
	sysctl_table_entry e{"kernel_sys_info",       &mask,   sizeof(mask), 0644,
			     sys_info_sysctl_handler, nullptr, nullptr,      nullptr};
	struct {
		const char *written;
		u32 stored;
		const char *shown;
	} cases[] = {
	    {"tasks,mem", 3, "tasks,mem\n"},
	    {"mem,,tasks", 2, "mem\n"},
	    {"bogus", 0, ""},
	    {"blocked_tasks,timers,tasks\n", 0x85, "tasks,timers,blocked_tasks\n"},
	    {"all_bt,locks,ftrace,mem", 0x5a, "mem,locks,ftrace,all_bt\n"},
	    {"Tasks,mem", 2, "mem\n"},
	};
	for (const auto &c : cases) {
		std::string text = c.written;
		size_t len = text.size();
		s64 pos = 0;
		ASSERT_EQ(sys_info_sysctl_handler(&e, 1, text.data(), &len, &pos), 0) << c.written;
		EXPECT_EQ(mask, c.stored) << c.written;
		char buf[128] = {};
		len = sizeof(buf);
		pos = 0;
		ASSERT_EQ(sys_info_sysctl_handler(&e, 0, buf, &len, &pos), 0);
		// The read sets len to the bytes produced, which is 0 for an empty mask.
		EXPECT_EQ(std::string(buf, len), c.shown) << c.written;
	}
	EXPECT_EQ(sys_info_parse("timers"), 4u);
	EXPECT_EQ(sys_info_parse(""), 0u);
	EXPECT_EQ(sys_info_parse(",tasks"), 0u);
}

} // namespace
