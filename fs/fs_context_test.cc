/* Mount contexts, their message ring and the mount-parameter parser. */
#include "../lib/test_errno.h"

#include "../kernel/cred_test_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <norva/err.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/slab.h>

namespace
{

// Exercises mount contexts through a small test file system, then the parameter parser by itself.
// The Contexts fixture makes a context with a ring for each test; its parse callback runs fs_parse
// over test_params and records the results in a test_options held in fs_private. Tests set options
// through the same entry points a mount uses, then compare the recorded options, the context's
// fields and the drained messages. The Parser test calls __fs_parse directly with a ring of its
// own and a table of cases.
enum {
	OPT_MODE,
	OPT_ACL,
	OPT_SIZE,
	OPT_DEBUG_FLAG,
	OPT_DEBUG_TEXT,
	OPT_OLD,
	OPT_UID,
	OPT_FD,
	OPT_BOOL,
	OPT_KIND,
	OPT_SYNCED
};

// The null name ends the table for lookup_constant.
constexpr constant_name kinds[] = {{"fast", 1}, {"safe", 2}, {nullptr, 0}};

// The two "debug" entries share a key and differ in whether a value is expected, so the
// parameter's form picks between them. "acl" may be negated as "noacl" and "synced" may not. The 8
// beside "mode" is its number base.
const fs_param_entry test_params[] = {
    {"mode", fs_param_is_u32, OPT_MODE, 0, reinterpret_cast<const void *>(8)},
    {"acl", nullptr, OPT_ACL, FS_PARAM_NEGATABLE, nullptr},
    {"synced", nullptr, OPT_SYNCED, 0, nullptr},
    {"size", fs_param_is_u32, OPT_SIZE, FS_PARAM_EMPTY_OK, nullptr},
    {"debug", fs_param_is_string, OPT_DEBUG_TEXT, 0, nullptr},
    {"debug", nullptr, OPT_DEBUG_FLAG, 0, nullptr},
    {"old", nullptr, OPT_OLD, FS_PARAM_DEPRECATED, nullptr},
    {"uid", fs_param_is_uid, OPT_UID, 0, nullptr},
    {"fd", fs_param_is_fd, OPT_FD, 0, nullptr},
    {"bool", fs_param_is_bool, OPT_BOOL, 0, nullptr},
    {"kind", fs_param_is_enum, OPT_KIND, 0, kinds},
    {nullptr, nullptr, 0, 0, nullptr},
};

/* What the test file system's parser saw, option by option. */
struct test_options {
	// Grows in step with values: index i in both describes the same option.
	std::vector<std::pair<int, fs_param_result>> seen;
	std::vector<std::string> values;
};

// Passes -ENOPARAM through unchanged, which lets "source" fall on to the common handler. Success
// is 0 and not the option number, since callers see this result.
int test_parse_option(fs_context *fc, fs_parameter *param)
{
	fs_param_result result;
	int opt = fs_parse(fc, test_params, param, &result);
	if (opt < 0)
		return opt;
	auto *o = static_cast<test_options *>(fc->fs_private);
	o->seen.emplace_back(opt, result);
	o->values.emplace_back(param->type == FS_VALUE_STRING ? param->string : "");
	return 0;
}

void test_free(fs_context *fc)
{
	// fs_private may be null here, for instance after a clean, and deleting null does nothing.
	delete static_cast<test_options *>(fc->fs_private);
}

int test_dup(fs_context *fc, fs_context *src)
{
	// A deep copy, because each context deletes its own options when it is put.
	fc->fs_private = new test_options(*static_cast<test_options *>(src->fs_private));
	return 0;
}

int test_get_tree(fs_context *)
{
	return -ENODEV;
}

constexpr fs_context_callbacks test_ops = {.free = test_free,
					   .dup = test_dup,
					   .parse_option = test_parse_option,
					   .parse_monolithic = nullptr,
					   .get_tree = test_get_tree,
					   .reconfigure = nullptr};
// With no free callback the type must leave nothing in fs_private, and bare_context_init sets ops
// alone.
constexpr fs_context_callbacks bare_ops = {.free = nullptr,
					   .dup = nullptr,
					   .parse_option = nullptr,
					   .parse_monolithic = nullptr,
					   .get_tree = test_get_tree,
					   .reconfigure = nullptr};

int test_context_init(fs_context *fc)
{
	fc->fs_private = new test_options;
	fc->ops = &test_ops;
	return 0;
}

int bare_context_init(fs_context *fc)
{
	fc->ops = &bare_ops;
	return 0;
}

// Fails before ops is set, so the clean-up in fs_context_alloc has to cope with a null ops.
int failing_context_init(fs_context *)
{
	return -ENOMEM;
}

// The type is a member, so it outlives the context that points to it. The base is set up first and
// torn down last, around the context's whole life.
struct Contexts : Capability {
	fs_type type{.name = "testfs",
		     .flags = 0,
		     .context_init = test_context_init,
		     .parameters = test_params};
	fs_context *fc = nullptr;

