/* Mount pins and file-type codes. */
#include "../lib/test_errno.h"

#include <gtest/gtest.h>

#include <norva/fs.h>
#include <norva/fs_pin.h>
#include <norva/rcupdate.h>

namespace
{

// Checks pins and the file-type tables through their public calls. The pin test puts three pins on
// a mount list and a super block list at once, kills them through one list and expects both to end
// up empty, with each callback run once. The code test runs mode values through both conversion
// steps.
struct counted_pin {
	// This must stay the first member, since the callback casts the pin's address back to the
	// whole struct.
	fs_pin pin;
	int kills = 0;
};

void kill_and_remove(fs_pin *p)
{
	reinterpret_cast<counted_pin *>(p)->kills++;
	// Without the removal the pin would stay first in its list, and the kill loop would never see
	// the list empty.
	pin_remove(p);
}

TEST(Pins, EveryPinOfAListIsKilledOnce)
{
	hash_list_head sb_pins = HASH_LIST_HEAD_INIT, mnt_pins = HASH_LIST_HEAD_INIT;
	counted_pin pins[3];
	for (counted_pin &p : pins) {
		init_fs_pin(&p.pin, kill_and_remove);
		pin_insert(&p.pin, &mnt_pins, &sb_pins);
	}
	sb_pins_kill(&sb_pins);
	EXPECT_TRUE(hash_list_empty(&sb_pins));
	/* Removal took them off the mount's list too. */
	EXPECT_TRUE(hash_list_empty(&mnt_pins));
	for (counted_pin &p : pins) {
		EXPECT_EQ(p.kills, 1);
		EXPECT_GT(p.pin.done, 0);
		/* A removed pin is not killed again. */
		rcu_read_lock();
		pin_kill_one(&p.pin);
		EXPECT_EQ(p.kills, 1);
	}
	counted_pin m;
	init_fs_pin(&m.pin, kill_and_remove);
	pin_insert(&m.pin, &mnt_pins, nullptr);
	mount_pin_list_kill(&mnt_pins);
	EXPECT_EQ(m.kills, 1);
	EXPECT_TRUE(hash_list_empty(&mnt_pins));
	/* Null only leaves the read side. */
	rcu_read_lock();
	pin_kill_one(nullptr);
}

TEST(FileTypeCodes, ModeToCodeToDirectoryType)
{
	struct {
		unsigned mode;
		unsigned ftype, dtype;
	} cases[] = {
	    {MODE_FIFO, 5, 1},         {MODE_CHAR, 3, 2}, {MODE_DIR | 0755, 2, 4},
	    {MODE_BLOCK, 4, 6},        {MODE_REG, 1, 8},  {MODE_LINK, 7, 10},
	    {MODE_SOCK | 0777, 6, 12}, {0xe000, 0, 0},    {0, 0, 0},
	};
	for (auto &c : cases) {
		EXPECT_EQ(fs_umode_to_ftype(c.mode), c.ftype) << std::hex << c.mode;
		EXPECT_EQ(fs_umode_to_dtype(c.mode), c.dtype) << std::hex << c.mode;
	}
	// 0x41ed has type bits 0x4000, index 4, which gives code 2 and then directory type 4.
	EXPECT_EQ(fs_umode_to_dtype(0x41ed), 4);
	EXPECT_EQ(fs_ftype_to_dtype(7), 10);
	EXPECT_EQ(fs_ftype_to_dtype(8), 0);
}

} // namespace
