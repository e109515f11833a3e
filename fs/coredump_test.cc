/*
 * Core names on the host: the pattern specifiers and their escaping, the
 * pid suffix, the argument split of pipe patterns and the rules of socket
 * patterns.
 */
#include "../kernel/task_test_fixture.h"

#include "../lib/printk_capture.h"

#include <norva/coredump.h>
#include <norva/pid.h>
#include <norva/signal_types.h>

#include <cstring>
#include <string>

namespace
{

struct CoreNames : TaskWorld {
	signal_info info = {};
	coredump_state cs = {};
	char saved_comm[16] = {};
	char out[512] = {};
	unsigned argc = 0;

	void SetUp() override
	{
		TaskWorld::SetUp();
		memcpy(saved_comm, init_task.comm, sizeof(saved_comm));
		info.signo = 11;
		cs.info = &info;
		cs.dump_mode = 1;
		core_uses_pid = 0;
	}
	void TearDown() override
	{
		memcpy(init_task.comm, saved_comm, sizeof(saved_comm));
		core_uses_pid = 0;
		TaskWorld::TearDown();
	}
	std::string name(const char *pattern, int *kind = nullptr)
	{
		int k = coredump_name_of(pattern, &cs, out, sizeof(out), &argc);
		if (kind)
			*kind = k;
		return k < 0 ? "error " + std::to_string(k) : std::string(out);
	}
	void set_comm(const char *c)
	{
		memset(init_task.comm, 0, sizeof(init_task.comm));
		strncpy(init_task.comm, c, sizeof(init_task.comm) - 1);
	}
};

TEST_F(CoreNames, SpecifiersAndEscapes)
{
	std::string pid = std::to_string(task_tgid_number(get_current()));
	const struct {
		const char *comm, *pattern, *result;
	} cases[] = {
	    {"prog", "core", "core"}, {"prog", "core.%e.%s", "core.prog.11"},
	    {"..", "%e", "!."},       {".", "x%e", "x!"},
	    {"a/b/c", "%e", "a!b!c"}, {"prog", "core%", "core"},
	    {"prog", "a%%b", "a%b"},  {"prog", "a%zb", "ab"},
	    {"prog", "x%Fy", "xy"},   {"prog", "d%d", "d1"},
	};
	for (const auto &c : cases) {
		set_comm(c.comm);
		int kind = 0;
		EXPECT_EQ(name(c.pattern, &kind), c.result) << c.pattern << " for " << c.comm;
		EXPECT_EQ(kind, 1);
	}
	set_comm("prog");
	EXPECT_EQ(name("core.%p"), "core." + pid);
	core_uses_pid = 1;
	EXPECT_EQ(name("core"), "core." + pid);
	EXPECT_EQ(name("core.%p"), "core." + pid) << "the pid only once";
}

TEST_F(CoreNames, PipePatternsSplitIntoArguments)
{
	set_comm("prog");
	std::string pid = std::to_string(task_tgid_number(get_current()));
	int kind = 0;
	ASSERT_EQ(name("|/bin/sink  %p %s %F", &kind), "/bin/sink");
	EXPECT_EQ(kind, 2);
	ASSERT_EQ(argc, 4u);
	const char *arg = out;
	const std::string want[] = {"/bin/sink", pid, "11", "3"};
	for (const std::string &w : want) {
		EXPECT_EQ(std::string(arg), w);
		arg += strlen(arg) + 1;
	}
	/* A value's own blanks do not split it. */
	set_comm("a b");
	EXPECT_EQ(name("|/bin/sink %e"), "/bin/sink");
	EXPECT_EQ(argc, 2u);
	EXPECT_EQ(std::string(out + strlen(out) + 1), "a b");
	EXPECT_EQ(name("|"), "error -22");
}

TEST_F(CoreNames, SocketPatternRules)
{
	int kind = 0;
	EXPECT_EQ(name("@/run/core.sock", &kind), "/run/core.sock");
	EXPECT_EQ(kind, 3);
	EXPECT_EQ(name("@@/run/core.sock", &kind), "/run/core.sock");
	EXPECT_EQ(kind, 4);
	printk_capture cap;
	const struct {
		const char *pattern, *message;
	} refused[] = {
	    {"@", nullptr},
	    {"@relative", nullptr},
	    {"@/with space", "may not contain spaces"},
	    {"@/a/../b", "contain '..'"},
	    {"@/a/..", "contain '..'"},
	};
	for (const auto &r : refused) {
		EXPECT_EQ(name(r.pattern), "error -22") << r.pattern;
		if (r.message)
			EXPECT_NE(cap.text().find(r.message), std::string::npos) << r.pattern;
	}
	std::string longest = "@/" + std::string(107, 'x');
	EXPECT_EQ(name(longest.c_str()), "error -22") << "108 bytes do not fit";
	EXPECT_EQ(name(longest.substr(0, longest.size() - 1).c_str()).size(), 107u);
}

} // namespace
