/*
 * The device-control ioctl on tpair0, whose fake driver keeps what it is
 * told: driver information, registers, the EEPROM by chunks, coalescing,
 * ring sizes, pause, self tests, strings and statistics, identify, reset,
 * channels, dumps, energy-efficient Ethernet, tunables, link settings in
 * both forms, FEC and private flags; on tpair1 the receive steering: hash
 * fields, rules, scaling contexts and the channel-count check; coalescing
 * per queue; the rights; and the refusals.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "packet_common.h"

namespace
{

struct ifreq_data {
	char name[16];
	void *data;
	char pad[12];
};

int control_on(int fd, const char *dev, void *record)
{
	ifreq_data r = {};
	strcpy(r.name, dev);
	r.data = record;
	int n = ioctl(fd, 0x8946, &r);
	return n < 0 ? -errno : n;
}

int control(int fd, void *record)
{
	return control_on(fd, "tpair0", record);
}

/* The classification record: 192 bytes, rule ids from offset 188. */
struct rxnfc {
	unsigned cmd, flow_type;
	unsigned long long data;
	unsigned fs_flow_type;
	unsigned char h_u[52], h_ext[20], m_u[52], m_ext[20];
	unsigned pad;
	unsigned long long ring_cookie;
	unsigned location, pad2;
	unsigned rule_cnt;
	unsigned ids[5];
};
static_assert(__builtin_offsetof(rxnfc, ring_cookie) == 168);
static_assert(__builtin_offsetof(rxnfc, rule_cnt) == 184);

constexpr unsigned FLOW_RSS = 1u << 29;

rxnfc nfc(unsigned cmd, unsigned flow_type = 0, unsigned long long data = 0)
{
	rxnfc r;
	memset(&r, 0, sizeof(r));
	r.cmd = cmd;
	r.flow_type = flow_type;
	r.data = data;
	return r;
}

int steer(int fd, rxnfc *r)
{
	return control_on(fd, "tpair1", r);
}

/* The scaling record: a 24-byte header, 8 entries, then a 40-byte key. */
struct scaling {
	unsigned cmd, context, indir_size, key_size;
	unsigned char hfunc, input_xfrm, rsvd8[2];
	unsigned rsvd32;
	unsigned table[8];
	unsigned char key[40];
};

scaling scl(unsigned cmd, unsigned context = 0, unsigned indir = 0, unsigned key = 0,
	    unsigned char hfunc = 0, unsigned char xfrm = 0)
{
	scaling r;
	memset(&r, 0, sizeof(r));
	r.cmd = cmd;
	r.context = context;
	r.indir_size = indir;
	r.key_size = key;
	r.hfunc = hfunc;
	r.input_xfrm = xfrm;
	return r;
}

int scale(int fd, scaling *s)
{
	return control_on(fd, "tpair1", s);
}

void information(int fd)
{
	unsigned info[49] = {0x03};
	CHECK(control(fd, info) == 0 && info[0] == 3);
	const char *text = reinterpret_cast<const char *>(info + 1);
	CHECK(strcmp(text, "tpair") == 0 && strcmp(text + 64, "1.2") == 0 && text[32] != 0);
	/* Counts: private flags, statistics, tests, EEPROM and register dump lengths. */
	CHECK(info[44] == 0 && info[45] == 2 && info[46] == 2 && info[47] == 64 && info[48] == 16);

	unsigned char regs[12 + 32] = {};
	unsigned hdr[3] = {0x04, 0, 32};
	memcpy(regs, hdr, sizeof(hdr));
	CHECK(control(fd, regs) == 0);
	memcpy(hdr, regs, sizeof(hdr));
	/* The length comes back lowered to the dump's 16 bytes. */
	CHECK(hdr[1] == 7 && hdr[2] == 16 && regs[12] == (0xa0 + 0 + 2) && regs[12 + 16] == 0);

	unsigned level[2] = {0x08, 0x15};
	CHECK(control(fd, level) == 0);
	unsigned got[2] = {0x07, 0};
	CHECK(control(fd, got) == 0 && got[1] == 0x15);
	unsigned priv[2] = {0x28, 4};
	CHECK(control(fd, priv) == -EINVAL);
	priv[1] = 2;
	CHECK(control(fd, priv) == 0);
	unsigned priv_got[2] = {0x27, 0};
	CHECK(control(fd, priv_got) == 0 && priv_got[1] == 2);
}

