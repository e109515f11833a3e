/*
 * The network test kernel (kimage-net): the shipped kernel plus test
 * equipment that user programs and this file's own checks drive.
 *
 * - The probe family (44): bare datagram sockets on the real socket layer
 *   (sockfs files, the generic options, the device ioctls) with nothing
 *   behind them, so that the socket calls can be tried before any address
 *   family of the system exists.
 * - The linked device pairs "tpair0"-"tpair1" and "tpair2"-"tpair3":
 *   Ethernet-like devices whose transmissions enter the other end's
 *   receive backlog, through a link that loses, duplicates, delays and
 *   reorders frames as a user program sets it (tpair_link.h; two pairs,
 *   so that a namespace between them can route). They have a real
 *   transmit queue length (so pfifo_fast), a carrier that is on while both
 *   ends are up, and a transmit time-out hook that counts; the odd ends
 *   have two transmit queues (so the mq root), tpair0 one with a short
 *   watchdog time-out. Their fake driver answers most device-control
 *   calls from settings it keeps (tpair_ethtool_ops).
 *
 * - A DHCP server behind tpair1 that answers only requests of the class
 *   "norva-test" (the answered autoconfiguration boot).
 *
 * The pair is registered with the other devices; at the last
 * initialisation level the kernel checks, over the pair and lo, that
 * frames cross and are counted, that the multiqueue root sums
 * its children, that the watchdog reports a stopped queue and only that,
 * that a down peer takes the carrier and so leaves the no-op discipline,
 * and that lo drops a frame shorter than an Ethernet header; it prints
 * "net-test: N passed, N failed" and goes on to start /init.
 */
#include <norva/errno.h>
#include <norva/ethtool.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/ip.h>
#include <norva/loopback.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/qdisc.h>
#include <norva/rfkill.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/string.h>
#include <norva/timer.h>

#include "../harness/test_checks.h"
#include "tpair_link.h"

