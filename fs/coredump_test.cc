/*
 * Core names on the host: the pattern specifiers and their escaping, the
 * pid suffix, the argument split of pipe patterns and the rules of socket
 * patterns. Socket targets over a fake local family: the connection, the
 * protocol's request, answers and marks, and a dump arriving byte for
 * byte.
 */
#include "../kernel/task_test_fixture.h"
#include "../lib/printk_capture.h"
#include "../net/socket_fake.h"
#include "mounted_files_fixture.h"

#include <norva/anon_inodes.h>
#include <norva/coredump.h>
#include <norva/file.h>
#include <norva/jiffies.h>
#include <norva/pid.h>
#include <norva/ratelimit.h>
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
		// %d prints this value, so "d%d" gives "d1", as %s prints the 11 of signo.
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
		// The result is the kind of the pattern or a negative error, and out is read only when
		// there was no error. For a pipe pattern out holds several strings, of which the returned
		// one is the first; argc keeps their count.
		int k = coredump_name_of(pattern, &cs, out, sizeof(out), &argc);
		if (kind)
			*kind = k;
		return k < 0 ? "error " + std::to_string(k) : std::string(out);
	}
	void set_comm(const char *c)
	{
		memset(init_task.comm, 0, sizeof(init_task.comm));
		// At most 15 bytes are copied, so the zero left by memset in the last byte still ends a
		// longer name.
		strncpy(init_task.comm, c, sizeof(init_task.comm) - 1);
	}
};

// In a value a slash becomes '!', and so does the first dot of "." or "..", even after other text
// as in "x%e". An unknown specifier, a lone % at the end and %F outside a pipe pattern vanish.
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
	// The switch appends a dot and the pid to a pattern without %p.
	core_uses_pid = 1;
	EXPECT_EQ(name("core"), "core." + pid);
	EXPECT_EQ(name("core.%p"), "core." + pid) << "the pid only once";
}

TEST_F(CoreNames, PipePatternsSplitIntoArguments)
{
	set_comm("prog");
	std::string pid = std::to_string(task_tgid_number(get_current()));
	int kind = 0;
	// The two blanks after the program make no empty argument, so argc is 4.
	ASSERT_EQ(name("|/bin/sink  %p %s %F", &kind), "/bin/sink");
	EXPECT_EQ(kind, 2);
	ASSERT_EQ(argc, 4u);
	// The arguments lie back to back, each with its own terminator: "/bin/sink" has 9 bytes, so
	// the pid starts at offset 10.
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
	    {"@/with space", "may not /with space contain spaces"},
	    {"@/a/../b", "may not /a/../b contain '..' spaces"},
	    {"@/a/..", "contain '..'"},
	};
	// Rows without a message check the error alone.
	for (const auto &r : refused) {
		EXPECT_EQ(name(r.pattern), "error -22") << r.pattern;
		if (r.message)
			EXPECT_NE(cap.text().find(r.message), std::string::npos) << r.pattern;
	}
	// Without the @ the path has 1 + 107 = 108 bytes; one x less leaves the 107 that pass.
	std::string longest = "@/" + std::string(107, 'x');
	EXPECT_EQ(name(longest.c_str()), "error -22") << "108 bytes do not fit";
	EXPECT_EQ(name(longest.substr(0, longest.size() - 1).c_str()).size(), 107u);
}

// Each test starts with a running server and an empty state. The connection takes a pid reference
// only while process_handle is null, so one put_pid in TearDown covers a test that connects many
// times.
struct CoreSockets : MountedFilesWorld {
	fake_server server;
	signal_info info = {};
	coredump_state cs = {};

