/*
 * The device-control ioctl (0x8946): the first word of the user's record
 * is a sub-command. Reads are open to every caller, changes need the
 * network-administration right in the device's namespace. Calls run
 * under the routing-netlink lock with the driver's begin and end hooks
 * around them; a call that changed the device's features announces it.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/ethtool.h>
#include <norva/mutex.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/rtnetlink.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/timer.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/uts_namespace.h>

#include <stddef.h>

#include "user_records.h"

namespace
{

/* Sub-commands open to callers without the administration right. */
constexpr u8 open_commands[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16,
				0x18, 0x1b, 0x1d, 0x1e, 0x20, 0x21, 0x23, 0x25, 0x27,
				0x29, 0x2b, 0x2d, 0x2e, 0x2f, 0x30, 0x37, 0x38, 0x3a,
				0x3c, 0x41, 0x44, 0x46, 0x48, 0x4a, 0x4c, 0x4e, 0x50};

// A number missing from the list needs the administration right, whether it reads or writes, so a
// new read command stays restricted until it is added. dispatch passes the nested number for a
// per-queue call, not the outer one.
bool command_open(u32 cmd)
{
	for (u8 c : open_commands)
		if (c == cmd)
			return true;
	return false;
}

// Zero means the copy was done. Other results are passed up unchanged, either through TRY or as
// the handler's own return value.
int put(void *user, const void *v, u32 n)
{
	return ethtool_copy_out(user, v, n);
}
int get(void *v, const void *user, u32 n)
{
	return ethtool_copy_in(v, user, n);
}

/* The count of a string set, or an error. */
int string_set_count(net_device *dev, u32 set)
{
	// The five sets answered here do not depend on the driver and also work on a device without
	// operations. This switch and the one in builtin_strings must name the same sets: get_strings
	// sends a set without a built-in table to the driver's fill_strings, which is checked only on
	// the path below.
	switch (set) {
	case ETH_SS_FEATURES:
		return NETDEV_FEATURE_COUNT;
	case ETH_SS_RSS_HASH_FUNCS:
		return 3;
	case ETH_SS_TUNABLES:
		return 5;
	case ETH_SS_PHY_TUNABLES:
		return 7;
	case ETH_SS_LINK_MODES:
		return ETHTOOL_LINK_MODE_COUNT;
	default:
		break;
	}
	const ethtool_operations *ops = dev->ethtool_ops;
	// Both operations are required although only one is called here. get_strings relies on this
	// when it calls fill_strings without a further check.
	if (ops && ops->string_set_count && ops->fill_strings)
		return ops->string_set_count(dev, int(set));
	return -EOPNOTSUPP;
}

const char (*builtin_strings(u32 set))[ETH_STRING_LEN]
{
	switch (set) {
	case ETH_SS_FEATURES:
		return netdev_feature_names;
	case ETH_SS_RSS_HASH_FUNCS:
		return ethtool_hash_function_names;
	case ETH_SS_TUNABLES:
		return ethtool_tunable_names;
	case ETH_SS_PHY_TUNABLES:
		return ethtool_phy_tunable_names;
	case ETH_SS_LINK_MODES:
		return ethtool_link_mode_names;
	default:
		// No table means that the driver supplies the names.
		return nullptr;
	}
}

struct strings_header {
	u32 cmd;
	u32 set;
	u32 len;
};

