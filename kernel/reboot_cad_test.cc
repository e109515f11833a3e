/* The keyboard combination with "ctrl-alt-del" 0, and the "cad_pid" setting. */
#include "task_test_fixture.h"

#include <norva/reboot.h>
#include <norva/sysctl.h>

namespace
{

// Runs the "cad_pid" handler as a settings read or write would, and checks whom the key
// combination signals. The entry carries no data, since the handler supplies its own value.
struct CadPid : TaskWorld {
	sysctl_table_entry entry{.procname = "cad_pid",
				 .data = nullptr,
				 .maxlen = 0,
				 .mode = 0600,
				 .proc_handler = reboot_cad_pid_handler,
				 .range_min = nullptr,
				 .range_max = nullptr};

	std::string read()
	{
		char buf[32] = {};
		size_t len = sizeof(buf);
		s64 pos = 0;
		EXPECT_EQ(reboot_cad_pid_handler(&entry, 0, buf, &len, &pos), 0);
		return std::string(buf, len);
	}
	int write(std::string text)
	{
		size_t len = text.size();
		s64 pos = 0;
		return reboot_cad_pid_handler(&entry, 1, text.data(), &len, &pos);
	}
};

TEST_F(CadPid, TheCombinationSignalsTheProcessNamed)
{
	task_struct *child = make_child(SIGCHLD);
	ASSERT_NE(child, nullptr);
	// The reference taken here passes to the setter, which drops it when another process is named.
	reboot_cad_pid_set(get_task_pid(child, PIDTYPE_PID));
	EXPECT_EQ(read(), std::to_string(child->pid) + "\n");

	int saved = reboot_cad_setting;
	// With 0 the combination takes the signal path, so the request count must stay the same; the
	// old setting is put back for other tests.
	reboot_cad_setting = 0;
	unsigned before = reboot_cad_pending();
	reboot_ctrl_alt_del();
	reboot_cad_setting = saved;
	EXPECT_TRUE(signal_set_has(&child->signal->shared_pending.signal, SIGINT));
	EXPECT_EQ(reboot_cad_pending(), before) << "no restart was asked for";

	/* A write must name an existing process; a refused one changes nothing. */
	EXPECT_EQ(write("99999"), -ESRCH);
	EXPECT_EQ(read(), std::to_string(child->pid) + "\n");
	// Process 1 exists, so it replaces the child.
	EXPECT_EQ(write("1"), 0);
	EXPECT_EQ(read(), "1\n");
}

} // namespace
