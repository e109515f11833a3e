/*
 * The device-control ioctl (0x8946): the first word of the user's record
 * is a sub-command. Reads are open to every caller, changes need the
 * network-administration right in the device's namespace. Calls run
 * under the routing-netlink lock with the driver's begin and end hooks
 * around them; a call that changed the device's features announces it.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/ethtool.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/rtnetlink.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

/* Sub-commands open to callers without the administration right. */
constexpr u8 open_commands[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16,
				0x18, 0x1b, 0x1d, 0x1e, 0x20, 0x21, 0x23, 0x25, 0x27,
				0x29, 0x2b, 0x2d, 0x2e, 0x2f, 0x30, 0x37, 0x38, 0x3a,
				0x3c, 0x41, 0x44, 0x46, 0x48, 0x4a, 0x4c, 0x4e, 0x50};

bool command_open(u32 cmd)
{
	for (u8 c : open_commands)
		if (c == cmd)
			return true;
	return false;
}

int put(void *user, const void *v, u32 n)
{
	return _copy_to_user(user, v, n) ? -EFAULT : 0;
}
int get(void *v, const void *user, u32 n)
{
	return _copy_from_user(v, user, n) ? -EFAULT : 0;
}

/* The count of a string set, or an error. */
int string_set_count(net_device *dev, u32 set)
{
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
		return nullptr;
	}
}

struct strings_header {
	u32 cmd;
	u32 set;
	u32 len;
};

int get_strings(net_device *dev, void *user)
{
	strings_header h;
	TRY(get(&h, user, sizeof(h)));
	int count = string_set_count(dev, h.set);
	if (count < 0)
		return count;
	if (count >= (1 << 26))
		return -ENOMEM;
	if (h.len && h.len != u32(count))
		count = 0;
	h.len = u32(count);
	u32 bytes = u32(count) * ETH_STRING_LEN;
	u8 *buf = nullptr;
	if (bytes) {
		buf = static_cast<u8 *>(kzalloc(bytes, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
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

int get_sset_info(net_device *dev, void *user)
{
	struct {
		u32 cmd;
		u32 reserved;
		u64 mask;
	} h;
	TRY(get(&h, user, sizeof(h)));
	if (!h.mask)
		return 0;
	u32 counts[64];
	u32 n = 0;
	u64 answer = 0;
	for (u32 set = 0; set < 64; set++) {
		if (!((h.mask >> set) & 1))
			continue;
		int c = string_set_count(dev, set);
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
	u32 blocks[2][4];
	for (u32 i = 0; i < 2; i++) {
		blocks[i][0] = u32(dev->hw_features >> (32 * i));
		blocks[i][1] = u32(dev->wanted_features >> (32 * i));
		blocks[i][2] = u32(dev->features >> (32 * i));
		blocks[i][3] = u32(NEVER_CHANGED >> (32 * i));
	}
	u32 copy = h.size < 2 ? h.size : 2;
	h.cmd = ETHTOOL_CMD_GET_FEATURES;
	h.size = 2;
	TRY(put(user, &h, sizeof(h)));
	return put(static_cast<u8 *>(user) + sizeof(h), blocks, copy * sizeof(blocks[0]));
}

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
			netdev_recompute_features(dev);
			return 0;
		}
	}
	return -EOPNOTSUPP;
}

int rx_ring_count(net_device *dev)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	return ops && ops->rx_ring_count ? ops->rx_ring_count(dev) : -EOPNOTSUPP;
}

/* Receive ring count (0x2d): the classification record's data word. */
int get_rx_rings(net_device *dev, void *user)
{
	u8 rec[192];
	TRY(get(rec, user, sizeof(rec)));
	u32 cmd;
	memcpy(&cmd, rec, 4);
	if (cmd != ETHTOOL_CMD_RX_RINGS)
		return -EINVAL;
	int rings = rx_ring_count(dev);
	if (rings < 0)
		return rings;
	u64 data = u64(rings);
	memcpy(rec + 8, &data, sizeof(data));
	return put(user, rec, sizeof(rec));
}

int get_indirection(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->indirection_size || !ops->read_rx_hashing)
		return -EOPNOTSUPP;
	u32 size = ops->indirection_size(dev);
	if (!size)
		return -EOPNOTSUPP;
	u32 *at = reinterpret_cast<u32 *>(static_cast<u8 *>(user) + 4);
	u32 want;
	TRY(get(&want, at, sizeof(want)));
	TRY(put(at, &size, sizeof(size)));
	if (!want)
		return 0;
	if (want < size)
		return -EINVAL;
	auto *table = static_cast<u32 *>(kcalloc(size, sizeof(u32), GFP_KERNEL));
	if (!table)
		return -ENOMEM;
	ethtool_rxfh_params p = {};
	p.indir = table;
	int err = ops->read_rx_hashing(dev, &p);
	if (!err)
		err = put(static_cast<u8 *>(user) + 8, table, size * sizeof(u32));
	kfree(table);
	return err;
}