// The user's record is a strings_header followed by the names, ETH_STRING_LEN bytes each. The
// count comes from string_set_count, the names from a built-in table or from the driver, and
// header and names go out in two copies.
int get_strings(net_device *dev, void *user)
{
	strings_header h;
	TRY(get(&h, user, sizeof(h)));
	int count = string_set_count(dev, h.set);
	if (count < 0)
		return count;
	// Keeps the byte count below within 32 bits: with 32-byte names, a count under 2^26 stays
	// under 2^31 bytes.
	if (count >= (1 << 26))
		return -ENOMEM;
	// A nonzero length is the caller's statement of how many names it has room for. If it
	// disagrees with the present count, no names are sent and the header comes back with length 0,
	// so the caller's buffer is not overrun. A length of 0 skips this check, and the names are
	// sent.
	if (h.len && h.len != u32(count))
		count = 0;
	h.len = u32(count);
	u32 bytes = u32(count) * ETH_STRING_LEN;
	u8 *buf = nullptr;
	if (bytes) {
		buf = static_cast<u8 *>(kzalloc(bytes, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		// The driver branch needs no test of ethtool_ops or fill_strings, because a count of zero
		// or more for a set without a built-in table can only have come through a driver that has
		// both.
		if (auto *names = builtin_strings(h.set))
			memcpy(buf, names, bytes);
		else
			dev->ethtool_ops->fill_strings(dev, h.set, buf);
	}
	int err = put(user, &h, sizeof(h));
	if (!err && bytes)
		err = put(static_cast<u8 *>(user) + sizeof(h), buf, bytes);
	kfree(buf);
	return err;
}

// Answers which of the sets asked for exist and how large they are. The counts are packed in order
// of set number without gaps. If the mask asks for sets 1, 4 and 6 and set 4 is unsupported, the
// answer has bits 1 and 6 and two counts.
int get_sset_info(net_device *dev, void *user)
{
	struct {
		u32 cmd;
		u32 reserved;
		u64 mask;
	} h;
	TRY(get(&h, user, sizeof(h)));
	// An empty request succeeds and leaves the user's record untouched.
	if (!h.mask)
		return 0;
	// One place for each bit of the 64-bit mask, so n cannot run past the end.
	u32 counts[64];
	u32 n = 0;
	u64 answer = 0;
	for (u32 set = 0; set < 64; set++) {
		if (!((h.mask >> set) & 1))
			continue;
		int c = string_set_count(dev, set);
		// A set that gives an error is left out of the answer instead of failing the whole call.
		if (c >= 0) {
			answer |= 1ull << set;
			counts[n++] = u32(c);
		}
	}
	h.cmd = ETHTOOL_CMD_SSET_INFO;
	h.reserved = 0;
	h.mask = answer;
	TRY(put(user, &h, sizeof(h)));
	return put(static_cast<u8 *>(user) + sizeof(h), counts, n * sizeof(u32));
}

/* Feature words: available (hardware-changeable), requested, active, never changed. */
constexpr netdev_features NEVER_CHANGED = netdev_features(1) << 10;

int get_features(net_device *dev, void *user)
{
	struct {
		u32 cmd;
		u32 size;
	} h;
	TRY(get(&h, user, sizeof(h)));
	// The 64-bit feature masks are cut into two blocks of 32 bits, low half first. NEVER_CHANGED
	// is bit 10, so it shows up as 0x400 in the last word of block 0 and as 0 in block 1.
	u32 blocks[2][4];
	for (u32 i = 0; i < 2; i++) {
		blocks[i][0] = u32(dev->hw_features >> (32 * i));
		blocks[i][1] = u32(dev->wanted_features >> (32 * i));
		blocks[i][2] = u32(dev->features >> (32 * i));
		blocks[i][3] = u32(NEVER_CHANGED >> (32 * i));
	}
	// At most as many blocks are copied as the caller has room for, but the header reports 2 in
	// any case. A caller that passed 0 learns the size that way and can ask again.
	u32 copy = h.size < 2 ? h.size : 2;
	h.cmd = ETHTOOL_CMD_GET_FEATURES;
	h.size = 2;
	TRY(put(user, &h, sizeof(h)));
	return put(static_cast<u8 *>(user) + sizeof(h), blocks, copy * sizeof(blocks[0]));
}

// Returns a bit set, not just 0, on success: 1 when some requested bits cannot be changed on this
// device and were ignored, 2 when the active features still differ from the request after the
// recomputation, 3 for both. Callers up the chain must therefore treat positive results as
// success.
int set_features(net_device *dev, void *user)
{
	struct {
		u32 cmd;
		u32 size;
	} h;
	TRY(get(&h, user, sizeof(h)));
	if (h.size != 2)
		return -EINVAL;
	u32 blocks[2][2];
	TRY(get(blocks, static_cast<u8 *>(user) + sizeof(h), sizeof(blocks)));
	// The cast has to come before the shift: block 1 holds features 32 to 63, and a 32-bit word
	// cannot be shifted by 32.
	netdev_features valid = netdev_features(blocks[0][0]) | netdev_features(blocks[1][0]) << 32;
	netdev_features wanted = netdev_features(blocks[0][1]) | netdev_features(blocks[1][1])
								     << 32;
	if (valid & NEVER_CHANGED)
		return -EINVAL;
	int result = 0;
	if (valid & ~dev->hw_features) {
		valid &= dev->hw_features;
		result |= 1;
	}
	// Only bits marked valid are replaced; the others keep their earlier wish. With valid 0b11,
	// wanted 0b01 and hw_features 0b01, valid shrinks to 0b01, bit 0 is turned on, bit 1 stays as
	// it was, and the result carries 1.
	dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
	netdev_recompute_features(dev);
	if ((dev->wanted_features ^ dev->features) & valid)
		result |= 2;
	return result;
}

/* The feature groups of the one-feature sub-commands (get, set). */
struct feature_group {
	u32 get, set;
	netdev_features bits;
};
constexpr netdev_features bit(unsigned n)
{
	return netdev_features(1) << n;
}
constexpr feature_group feature_groups[] = {
    {0x14, 0x15, bit(40)},         {0x16, 0x17, bit(1) | bit(3) | bit(4) | bit(36) | bit(37)},
    {0x18, 0x19, bit(0) | bit(6)}, {0x1e, 0x1f, bit(16) | bit(18) | bit(19) | bit(20)},
    {0x23, 0x24, bit(11)},         {0x2b, 0x2c, bit(14)},
};

// A get answers 1 when at least one feature of the group is active, not when all of them are. A
// set touches the group's hardware-changeable members and fails with -EOPNOTSUPP if there are
// none.
int feature_group_command(net_device *dev, u32 cmd, void *user)
{
	for (const feature_group &g : feature_groups) {
		ethtool_value v = {cmd, 0};
		if (cmd == g.get) {
			v.data = (dev->features & g.bits) ? 1 : 0;
			return put(user, &v, sizeof(v));
		}
		if (cmd == g.set) {
			TRY(get(&v, user, sizeof(v)));
			netdev_features mask = g.bits & dev->hw_features;
			if (!mask)
				return -EOPNOTSUPP;
			if (v.data)
				dev->wanted_features |= mask;
			else
				dev->wanted_features &= ~mask;
			// The handlers store a wish and leave it to the recomputation to bring dev->features
			// in line. A wish that could not be met is not reported here, unlike in set_features.
			netdev_recompute_features(dev);
			return 0;
		}
	}
	return -EOPNOTSUPP;
}

u8 *user_at(void *user, u32 offset)
{
	return ethtool_user_at(user, offset);
}

/* The low 32 bits of each mask as the legacy settings carry them. */
int get_legacy_settings(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->read_link_settings)
		return -EOPNOTSUPP;
	if (dev->ethtool_state.module_fw_flash_in_progress)
		return -EBUSY;
	ethtool_link_ksettings ks = {};
	TRY(ops->read_link_settings(dev, &ks));
	ethtool_legacy_settings l = {};
	l.cmd = ETHTOOL_CMD_GET_SETTINGS;
	(void)ethtool_convert_link_mode_to_legacy_u32(&l.supported, ks.supported);
	(void)ethtool_convert_link_mode_to_legacy_u32(&l.advertising, ks.advertising);
	(void)ethtool_convert_link_mode_to_legacy_u32(&l.lp_advertising, ks.lp_advertising);
	// The old record has two 16-bit fields for the speed. 100000 is 0x186a0, so speed gets 0x86a0
	// and speed_hi gets 1.
	l.speed = u16(ks.base.speed);
	l.speed_hi = u16(ks.base.speed >> 16);
	l.duplex = ks.base.duplex;
	l.port = ks.base.port;
	l.phy_address = ks.base.phy_address;
	l.transceiver = ks.base.transceiver;
	l.autoneg = ks.base.autoneg;
	l.mdio_support = ks.base.mdio_support;
	l.eth_tp_mdix = ks.base.eth_tp_mdix;
	l.eth_tp_mdix_ctrl = ks.base.eth_tp_mdix_ctrl;
	return put(user, &l, sizeof(l));
}

int set_legacy_settings(net_device *dev, void *user)
{
	ethtool_legacy_settings l;
	TRY(get(&l, user, sizeof(l)));
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->write_link_settings)
		return -EOPNOTSUPP;
	ethtool_link_ksettings ks;
	// A record that cannot be expressed in the newer form is refused before the driver sees it.
	if (!ethtool_settings_from_legacy(&ks, &l))
		return -EINVAL;
	ks.base.link_mode_masks_nwords = s8(ETHTOOL_LINK_MODE_WORDS);
	return ops->write_link_settings(dev, &ks);
}

/* The top three bits of each mask's last word are never used. */
void clear_unused_mode_bits(ethtool_link_ksettings *ks)
{
	// Three spare bits in the last of four words leave 128 - 3 = 125 usable modes, 0 to 124. The
	// masks are cleared in both directions, towards the user and towards the driver.
	ks->supported[3] &= 0x1fffffffu;
	ks->advertising[3] &= 0x1fffffffu;
	ks->lp_advertising[3] &= 0x1fffffffu;
}

// The fixed header plus three masks of four 32-bit words. Fields of ethtool_link_ksettings from
// lanes onwards are kernel-side and do not cross to the user; the assertion in get_link_settings
// breaks the build if the layout drifts.
constexpr u32 LINK_SETTINGS_BYTES = sizeof(ethtool_link_settings) + 3 * 16;

int get_link_settings(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->read_link_settings)
		return -EOPNOTSUPP;
	ethtool_link_settings h;
	TRY(get(&h, user, sizeof(h)));
	// The mask size is negotiated. A caller with the wrong word count gets a zeroed header with
	// the right count negated, so a four-word mask comes back as -4, and the call returns success
	// without asking the driver. The sign tells the caller that no settings were delivered.
	if (h.link_mode_masks_nwords != s8(ETHTOOL_LINK_MODE_WORDS)) {
		/* The caller asks again with the count this answer gives. */
		h = {};
		h.cmd = ETHTOOL_CMD_GET_LINK_SETTINGS;
		h.link_mode_masks_nwords = -s8(ETHTOOL_LINK_MODE_WORDS);
		return put(user, &h, sizeof(h));
	}
	ethtool_link_ksettings ks = {};
	TRY(ops->read_link_settings(dev, &ks));
	ks.base.cmd = ETHTOOL_CMD_GET_LINK_SETTINGS;
	ks.base.link_mode_masks_nwords = s8(ETHTOOL_LINK_MODE_WORDS);
	// These header fields are not served through this command, so whatever the driver stored in
	// them is cleared before the copy.
	ks.base.master_slave_cfg = ks.base.master_slave_state = ks.base.rate_matching = 0;
	clear_unused_mode_bits(&ks);
	static_assert(offsetof(ethtool_link_ksettings, lanes) == LINK_SETTINGS_BYTES);
	return put(user, &ks, LINK_SETTINGS_BYTES);
}