void eeprom(int fd)
{
	unsigned char rec[16 + 64];
	unsigned h[4] = {0x0c, 0, 10, 20};
	memcpy(rec, h, sizeof(h));
	for (int i = 0; i < 20; i++)
		rec[16 + i] = (unsigned char)(i + 1);
	CHECK(control(fd, rec) == 0);
	unsigned r[4] = {0x0b, 0, 8, 16};
	memcpy(rec, r, sizeof(r));
	CHECK(control(fd, rec) == 0);
	memcpy(r, rec, sizeof(r));
	CHECK(r[2] == 8 && r[3] == 16 && rec[16] == 0 && rec[16 + 2] == 1 && rec[16 + 15] == 14);
	/* Past the end, wrapping, and empty reads are refused. */
	unsigned bad[][4] = {
	    {0x0b, 0, 60, 8}, {0x0b, 0, 0xfffffff0u, 0x20}, {0x0b, 0, 0, 0}, {0x0c, 0, 63, 2}};
	for (auto &b : bad) {
		memcpy(rec, b, sizeof(b));
		CHECK(control(fd, rec) == -EINVAL);
	}
}

void settings(int fd)
{
	/* Coalescing: the driver supports the first two parameters only. */
	unsigned co[23] = {0x0f, 10, 20};
	CHECK(control(fd, co) == 0);
	unsigned co_got[23] = {0x0e};
	CHECK(control(fd, co_got) == 0 && co_got[0] == 0x0e && co_got[1] == 10 && co_got[2] == 20);
	unsigned co_bad[23] = {0x0f, 1, 0, 3};
	CHECK(control(fd, co_bad) == -EOPNOTSUPP);

	unsigned rings[9] = {0x11, 0, 0, 0, 0, 256, 0, 0, 128};
	CHECK(control(fd, rings) == 0);
	unsigned rings_got[9] = {0x10};
	CHECK(control(fd, rings_got) == 0 && rings_got[1] == 512 && rings_got[5] == 256 &&
	      rings_got[8] == 128);
	unsigned rings_bad[9] = {0x11, 0, 0, 0, 0, 513};
	CHECK(control(fd, rings_bad) == -EINVAL);

	unsigned pause[4] = {0x13, 1, 1, 0};
	CHECK(control(fd, pause) == 0);
	unsigned pause_got[4] = {0x12};
	CHECK(control(fd, pause_got) == 0 && pause_got[1] == 1 && pause_got[2] == 1 &&
	      pause_got[3] == 0);

	/* Channels: repeating the counts succeeds; too many or none at all are refused. */
	unsigned ch[9] = {0x3c};
	CHECK(control(fd, ch) == 0 && ch[4] == 2 && ch[8] == 1);
	ch[0] = 0x3d;
	CHECK(control(fd, ch) == 0);
	unsigned ch_many[9] = {0x3d, 0, 0, 0, 0, 0, 0, 0, 3};
	CHECK(control(fd, ch_many) == -EINVAL);
	unsigned ch_none[9] = {0x3d};
	CHECK(control(fd, ch_none) == -EINVAL);
	unsigned ch_two[9] = {0x3d, 0, 0, 0, 0, 0, 0, 0, 2};
	CHECK(control(fd, ch_two) == 0);

	/* Tunables: rx-copybreak is 4 bytes of type 3; a wrong length is refused. */
	unsigned char tun[16 + 4];
	unsigned th[4] = {0x49, 1, 3, 4};
	unsigned value = 256;
	memcpy(tun, th, sizeof(th));
	memcpy(tun + 16, &value, 4);
	CHECK(control(fd, tun) == 0);
	th[0] = 0x48;
	memcpy(tun, th, sizeof(th));
	memset(tun + 16, 0, 4);
	CHECK(control(fd, tun) == 0 && memcmp(tun + 16, &value, 4) == 0);
	unsigned th_bad[4] = {0x48, 1, 3, 2};
	memcpy(tun, th_bad, sizeof(th_bad));
	CHECK(control(fd, tun) == -EINVAL);
	unsigned th_phy[4] = {0x4e, 1, 1, 1};
	memcpy(tun, th_phy, sizeof(th_phy));
	CHECK(control(fd, tun) == -EOPNOTSUPP); /* no PHY tunables on this driver */

	/* FEC: "off" (bit 0) or nothing cannot be configured. */
	unsigned fec[4] = {0x51, 0, 1u << 3, 0};
	CHECK(control(fd, fec) == 0);
	unsigned fec_got[4] = {0x50};
	CHECK(control(fd, fec_got) == 0 && fec_got[0] == 0x50 && fec_got[1] == 4 &&
	      fec_got[2] == 8);
	unsigned fec_off[4] = {0x51, 0, 1, 0};
	CHECK(control(fd, fec_off) == -EINVAL);
	unsigned fec_none[4] = {0x51};
	CHECK(control(fd, fec_none) == -EINVAL);

	/* Energy-efficient Ethernet: a supported mode past bit 31 is left out of the word. */
	unsigned eee[10] = {0x45, 0, 1u << 5, 0, 0, 1, 1, 50};
	CHECK(control(fd, eee) == 0);
	unsigned eee_got[10] = {0x44};
	CHECK(control(fd, eee_got) == 0 && eee_got[1] == (1u << 5) && eee_got[2] == (1u << 5) &&
	      eee_got[5] == 1 && eee_got[7] == 50);
}

