/* The "console=" values and the command-line console table they fill. */
#include "../../lib/test_errno.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <norva/console.h>

namespace
{

class ConsoleCmdline : public ::testing::Test
{
protected:
	void SetUp() override
	{
		memset(console_cmdline_table, 0, sizeof(console_cmdline_table));
		console_preferred = -1;
		console_set_on_cmdline = false;
	}
	/* console_option keeps pointers into its value. */
	void option(const char *value)
	{
		values[used] = value;
		EXPECT_EQ(console_option(values[used].data()), 1);
		used++;
	}
	std::string values[16];
	unsigned used = 0;
};

TEST_F(ConsoleCmdline, ValuesTable)
{
	struct {
		const char *value;
		const char *name;
		int index;
		const char *devname;
		const char *options; /* null: none */
	} cases[] = {
	    {"ttyS1,115200", "ttyS", 1, "", "115200"},
	    {"0", "ttyS", 0, "", nullptr},
	    {"usbgeckocon1", "usbgeckocon", 1, "", nullptr},
	    {"tty", "tty", 0, "", nullptr},
	    {"", "ttynull", 0, "", nullptr},
	    {"null", "ttynull", 0, "", nullptr},
	    {"uart8250:io,0x3f8,9600", "", -1, "uart8250:io", "0x3f8,9600"},
	};
	for (auto &c : cases) {
		SetUp();
		SCOPED_TRACE(c.value);
		option(c.value);
		const console_cmdline &e = console_cmdline_table[0];
		EXPECT_STREQ(e.name, c.name);
		EXPECT_EQ(e.index, c.index);
		EXPECT_STREQ(e.devname, c.devname);
		if (c.options)
			EXPECT_STREQ(e.options, c.options);
		else
			EXPECT_EQ(e.options, nullptr);
		EXPECT_TRUE(e.user_specified);
		EXPECT_EQ(console_preferred, 0);
		EXPECT_TRUE(console_set_on_cmdline);
	}
}

TEST_F(ConsoleCmdline, RepeatedEntryBecomesPreferredAgain)
{
	option("ttyS0");
	option("tty1");
	EXPECT_EQ(console_preferred, 1);
	option("ttyS0,9600");
	EXPECT_EQ(console_preferred, 0);
	EXPECT_EQ(console_cmdline_table[2].name[0], '\0');
}

TEST_F(ConsoleCmdline, NinthEntryIsRefused)
{
	for (int i = 0; i < CONSOLE_CMDLINE_MAX; i++)
		ASSERT_EQ(console_add_preferred("ttyS", i, nullptr, nullptr, true), 0);
	EXPECT_EQ(console_add_preferred("ttyS", 8, nullptr, nullptr, true), -E2BIG);
	EXPECT_EQ(console_preferred, CONSOLE_CMDLINE_MAX - 1);
	option("ttyS9"); /* ignored */
	EXPECT_EQ(console_preferred, CONSOLE_CMDLINE_MAX - 1);
	EXPECT_EQ(console_add_preferred("ttyS", -1, nullptr, nullptr, false), -EINVAL);
	EXPECT_EQ(console_add_preferred(nullptr, 0, nullptr, nullptr, false), -EINVAL);
}

} // namespace