int set_indirection(net_device *dev, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops || !ops->indirection_size || !ops->write_rx_hashing)
		return -EOPNOTSUPP;
	u32 size = ops->indirection_size(dev);
	if (!size)
		return -EOPNOTSUPP;
	u32 want;
	TRY(get(&want, static_cast<u8 *>(user) + 4, sizeof(want)));
	if (want && want != size)
		return -EINVAL;
	int rings = rx_ring_count(dev);
	if (rings < 0)
		return rings;
	/* The default spread i mod rings needs a ring, and so does any table. */
	if (!rings)
		return -EINVAL;
	auto *table = static_cast<u32 *>(kcalloc(size, sizeof(u32), GFP_KERNEL));
	if (!table)
		return -ENOMEM;
	int err = 0;
	if (!want) {
		for (u32 i = 0; i < size; i++)
			table[i] = i % u32(rings);
	} else {
		err = get(table, static_cast<u8 *>(user) + 8, size * sizeof(u32));
		for (u32 i = 0; !err && i < size; i++)
			if (table[i] >= u32(rings))
				err = -EINVAL;
	}
	if (!err) {
		ethtool_rxfh_params p = {};
		p.indir = table;
		p.indir_size = size;
		err = ops->write_rx_hashing(dev, &p, nullptr);
	}
	kfree(table);
	return err;
}

int run_command(net_device *dev, u32 cmd, void *user)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	ethtool_value v = {cmd, 0};
	switch (cmd) {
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
		if (w.options & ~cur.supported)
			return -EINVAL;
		if (w.options == cur.options &&
		    !memcmp(w.secure_password, cur.secure_password, sizeof(w.secure_password)))
			return 0;
		return ops->write_wake_on_lan(dev, &w);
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
	case ETHTOOL_CMD_GET_STRINGS:
		return get_strings(dev, user);
	case ETHTOOL_CMD_SSET_INFO:
		return get_sset_info(dev, user);
	case ETHTOOL_CMD_PERM_ADDR: {
		struct {
			u32 cmd;
			u32 size;
		} h;
		TRY(get(&h, user, sizeof(h)));
		if (h.size < dev->addr_len)
			return -ETOOSMALL;
		h.size = dev->addr_len;
		TRY(put(user, &h, sizeof(h)));
		return put(static_cast<u8 *>(user) + sizeof(h), dev->perm_addr, dev->addr_len);
	}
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
		/* No driver here flashes firmware: success with nothing done. */
		return 0;
	case ETHTOOL_CMD_GET_FEATURES:
		return get_features(dev, user);
	case ETHTOOL_CMD_SET_FEATURES:
		return set_features(dev, user);
	case ETHTOOL_CMD_RX_RINGS:
		return get_rx_rings(dev, user);
	case ETHTOOL_CMD_GET_INDIRECTION:
		return get_indirection(dev, user);
	case ETHTOOL_CMD_SET_INDIRECTION:
		return set_indirection(dev, user);
	case ETHTOOL_CMD_TS_INFO: {
		ethtool_ts_info info;
		TRY(ethtool_timestamping_info(dev, &info));
		return put(user, &info, sizeof(info));
	}
	case 0x14 ... 0x19:
	case 0x1e:
	case 0x1f:
	case 0x23:
	case 0x24:
	case 0x2b:
	case 0x2c:
		return feature_group_command(dev, cmd, user);
	default:
		/* Driver information without a driver-information operation or a parent, link
		 * settings without their operation, and every sub-command not built here. */
		return -EOPNOTSUPP;
	}
}

} // namespace

extern "C" {

int ethtool_device_ioctl(net_namespace *net, const char *name, void *user)
{
	u32 cmd;
	TRY(get(&cmd, user, sizeof(cmd)));
	net_device *dev = dev_get_by_name(net, name);
	if (!dev)
		return -ENODEV;
	rtnl_lock();
	int err;
	if (dev->reg_state > NETREG_REGISTERED || dev->dismantle || dev_net(dev) != net) {
		err = -ENODEV;
	} else if (!command_open(cmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN)) {
		err = -EPERM;
	} else if (!netif_device_present(dev)) {
		err = -ENODEV;
	} else {
		const ethtool_operations *ops = dev->ethtool_ops;
		err = ops && ops->begin_call ? ops->begin_call(dev) : 0;
		if (err >= 0) {
			netdev_features before = dev->features;
			err = run_command(dev, cmd, user);
			if (ops && ops->end_call)
				ops->end_call(dev);
			if (dev->features != before)
				netdev_feature_change_event(dev);
		}
	}
	rtnl_unlock();
	dev_put(dev);
	return err;
}

} // extern "C"