	static void SetUpTestSuite()
	{
		MountedFilesWorld::SetUpTestSuite();
		anon_inode_init();
		sock_boot_init();
	}
	void SetUp() override
	{
		FilesWorld::SetUp();
		/* A fresh interval of the shared message limit, so that every warning shows. */
		jiffies = jiffies + DEFAULT_RATELIMIT_INTERVAL + 1;
		info.signo = 11;
		cs.info = &info;
		cs.dump_mode = 1;
		ASSERT_TRUE(server.start());
	}
	void TearDown() override
	{
		if (cs.f)
			fput(cs.f);
		// fput leaves the socket's release to deferred work; flushing here lets it run while the
		// server is still up.
		deferred_file_release_flush();
		if (cs.process_handle)
			put_pid(cs.process_handle);
		server.stop();
		FilesWorld::TearDown();
	}
	// Spelled out as raw bytes, so that a changed layout of the kernel's request fails the
	// comparison: both sizes are 16 and 0xf is the full set of modes.
	static std::string request()
	{
		const u32 sizes[2] = {16, 16};
		const u64 modes = 0xf;
		return std::string(reinterpret_cast<const char *>(sizes), 8) +
		       std::string(reinterpret_cast<const char *>(&modes), 8);
	}
	// The size is only what the answer claims; the string has 16 bytes whatever it says, and
	// callers cut or extend it to match or to lie.
	static std::string answer(u32 size, u32 reserved, u64 modes)
	{
		return std::string(reinterpret_cast<const char *>(&size), 4) +
		       std::string(reinterpret_cast<const char *>(&reserved), 4) +
		       std::string(reinterpret_cast<const char *>(&modes), 8);
	}
	static std::string mark(u32 m)
	{
		return std::string(reinterpret_cast<const char *>(&m), 4);
	}
	void connect()
	{
		cs.f = coredump_sock_connect(&cs, server.path.c_str());
		ASSERT_NE(cs.f, nullptr);
	}
};

TEST_F(CoreSockets, ConnectsWithoutWaitingAndRefusesCleanly)
{
	connect();
	// The value is SOCK_CONNECT_NONBLOCK and SOCK_CONNECT_COREDUMP together.
	EXPECT_EQ(server.connect_flags, 0x900u);
	EXPECT_EQ(cs.limit, 0xffffffffu) << "a socket takes an unlimited dump";
	EXPECT_EQ(cs.process_handle, task_pid_of_kind(get_current(), PIDTYPE_TGID));
	EXPECT_NE(sock_file_to_socket(cs.f), nullptr);
	fput(cs.f);
	// Cleared so that TearDown does not put the file a second time.
	cs.f = nullptr;
	deferred_file_release_flush();
	EXPECT_EQ(server.releases, 1);

	printk_capture cap;
	const struct {
		const char *path;
		int error;
		const char *message;
	} refused[] = {
	    {"/run/other.sock", 0, "Coredump socket connection /run/other.sock failed -111"},
	    {"/run/dump.sock", -EAGAIN, "Coredump socket /run/dump.sock receive queue full"},
	    {"/run/dump.sock", -ENOENT, "Coredump socket connection /run/dump.sock failed -2"},
	};
	for (const auto &r : refused) {
		server.connect_error = r.error;
		EXPECT_EQ(coredump_sock_connect(&cs, r.path), nullptr) << r.path;
		EXPECT_NE(cap.text().find(r.message), std::string::npos) << r.message;
	}
	/* A server that sees another process as its peer gets no dump. */
	server.connect_error = 0;
	// The mismatch is reported through WARN_ON_ONCE, so a later test in the same process cannot
	// count on seeing the text again.
	server.wrong_peer = true;
	EXPECT_EQ(coredump_sock_connect(&cs, "/run/dump.sock"), nullptr);
	EXPECT_NE(cap.text().find("WARNING: "), std::string::npos);
	server.wrong_peer = false;
	deferred_file_release_flush();
	// One accepted connection, three refused rows and the wrong peer make 1 + 3 + 1 = 5.
	EXPECT_EQ(server.releases, 5) << "every refused socket is released";
	/* Without the family (the booted kernel today) there is no socket to connect. */
	server.stop();
	// This fails in creating the socket, before there is a file to release.
	EXPECT_EQ(coredump_sock_connect(&cs, "/run/dump.sock"), nullptr);
	EXPECT_NE(cap.text().find("Coredump socket connection /run/dump.sock failed -97"),
		  std::string::npos);
	ASSERT_TRUE(server.start());
}