void link_settings(int fd)
{
	/* A wrong word count is answered with -4 and zeros. */
	unsigned char ks[48 + 48];
	memset(ks, 0x77, sizeof(ks));
	unsigned cmd = 0x4c;
	memcpy(ks, &cmd, 4);
	ks[15] = 0;
	CHECK(control(fd, ks) == 0 && (signed char)ks[15] == -4 && ks[4] == 0 && ks[20] == 0);
	memset(ks, 0, sizeof(ks));
	memcpy(ks, &cmd, 4);
	ks[15] = 4;
	CHECK(control(fd, ks) == 0);
	unsigned speed, supported0, supported1, supported3;
	memcpy(&speed, ks + 4, 4);
	memcpy(&supported0, ks + 48, 4);
	memcpy(&supported1, ks + 52, 4);
	memcpy(&supported3, ks + 60, 4);
	CHECK(speed == 1000 && ks[8] == 1 && supported0 == ((1u << 5) | (1u << 12) | (1u << 6)) &&
	      supported1 == (1u << 9) && supported3 == 0);
	/* The legacy form carries only the first word and splits the speed. */
	unsigned char legacy[44] = {};
	cmd = 0x01;
	memcpy(legacy, &cmd, 4);
	CHECK(control(fd, legacy) == 0);
	unsigned lsup;
	unsigned short lspeed, lspeed_hi;
	memcpy(&lsup, legacy + 4, 4);
	memcpy(&lspeed, legacy + 12, 2);
	memcpy(&lspeed_hi, legacy + 28, 2);
	CHECK(lsup == supported0 && lspeed == 1000 && lspeed_hi == 0);
	/* Setting: legacy with packet limits, and master/slave settings, are refused. */
	cmd = 0x02;
	memcpy(legacy, &cmd, 4);
	unsigned limit = 1;
	memcpy(legacy + 20, &limit, 4);
	CHECK(control(fd, legacy) == -EINVAL);
	limit = 0;
	memcpy(legacy + 20, &limit, 4);
	CHECK(control(fd, legacy) == 0);
	cmd = 0x4d;
	memcpy(ks, &cmd, 4);
	ks[15] = 4;
	ks[17] = 1;
	CHECK(control(fd, ks) == -EINVAL);
	ks[17] = 0;
	CHECK(control(fd, ks) == 0);
	ks[15] = 3;
	CHECK(control(fd, ks) == -EINVAL);
}