namespace
{

test_checks checks = {"net-test", true, 0, 0};

/* The probe family. */

constexpr int PROBE_FAMILY = 44;

constinit proto probe_proto = [] {
	proto p{};
	p.close = sock_common_close_release;
	p.obj_size = sizeof(sock);
	p.name[0] = 'P', p.name[1] = 'R', p.name[2] = 'O', p.name[3] = 'B', p.name[4] = 'E';
	return p;
}();

int probe_release(socket *s)
{
	sock *sk = s->sk;
	if (!sk)
		return 0;
	s->sk = nullptr;
	sk->prot->close(sk, 0);
	return 0;
}

constexpr socket_family_ops probe_ops = [] {
	socket_family_ops o{};
	o.family = PROBE_FAMILY;
	o.release = probe_release;
	o.bind = sock_bind_unsupported;
	o.connect = sock_connect_unsupported;
	o.socketpair = sock_socketpair_unsupported;
	o.accept = sock_accept_unsupported;
	o.getname = sock_getname_unsupported;
	o.listen = sock_listen_unsupported;
	o.shutdown = sock_shutdown_unsupported;
	o.mmap = sock_mmap_unsupported;
	o.set_peek_off = sock_set_peek_offset;
	return o;
}();

int probe_create(net_namespace *net, socket *s, int protocol, bool kern)
{
	if (s->type != SOCK_TYPE_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol)
		return -EPROTONOSUPPORT;
	sock *sk = sk_alloc(net, PROBE_FAMILY, GFP_KERNEL, &probe_proto, kern);
	if (!sk)
		return -ENOMEM;
	s->ops = &probe_ops;
	sock_init_data(s, sk);
	return 0;
}

constexpr socket_family probe_family = {PROBE_FAMILY, probe_create, nullptr};

/* The linked device pair. */

struct tpair_private {
	net_device *peer;
	tpair_link wire; /* what happens to the frames this end sends */
	int timeouts;
	u32 indirection[8]; /* the fake driver's receive-scaling table */
	/* The fake driver's other settings, as the device-control calls leave them. */
	u32 msglevel;
	u8 eeprom[64];
	ethtool_coalesce coalesce;
	ethtool_ringparam rings;
	ethtool_pauseparam pause;
	ethtool_channels channels;
	ethtool_link_ksettings link;
	ethtool_eee_state eee;
	u32 copybreak;
	u32 priv_flags;
	u32 dump_flag;
	u32 fec;
	u32 identify_steps;
	/* Receive steering: the default key and transforms, hashed fields, rules, queues. */
	u8 key[40];
	u8 hfunc;
	u8 input_xfrm;
	u32 hash_fields[32];
	ethtool_rxnfc rules[4];
	bool rule_used[4];
	ethtool_coalesce queue_coalesce[4];
};

tpair_private *tpair_of(net_device *dev)
{
	return static_cast<tpair_private *>(netdev_priv(dev));
}

/* A frame that crossed the link enters the peer as a fresh receive, or is dropped when the
 * peer is down. */
void tpair_deliver(net_device *dev, skbuff *skb)
{
	net_device *peer = tpair_of(dev)->peer;
	u32 len = skb->len;
	if (!peer || !(peer->flags & IFF_UP)) {
		netdev_core_stats_inc(dev, CORE_TX_DROPPED);
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return;
	}
	skb_scrub_packet(skb, dev_net(dev) != dev_net(peer));
	memset(skb->cb, 0, sizeof(skb->cb));
	skb->protocol = eth_type_trans(skb, peer);
	if (__netif_rx(skb) == 0)
		dev_lstats_add(dev, len);
}

int tpair_xmit(skbuff *skb, net_device *dev)
{
	skb_orphan(skb);
	skb_dst_drop(skb);
	tpair_link_send(&tpair_of(dev)->wire, skb);
	return NETDEV_TX_OK;
}

/* The carrier of both ends is on while both are up. */
void tpair_carrier(net_device *dev)
{
	net_device *peer = tpair_of(dev)->peer;
	bool both = (dev->flags & IFF_UP) && peer && (peer->flags & IFF_UP);
	net_device *ends[2] = {dev, peer};
	for (net_device *d : ends) {
		if (!d)
			continue;
		if (both)
			netif_carrier_on(d);
		else
			netif_carrier_off(d);
	}
}

int tpair_open(net_device *dev)
{
	/* The flag is set after open returns; the carrier is judged as if it were. */
	dev->flags |= IFF_UP;
	tpair_carrier(dev);
	dev->flags &= ~IFF_UP;
	return 0;
}

int tpair_stop(net_device *dev)
{
	tpair_link_flush(&tpair_of(dev)->wire);
	netif_carrier_off(dev);
	if (net_device *peer = tpair_of(dev)->peer)
		netif_carrier_off(peer);
	return 0;
}

void tpair_tx_timeout(net_device *dev, unsigned)
{
	tpair_of(dev)->timeouts++;
}

void tpair_stats64(net_device *dev, netdev_stats64 *stats)
{
	loopback_stats64(dev, stats);
}

/* The link's fault settings (tpair_faults.h), by the device's private requests. */
int tpair_private_ioctl(net_device *dev, ifreq *, void *data, unsigned cmd)
{
	return tpair_link_ioctl(&tpair_of(dev)->wire, data, cmd);
}

constexpr net_device_operations tpair_ops = [] {
	net_device_operations o{};
	o.open = tpair_open;
	o.stop = tpair_stop;
	o.start_xmit = tpair_xmit;
	o.set_mac_address = eth_mac_addr;
	o.tx_timeout = tpair_tx_timeout;
	o.get_stats64 = tpair_stats64;
	o.siocdevprivate = tpair_private_ioctl;
	return o;
}();

/* Fake device-control operations: an 8-entry indirection table over 2 receive rings on
 * tpair1 and none on tpair0 (whose driver reports no rings). */
int tpair_rx_rings(net_device *dev)
{
	return dev->name[5] == '1' ? 2 : 0;
}

u32 tpair_indirection_size(net_device *)
{
	return 8;
}

u32 tpair_key_size(net_device *)
{
	return 40;
}

int tpair_read_hashing(net_device *dev, ethtool_rxfh_params *p)
{
	tpair_private *t = tpair_of(dev);
	if (p->indir)
		memcpy(p->indir, t->indirection, sizeof(t->indirection));
	if (p->key)
		memcpy(p->key, t->key, sizeof(t->key));
	p->hfunc = t->hfunc;
	p->input_xfrm = t->input_xfrm;
	return 0;
}

int tpair_write_hashing(net_device *dev, ethtool_rxfh_params *p, void *)
{
	tpair_private *t = tpair_of(dev);
	if (p->indir)
		memcpy(t->indirection, p->indir, sizeof(t->indirection));
	if (p->key)
		memcpy(t->key, p->key, sizeof(t->key));
	if (p->hfunc)
		t->hfunc = p->hfunc;
	if (p->input_xfrm != 255)
		t->input_xfrm = p->input_xfrm;
	return 0;
}

int tpair_get_fields(net_device *dev, ethtool_rxfh_fields *f)
{
	if (f->flow_type >= 32)
		return -EINVAL;
	f->data = tpair_of(dev)->hash_fields[f->flow_type];
	return 0;
}

int tpair_set_fields(net_device *dev, const ethtool_rxfh_fields *f, void *)
{
	if (f->flow_type >= 32)
		return -EINVAL;
	tpair_of(dev)->hash_fields[f->flow_type] = f->data;
	return 0;
}

/* Up to four classification rules at locations 0-3; location 0xffffffff picks one. */
int tpair_get_rules(net_device *dev, ethtool_rxnfc *rec, u32 *ids)
{
	tpair_private *t = tpair_of(dev);
	u32 n = 0;
	for (bool used : t->rule_used)
		n += used;
	switch (rec->cmd) {
	case 0x2e:
		rec->rule_cnt = n;
		rec->data = 4;
		return 0;
	case 0x2f:
		if (rec->fs.location >= 4 || !t->rule_used[rec->fs.location])
			return -ENOENT;
		*rec = t->rules[rec->fs.location];
		rec->cmd = 0x2f;
		return 0;
	case 0x30: {
		if (rec->rule_cnt < n)
			return -EMSGSIZE;
		u32 k = 0;
		for (u32 i = 0; i < 4; i++)
			if (t->rule_used[i])
				ids[k++] = i;
		rec->rule_cnt = n;
		rec->data = 4;
		return 0;
	}
	default:
		return -EOPNOTSUPP;
	}
}

int tpair_set_rule(net_device *dev, ethtool_rxnfc *rec)
{
	tpair_private *t = tpair_of(dev);
	u32 at = rec->fs.location;
	if (rec->cmd == 0x31) {
		if (at >= 4 || !t->rule_used[at])
			return -ENOENT;
		t->rule_used[at] = false;
		return 0;
	}
	if (at == 0xffffffffu)
		for (at = 0; at < 4 && t->rule_used[at]; at++) {
		}
	if (at >= 4)
		return -ENOSPC;
	rec->fs.location = at;
	t->rules[at] = *rec;
	t->rules[at].flow_type = rec->fs.flow_type;
	t->rule_used[at] = true;
	return 0;
}

int tpair_create_context(net_device *, ethtool_rxfh_context *ctx, const ethtool_rxfh_params *p,
			 void *)
{
	/* A context without a key of its own gets the system's default key. */
	if (!p->key)
		ethtool_default_hash_key(ethtool_context_key(ctx), 40);
	return 0;
}

int tpair_modify_context(net_device *, ethtool_rxfh_context *, const ethtool_rxfh_params *, void *)
{
	return 0;
}

int tpair_remove_context(net_device *, ethtool_rxfh_context *, u32, void *)
{
	return 0;
}

int tpair_get_queue_coalesce(net_device *dev, u32 queue, ethtool_coalesce *c)
{
	if (queue >= 4)
		return -EINVAL;
	memcpy(c->params, tpair_of(dev)->queue_coalesce[queue].params, sizeof(c->params));
	return 0;
}

int tpair_set_queue_coalesce(net_device *dev, u32 queue, ethtool_coalesce *c)
{
	if (queue >= 4)
		return -EINVAL;
	tpair_of(dev)->queue_coalesce[queue] = *c;
	return 0;
}

void tpair_driver_info(net_device *, ethtool_driver_info *info)
{
	(void)strscpy(info->driver, "tpair", sizeof(info->driver));
	(void)strscpy(info->fw_version, "1.2", sizeof(info->fw_version));
}

int tpair_regs_len(net_device *)
{
	return 16;
}

void tpair_regs(net_device *dev, ethtool_regs *regs, void *buf)
{
	regs->version = 7;
	for (u32 i = 0; i < 16; i++)
		static_cast<u8 *>(buf)[i] = u8(0xa0 + i + dev->ifindex);
}

u32 tpair_get_msglevel(net_device *dev)
{
	return tpair_of(dev)->msglevel;
}

void tpair_set_msglevel(net_device *dev, u32 level)
{
	tpair_of(dev)->msglevel = level;
}

int tpair_eeprom_len(net_device *)
{
	return 64;
}

int tpair_read_eeprom(net_device *dev, ethtool_eeprom *ee, u8 *buf)
{
	memcpy(buf, tpair_of(dev)->eeprom + ee->offset, ee->len);
	return 0;
}

int tpair_write_eeprom(net_device *dev, ethtool_eeprom *ee, u8 *buf)
{
	memcpy(tpair_of(dev)->eeprom + ee->offset, buf, ee->len);
	return 0;
}

int tpair_get_coalesce(net_device *dev, ethtool_coalesce *c, void *, void *)
{
	memcpy(c->params, tpair_of(dev)->coalesce.params, sizeof(c->params));
	return 0;
}

int tpair_set_coalesce(net_device *dev, ethtool_coalesce *c, void *, void *)
{
	tpair_of(dev)->coalesce = *c;
	return 0;
}

void tpair_get_rings(net_device *dev, ethtool_ringparam *r, ethtool_ring_extension *, void *)
{
	const ethtool_ringparam &k = tpair_of(dev)->rings;
	r->rx_max_pending = r->tx_max_pending = 512;
	r->rx_pending = k.rx_pending;
	r->tx_pending = k.tx_pending;
}

int tpair_set_rings(net_device *dev, ethtool_ringparam *r, ethtool_ring_extension *, void *)
{
	tpair_of(dev)->rings = *r;
	return 0;
}

void tpair_get_pause(net_device *dev, ethtool_pauseparam *p)
{
	p->autoneg = tpair_of(dev)->pause.autoneg;
	p->rx_pause = tpair_of(dev)->pause.rx_pause;
	p->tx_pause = tpair_of(dev)->pause.tx_pause;
}

int tpair_set_pause(net_device *dev, ethtool_pauseparam *p)
{
	tpair_of(dev)->pause = *p;
	return 0;
}

/* Two self tests, two statistics: their names are the driver's own strings. */
int tpair_sset_count(net_device *, int set)
{
	return set == int(ETH_SS_TEST) || set == int(ETH_SS_STATS) ? 2 : -EOPNOTSUPP;
}

void tpair_strings(net_device *, u32 set, u8 *buf)
{
	if (set == ETH_SS_TEST) {
		ethtool_puts(&buf, "loop (offline)");
		ethtool_puts(&buf, "a name far longer than the thirty-two bytes of a slot");
	} else {
		for (int i = 0; i < 2; i++)
			ethtool_sprintf(&buf, "queue_%d_frames", i);
	}
}

void tpair_self_test(net_device *dev, ethtool_test *t, u64 *results)
{
	/* The device is marked as testing while the driver runs its tests. */
	results[0] = (dev->state >> NETDEV_STATE_TESTING) & 1 ? 0 : 1;
	results[1] = t->flags;
}

void tpair_stats(net_device *dev, ethtool_stats *, u64 *values)
{
	values[0] = u64(dev->ifindex) << 32 | 1;
	values[1] = 2;
}

/* A blink rate of 1: on, off, on, off ... for the seconds asked. */
int tpair_identify(net_device *dev, int state)
{
	if (state == ETHTOOL_ID_ACTIVE)
		tpair_of(dev)->identify_steps = 0;
	else if (state == ETHTOOL_ID_ON || state == ETHTOOL_ID_OFF)
		tpair_of(dev)->identify_steps++;
	return state == ETHTOOL_ID_ACTIVE ? 1 : 0;
}

u32 tpair_get_priv_flags(net_device *dev)
{
	return tpair_of(dev)->priv_flags;
}

int tpair_set_priv_flags(net_device *dev, u32 flags)
{
	if (flags & ~3u)
		return -EINVAL;
	tpair_of(dev)->priv_flags = flags;
	return 0;
}

/* The reset clears the bits of what it reset: here only the lowest component. */
int tpair_reset(net_device *, u32 *flags)
{
	*flags &= ~1u;
	return 0;
}

void tpair_get_channels(net_device *dev, ethtool_channels *ch)
{
	const ethtool_channels &k = tpair_of(dev)->channels;
	ch->max_combined = 2;
	ch->combined_count = k.combined_count;
}

int tpair_set_channels(net_device *dev, ethtool_channels *ch)
{
	tpair_of(dev)->channels = *ch;
	return 0;
}

int tpair_get_dump_flag(net_device *dev, ethtool_dump *d)
{
	d->version = 1;
	d->flag = tpair_of(dev)->dump_flag;
	d->len = 8;
	return 0;
}

int tpair_get_dump_data(net_device *, ethtool_dump *d, void *buf)
{
	memset(buf, 0x5d, d->len);
	return 0;
}

int tpair_set_dump(net_device *dev, ethtool_dump *d)
{
	tpair_of(dev)->dump_flag = d->flag;
	return 0;
}

int tpair_get_eee(net_device *dev, ethtool_eee_state *eee)
{
	*eee = tpair_of(dev)->eee;
	eee->supported[0] = 1u << 5; /* 1000baseT/Full */
	eee->supported[1] = 1u << 8; /* a mode past the legacy word */
	return 0;
}

int tpair_set_eee(net_device *dev, ethtool_eee_state *eee)
{
	tpair_of(dev)->eee = *eee;
	return 0;
}

int tpair_get_tunable(net_device *dev, const ethtool_tunable *t, void *data)
{
	if (t->id != 1)
		return -EOPNOTSUPP;
	memcpy(data, &tpair_of(dev)->copybreak, 4);
	return 0;
}

int tpair_set_tunable(net_device *dev, const ethtool_tunable *t, const void *data)
{
	if (t->id != 1)
		return -EOPNOTSUPP;
	memcpy(&tpair_of(dev)->copybreak, data, 4);
	return 0;
}

/* 1000baseT/Full over twisted pair, autonegotiated; 10000baseT/Full (bit 12) supported too. */
int tpair_get_link(net_device *dev, ethtool_link_ksettings *ks)
{
	*ks = tpair_of(dev)->link;
	ks->supported[0] = (1u << 5) | (1u << 12) | (1u << 6);
	ks->supported[1] = 1u << 9;     /* a mode past the legacy word (41) */
	ks->supported[3] = 0xe0000000u; /* never-used bits, cleared on the way out */
	ks->base.speed = 1000;
	ks->base.duplex = 1;
	ks->base.port = 0; /* twisted pair */
	return 0;
}

int tpair_set_link(net_device *dev, const ethtool_link_ksettings *ks)
{
	tpair_of(dev)->link = *ks;
	return 0;
}

int tpair_get_fec(net_device *dev, ethtool_fecparam *f)
{
	f->fec = tpair_of(dev)->fec;
	f->active_fec = 1u << 2;
	return 0;
}

int tpair_set_fec(net_device *dev, ethtool_fecparam *f)
{
	tpair_of(dev)->fec = f->fec;
	return 0;
}

constexpr ethtool_operations tpair_ethtool_ops = [] {
	ethtool_operations e{};
	e.supported_coalesce_params = 0x3; /* the first two parameters */
	e.rxfh_input_transforms = 1;       /* symmetric XOR only */
	e.cap_flags = ETHTOOL_CAP_PER_CONTEXT_HASH_FIELDS | ETHTOOL_CAP_PER_CONTEXT_KEY;
	e.rxfh_max_contexts = 4;
	e.read_driver_info = tpair_driver_info;
	e.register_dump_length = tpair_regs_len;
	e.read_register_dump = tpair_regs;
	e.read_message_level = tpair_get_msglevel;
	e.write_message_level = tpair_set_msglevel;
	e.read_link_state = ethtool_op_get_link;
	e.eeprom_length = tpair_eeprom_len;
	e.read_eeprom = tpair_read_eeprom;
	e.write_eeprom = tpair_write_eeprom;
	e.read_coalescing = tpair_get_coalesce;
	e.write_coalescing = tpair_set_coalesce;
	e.read_ring_sizes = tpair_get_rings;
	e.write_ring_sizes = tpair_set_rings;
	e.read_pause = tpair_get_pause;
	e.write_pause = tpair_set_pause;
	e.run_self_test = tpair_self_test;
	e.fill_strings = tpair_strings;
	e.identify_device = tpair_identify;
	e.read_statistics = tpair_stats;
	e.read_private_flags = tpair_get_priv_flags;
	e.write_private_flags = tpair_set_priv_flags;
	e.string_set_count = tpair_sset_count;
	e.reset_components = tpair_reset;
	e.read_timestamping_info = ethtool_op_get_ts_info;
	e.rx_ring_count = tpair_rx_rings;
	e.indirection_size = tpair_indirection_size;
	e.read_rx_hashing = tpair_read_hashing;
	e.write_rx_hashing = tpair_write_hashing;
	e.hash_key_size = tpair_key_size;
	e.read_hash_fields = tpair_get_fields;
	e.write_hash_fields = tpair_set_fields;
	e.read_rx_classification = tpair_get_rules;
	e.write_rx_classification = tpair_set_rule;
	e.create_hashing_context = tpair_create_context;
	e.modify_hashing_context = tpair_modify_context;
	e.remove_hashing_context = tpair_remove_context;
	e.read_queue_coalescing = tpair_get_queue_coalesce;
	e.write_queue_coalescing = tpair_set_queue_coalesce;
	e.read_channels = tpair_get_channels;
	e.write_channels = tpair_set_channels;
	e.read_dump_header = tpair_get_dump_flag;
	e.read_dump_data = tpair_get_dump_data;
	e.write_dump_flag = tpair_set_dump;
	e.read_eee = tpair_get_eee;
	e.write_eee = tpair_set_eee;
	e.read_tunable = tpair_get_tunable;
	e.write_tunable = tpair_set_tunable;
	e.read_link_settings = tpair_get_link;
	e.write_link_settings = tpair_set_link;
	e.read_fec = tpair_get_fec;
	e.write_fec = tpair_set_fec;
	return e;
}();

void tpair_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &tpair_ops;
	dev->ethtool_ops = &tpair_ethtool_ops;
	dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
}