	void SetUp() override
	{
		Capability::SetUp();
		fc = fs_context_new_for_mount(&type, 0);
		ASSERT_FALSE(is_error_ptr(fc));
		// fs_context_alloc makes no ring; without this call the messages would go to the kernel
		// log and could not be compared.
		ASSERT_EQ(fs_context_log_create(fc), 0);
	}
	void TearDown() override
	{
		if (fc)
			put_fs_context(fc);
		Capability::TearDown();
	}
	test_options &options() { return *static_cast<test_options *>(fc->fs_private); }
	int set(const char *key, const char *value = nullptr)
	{
		return vfs_parse_fs_string(fc, key, value);
	}
	/* Every message waiting in the ring, oldest first. */
	std::vector<std::string> messages()
	{
		std::vector<std::string> out;
		bool allocated;
		// Reading empties the ring, so a second call returns just what was logged in between.
		while (char *m = fs_context_log_take(fc->log.log, &allocated)) {
			out.emplace_back(m);
			if (allocated)
				kfree(m);
		}
		return out;
	}
};

TEST_F(Contexts, CommonFlagsSetAndClearInTheMask)
{
	EXPECT_EQ(set("ro"), 0);
	EXPECT_EQ(set("rw"), 0);
	EXPECT_EQ(fc->sb_flags & SB_F_RDONLY, 0u);
	// One bit in the mask although it was named twice, once to set and once to clear.
	EXPECT_EQ(fc->sb_flags_mask, SB_F_RDONLY);
	EXPECT_EQ(set("sync"), 0);
	EXPECT_EQ(set("lazytime"), 0);
	EXPECT_EQ(set("nolazytime"), 0);
	EXPECT_EQ(fc->sb_flags, SB_F_SYNC);
	// SB_F_LAZYTIME stays in the mask after "nolazytime" cleared it in sb_flags.
	EXPECT_EQ(fc->sb_flags_mask, SB_F_RDONLY | SB_F_SYNC | SB_F_LAZYTIME);
	// The common flags are settled before the type's parser is asked, so it saw none of them.
	EXPECT_TRUE(options().seen.empty());
}

TEST_F(Contexts, MonolithicTextSkipsEmptyAndBareEqualsTokens)
{
	// An array and not a literal pointer, because the splitter writes terminators into the text.
	char text[] = "acl,,=x,mode=0755";
	ASSERT_EQ(fs_context_parse_monolithic(fc, text), 0);
	ASSERT_EQ(options().seen.size(), 2u);
	EXPECT_EQ(options().seen[0].first, OPT_ACL);
	EXPECT_TRUE(options().seen[0].second.boolean);
	EXPECT_EQ(options().seen[1].first, OPT_MODE);
	// 0755 is octal: 7 * 64 + 5 * 8 + 5 = 493.
	EXPECT_EQ(options().seen[1].second.uint_32, 493u);
	EXPECT_TRUE(messages().empty());
	EXPECT_EQ(fs_context_parse_monolithic(fc, nullptr), 0);
	/* The first failure stops the text. */
	char bad[] = "zzz,acl";
	EXPECT_EQ(fs_context_parse_monolithic(fc, bad), -EINVAL);
	// Still the two from the first text: "acl" after the unknown "zzz" was not reached.
	EXPECT_EQ(options().seen.size(), 2u);
	EXPECT_EQ(messages(), std::vector<std::string>{"e testfs: Unknown parameter 'zzz'\n"});
}

TEST_F(Contexts, SourceIsTakenOnce)
{
	EXPECT_EQ(set("source", "/dev/sda1"), 0);
	EXPECT_EQ(set("source", "/dev/sdb1"), -EINVAL);
	EXPECT_STREQ(fc->source, "/dev/sda1");
	// The type check comes before the duplicate check, so a flag gets "Non-string source" even
	// though a source is already set.
	EXPECT_EQ(set("source"), -EINVAL);
	fs_parameter unnamed = {
	    .key = nullptr, .type = FS_VALUE_FLAG, .string = nullptr, .size = 0, .dirfd = 0};
	EXPECT_EQ(fs_context_parse_param(fc, &unnamed), -EINVAL);
	// The last message ends in two newlines: one is in the text passed to fc_error and logfc adds
	// the other.
	EXPECT_EQ(messages(),
		  (std::vector<std::string>{"e Multiple sources\n", "e Non-string source\n",
					    "e Unnamed parameter\n\n"}));
}

TEST_F(Contexts, RingOfEightDropsTheOldest)
{
	// Eight messages fill slots 0 to 7. The ninth finds head 8 and tail 0, drops message 1, moves
	// tail to 1 and reuses slot 0.
	for (int i = 1; i <= 9; i++)
		logfc(fc->log.log, "testfs", 'w', "message %d", i);
	std::vector<std::string> want;
	for (int i = 2; i <= 9; i++)
		want.push_back("w testfs: message " + std::to_string(i) + "\n");
	EXPECT_EQ(messages(), want);
	EXPECT_TRUE(messages().empty());
}

TEST_F(Contexts, DuplicateSharesTheLogAndCopiesOptions)
{
	ASSERT_EQ(set("acl"), 0);
	ASSERT_EQ(set("source", "a"), 0);
	fs_context *dup = vfs_dup_fs_context(fc);
	ASSERT_FALSE(is_error_ptr(dup));
	EXPECT_EQ(dup->log.log, fc->log.log);
	// The source string belongs to the first context and is not carried over.
	EXPECT_EQ(dup->source, nullptr);
	EXPECT_EQ(static_cast<test_options *>(dup->fs_private)->seen.size(), 1u);
	EXPECT_EQ(vfs_parse_fs_string(dup, "zzz", nullptr), -EINVAL);
	put_fs_context(dup);
	// The error was logged through the duplicate and is read through the first context after the
	// duplicate is gone, so the ring must survive that put.
	EXPECT_EQ(messages(), std::vector<std::string>{"e testfs: Unknown parameter 'zzz'\n"});
}

TEST_F(Contexts, DuplicateNeedsTheCallbackAndInitFailureReleases)
{
	fs_type bare{.name = "barefs", .flags = 0, .context_init = bare_context_init};
	fs_context *b = fs_context_new_for_mount(&bare, 0);
	ASSERT_FALSE(is_error_ptr(b));
	// bare_ops has no dup, and the call gives up before allocating anything.
	EXPECT_EQ(ptr_error(vfs_dup_fs_context(b)), -EOPNOTSUPP);
	/* Without a parser of its own the type knows only the common keys and "source". */
	EXPECT_EQ(vfs_parse_fs_string(b, "ro", nullptr), 0);
	EXPECT_EQ(vfs_parse_fs_string(b, "acl", nullptr), -EINVAL);
	put_fs_context(b);

	// The count is taken before the failing creation and compared after it, so a credential
	// reference left behind would show.
	int usage = atomic_read(&current_cred()->usage);
	fs_type failing{.name = "failfs", .flags = 0, .context_init = failing_context_init};
	EXPECT_EQ(ptr_error(fs_context_new_for_mount(&failing, 0)), -ENOMEM);
	EXPECT_EQ(atomic_read(&current_cred()->usage), usage);
}

TEST_F(Contexts, CleaningLeavesAnEmptyReconfigureContext)
{
	ASSERT_EQ(set("ro"), 0);
	ASSERT_EQ(set("source", "x"), 0);
	fs_context_clean(fc);
	EXPECT_EQ(fc->fs_private, nullptr);
	EXPECT_EQ(fc->source, nullptr);
	EXPECT_EQ(fc->sb_flags, 0u);
	// TearDown still puts this context, and the false need_free keeps the free callback from
	// running again.
	EXPECT_FALSE(fc->need_free);
	EXPECT_EQ(fc->purpose, FS_CONTEXT_RECONFIGURE);
	EXPECT_EQ(fc->phase, FS_CONTEXT_AWAITING_RECONF);
}

/* The parser alone, one parameter at a time. */
struct ParserCase {
	const char *key;
	const char *value; /* null: a flag */
	int result;        /* option number or negative error */
	const char *message;
};

// For each case, checks the return value, the one message it may log and, on success, the
// converted value. "0758" fails because 8 is not an octal digit.
TEST(Parser, Values)
{
	const ParserCase cases[] = {
	    {"mode", "0755", OPT_MODE, nullptr},
	    {"mode", "0758", -EINVAL, "e test: Bad value for 'mode'\n"},
	    {"mode", "", -EINVAL, "e test: Bad value for 'mode'\n"},
	    {"mode", nullptr, -EINVAL, "e test: Bad value for 'mode'\n"},
	    {"size", "", OPT_SIZE, nullptr},
	    {"size", "0x10", OPT_SIZE, nullptr},
	    {"acl", nullptr, OPT_ACL, nullptr},
	    {"noacl", nullptr, OPT_ACL, nullptr},
	    {"acl", "1", -EINVAL, "e test: Unexpected value for 'acl'\n"},
	    {"nosynced", nullptr, -ENOPARAM, nullptr},
	    {"no", nullptr, -ENOPARAM, nullptr},
	    {"debug", nullptr, OPT_DEBUG_FLAG, nullptr},
	    {"debug", "x", OPT_DEBUG_TEXT, nullptr},
	    {"old", nullptr, OPT_OLD, "w test: Deprecated parameter 'old'\n"},
	    {"uid", "1000", OPT_UID, nullptr},
	    {"uid", "4294967295", -EINVAL, "e test: Invalid uid '4294967295'\n"},
	    {"fd", "3", OPT_FD, nullptr},
	    {"fd", "4294967295", -EINVAL, "e test: Bad value for 'fd'\n"},
	    {"fd", "", -EINVAL, "e test: Bad value for 'fd'\n"},
	    {"bool", "yes", OPT_BOOL, nullptr},
	    {"bool", "YES", -EINVAL, "e test: Bad value for 'bool'\n"},
	    {"bool", "maybe", -EINVAL, "e test: Bad value for 'bool'\n"},
	    {"kind", "safe", OPT_KIND, nullptr},
	    {"kind", "slow", -EINVAL, "e test: Bad value for 'kind'\n"},
	    {"unknown", "1", -ENOPARAM, nullptr},
	};
	fs_context_log ring{};
	// The ring lives on the stack and is not handed to a context, so nothing here drops this
	// count.
	atomic_set(&ring.usage, 1);
	fs_log_record log = {"test", &ring};
	for (const ParserCase &c : cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(flag)"));
		// A copy that lasts the whole iteration, since the record takes a pointer to writable
		// characters and a case holds constant ones.
		std::string value = c.value ? c.value : "";
		fs_parameter param = {.key = c.key,
				      .type = u8(c.value ? FS_VALUE_STRING : FS_VALUE_FLAG),
				      .string = c.value ? value.data() : nullptr,
				      .size = u32(value.size()),
				      .dirfd = 0};
		fs_param_result result;
		EXPECT_EQ(__fs_parse(&log, test_params, &param, &result), c.result);
		bool allocated;
		char *m = fs_context_log_take(&ring, &allocated);
		EXPECT_EQ(m ? std::string(m) : std::string(), c.message ? c.message : "");
		if (allocated)
			kfree(m);
		// A second take must find nothing, so a case cannot log two messages or leave one for the
		// next.
		EXPECT_EQ(fs_context_log_take(&ring, &allocated), nullptr);
		if (c.result < 0)
			continue;
		// The negated form returns the same option number as "acl"; these two fields are what
		// tells them apart.
		if (!strcmp(c.key, "noacl")) {
			EXPECT_TRUE(result.negated);
			EXPECT_FALSE(result.boolean);
		}
		// "size" accepts an empty value and yields 0. With no base given, the prefix decides, so
		// "0x10" is 16.
		if (!strcmp(c.key, "size"))
			EXPECT_EQ(result.uint_32, value.empty() ? 0u : 16u);
		if (!strcmp(c.key, "kind"))
			EXPECT_EQ(result.uint_32, 2u);
		if (!strcmp(c.key, "bool"))
			EXPECT_TRUE(result.boolean);
		if (!strcmp(c.key, "uid"))
			EXPECT_EQ(result.uid.val, 1000u);
		if (!strcmp(c.key, "fd"))
			EXPECT_EQ(result.uint_32, 3u);
	}
	/* A descriptor handed over as an open file. */
	fs_parameter file_param = {
	    .key = "fd", .type = FS_VALUE_FILE, .file = nullptr, .size = 0, .dirfd = 5};
	fs_param_result result;
	// The file pointer is null and the result is 5, so the number is taken from dirfd and not from
	// the file.
	EXPECT_EQ(__fs_parse(&log, test_params, &file_param, &result), OPT_FD);
	EXPECT_EQ(result.uint_32, 5u);
	EXPECT_EQ(lookup_constant(kinds, "fast", -1), 1);
	// Matching is case-sensitive, and a miss returns the caller's default, here -1.
	EXPECT_EQ(lookup_constant(kinds, "Fast", -1), -1);
}

} // namespace