void tests_and_statistics(int fd)
{
	unsigned char strings[12 + 2 * 32];
	unsigned sh[3] = {0x1b, 0, 0};
	memcpy(strings, sh, sizeof(sh));
	CHECK(control(fd, strings) == 0);
	memcpy(sh, strings, sizeof(sh));
	const char *names = reinterpret_cast<const char *>(strings + 12);
	/* A long name is cut to its slot and terminated. */
	CHECK(sh[2] == 2 && strcmp(names, "loop (offline)") == 0 && strlen(names + 32) == 31);
	unsigned ss[3] = {0x1b, 1, 0};
	memcpy(strings, ss, sizeof(ss));
	CHECK(control(fd, strings) == 0 && strcmp(names + 32, "queue_1_frames") == 0);

	unsigned long long test[2 + 2] = {};
	unsigned th[4] = {0x1a, 5, 0, 0};
	memcpy(test, th, sizeof(th));
	CHECK(control(fd, test) == 0);
	memcpy(th, test, sizeof(th));
	/* Result 0 means the device was marked testing while the driver ran. */
	CHECK(th[3] == 2 && test[2] == 0 && test[3] == 5);

	unsigned long long stats[1 + 2] = {};
	unsigned st[2] = {0x1d, 0};
	memcpy(stats, st, sizeof(st));
	CHECK(control(fd, stats) == 0);
	memcpy(st, stats, sizeof(st));
	CHECK(st[1] == 2 && (stats[1] & 0xffffffffu) == 1 && stats[2] == 2);
	/* A wrong non-zero count: the header alone, with count 0. */
	unsigned wrong[2] = {0x1d, 5};
	CHECK(control(fd, wrong) == 0 && wrong[1] == 0);
	/* No PHY statistics on this driver. */
	unsigned phy[2] = {0x4a, 0};
	CHECK(control(fd, phy) == -EOPNOTSUPP);
}

void actions(int fd)
{
	/* Identify for one second at one blink a second: two steps. */
	unsigned id[2] = {0x1c, 1};
	CHECK(control(fd, id) == 0);
	unsigned reset[2] = {0x34, 3};
	CHECK(control(fd, reset) == 0 && reset[1] == 2);
	/* A driver without a flash operation: success with nothing done. */
	unsigned char flash[136] = {0x00, 0x00, 0x00, 0x33};
	unsigned fcmd = 0x33;
	memcpy(flash, &fcmd, 4);
	memset(flash + 8, 'f', 128);
	CHECK(control(fd, flash) == 0);

	unsigned dump_set[4] = {0x3e, 0, 3, 0};
	CHECK(control(fd, dump_set) == 0);
	unsigned dump_flag[4] = {0x3f};
	CHECK(control(fd, dump_flag) == 0 && dump_flag[1] == 1 && dump_flag[2] == 3 &&
	      dump_flag[3] == 8);
	unsigned char dump[16 + 8] = {};
	unsigned dh[4] = {0x40, 0, 0, 4};
	memcpy(dump, dh, sizeof(dh));
	CHECK(control(fd, dump) == 0);
	memcpy(dh, dump, sizeof(dh));
	CHECK(dh[3] == 4 && dump[16] == 0x5d && dump[16 + 3] == 0x5d && dump[16 + 4] == 0);
	unsigned dh0[4] = {0x40, 0, 0, 0};
	memcpy(dump, dh0, sizeof(dh0));
	CHECK(control(fd, dump) == -EFAULT);

	/* Flags: receive hashing cannot change on this device; unknown bits are refused. */
	unsigned flags[2] = {0x25, 0};
	CHECK(control(fd, flags) == 0);
	unsigned set_bad[2] = {0x26, 1u << 0};
	CHECK(control(fd, set_bad) == -EINVAL);
	unsigned set_hash[2] = {0x26, flags[1] | 1u << 28};
	CHECK(control(fd, set_hash) == -EOPNOTSUPP);
	/* Not supported here: the module calls (no module), and retired numbers. */
	unsigned mod[11] = {0x42};
	CHECK(control(fd, mod) == -EOPNOTSUPP);
	unsigned old[2] = {0x0d, 0};
	CHECK(control(fd, old) == -EOPNOTSUPP);
}