/* Two pairs: tpair0-tpair1 and tpair2-tpair3. */
net_device *tpair[4];

int tpair_make(void)
{
	for (int i = 0; i < 4; i++) {
		char name[IFNAMSIZ] = "tpair0";
		name[5] = char('0' + i);
		tpair[i] = netdev_alloc(sizeof(tpair_private), name, NET_NAME_USER, tpair_setup,
					u32(i % 2 + 1), 1);
		if (!tpair[i])
			return -ENOMEM;
		tpair_of(tpair[i])->channels.combined_count = 1;
		tpair_link_init(&tpair_of(tpair[i])->wire, tpair[i], tpair_deliver);
		const u8 addr[ETH_ALEN] = {0x02, 0x70, 0x61, 0x69, 0x72, u8(i)};
		memcpy(tpair[i]->dev_addr, addr, ETH_ALEN);
	}
	tpair[0]->watchdog_timeo = 500;
	for (int i = 0; i < 4; i++)
		tpair_of(tpair[i])->peer = tpair[i ^ 1];
	for (net_device *d : tpair) {
		netif_carrier_off(d);
		int err = register_netdev(d);
		if (err)
			return err;
	}
	return 0;
}

/* The boot checks. */

struct seen_frames {
	int count;
	u32 bytes;
	net_device *dev;
};
seen_frames seen;