int set_link_settings(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->write_link_settings)
		return -EOPNOTSUPP;
	ethtool_link_settings h;
	TRY(get(&h, user, sizeof(h)));
	if (h.link_mode_masks_nwords != s8(ETHTOOL_LINK_MODE_WORDS))
		return -EINVAL;
	ethtool_link_ksettings ks = {};
	// The header is copied a second time along with the masks.
	TRY(get(&ks, user, LINK_SETTINGS_BYTES));
	clear_unused_mode_bits(&ks);
	// Checked again because user memory may have changed between the two copies; the driver has to
	// get a record whose own word count was verified.
	if (ks.base.link_mode_masks_nwords != s8(ETHTOOL_LINK_MODE_WORDS))
		return -EINVAL;
	if (ks.base.master_slave_cfg || ks.base.master_slave_state)
		return -EINVAL;
	return ops->write_link_settings(dev, &ks);
}

// Fills the caller's buffer and copies nothing to the user: ethtool_device_ioctl does that after
// the locks are dropped. Strings given by the driver win, and empty ones are filled from the
// parent device. Without a driver hook the parent's driver is used, then the device type's name,
// and if none of them exists the call is not supported.
int get_driver_info(net_device *dev, ethtool_driver_info *info)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	device *parent = dev->dev.parent;
	*info = {};
	info->cmd = ETHTOOL_CMD_DRIVER_INFO;
	(void)strscpy(info->version, kernel_release, sizeof(info->version));
	if (ops && ops->read_driver_info) {
		ops->read_driver_info(dev, info);
		if (!info->bus_info[0] && parent)
			(void)strscpy(info->bus_info, dev_name(parent), sizeof(info->bus_info));
		if (!info->driver[0] && parent && parent->driver)
			(void)strscpy(info->driver, parent->driver->name, sizeof(info->driver));
	} else if (parent && parent->driver) {
		(void)strscpy(info->bus_info, dev_name(parent), sizeof(info->bus_info));
		(void)strscpy(info->driver, parent->driver->name, sizeof(info->driver));
	} else if (dev->dev.type && dev->dev.type->name) {
		(void)strscpy(info->driver, dev->dev.type->name, sizeof(info->driver));
	} else {
		return -EOPNOTSUPP;
	}
	if (ops && ops->string_set_count) {
		int n = ops->string_set_count(dev, int(ETH_SS_TEST));
		// A negative answer means that the driver lacks this set. The field then keeps its 0 and
		// the call still succeeds.
		if (n >= 0)
			info->testinfo_len = u32(n);
		n = ops->string_set_count(dev, int(ETH_SS_STATS));
		if (n >= 0)
			info->n_stats = u32(n);
		n = ops->string_set_count(dev, int(ETH_SS_PRIV_FLAGS));
		if (n >= 0)
			info->n_priv_flags = u32(n);
	}
	if (ops && ops->register_dump_length) {
		int n = ops->register_dump_length(dev);
		if (n > 0)
			info->regdump_len = u32(n);
	}
	if (ops && ops->eeprom_length)
		info->eedump_len = u32(ops->eeprom_length(dev));
	return 0;
}

int get_registers(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->read_register_dump || !ops->register_dump_length)
		return -EOPNOTSUPP;
	ethtool_regs h;
	TRY(get(&h, user, sizeof(h)));
	int len = ops->register_dump_length(dev);
	// A length of 0 ends the call as a success without writing to the user; a negative one is
	// returned as the error.
	if (len <= 0)
		return len;
	// Kept apart from h.len because the driver gets h and may rewrite it. The amount copied out
	// must follow what the caller asked for.
	u32 wanted = h.len;
	if (h.len > u32(len))
		h.len = u32(len);
	// The buffer has the driver's full length even if the caller wants less, because the driver is
	// not told to stop early in a buffer of its own stated size.
	void *buf = kzalloc(size_t(len), GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	ops->read_register_dump(dev, &h, buf);
	int err = put(user, &h, sizeof(h));
	// For a dump of 512 bytes, a caller asking for 100 gets 100 and a caller asking for 1000 gets
	// 512.
	u32 n = wanted < u32(len) ? wanted : u32(len);
	if (!err)
		err = put(user_at(user, sizeof(h)), buf, n);
	kfree(buf);
	return err;
}

constexpr u32 EEPROM_CHUNK = 4096;

/* A read of an EEPROM by chunks; the header comes back with the bytes moved. */
int read_eeprom_generic(net_device *dev, void *user,
			int (*reader)(net_device *, ethtool_eeprom *, u8 *), u32 total)
{
	ethtool_eeprom h;
	TRY(get(&h, user, sizeof(h)));
	// The middle test catches a 32-bit wrap. Offset 0xfffffff0 with length 0x20 sums to 0x10,
	// which would pass the comparison with total.
	if (!h.len || h.offset + h.len < h.offset || h.offset + h.len > total)
		return -EINVAL;
	u8 *buf = static_cast<u8 *>(kmalloc(EEPROM_CHUNK, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	u32 start = h.offset, left = h.len, done = 0;
	u8 *out = user_at(user, sizeof(h));
	int err = 0;
	while (left) {
		// The reader gets a copy of the header, so its changes to the piece do not disturb the
		// loop's own account in start, done and left.
		ethtool_eeprom piece = h;
		piece.offset = start + done;
		piece.len = left < EEPROM_CHUNK ? left : EEPROM_CHUNK;
		u32 asked = piece.len;
		err = reader(dev, &piece, buf);
		if (err)
			break;
		// A reader may return fewer bytes than asked, and the next piece then starts where this
		// one ended. Zero bytes has to be an error, since left would not shrink and the loop would
		// never end.
		if (!piece.len) {
			err = -EIO;
			break;
		}
		// More bytes than asked would mean that the buffer was overrun or that left is about to
		// wrap, so nothing of this piece is copied out.
		if (piece.len > asked) {
			WARN_ON(1);
			err = -EFAULT;
			break;
		}
		err = put(out, buf, piece.len);
		if (err)
			break;
		out += piece.len;
		done += piece.len;
		left -= piece.len;
	}
	// The header is written back on errors too, with done holding the bytes already delivered. The
	// first error takes precedence over a failure of this copy.
	h.offset = start;
	h.len = done;
	int perr = put(user, &h, sizeof(h));
	kfree(buf);
	return err ? err : perr;
}

int write_eeprom(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->write_eeprom || !ops->eeprom_length)
		return -EOPNOTSUPP;
	int total = ops->eeprom_length(dev);
	if (total <= 0)
		return -EOPNOTSUPP;
	ethtool_eeprom h;
	TRY(get(&h, user, sizeof(h)));
	// The same range rule as for reading, including the wrap test. It covers the whole request
	// before the first byte is written.
	if (!h.len || h.offset + h.len < h.offset || h.offset + h.len > u32(total))
		return -EINVAL;
	u8 *buf = static_cast<u8 *>(kmalloc(EEPROM_CHUNK, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	const u8 *in = user_at(user, sizeof(h));
	u32 left = h.len;
	int err = 0;
	while (left && !err) {
		// Taken from h, whose offset is advanced below, so that the driver sees the position of
		// this piece while the other header fields repeat the user's. The header is not written
		// back, and pieces written before an error stay written.
		ethtool_eeprom piece = h;
		piece.len = left < EEPROM_CHUNK ? left : EEPROM_CHUNK;
		err = get(buf, in, piece.len);
		if (!err)
			err = ops->write_eeprom(dev, &piece, buf);
		in += piece.len;
		h.offset += piece.len;
		left -= piece.len;
	}
	kfree(buf);
	return err;
}

int get_coalescing(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->read_coalescing)
		return -EOPNOTSUPP;
	ethtool_coalesce c = {};
	c.cmd = ETHTOOL_CMD_GET_COALESCE;
	TRY(ops->read_coalescing(dev, &c, nullptr, nullptr));
	return put(user, &c, sizeof(c));
}

int set_coalescing(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->write_coalescing || !ops->read_coalescing)
		return -EOPNOTSUPP;
	ethtool_coalesce cur = {};
	TRY(ops->read_coalescing(dev, &cur, nullptr, nullptr));
	ethtool_coalesce c;
	TRY(get(&c, user, sizeof(c)));
	// Each of the 22 parameters has its bit in the driver's supported set. A nonzero value without
	// its bit is refused; a zero there passes, so a caller may send back a record in which
	// unsupported fields are 0.
	for (u32 i = 0; i < 22; i++)
		if (c.params[i] && !((ops->supported_coalesce_params >> i) & 1))
			return -EOPNOTSUPP;
	return ops->write_coalescing(dev, &c, nullptr, nullptr);
}

int set_ring_sizes(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->write_ring_sizes || !ops->read_ring_sizes)
		return -EOPNOTSUPP;
	ethtool_ringparam r;
	TRY(get(&r, user, sizeof(r)));
	ethtool_ringparam max;
	ethtool_ring_extension ext;
	// Supplies the limits to check against. The extension it fills is handed on to the driver,
	// since the user's record has no fields for it.
	ethtool_ring_config(dev, &max, &ext);
	if (r.rx_pending > max.rx_max_pending || r.rx_mini_pending > max.rx_mini_max_pending ||
	    r.rx_jumbo_pending > max.rx_jumbo_max_pending || r.tx_pending > max.tx_max_pending)
		return -EINVAL;
	return ops->write_ring_sizes(dev, &r, &ext, nullptr);
}