void hash_fields_and_rules(int fd)
{
	/* Hash fields of TCP over IPv4 (flow type 1): addresses and ports. */
	rxnfc r = nfc(0x2a, 1, 0xf0);
	CHECK(steer(fd, &r) == 0);
	rxnfc g = nfc(0x29, 1);
	CHECK(steer(fd, &g) == 0 && g.data == 0xf0);
	/* The discard bit only for the listed flow types; a mismatched cmd is refused. */
	rxnfc discard = nfc(0x2a, 1, 0x200);
	CHECK(steer(fd, &discard) == -EINVAL);
	discard.flow_type = 5;
	CHECK(steer(fd, &discard) == 0);
	rxnfc clear = nfc(0x2a, 5, 0);
	CHECK(steer(fd, &clear) == 0);

	/* Rules: a plain one to ring 1, then one through a context that does not exist. */
	rxnfc ins = nfc(0x32);
	ins.fs_flow_type = 1;
	ins.ring_cookie = 1;
	ins.location = 0xffffffffu;
	CHECK(steer(fd, &ins) == 0 && ins.location == 0);
	rxnfc count = nfc(0x2e);
	CHECK(steer(fd, &count) == 0 && count.rule_cnt == 1);
	rxnfc ids = nfc(0x30);
	ids.rule_cnt = 4;
	CHECK(steer(fd, &ids) == 0 && ids.rule_cnt == 1 && ids.ids[0] == 0);
	rxnfc one = nfc(0x2f);
	one.location = 0;
	CHECK(steer(fd, &one) == 0 && one.ring_cookie == 1 && one.fs_flow_type == 1);
	rxnfc ctx_rule = nfc(0x32);
	ctx_rule.fs_flow_type = 1 | FLOW_RSS;
	ctx_rule.rule_cnt = 7;
	ctx_rule.location = 0xffffffffu;
	CHECK(steer(fd, &ctx_rule) == -EINVAL);
	ctx_rule.rule_cnt = 0;
	ctx_rule.ring_cookie = 1; /* a ring inside a context: not offered by this driver */
	CHECK(steer(fd, &ctx_rule) == -EINVAL);
	unsigned too_many[48] = {0x30};
	too_many[46] = 0x100001;
	CHECK(control_on(fd, "tpair1", too_many) == -ENOMEM);

	/* Channels: the rule sends to ring 1, so one queue is not enough. */
	unsigned ch[9] = {0x3d, 0, 0, 0, 0, 0, 0, 0, 2};
	CHECK(control_on(fd, "tpair1", ch) == 0);
	ch[8] = 1;
	CHECK(control_on(fd, "tpair1", ch) == -EINVAL);
	rxnfc del = nfc(0x31);
	del.location = 0;
	CHECK(steer(fd, &del) == 0);
	/* A table the user set that names ring 1 holds the count too. */
	unsigned table[2 + 8] = {0x39, 8, 0, 1, 0, 1, 0, 1, 0, 1};
	CHECK(control_on(fd, "tpair1", table) == 0);
	CHECK(control_on(fd, "tpair1", ch) == -EINVAL);
	unsigned spread[2 + 8] = {0x39, 0};
	CHECK(control_on(fd, "tpair1", spread) == 0);
	CHECK(control_on(fd, "tpair1", ch) == 0);
	ch[8] = 2;
	CHECK(control_on(fd, "tpair1", ch) == 0);
}

void scaling_contexts(int fd)
{
	/* A size query on the default context. */
	scaling q = scl(0x46);
	CHECK(scale(fd, &q) == 0 && q.indir_size == 8 && q.key_size == 40);
	scaling bad_sizes = scl(0x46, 0, 7, 0);
	CHECK(scale(fd, &bad_sizes) == -EINVAL);
	scaling reserved = scl(0x46);
	reserved.rsvd32 = 1;
	CHECK(scale(fd, &reserved) == -EINVAL);
	/* Nothing to change on the default context. */
	scaling nothing = scl(0x47, 0, 0xffffffffu, 0, 0, 255);
	CHECK(scale(fd, &nothing) == -EINVAL);
	scaling xfrm3 = scl(0x47, 0, 0xffffffffu, 0, 0, 3);
	CHECK(scale(fd, &xfrm3) == -EINVAL);
	scaling xfrm2 = scl(0x47, 0, 0xffffffffu, 0, 0, 2);
	CHECK(scale(fd, &xfrm2) == -EOPNOTSUPP);

	/* A new context all on ring 1: id 1 comes back; its key is the default key. */
	scaling create = scl(0x47, 0xffffffffu, 8, 0, 0, 255);
	for (unsigned &e : create.table)
		e = 1;
	CHECK(scale(fd, &create) == 0 && create.context == 1);
	scaling got = scl(0x46, 1, 8, 40);
	CHECK(scale(fd, &got) == 0 && got.table[0] == 1 && got.table[7] == 1);
	bool key_set = false;
	for (unsigned char b : got.key)
		key_set |= b != 0;
	CHECK(key_set);
	scaling missing = scl(0x46, 3, 8, 40);
	CHECK(scale(fd, &missing) == -ENOENT);

	/* A rule through context 1 keeps it from being deleted. */
	rxnfc ins = nfc(0x32);
	ins.fs_flow_type = 1 | FLOW_RSS;
	ins.rule_cnt = 1;
	ins.location = 0xffffffffu;
	CHECK(steer(fd, &ins) == 0);
	/* Ring 1 through the context's table: one queue is not enough. */
	unsigned ch[9] = {0x3d, 0, 0, 0, 0, 0, 0, 0, 1};
	CHECK(control_on(fd, "tpair1", ch) == -EINVAL);
	scaling del = scl(0x47, 1, 0, 0, 0, 255);
	CHECK(scale(fd, &del) == -EBUSY);
	rxnfc rm = nfc(0x31);
	rm.location = ins.location;
	CHECK(steer(fd, &rm) == 0);
	CHECK(scale(fd, &del) == 0);
	scaling gone = scl(0x46, 1, 8, 40);
	CHECK(scale(fd, &gone) == -ENOENT);
	scaling create_del = scl(0x47, 0xffffffffu, 0, 0, 0, 255);
	CHECK(scale(fd, &create_del) == -EINVAL);

	/* Symmetric hashing on the default context needs symmetric fields everywhere. */
	scaling sym = scl(0x47, 0, 0xffffffffu, 0, 0, 1);
	CHECK(scale(fd, &sym) == 0);
	rxnfc asym = nfc(0x2a, 1, 0x10);
	CHECK(steer(fd, &asym) == -EINVAL);
	scaling off = scl(0x47, 0, 0xffffffffu, 0, 0, 0);
	CHECK(scale(fd, &off) == 0);
	CHECK(steer(fd, &asym) == 0);
	scaling back = scl(0x46);
	CHECK(scale(fd, &back) == 0 && back.input_xfrm == 0);
}