// The rows follow the order of the checks: size, unknown bits or a nonzero reserved field, then
// exactly one writer. 0x11 has a bit outside 0xf, 0x3 names two writers and 0x8 none. In the last
// row the peeked size of 16 passes, but only 10 bytes arrive, so the request fails without a mark.
TEST_F(CoreSockets, ProtocolAnswersAndMarks)
{
	const struct {
		std::string reply;
		bool accepted;
		const char *mark; /* what follows the request, as a mark, or "" */
		u64 modes;
	} cases[] = {
	    {answer(16, 0, 0x9), true, "0", 0x9},
	    {answer(16, 0, 0x4), true, "0", 0x4},
	    {answer(8, 0, 0x1).substr(0, 8), false, "1", 0},
	    {answer(20, 0, 0x1) + "four", false, "2", 0},
	    {answer(16, 0, 0x11), false, "3", 0},
	    {answer(16, 1, 0x1), false, "3", 0},
	    {answer(16, 0, 0x3), false, "4", 0},
	    {answer(16, 0, 0x8), false, "4", 0},
	    {answer(16, 0, 0x1).substr(0, 10), false, "", 0}, /* the answer ends early */
	};
	for (const auto &c : cases) {
		server.from_kernel.clear();
		server.send_flags.clear();
		// Assigned, not appended: a refused size was only peeked at, so the previous reply may
		// still be queued.
		server.to_kernel = c.reply;
		connect();
		u64 modes = 0;
		EXPECT_EQ(coredump_sock_request(&cs, &modes), c.accepted) << c.mark;
		std::string want = request();
		if (*c.mark)
			want += mark(u32(c.mark[0] - '0'));
		EXPECT_EQ(server.from_kernel, want) << "mark " << c.mark;
		// A refusal leaves the caller's modes untouched, here at 0.
		EXPECT_EQ(modes, c.modes);
		for (unsigned f : server.send_flags)
			EXPECT_TRUE(f & SOCK_MSG_NOSIGNAL) << "no SIGPIPE for the exchange";
		fput(cs.f);
		cs.f = nullptr;
	}
	/* A request the server does not take whole ends the dump before any answer. */
	server.from_kernel.clear();
	// Only 10 of the 16 request bytes go out. The answer queued next is valid, so the failure can
	// only come from the send.
	server.send_limit = 10;
	server.to_kernel = answer(16, 0, 0x1);
	connect();
	u64 modes = 0;
	EXPECT_FALSE(coredump_sock_request(&cs, &modes));
	EXPECT_EQ(server.from_kernel.size(), 10u);
}

TEST_F(CoreSockets, DumpArrivesByteForByteThenTheWait)
{
	server.to_kernel = answer(16, 0, COREDUMP_MODE_KERNEL | COREDUMP_MODE_WAIT);
	connect();
	u64 modes = 0;
	ASSERT_TRUE(coredump_sock_request(&cs, &modes));
	// Drops the request and the mark, leaving the dump alone to compare.
	server.from_kernel.clear();
	/* What a writer emits: bytes, an alignment, a hole, the last bytes. */
	std::string header = "\x7f"
			     "ELF-header";
	std::string body(6000, '\0');
	// The values repeat only after 256 bytes, so a lost or displaced piece shows in the
	// comparison.
	for (size_t k = 0; k < body.size(); k++)
		body[k] = char(k * 7 + 1);
	ASSERT_TRUE(coredump_emit_bytes(&cs, header.data(), header.size()));
	// The header has 11 bytes, so 5 zeros follow.
	ASSERT_TRUE(coredump_align(&cs, 16));
	ASSERT_TRUE(coredump_emit_bytes(&cs, body.data(), body.size()));
	// The hole is only noted here; its zeros go out with the next emit, which is why "end"
	// follows.
	cs.pending_skip += 5000;
	ASSERT_TRUE(coredump_emit_bytes(&cs, "end", 3));
	std::string want =
	    header + std::string(16 - header.size(), '\0') + body + std::string(5000, '\0') + "end";
	EXPECT_EQ(server.from_kernel, want) << "holes arrive as zeros on a socket";
	// Padding and hole count as written: 16 + 6000 + 5000 + 3 = 11019.
	EXPECT_EQ(cs.written, s64(want.size()));
	printk_capture cap;
	coredump_sock_finish(&cs, modes);
	EXPECT_TRUE(server.shut);
	EXPECT_EQ(cap.text().find("Coredump socket"), std::string::npos) << "end of stream: done";
	/* The end of the wait: an error, or data where none belongs. */
	server.final_read = -ECONNRESET;
	coredump_sock_finish(&cs, modes);
	EXPECT_NE(cap.text().find("Coredump socket failed"), std::string::npos);
	// final_read still holds the error, but the queued byte is delivered first, so the receive
	// returns 1.
	server.to_kernel = "x";
	coredump_sock_finish(&cs, modes);
	EXPECT_NE(cap.text().find("Coredump socket had unexpected data"), std::string::npos);
	/* Without the wait bit the kernel only shuts its side. */
	server.to_kernel = "y";
	coredump_sock_finish(&cs, COREDUMP_MODE_KERNEL);
	// The byte is still queued, which shows that no receive took place.
	EXPECT_EQ(server.to_kernel, "y");
}

} // namespace