/* Values of a string set's size: statistics (1) and PHY statistics (7). */
int values_command(net_device *dev, void *user, int count,
		   void (*fill)(net_device *, ethtool_stats *, u64 *))
{
	if (count < 0)
		return count;
	// Keeps count times 8 bytes below 2^31, so the 32-bit product in the copy cannot wrap.
	if (count >= (1 << 28))
		return -ENOMEM;
	WARN_ON_ONCE(!count);
	ethtool_stats h;
	TRY(get(&h, user, sizeof(h)));
	// A caller that names a different number than the present one gets a header with 0 and no
	// values, as in get_strings. This covers a count that changed after the caller sized its
	// buffer.
	if (h.n_stats && h.n_stats != u32(count))
		count = 0;
	h.n_stats = u32(count);
	u64 *values = nullptr;
	if (count) {
		values = static_cast<u64 *>(kcalloc(size_t(count), sizeof(u64), GFP_KERNEL));
		if (!values)
			return -ENOMEM;
		fill(dev, &h, values);
	}
	int err = put(user, &h, sizeof(h));
	if (!err && count)
		err = put(user_at(user, sizeof(h)), values, u32(count) * sizeof(u64));
	kfree(values);
	return err;
}

int get_statistics(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->read_statistics || !ops->string_set_count)
		return -EOPNOTSUPP;
	return values_command(dev, user, ops->string_set_count(dev, int(ETH_SS_STATS)),
			      [](net_device *d, ethtool_stats *h, u64 *v) {
				      d->ethtool_ops->read_statistics(d, h, v);
			      });
}

int phy_stats_error;

int get_phy_statistics(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	const ethtool_phy_operations *phy = ethtool_phy_ops;
	if (dev->phydev && phy && phy->get_sset_count && phy->get_stats) {
		phy_stats_error = 0;
		int err = values_command(dev, user, phy->get_sset_count(dev->phydev),
					 [](net_device *d, ethtool_stats *h, u64 *v) {
						 phy_stats_error =
						     ethtool_phy_ops->get_stats(d->phydev, h, v);
					 });
		if (!err)
			err = phy_stats_error;
		// The PHY library is tried first. Its answer is final, success or failure, unless it says
		// that it has no such operation; then the driver's own PHY statistics are tried.
		if (err != -EOPNOTSUPP)
			return err;
	}
	if (!ops || !ops->string_set_count || !ops->read_phy_statistics)
		return -EOPNOTSUPP;
	phy_stats_error = 0;
	int err = values_command(dev, user, ops->string_set_count(dev, int(ETH_SS_PHY_STATS)),
				 [](net_device *d, ethtool_stats *h, u64 *v) {
					 phy_stats_error =
					     d->ethtool_ops->read_phy_statistics(d, h, v);
				 });
	return err ? err : phy_stats_error;
}

void set_testing(net_device *dev, bool on)
{
	bool was = (dev->state >> NETDEV_STATE_TESTING) & 1;
	// Link watching is told only about a real change of the bit, not about a repeated call with
	// the same value.
	if (was == on)
		return;
	if (on)
		dev->state |= 1ul << NETDEV_STATE_TESTING;
	else
		dev->state &= ~(1ul << NETDEV_STATE_TESTING);
	linkwatch_fire_event(dev);
}

int self_test(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->run_self_test || !ops->string_set_count)
		return -EOPNOTSUPP;
	int count = ops->string_set_count(dev, int(ETH_SS_TEST));
	if (count < 0)
		return count;
	WARN_ON_ONCE(!count);
	ethtool_test h;
	TRY(get(&h, user, sizeof(h)));
	h.len = u32(count);
	// At least one element is allocated, so a driver reporting 0 tests still gets a valid pointer.
	// The copy to the user uses the real count and then moves 0 bytes.
	u64 *results =
	    static_cast<u64 *>(kcalloc(size_t(count ? count : 1), sizeof(u64), GFP_KERNEL));
	if (!results)
		return -ENOMEM;
	// The testing mark surrounds the driver's run and is cleared before the results are copied, so
	// a failing copy cannot leave the device marked as under test.
	set_testing(dev, true);
	ops->run_self_test(dev, &h, results);
	set_testing(dev, false);
	int err = put(user, &h, sizeof(h));
	if (!err)
		err = put(user_at(user, sizeof(h)), results, u32(count) * sizeof(u64));
	kfree(results);
	return err;
}

// Which locks this call holds. The choice is made once in ethtool_device_ioctl and handed down, so
// that identify can release and retake exactly the same set.
struct call_locks {
	bool rtnl;
	bool instance;
};

/* Either lock is taken as the call's entry decided (the analysis cannot follow it). */
void take_locks(net_device *dev, const call_locks &l) NO_THREAD_SAFETY_ANALYSIS
{
	// The routing-netlink lock comes first and the device's own lock second.
	// __ethtool_get_link_ksettings nests them the same way, and code taking both must keep this
	// order to avoid a deadlock.
	if (l.rtnl)
		rtnl_lock();
	if (l.instance)
		mutex_lock(&dev->instance_lock);
}

void drop_locks(net_device *dev, const call_locks &l) NO_THREAD_SAFETY_ANALYSIS
{
	if (l.instance)
		mutex_unlock(&dev->instance_lock);
	if (l.rtnl)
		rtnl_unlock();
}

