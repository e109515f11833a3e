// Register-set fetches: the size cap, the get operation's errors and the
// copy to user space of only what the get produced.
#include <norva/errno.h>
#include <norva/regset.h>
#include <norva/slab.h>

#include <asm/host_user_memory.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{

/* A set whose get writes 0x5a bytes and leaves `room_left` of its window unwritten. */
int get_room_left = 0;
// The window size get was offered, which shows the cap applied before the call.
unsigned get_saw = 0;

int fake_get(task_struct *, const regset *, regset_out out)
{
	get_saw = out.left;
	if (get_room_left < 0)
		return get_room_left;
	// Limits the unwritten part to the window, so the memset length cannot go below zero.
	unsigned room = unsigned(get_room_left) < out.left ? unsigned(get_room_left) : out.left;
	memset(out.buf, 0x5a, out.left - room);
	return int(room);
}

// Both sets span 4 * 8 = 32 bytes; the second has no get and serves the -EOPNOTSUPP checks.
const regset sets[] = {
    {.get = fake_get,
     .set = nullptr,
     .active = nullptr,
     .writeback = nullptr,
     .n = 4,
     .size = 8,
     .align = 8,
     .bias = 0,
     .core_note_type = 1,
     .core_note_name = "CORE"},
    {.get = nullptr,
     .set = nullptr,
     .active = nullptr,
     .writeback = nullptr,
     .n = 4,
     .size = 8,
     .align = 8,
     .bias = 0,
     .core_note_type = 2,
     .core_note_name = "CORE"},
};
const regset_view view = {.name = "test", .machine = 20, .flags = 0, .n = 2, .sets = sets};

struct Regset : ::testing::Test {
	char *user = nullptr;
	void SetUp() override
	{
		kmem_cache_init();
		user = host_user_space_enter();
		// The 0xee fill marks user bytes that no copy has touched.
		memset(user, 0xee, 64);
		get_room_left = 0;
		get_saw = 0;
	}
	void TearDown() override { host_user_space_leave(); }
};

TEST_F(Regset, FetchCapsTheSizeAndCountsWhatWasProduced)
{
	unsigned char buf[64];
	memset(buf, 0, sizeof(buf));
	// 64 bytes are asked for, but the set holds 32, so byte 32 of buf keeps its zero.
	EXPECT_EQ(regset_fetch(nullptr, &sets[0], 64, buf), 32);
	EXPECT_EQ(get_saw, 32u) << "capped at count x element size";
	EXPECT_EQ(buf[31], 0x5a);
	EXPECT_EQ(buf[32], 0);

	// A 16-byte window with 12 left unwritten yields 4 bytes, so byte 4 is the first that get did
	// not write.
	get_room_left = 12;
	void *p = nullptr;
	EXPECT_EQ(regset_fetch_alloc(nullptr, &sets[0], 16, &p), 4);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(static_cast<unsigned char *>(p)[4], 0) << "a new buffer starts zeroed";
	kvfree(p);

	get_room_left = -EIO;
	// regset_fetch_alloc clears the pointer first, so buf is neither written nor freed even though
	// p points at it.
	p = &buf;
	EXPECT_EQ(regset_fetch_alloc(nullptr, &sets[0], 16, &p), -EIO);
	EXPECT_EQ(regset_fetch(nullptr, &sets[1], 16, buf), -EOPNOTSUPP);
}

TEST_F(Regset, CopyToUserCopiesOnlyTheProducedBytes)
{
	EXPECT_EQ(regset_copy_to_user(nullptr, &view, 1, 16, user), -EOPNOTSUPP);

	// 20 asked less 8 left gives 12 bytes copied: user[11] is new and user[12] keeps its fill.
	get_room_left = 8;
	EXPECT_EQ(regset_copy_to_user(nullptr, &view, 0, 20, user), 0);
	EXPECT_EQ(get_saw, 20u);
	EXPECT_EQ(static_cast<unsigned char>(user[11]), 0x5a);
	EXPECT_EQ(static_cast<unsigned char>(user[12]), 0xee);

	// The whole window stays unwritten, so the count is 0 and the call succeeds without copying.
	get_room_left = 32;
	memset(user, 0xee, 64);
	EXPECT_EQ(regset_copy_to_user(nullptr, &view, 0, 32, user), 0) << "nothing produced";
	EXPECT_EQ(static_cast<unsigned char>(user[0]), 0xee);

	get_room_left = -EIO;
	EXPECT_EQ(regset_copy_to_user(nullptr, &view, 0, 32, user), -EIO);

	get_room_left = 0;
	// Bytes 16 to 31 fault, inside the 32-byte copy.
	host_user_fault_add(user + 16, 16);
	EXPECT_EQ(regset_copy_to_user(nullptr, &view, 0, 32, user), -EFAULT);
	// Starts 4 bytes below the limit and asks for 8, so only the range's end is out of bounds.
	EXPECT_EQ(regset_copy_to_user(nullptr, &view, 0, 8,
				      reinterpret_cast<void *>(host_user_space_end - 4)),
		  -EFAULT)
	    << "a range that crosses the user limit";
}

} // namespace
