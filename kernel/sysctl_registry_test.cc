/* The settings registry and the command-line settings written through it. */
#include <norva/errno.h>
#include <norva/sysctl.h>

#include <gtest/gtest.h>

#include <string>

#include "../lib/printk_capture.h"

namespace
{

// Registers small tables backed by plain ints, then checks lookups, stored values and the messages
// caught by printk_capture. The registered struct adds two tables when built and removes them when
// destroyed, so a test does not leave them behind for the next. Both tests share the ints, so the
// command-line test resets the ones it writes before it starts.
int swappiness = 60;
int panic_flag;
int read_only_value = 5;
const sysctl_table_entry vm_table[] = {
    {"swappiness", &swappiness, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
const sysctl_table_entry kernel_table[] = {
    {"hung_task_panic", &panic_flag, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"fixed", &read_only_value, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr},
};

struct registered {
	sysctl_table_header *vm = register_sysctl_sz("vm", vm_table, 1);
	// The untidy path is deliberate: lookups must find the table under "a/kernel".
	sysctl_table_header *kernel = register_sysctl_sz("a//kernel/", kernel_table, 2);
	~registered()
	{
		unregister_sysctl_table(vm);
		unregister_sysctl_table(kernel);
	}
};

void apply(const char *line)
{
	std::string copy = line;
	do_sysctl_args(copy.c_str());
}

TEST(SysctlRegistry, PathsSkipEmptyComponentsAndNamesAreUnique)
{
	registered r;
	ASSERT_TRUE(r.vm && r.kernel);
	EXPECT_EQ(sysctl_entry_find("a/kernel/hung_task_panic"), &kernel_table[0]);
	EXPECT_EQ(sysctl_entry_find("/vm//swappiness"), &vm_table[0]);
	EXPECT_EQ(sysctl_entry_find("vm/nosuch"), nullptr);

	printk_capture cap;
	// "vm/" normalises to "vm", so this counts as a duplicate.
	EXPECT_EQ(register_sysctl_sz("vm/", vm_table, 1), nullptr);
	EXPECT_NE(cap.text().find("sysctl duplicate entry: /vm/swappiness\n"), std::string::npos);
	EXPECT_EQ(sysctl_entry_find("vm/swappiness"), &vm_table[0]); /* the first stays */

	EXPECT_EQ(sysctl_register_init_table("vm", vm_table, "vm_table", 1), nullptr);
	EXPECT_NE(cap.text().find("failed when register_sysctl_sz vm_table to vm\n"),
		  std::string::npos);
}

TEST(SysctlRegistry, CommandLineSettingsAreWrittenAndNeverStopTheBoot)
{
	registered r;
	// The alias stands for kernel.hung_task_panic, while the shared table sits under "a/kernel",
	// so the same int is also registered under "kernel".
	static const sysctl_table_entry alias_table[] = {
	    {"hung_task_panic", &panic_flag, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
	     nullptr},
	};
	sysctl_table_header *k = register_sysctl_sz("kernel", alias_table, 1);
	printk_capture cap;
	swappiness = 60;
	panic_flag = 0;
	// "quiet" and "sysctlx.y" are ignored, the unknown and read-only settings are logged, and
	// "abc" comes last to show that a bad value leaves the earlier 10 in place.
	apply("quiet sysctl.vm.swappiness=10 hung_task_panic=1 sysctlx.y=1 sysctl.nosuchkey=1 "
	      "sysctl/a/kernel/fixed=7 sysctl.vm.swappiness=abc");
	EXPECT_EQ(swappiness, 10);
	EXPECT_EQ(panic_flag, 1);
	EXPECT_EQ(read_only_value, 5);
	const std::string t = cap.text();
	EXPECT_NE(
	    t.find("Failed to set sysctl parameter 'sysctl.nosuchkey=1': parameter not found"),
	    std::string::npos);
	EXPECT_NE(t.find("Failed to set sysctl parameter 'sysctl/a/kernel/fixed=7': permission "
			 "denied (read-only?)"),
		  std::string::npos);
	EXPECT_NE(
	    t.find("Failed to set sysctl parameter 'sysctl.vm.swappiness=abc': invalid value"),
	    std::string::npos);
	EXPECT_EQ(t.find("sysctlx"), std::string::npos);

	char name[] = "sysctl.vm.swappiness";
	char empty[] = "";
	// An empty and a missing value are both refused before any lookup.
	EXPECT_EQ(process_sysctl_arg(name, empty, "", nullptr), -EINVAL);
	EXPECT_EQ(process_sysctl_arg(name, nullptr, "", nullptr), -EINVAL);
	EXPECT_TRUE(sysctl_cmdline_alias_known("softlockup_all_cpu_backtrace"));
	// This is a setting's name but not one of the aliases.
	EXPECT_FALSE(sysctl_cmdline_alias_known("swappiness"));
	// Removed by hand, because the registered struct holds just its own two tables.
	unregister_sysctl_table(k);
}

} // namespace