/* Blink to identify the port; the locks are dropped between steps. */
int identify(net_device *dev, void *user, const call_locks &locks)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->identify_device)
		return -EOPNOTSUPP;
	if (dev->ethtool_state.identify_running)
		return -EBUSY;
	ethtool_value v;
	TRY(get(&v, user, sizeof(v)));
	int rc = ops->identify_device(dev, ETHTOOL_ID_ACTIVE);
	if (rc < 0)
		return rc;
	// Set before the locks go, because it is what turns away a second identify call with -EBUSY
	// while the first one sleeps without them. The reference keeps the device structure alive over
	// the same stretch.
	dev->ethtool_state.identify_running = 1;
	dev_hold(dev);
	drop_locks(dev, locks);
	if (rc == 0) {
		/* The driver blinks by itself. */
		long timeout = v.data ? long(v.data) * 1000 : SCHEDULE_TIMEOUT_INFINITE;
		(void)schedule_timeout_interruptible(timeout);
	} else {
		// A positive answer is the number of on-off cycles per second, so there are twice as many
		// steps. With rc 2 and a duration of 3, n is 4, the pause is 250 ticks and count is 12.
		u32 n = u32(rc) * 2;
		long interval = long(1000 / n);
		u64 count = u64(n) * v.data;
		// From here on rc is the call's result: it stays 0 when the time is up or a signal ends
		// the loop, and becomes the driver's error when a step fails.
		rc = 0;
		for (u64 i = 0; !signal_pending_check(current) && (!v.data || i < count); i++) {
			take_locks(dev, locks);
			// Even steps switch the light on and odd ones off, so a finished timed run ends with
			// it off.
			rc = ops->identify_device(dev, i % 2 ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
			drop_locks(dev, locks);
			if (rc)
				break;
			(void)schedule_timeout_interruptible(interval);
		}
	}
	// The locks must be held again on return, as ethtool_device_ioctl drops them once more.
	// INACTIVE is sent on every way out of the blinking, including a failed step.
	take_locks(dev, locks);
	dev_put(dev);
	dev->ethtool_state.identify_running = 0;
	(void)ops->identify_device(dev, ETHTOOL_ID_INACTIVE);
	return rc;
}

/* The flags word's features: LRO, VLAN parse, VLAN insert, n-tuple filters, hashing. */
struct flag_feature {
	u32 flag;
	unsigned feature;
};
constexpr flag_feature flag_features[] = {
    {1u << 15, 15}, {1u << 8, 8}, {1u << 7, 7}, {1u << 27, 38}, {1u << 28, 39}};

int get_flags(net_device *dev, void *user)
{
	ethtool_value v = {ETHTOOL_CMD_GET_FLAGS, 0};
	for (const flag_feature &f : flag_features)
		if (dev->features & bit(f.feature))
			v.data |= f.flag;
	return put(user, &v, sizeof(v));
}

int set_flags(net_device *dev, void *user)
{
	ethtool_value v;
	TRY(get(&v, user, sizeof(v)));
	u32 known = 0;
	netdev_features wanted = 0, all = 0;
	for (const flag_feature &f : flag_features) {
		known |= f.flag;
		all |= bit(f.feature);
		if (v.data & f.flag)
			wanted |= bit(f.feature);
	}
	// A bit outside the table refuses the whole word, and nothing has been changed at that point.
	if (v.data & ~known)
		return -EINVAL;
	// Masking with all keeps features outside the table out of the comparison, since wanted never
	// contains them. If feature 15 is active and the word asks for flags 15 and 8, changed is
	// feature 8 alone.
	netdev_features changed = (wanted ^ dev->features) & all;
	// The error tells two cases apart: -EINVAL when some of the changes would have been possible,
	// -EOPNOTSUPP when none was. In both cases nothing is applied.
	if (changed & ~dev->hw_features)
		return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
	dev->wanted_features = (dev->wanted_features & ~changed) | (wanted & changed);
	netdev_recompute_features(dev);
	return 0;
}

int reset(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->reset_components)
		return -EOPNOTSUPP;
	if (dev->ethtool_state.module_fw_flash_in_progress)
		return -EBUSY;
	ethtool_value v;
	TRY(get(&v, user, sizeof(v)));
	// The driver gets the address of the word and can alter it, so the value copied back is what
	// the driver left there and not necessarily the request.
	TRY(ops->reset_components(dev, &v.data));
	return put(user, &v, sizeof(v));
}

int dump_command(net_device *dev, u32 cmd, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	ethtool_dump h;
	if (cmd == ETHTOOL_CMD_SET_DUMP) {
		if (!ops || !ops->write_dump_flag)
			return -EOPNOTSUPP;
		TRY(get(&h, user, sizeof(h)));
		return ops->write_dump_flag(dev, &h);
	}
	if (cmd == ETHTOOL_CMD_GET_DUMP_FLAG) {
		if (!ops || !ops->read_dump_header)
			return -EOPNOTSUPP;
		TRY(get(&h, user, sizeof(h)));
		TRY(ops->read_dump_header(dev, &h));
		return put(user, &h, sizeof(h));
	}
	if (!ops || !ops->read_dump_data || !ops->read_dump_header)
		return -EOPNOTSUPP;
	TRY(get(&h, user, sizeof(h)));
	// A separate record asks the driver for the present dump length, leaving the caller's header
	// intact for the comparison.
	ethtool_dump cur = {};
	cur.cmd = ETHTOOL_CMD_GET_DUMP_FLAG;
	TRY(ops->read_dump_header(dev, &cur));
	// The smaller of the caller's room and the driver's length. If either is 0 there is nothing to
	// deliver and the call fails.
	u32 len = h.len < cur.len ? h.len : cur.len;
	if (!len)
		return -EFAULT;
	void *buf = kzalloc(len, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	h.len = len;
	int err = ops->read_dump_data(dev, &h, buf);
	if (!err) {
		if (h.len != len)
			pr_warn("ethtool: the driver changed the dump length\n");
		// The length is put back to the size that was allocated. The header and the data sent out
		// then agree, even if the driver stored another number during the read.
		h.len = len;
		err = put(user, &h, sizeof(h));
		if (!err)
			err = put(user_at(user, sizeof(h)), buf, len);
	}
	kfree(buf);
	return err;
}

// The gate for both module commands: it refuses while module firmware is being written and then
// asks the driver for the module's type and size.
int module_call(net_device *dev, ethtool_modinfo *info)
{
	if (dev->ethtool_state.module_fw_flash_in_progress)
		return -EBUSY;
	if (dev->sfp_bus)
		return -EOPNOTSUPP;
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->read_module_info)
		return -EOPNOTSUPP;
	return ops->read_module_info(dev, info);
}

int module_info(net_device *dev, void *user)
{
	ethtool_modinfo info;
	TRY(get(&info, user, sizeof(info)));
	TRY(module_call(dev, &info));
	return put(user, &info, sizeof(info));
}

int module_eeprom(net_device *dev, void *user)
{
	ethtool_modinfo info = {};
	TRY(module_call(dev, &info));
	const ethtool_operations *ops = dev->ethtool_ops;
	// ops needs no null test here, because module_call succeeded and does so only through a
	// driver's operation.
	if (!ops->read_module_eeprom)
		return -EOPNOTSUPP;
	// The length just reported by the driver becomes the upper bound for the requested range.
	return read_eeprom_generic(dev, user, ops->read_module_eeprom, info.eeprom_len);
}

int get_eee(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->read_eee)
		return -EOPNOTSUPP;
	ethtool_eee_state k = {};
	TRY(ops->read_eee(dev, &k));
	ethtool_eee e = {};
	// Modes from bit 32 upwards are lost in the old record. The call still succeeds with the low
	// 32 bits, and a warning is logged for the supported mask alone.
	if (!ethtool_convert_link_mode_to_legacy_u32(&e.supported, k.supported))
		pr_warn("Ethtool ioctl interface doesn't support passing EEE linkmodes beyond bit "
			"32\n");
	(void)ethtool_convert_link_mode_to_legacy_u32(&e.advertised, k.advertised);
	(void)ethtool_convert_link_mode_to_legacy_u32(&e.lp_advertised, k.lp_advertised);
	e.eee_active = k.eee_active;
	e.eee_enabled = k.eee_enabled;
	e.tx_lpi_enabled = k.tx_lpi_enabled;
	e.tx_lpi_timer = k.tx_lpi_timer;
	return put(user, &e, sizeof(e));
}