int count_frame(skbuff *skb, net_device *dev, packet_type_handler *, net_device *)
{
	if (dev == seen.dev) {
		seen.count++;
		seen.bytes += skb->len;
	}
	sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
	return 0;
}

packet_type_handler test_handler = [] {
	packet_type_handler h{};
	h.type = cpu_to_be16(0x88b5);
	h.func = count_frame;
	return h;
}();

skbuff *test_frame(net_device *dev, u32 payload)
{
	net_device *to = tpair_of(dev)->peer;
	skbuff *skb = __alloc_skb(payload + ETH_HLEN + 32, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	memset(skb_put(skb, payload + ETH_HLEN), 0x5a, payload + ETH_HLEN);
	auto *eth = reinterpret_cast<u8 *>(skb->data);
	memcpy(eth, to->dev_addr, ETH_ALEN);
	memcpy(eth + ETH_ALEN, dev->dev_addr, ETH_ALEN);
	eth[12] = 0x88, eth[13] = 0xb5;
	skb->dev = dev;
	skb->protocol = cpu_to_be16(0x88b5);
	return skb;
}

void run_softirqs(void)
{
	local_bh_disable();
	local_bh_enable();
}

void pair_checks(void)
{
	rtnl_lock();
	int err = dev_open(tpair[0]);
	rtnl_unlock();
	test_check(checks, "tpair0 opens", err == 0);
	test_check(checks, "one end up has no carrier", !netif_carrier_ok(tpair[0]));
	linkwatch_run_queue();
	test_check(checks, "without carrier the queue keeps noop",
		   tpair[0]->tx[0].qdisc_active == &qdisc_noop_instance);
	rtnl_lock();
	err = dev_open(tpair[1]);
	rtnl_unlock();
	linkwatch_run_queue();
	test_check(checks, "both up have carrier",
		   err == 0 && netif_carrier_ok(tpair[0]) && netif_carrier_ok(tpair[1]));
	test_check(checks, "pfifo_fast over the real queue length",
		   tpair[0]->tx[0].qdisc_active->ops == &pfifo_fast_ops);
	/* Counts are taken as differences: start-up autoconfiguration may have used the pair. */
	netdev_stats64 st0 = {};
	dev_get_stats(tpair[0], &st0);
	seen = {0, 0, tpair[1]};
	dev_add_pack(&test_handler);
	for (int i = 0; i < 3; i++)
		(void)dev_queue_xmit(test_frame(tpair[0], 100));
	run_softirqs();
	test_check(checks, "three frames reach tpair1", seen.count == 3 && seen.bytes == 300);
	netdev_stats64 st = {};
	dev_get_stats(tpair[0], &st);
	test_check(checks, "tpair0 counts what it sent",
		   st.tx_packets - st0.tx_packets == 3 &&
		       st.tx_bytes - st0.tx_bytes == 3 * (100 + ETH_HLEN));
	/* tpair1's root is mq with a pfifo_fast child a queue, and sums them. */
	qdisc *root = tpair[1]->qdisc;
	test_check(checks, "two queues get the multiqueue root",
		   root && root->ops == &mq_qdisc_ops &&
		       tpair[1]->tx[0].qdisc_sleeping->ops == &pfifo_fast_ops &&
		       tpair[1]->tx[1].qdisc_sleeping->ops == &pfifo_fast_ops);
	u64 root_before = root && root->ops->dump(root, nullptr) == 0 ? root->bstats.packets : 0;
	seen = {0, 0, tpair[0]};
	for (u32 i = 0; i < 4; i++) {
		skbuff *skb = test_frame(tpair[1], 60);
		skb->hash = i;
		(void)dev_queue_xmit(skb);
	}
	run_softirqs();
	bool summed =
	    root && root->ops->dump(root, nullptr) == 0 && root->bstats.packets - root_before == 4;
	test_check(checks, "four frames back, summed over both queues", seen.count == 4 && summed);
	/* The watchdog: quiet while the queue runs, a report once it stays stopped. */
	msleep(1500);
	test_check(checks, "no time-out on a running queue", tpair_of(tpair[0])->timeouts == 0);
	netif_tx_stop_queue(&tpair[0]->tx[0]);
	/* The watchdog looks once a second; a frame sent just before the stop (IPv6 sends
	 * solicitations on its own) puts the report off to a later look. */
	for (int i = 0; i < 30 && !tpair_of(tpair[0])->timeouts; i++)
		msleep(100);
	test_check(checks, "a stopped queue times out",
		   tpair_of(tpair[0])->timeouts >= 1 && tpair[0]->tx[0].trans_timeout >= 1);
	netif_tx_wake_queue(&tpair[0]->tx[0]);
	rtnl_lock();
	dev_close(tpair[1]);
	rtnl_unlock();
	linkwatch_run_queue();
	test_check(checks, "the peer down takes the carrier",
		   !netif_carrier_ok(tpair[0]) &&
		       tpair[0]->tx[0].qdisc_active == &qdisc_noop_instance);
	rtnl_lock();
	err = dev_open(tpair[1]);
	rtnl_unlock();
	linkwatch_run_queue();
	test_check(checks, "the carrier comes back", err == 0 && netif_carrier_ok(tpair[0]));
	dev_remove_pack(&test_handler);
}

void loopback_checks(void)
{
	net_device *lo = init_net.loopback_dev;
	test_check(checks, "lo is interface 1", lo && lo->ifindex == 1);
	if (!lo)
		return;
	rtnl_lock();
	int err = dev_open(lo);
	rtnl_unlock();
	netdev_stats64 before = {}, after = {};
	dev_get_stats(lo, &before);
	u32 dropped = u32(atomic_read(&lo->core_stats.tx_dropped));
	skbuff *skb = __alloc_skb(64, GFP_KERNEL);
	memset(skb_put(skb, 12), 0, 12);
	skb->dev = lo;
	(void)dev_queue_xmit(skb);
	run_softirqs();
	dev_get_stats(lo, &after);
	test_check(checks, "lo drops a 12-byte frame and counts it",
		   err == 0 && after.tx_packets == before.tx_packets &&
		       u32(atomic_read(&lo->core_stats.tx_dropped)) == dropped + 1);
}

/* Two radio switches for the user programs: a wireless one that follows requests, and a
 * Bluetooth one whose driver refuses to be blocked, so that a failed set-block call can be seen
 * to keep the old state. */
struct test_radio {
	bool blocked;
	bool refuses;
};
test_radio radio = {false, false}, stuck_radio = {false, true};

int radio_set_block(void *data, bool blocked)
{
	auto *r = static_cast<test_radio *>(data);
	if (blocked && r->refuses)
		return -EBUSY;
	r->blocked = blocked;
	return 0;
}

constexpr rfkill_switch_ops radio_ops = {nullptr, nullptr, radio_set_block};

void radio_checks()
{
	rfkill_switch *sw =
	    rfkill_alloc("tpair-radio", nullptr, RFKILL_TYPE_WLAN, &radio_ops, &radio);
	test_check(checks, "the test radio switch registers", sw && rfkill_register(sw) == 0);
	test_check(checks, "a registered switch is unblocked by default",
		   sw && !rfkill_blocked(sw));
	rfkill_switch *stuck =
	    rfkill_alloc("tpair-stuck", nullptr, RFKILL_TYPE_BLUETOOTH, &radio_ops, &stuck_radio);
	test_check(checks, "the refusing switch registers", stuck && rfkill_register(stuck) == 0);
}

/* A polled switch, preset and named before registration, then taken away again. */
int radio_polls;
test_radio polled_radio = {false, false};

void radio_poll(rfkill_switch *, void *)
{
	radio_polls++;
}

constexpr rfkill_switch_ops polled_ops = {radio_poll, nullptr, radio_set_block};

void polled_radio_checks()
{
	rfkill_switch *sw =
	    rfkill_alloc("tpair-polled", nullptr, RFKILL_TYPE_GPS, &polled_ops, &polled_radio);
	if (!sw) {
		test_check(checks, "the polled switch is made", false);
		return;
	}
	rfkill_preset_soft_state(sw, true);
	rfkill_set_led_name(sw, "tpair-polled-led");
	test_check(checks, "the polled switch registers", rfkill_register(sw) == 0);
	msleep(20);
	test_check(checks, "a preset switch is persistent and keeps its soft block",
		   sw->persistent && rfkill_blocked(sw) && !polled_radio.blocked);
	test_check(checks, "the switch's trigger takes the name set before registration",
		   !strcmp(sw->led_trigger.name, "tpair-polled-led"));
	rfkill_set_both_states(sw, false, true);
	test_check(checks, "both states: hard blocked",
		   rfkill_blocked(sw) && (sw->state & RFKILL_BLOCK_HW) &&
		       !(sw->state & RFKILL_BLOCK_SW));
	rfkill_set_both_states(sw, false, false);
	test_check(checks, "both states: unblocked", !rfkill_blocked(sw));
	test_check(checks, "no poll before its 5 s period", radio_polls == 0);
	rfkill_pause_polling(sw);
	rfkill_resume_polling(sw);
	msleep(20);
	test_check(checks, "resumed polling polls at once, then waits its period",
		   radio_polls == 1);
	rfkill_pause_polling(sw);
	rfkill_unregister(sw);
	rfkill_destroy(sw);
}

/*
 * A DHCP server behind tpair1 for the autoconfiguration boot: requests from
 * tpair0 that carry the class identifier "norva-test" get an offer of
 * 10.0.0.5/24 (server and gateway 10.0.0.1, name server 10.0.0.53), and the
 * request that follows gets the acknowledgement. Other frames are left alone.
 */
constexpr char DHCP_TEST_CLASS[] = "norva-test";

void dhcp_option(u8 *&e, u8 code, const void *data, u8 len)
{
	*e++ = code;
	*e++ = len;
	memcpy(e, data, len);
	e += len;
}

int dhcp_serve(skbuff *skb, net_device *dev, packet_type_handler *, net_device *)
{
	const u8 *p = skb->data;
	u8 type = 0;
	bool ours = false;
	if (dev == tpair[1] && skb->len >= 576 && !skb_is_nonlinear(skb) && p[9] == 17 &&
	    p[21] == 68 && p[23] == 67 && p[28] == 1) {
		const u8 *v = p + 28 + 236, *end = p + 576;
		for (const u8 *o = v + 4; o + 2 <= end && *o != 255; o += *o ? 2 + o[1] : 1) {
			if (!*o)
				continue;
			if (o[0] == 53 && o[1] == 1)
				type = o[2];
			if (o[0] == 60 && o[1] == sizeof(DHCP_TEST_CLASS) - 1 &&
			    !memcmp(o + 2, DHCP_TEST_CLASS, o[1]))
				ours = true;
		}
	}
	if (!ours || (type != 1 && type != 3)) {
		skb_free_now(skb);
		return 0;
	}
	skbuff *r = __alloc_skb(576 + ETH_HLEN + 32, GFP_ATOMIC);
	if (r) {
		skb_reserve(r, 32 + ETH_HLEN);
		skb_reset_network_header(r);
		u8 *q = static_cast<u8 *>(skb_put(r, 576));
		memset(q, 0, 576);
		auto *h = reinterpret_cast<ipv4_header *>(q);
		h->version_ihl = 0x45;
		h->tot_len = cpu_to_be16(576);
		h->ttl = 64;
		h->protocol = 17;
		h->saddr = cpu_to_be32(0x0a000001);
		h->daddr = cpu_to_be32(0xffffffff);
		ip_send_check(h);
		q[21] = 67, q[23] = 68, q[24] = 556 >> 8, q[25] = 556 & 0xff;
		u8 *b = q + 28;
		b[0] = 2, b[1] = 1, b[2] = 6;
		memcpy(b + 4, p + 32, 4);   /* transaction */
		memcpy(b + 28, p + 56, 16); /* client hardware address */
		const be32 yours = cpu_to_be32(0x0a000005), server = cpu_to_be32(0x0a000001),
			   mask = cpu_to_be32(0xffffff00), ns = cpu_to_be32(0x0a000035);
		memcpy(b + 16, &yours, 4);
		memcpy(b + 20, &server, 4);
		u8 *e = b + 236;
		const u8 cookie[4] = {99, 130, 83, 99};
		memcpy(e, cookie, 4);
		e += 4;
		u8 reply = type == 1 ? 2 : 5;
		dhcp_option(e, 53, &reply, 1);
		dhcp_option(e, 54, &server, 4);
		dhcp_option(e, 1, &mask, 4);
		dhcp_option(e, 3, &server, 4);
		dhcp_option(e, 6, &ns, 4);
		*e = 255;
		r->dev = dev;
		r->protocol = cpu_to_be16(ETH_P_IP);
		if (dev->header_ops->create(r, dev, ETH_P_IP, dev->broadcast, dev->dev_addr,
					    r->len) < 0)
			skb_free_now(r);
		else
			(void)dev_queue_xmit(r);
	}
	skb_free_now(skb);
	return 0;
}

packet_type_handler dhcp_server = [] {
	packet_type_handler h{};
	h.type = cpu_to_be16(ETH_P_IP);
	h.func = dhcp_serve;
	return h;
}();

int pair_error;

/* The pair exists with the devices, before the late start-up calls (start-up
 * autoconfiguration among them) look for devices. */
int net_test_pair(void)
{
	pair_error = tpair_make();
	if (!pair_error) {
		dhcp_server.dev = tpair[1];
		dev_add_pack(&dhcp_server);
	}
	return 0;
}

int net_test_start(void)
{
	int err = sock_register(&probe_family);
	if (!err)
		err = proto_register(&probe_proto, true);
	test_check(checks, "the probe family registers", err == 0);
	test_check(checks, "the device pair registers", pair_error == 0);
	if (!pair_error)
		pair_checks();
	loopback_checks();
	radio_checks();
	polled_radio_checks();
	test_checks_report(checks);
	return 0;
}

} // namespace

device_initcall(net_test_pair);
late_initcall(net_test_start);