void per_queue(int fd)
{
	/* Header: cmd, sub-command, 128 mask words; then 92-byte records per queue. */
	static unsigned rec[130 + 3 * 23];
	memset(rec, 0, sizeof(rec));
	rec[0] = 0x4b;
	rec[1] = 0x0f;
	rec[2] = (1u << 0) | (1u << 1);
	rec[130 + 0 * 23 + 1] = 5;
	rec[130 + 1 * 23 + 1] = 6;
	CHECK(control(fd, rec) == 0);
	/* Queues 0, 1 and 4: the third fails and the first two get their settings back. */
	rec[2] = (1u << 0) | (1u << 1) | (1u << 4);
	rec[130 + 0 * 23 + 1] = 50;
	rec[130 + 1 * 23 + 1] = 60;
	CHECK(control(fd, rec) == -EINVAL);
	memset(rec + 130, 0, 3 * 23 * 4);
	rec[1] = 0x0e;
	rec[2] = (1u << 0) | (1u << 1);
	CHECK(control(fd, rec) == 0 && rec[130] == 0x0e && rec[130 + 1] == 5 &&
	      rec[130 + 23 + 1] == 6);
	/* Unsupported parameters, and sub-commands other than the two. */
	rec[1] = 0x0f;
	rec[2] = 1;
	rec[130 + 3] = 1;
	CHECK(control(fd, rec) == -EOPNOTSUPP);
	rec[1] = 0x10;
	CHECK(control(fd, rec) == -EOPNOTSUPP);
}

void unprivileged()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(65534, 65534, 65534))
			_exit(2);
		int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		unsigned info[49] = {0x03};
		unsigned char ee[16 + 4] = {0x00, 0x00, 0x00, 0x0b};
		unsigned eecmd = 0x0b;
		memcpy(ee, &eecmd, 4);
		unsigned rings[9] = {0x10};
		unsigned set_rings[9] = {0x11};
		unsigned char ks[96] = {};
		unsigned kscmd = 0x4c;
		memcpy(ks, &kscmd, 4);
		ks[15] = 4;
		bool ok = fd >= 0 && control(fd, info) == 0 && control(fd, ee) == -EPERM &&
			  control(fd, rings) == 0 && control(fd, set_rings) == -EPERM &&
			  control(fd, ks) == 0;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

int main(int, char **, char **)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	information(fd);
	eeprom(fd);
	settings(fd);
	link_settings(fd);
	tests_and_statistics(fd);
	actions(fd);
	hash_fields_and_rules(fd);
	scaling_contexts(fd);
	per_queue(fd);
	close(fd);
	unprivileged();
	return check::finish("ethtool_pair");
}