int set_eee(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->write_eee)
		return -EOPNOTSUPP;
	ethtool_eee e;
	TRY(get(&e, user, sizeof(e)));
	ethtool_eee_state k = {};
	ethtool_convert_legacy_u32_to_link_mode(k.advertised, e.advertised);
	k.eee_enabled = u8(e.eee_enabled);
	k.tx_lpi_enabled = u8(e.tx_lpi_enabled);
	k.tx_lpi_timer = e.tx_lpi_timer;
	return ops->write_eee(dev, &k);
}

// Length and type must both match what the id calls for. For a device tunable, id 3 must have
// length 2 and type 2; for a PHY tunable, id 1 must have length 1 and type 1. This also limits
// t.len to 1, 2 or 4 before tunable_command allocates and copies that many bytes.
bool tunable_valid(const ethtool_tunable &t, bool phy)
{
	auto is = [&](u32 len, u32 type) { return t.len == len && t.type_id == type; };
	if (!phy) {
		if (t.id == 1 || t.id == 2 || t.id == 4)
			return is(4, 3);
		if (t.id == 3)
			return is(2, 2);
		return false;
	}
	if (t.id == 1 || t.id == 2 || t.id == 4)
		return is(1, 1);
	if (t.id == 3)
		return is(2, 2);
	if (t.id == 5 || t.id == 6)
		return is(4, 3);
	return false;
}

/* Get or set a tunable (0x48/0x49) or a PHY tunable (0x4e/0x4f). */
int tunable_command(net_device *dev, void *user, bool phy, bool set)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	const ethtool_phy_operations *phy_ops = ethtool_phy_ops;
	// The PHY library is used only if it has the function for the wanted direction. Otherwise a
	// PHY tunable goes to the driver's own operation, so reading and writing may take different
	// routes on the same device.
	bool through_phy =
	    phy && dev->phydev && phy_ops &&
	    (set ? phy_ops->set_tunable != nullptr : phy_ops->get_tunable != nullptr);
	if (!through_phy) {
		auto *rd = phy ? (ops ? ops->read_phy_tunable : nullptr)
			       : (ops ? ops->read_tunable : nullptr);
		auto *wr = phy ? (ops ? ops->write_phy_tunable : nullptr)
			       : (ops ? ops->write_tunable : nullptr);
		// Just the pointer for the requested direction is required. After this test the calls
		// below need no further null check, including on ops itself.
		if (set ? !wr : !rd)
			return -EOPNOTSUPP;
	}
	ethtool_tunable t;
	TRY(get(&t, user, sizeof(t)));
	if (!tunable_valid(t, phy))
		return -EINVAL;
	void *data = kzalloc(t.len, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	u8 *at = user_at(user, sizeof(t));
	// A set copies the value in before the call, a get copies it out after a successful one. If
	// the copy in fails, the operation is not called.
	int err = set ? get(data, at, t.len) : 0;
	if (!err) {
		if (through_phy)
			err = set ? phy_ops->set_tunable(dev->phydev, &t, data)
				  : phy_ops->get_tunable(dev->phydev, &t, data);
		else if (phy)
			err = set ? ops->write_phy_tunable(dev, &t, data)
				  : ops->read_phy_tunable(dev, &t, data);
		else
			err = set ? ops->write_tunable(dev, &t, data)
				  : ops->read_tunable(dev, &t, data);
	}
	if (!err && !set)
		err = put(at, data, t.len);
	kfree(data);
	return err;
}

int get_fec(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->read_fec)
		return -EOPNOTSUPP;
	ethtool_fecparam f = {};
	f.cmd = ETHTOOL_CMD_GET_FEC;
	TRY(ops->read_fec(dev, &f));
	// A driver must leave the reserved word at 0. A stray value is warned about once and cleared,
	// so that it does not reach the user.
	if (f.reserved) {
		WARN_ON_ONCE(1);
		f.reserved = 0;
	}
	return put(user, &f, sizeof(f));
}

int set_fec(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->write_fec)
		return -EOPNOTSUPP;
	ethtool_fecparam f;
	TRY(get(&f, user, sizeof(f)));
	/* Bit 0 is the "off" mode, which cannot be configured alongside others. */
	if (!f.fec || (f.fec & 1))
		return -EINVAL;
	// Fields that are not the caller's to set are cleared, so the driver sees zeros there whatever
	// the record held.
	f.active_fec = 0;
	f.reserved = 0;
	return ops->write_fec(dev, &f);
}

/* Read a record of n bytes with the driver's reader, cmd stored first. */
template <typename T>
int get_record(net_device *dev, void *user, u32 cmd, void (*reader)(net_device *, T *))
{
	if (!reader)
		return -EOPNOTSUPP;
	T r = {};
	r.cmd = cmd;
	reader(dev, &r);
	return put(user, &r, sizeof(r));
}

// Entered from dispatch with the locks held and the driver's begin hook done. Most handlers talk
// to the user directly; the driver information goes into info and the flash request comes from
// flash, both owned by ethtool_device_ioctl. locks is there for identify.
int run_command(net_device *dev, u32 cmd, u32 perm_cmd, void *user, ethtool_driver_info *info,
		ethtool_flash *flash, const call_locks &locks)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	ethtool_value v = {cmd, 0};
	switch (cmd) {
	case ETHTOOL_CMD_GET_SETTINGS:
		return get_legacy_settings(dev, user);
	case ETHTOOL_CMD_SET_SETTINGS:
		return set_legacy_settings(dev, user);
	case ETHTOOL_CMD_DRIVER_INFO:
		return get_driver_info(dev, info);
	case ETHTOOL_CMD_GET_REGS:
		return get_registers(dev, user);
	case ETHTOOL_CMD_GET_LINK: {
		int r = ethtool_link_check(dev);
		if (r < 0)
			return r;
		v.data = u32(r);
		return put(user, &v, sizeof(v));
	}
	case ETHTOOL_CMD_GET_WOL: {
		if (!ops || !ops->read_wake_on_lan)
			return -EOPNOTSUPP;
		ethtool_wake_on_lan w = {};
		w.cmd = cmd;
		ops->read_wake_on_lan(dev, &w);
		return put(user, &w, sizeof(w));
	}
	case ETHTOOL_CMD_SET_WOL: {
		if (!ops || !ops->read_wake_on_lan || !ops->write_wake_on_lan)
			return -EOPNOTSUPP;
		ethtool_wake_on_lan cur = {}, w;
		ops->read_wake_on_lan(dev, &cur);
		TRY(get(&w, user, sizeof(w)));
		// Options the driver does not list as supported are refused. A request equal to the
		// present state, password included, succeeds without calling the driver.
		if (w.options & ~cur.supported)
			return -EINVAL;
		if (w.options == cur.options &&
		    !memcmp(w.secure_password, cur.secure_password, sizeof(w.secure_password)))
			return 0;
		TRY(ops->write_wake_on_lan(dev, &w));
		// Updated only after the driver accepted the new options, so a failed write leaves the
		// recorded state as it was.
		dev->ethtool_state.wol_enabled = w.options != 0;
		return 0;
	}
	case ETHTOOL_CMD_GET_MSGLEVEL:
		if (!ops || !ops->read_message_level)
			return -EOPNOTSUPP;
		v.data = ops->read_message_level(dev);
		return put(user, &v, sizeof(v));
	case ETHTOOL_CMD_SET_MSGLEVEL:
		if (!ops || !ops->write_message_level)
			return -EOPNOTSUPP;
		TRY(get(&v, user, sizeof(v)));
		ops->write_message_level(dev, v.data);
		return 0;
	case ETHTOOL_CMD_RESTART_AN:
		if (!ops || !ops->restart_autonegotiation)
			return -EOPNOTSUPP;
		return ops->restart_autonegotiation(dev);
	case ETHTOOL_CMD_GET_EEPROM: {
		if (!ops || !ops->read_eeprom || !ops->eeprom_length)
			return -EOPNOTSUPP;
		int total = ops->eeprom_length(dev);
		if (total <= 0)
			return -EOPNOTSUPP;
		return read_eeprom_generic(dev, user, ops->read_eeprom, u32(total));
	}
	case ETHTOOL_CMD_SET_EEPROM:
		return write_eeprom(dev, user);
	case ETHTOOL_CMD_GET_COALESCE:
		return get_coalescing(dev, user);
	case ETHTOOL_CMD_SET_COALESCE:
		return set_coalescing(dev, user);
	case ETHTOOL_CMD_GET_RINGS: {
		if (!ops || !ops->read_ring_sizes)
			return -EOPNOTSUPP;
		ethtool_ringparam r;
		ethtool_ring_extension ext;
		ethtool_ring_config(dev, &r, &ext);
		return put(user, &r, sizeof(r));
	}
	case ETHTOOL_CMD_SET_RINGS:
		return set_ring_sizes(dev, user);
	case ETHTOOL_CMD_GET_PAUSE:
		return get_record<ethtool_pauseparam>(dev, user, cmd,
						      ops ? ops->read_pause : nullptr);
	case ETHTOOL_CMD_SET_PAUSE: {
		if (!ops || !ops->write_pause)
			return -EOPNOTSUPP;
		ethtool_pauseparam p;
		TRY(get(&p, user, sizeof(p)));
		return ops->write_pause(dev, &p);
	}
	case ETHTOOL_CMD_SELF_TEST:
		return self_test(dev, user);
	case ETHTOOL_CMD_GET_STRINGS:
		return get_strings(dev, user);
	case ETHTOOL_CMD_IDENTIFY:
		return identify(dev, user, locks);
	case ETHTOOL_CMD_GET_STATS:
		return get_statistics(dev, user);
	case ETHTOOL_CMD_SSET_INFO:
		return get_sset_info(dev, user);
	case ETHTOOL_CMD_PERM_ADDR: {
		struct {
			u32 cmd;
			u32 size;
		} h;
		TRY(get(&h, user, sizeof(h)));
		// The caller must have room for the whole address: with a 6-byte address, a size of 4
		// fails and a size of 32 succeeds and comes back as 6.
		if (h.size < dev->addr_len)
			return -ETOOSMALL;
		h.size = dev->addr_len;
		TRY(put(user, &h, sizeof(h)));
		return put(user_at(user, sizeof(h)), dev->perm_addr, dev->addr_len);
	}
	case ETHTOOL_CMD_GET_FLAGS:
		return get_flags(dev, user);
	case ETHTOOL_CMD_SET_FLAGS:
		return set_flags(dev, user);
	case ETHTOOL_CMD_GET_PRIV_FLAGS:
		if (!ops || !ops->read_private_flags)
			return -EOPNOTSUPP;
		v.data = ops->read_private_flags(dev);
		return put(user, &v, sizeof(v));
	case ETHTOOL_CMD_SET_PRIV_FLAGS:
		if (!ops || !ops->write_private_flags)
			return -EOPNOTSUPP;
		TRY(get(&v, user, sizeof(v)));
		return ops->write_private_flags(dev, v.data);
	case ETHTOOL_CMD_FLASH:
		/* Without a flash operation: success with nothing done. */
		return ops && ops->flash_firmware ? ops->flash_firmware(dev, flash) : 0;
	case ETHTOOL_CMD_RESET:
		return reset(dev, user);
	case ETHTOOL_CMD_GET_FEATURES:
		return get_features(dev, user);
	case ETHTOOL_CMD_SET_FEATURES:
		return set_features(dev, user);
	case ETHTOOL_CMD_GET_CHANNELS:
		return get_record<ethtool_channels>(dev, user, cmd,
						    ops ? ops->read_channels : nullptr);
	case ETHTOOL_CMD_SET_CHANNELS:
	case ETHTOOL_CMD_GET_HASH_FIELDS:
	case ETHTOOL_CMD_SET_HASH_FIELDS:
	// A case range, an extension of the compiler. A number added between the two ends is sent to
	// the steering code without a case of its own.
	case ETHTOOL_CMD_RX_RINGS ... ETHTOOL_CMD_INSERT_RULE:
	case ETHTOOL_CMD_GET_INDIRECTION:
	case ETHTOOL_CMD_SET_INDIRECTION:
	case ETHTOOL_CMD_GET_SCALING:
	case ETHTOOL_CMD_SET_SCALING:
	case ETHTOOL_CMD_PER_QUEUE:
		return ethtool_steering_command(dev, cmd, perm_cmd, user);
	case ETHTOOL_CMD_SET_DUMP:
	case ETHTOOL_CMD_GET_DUMP_FLAG:
	case ETHTOOL_CMD_GET_DUMP_DATA:
		return dump_command(dev, cmd, user);
	case ETHTOOL_CMD_TS_INFO: {
		ethtool_ts_info k;
		// The kernel-side answer is larger than the old record, so the fields are copied one by
		// one into a zeroed record; phc_source, for one, is not passed on.
		TRY(ethtool_timestamping_info(dev, &k));
		ethtool_ts_user_info out = {};
		out.cmd = k.cmd;
		out.so_timestamping = k.so_timestamping;
		out.phc_index = k.phc_index;
		out.tx_types = k.tx_types;
		out.rx_filters = k.rx_filters;
		return put(user, &out, sizeof(out));
	}
	case ETHTOOL_CMD_MODULE_INFO:
		return module_info(dev, user);
	case ETHTOOL_CMD_MODULE_EEPROM:
		return module_eeprom(dev, user);
	case ETHTOOL_CMD_GET_EEE:
		return get_eee(dev, user);
	case ETHTOOL_CMD_SET_EEE:
		return set_eee(dev, user);
	case ETHTOOL_CMD_GET_TUNABLE:
	case ETHTOOL_CMD_SET_TUNABLE:
		return tunable_command(dev, user, false, cmd == ETHTOOL_CMD_SET_TUNABLE);
	case ETHTOOL_CMD_PHY_STATS:
		return get_phy_statistics(dev, user);
	case ETHTOOL_CMD_GET_LINK_SETTINGS:
		return get_link_settings(dev, user);
	case ETHTOOL_CMD_SET_LINK_SETTINGS:
		return set_link_settings(dev, user);
	case ETHTOOL_CMD_GET_PHY_TUNABLE:
	case ETHTOOL_CMD_SET_PHY_TUNABLE:
		return tunable_command(dev, user, true, cmd == ETHTOOL_CMD_SET_PHY_TUNABLE);
	case ETHTOOL_CMD_GET_FEC:
		return get_fec(dev, user);
	case ETHTOOL_CMD_SET_FEC:
		return set_fec(dev, user);
	// Raw numbers, matching the pairs in feature_groups. A pair missing here would end in the
	// default branch although the table has it.
	case 0x14 ... 0x19:
	case 0x1e:
	case 0x1f:
	case 0x23:
	case 0x24:
	case 0x2b:
	case 0x2c:
		return feature_group_command(dev, cmd, user);
	default:
		/* 0x0d, 0x21, 0x22, 0x35, 0x36 and unknown numbers. */
		return -EOPNOTSUPP;
	}
}

/* The sub-commands that take the routing-netlink lock on a device with its own lock. */
bool needs_rtnl(const net_device *dev, u32 cmd)
{
	switch (cmd) {
	case 0x15:
	case 0x17:
	case 0x19:
	case 0x1f:
	case 0x24:
	case 0x26:
	case 0x2c:
	case 0x3b:
		return true;
	default:
		break;
	}
	// A driver opts in by mask bit, and one bit can cover several commands. With lock_needed_mask
	// 0x80, bit 7 is set and commands 0x2a, 0x39 and 0x47 take the lock.
	static constexpr struct {
		u32 bit;
		u8 cmds[4];
	} mask_commands[] = {{0, {0x01, 0x02, 0x4c, 0x4d}},
			     {1, {0x28}},
			     {2, {0x11}},
			     {3, {0x3d}},
			     {4, {0x0f}},
			     {5, {0x12}},
			     {6, {0x13}},
			     {7, {0x2a, 0x39, 0x47}},
			     {8, {0x0a}},
			     {9, {0x1a}}};
	u32 mask = dev->ethtool_ops ? dev->ethtool_ops->lock_needed_mask : 0;
	for (const auto &m : mask_commands) {
		if (!((mask >> m.bit) & 1))
			continue;
		// Short rows are padded with 0, so a zero entry has to be skipped or command 0 would
		// match.
		for (u8 c : m.cmds)
			if (c && c == cmd)
				return true;
	}
	return false;
}

const char *reg_state_text(const net_device *dev)
{
	switch (dev->reg_state) {
	case NETREG_UNINITIALIZED:
		return " (uninitialized)";
	case NETREG_REGISTERED:
		return "";
	case NETREG_UNREGISTERING:
		return " (unregistering)";
	case NETREG_UNREGISTERED:
		return " (unregistered)";
	case NETREG_RELEASED:
		return " (released)";
	case NETREG_DUMMY:
		return " (dummy)";
	default:
		return " (unknown)";
	}
}

int dispatch(net_device *dev, u32 cmd, void *user, ethtool_driver_info *info, ethtool_flash *flash,
	     const call_locks &locks)
{
	// For a per-queue call the permission follows the nested command, stored right after the first
	// word. It is read once and handed on, so the number that was checked is also the number that
	// the steering code receives.
	u32 perm_cmd = cmd;
	if (cmd == ETHTOOL_CMD_PER_QUEUE)
		TRY(get(&perm_cmd, user_at(user, 4), sizeof(perm_cmd)));
	if (!command_open(perm_cmd) && !ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	WARN_ON_ONCE(!locks.rtnl && !locks.instance);
	device *parent = dev->dev.parent;
	if (parent) {
		// The parent is woken before the driver is called. The usage count is taken even when the
		// resume fails, which is why the error path has to give it back.
		int err = pm_runtime_resume_with_flags(parent, PM_RT_TAKE_USAGE);
		if (err < 0) {
			pm_rt_usage_put(parent);
			return err;
		}
	}
	int err;
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!netif_device_present(dev)) {
		// A negative begin result becomes the call's error, and neither the command nor the end
		// hook runs. A positive one lets the command go ahead and is then replaced by its result.
		err = -ENODEV;
	} else if ((err = ops && ops->begin_call ? ops->begin_call(dev) : 0) >= 0) {
		netdev_features before = dev->features;
		err = run_command(dev, cmd, perm_cmd, user, info, flash, locks);
		if (ops && ops->end_call)
			ops->end_call(dev);
		// Compares the features around the command instead of trusting a list of commands that
		// change them. Identify is left out because it drops the locks, and another call may have
		// changed the features meanwhile.
		if (cmd != ETHTOOL_CMD_IDENTIFY && dev->features != before) {
			if (locks.rtnl) {
				netdev_feature_change_event(dev);
			} else {
				static bool warned;
				if (!warned) {
					warned = true;
					// An empty name or one still holding a '%' pattern, such as "eth%d", is not a
					// final name and would mislead in the log.
					bool bad = !dev->name[0] || strchr(dev->name, '%');
					pr_warn("netdevice: %s%s: ethtool cmd %u changed features "
						"without "
						"rtnl_lock\n",
						bad ? "(unnamed net_device)" : dev->name,
						reg_state_text(dev), cmd);
				}
			}
		}
	}
	// Reached after the presence, begin and command paths alike, so the usage count taken above is
	// always balanced.
	if (parent)
		(void)__pm_runtime_idle(parent, PM_RT_TAKE_USAGE | PM_RT_ASYNC);
	return err;
}

/* The state of one call: the driver information or the flash request. */
union call_state {
	ethtool_driver_info info;
	ethtool_flash flash;
};

} // namespace

extern "C" {

// The entry point: reads the command, looks up the device, picks and takes the locks, runs
// dispatch and undoes it all in reverse. Positive results, such as those of set_features, are
// returned to the caller as they are.
int ethtool_device_ioctl(net_namespace *net, const char *name, void *user)
{
	u32 cmd;
	TRY(get(&cmd, user, sizeof(cmd)));
	auto *state = static_cast<call_state *>(kzalloc(sizeof(call_state), GFP_KERNEL));
	if (!state)
		return -ENOMEM;
	int err = 0;
	if (cmd == ETHTOOL_CMD_FLASH) {
		// The flash request is copied before a lock is taken, and its last byte is forced to 0 so
		// that the text in it always ends inside the array.
		err = get(&state->flash, user, sizeof(state->flash));
		state->flash.data[sizeof(state->flash.data) - 1] = 0;
	}
	net_device *dev = err ? nullptr : dev_get_by_name(net, name);
	if (!err && !dev)
		err = -ENODEV;
	if (dev) {
		// A device without its own lock uses the routing-netlink lock. One that has it always
		// takes it and adds the other only for the commands needs_rtnl names, so at least one lock
		// is held in either case.
		call_locks locks = {!dev->request_ops_lock || needs_rtnl(dev, cmd),
				    bool(dev->request_ops_lock)};
		take_locks(dev, locks);
		// The device was looked up before the locks were taken. In between it may have begun to
		// unregister or moved to another namespace, so its state is checked again under them.
		if (dev->reg_state > NETREG_REGISTERED || dev->dismantle || dev_net(dev) != net)
			err = -ENODEV;
		else
			err = dispatch(dev, cmd, user, &state->info, &state->flash, locks);
		drop_locks(dev, locks);
		dev_put(dev);
		// The record lives in state, not in the device, so it can be copied out after the locks
		// and the reference are gone.
		if (err >= 0 && cmd == ETHTOOL_CMD_DRIVER_INFO)
			err = put(user, &state->info, sizeof(state->info));
	}
	kfree(state);
	return err;
}

int __ethtool_get_link_ksettings(net_device *dev,
				 ethtool_link_ksettings *ks) NO_THREAD_SAFETY_ANALYSIS
{
	// The caller must already hold the routing-netlink lock. The device's own lock is taken here
	// when it uses one, so a caller that holds that lock too would deadlock.
	ASSERT_RTNL();
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->read_link_settings)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	*ks = {};
	if (dev->request_ops_lock)
		mutex_lock(&dev->instance_lock);
	int err = ops->read_link_settings(dev, ks);
	if (dev->request_ops_lock)
		mutex_unlock(&dev->instance_lock);
	return err;
}

} // extern "C"
