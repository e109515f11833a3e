/*
 * SDIO cards: the attach that the detect work tries first (the CMD5
 * operating-condition loop, the relative address, selection, the CCCR, the
 * common CIS, high speed and the 4-bit bus), the CIS tuple walk, the
 * function devices on the "sdio" bus with their attributes and uevent
 * variables, and the bus operations of an attached card. No function
 * driver is built in.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mmc.h>
#include <norva/pm_runtime.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/sdio_func.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "core_internal.h"

namespace
{

constexpr u32 SD_IO_SEND_OP_COND = 5, SD_SEND_RELATIVE_ADDR = 3, MMC_SELECT_CARD = 7,
	      MMC_SEND_CSD = 9;
constexpr u32 R4_READY = 1u << 31, R4_MEMORY_PRESENT = 1u << 27, R4_18V = 1u << 24;
constexpr u32 CCCR_REVISION = 0x00, CCCR_ABORT = 0x06, CCCR_BUS_IF = 0x07, CCCR_CAPS = 0x08,
	      CCCR_CIS = 0x09, CCCR_POWER = 0x12, CCCR_SPEED = 0x13, CCCR_UHS = 0x14,
	      CCCR_DRIVE = 0x15, CCCR_INT_EXT = 0x16;
constexpr u8 CCCR_CAP_MULTI_BLOCK = 0x02, CCCR_CAP_LOW_SPEED = 0x40, CCCR_CAP_LOW_SPEED_4BIT = 0x80;
constexpr u8 ABORT_RES = 0x08, BUS_IF_ECSI = 0x20, BUS_IF_CD_DISABLE = 0x80;
constexpr u8 SPEED_SHS = 0x01, SPEED_EHS = 0x02, POWER_SMPC = 0x01;
constexpr u8 UHS_SDR50 = 0x01, UHS_SDR104 = 0x02, UHS_DDR50 = 0x04;
constexpr u8 INT_EXT_SAI = 0x01, INT_EXT_EAI = 0x02;
/* The SD layer's bits for bus modes and driver types, which an SDIO card's CCCR fills too. */
constexpr u8 MODE_SDR12 = 1, MODE_SDR25 = 2, MODE_SDR50 = 4, MODE_SDR104 = 8, MODE_DDR50 = 16;
constexpr u8 DRV_TYPE_A = 2, DRV_TYPE_C = 4, DRV_TYPE_D = 8, DRV_TYPE_B = 1;
constexpr u8 CISTPL_VERS_1 = 0x15, CISTPL_MANFID = 0x20, CISTPL_FUNCID = 0x21, CISTPL_FUNCE = 0x22,
	     CISTPL_SDIO_STD = 0x91, CISTPL_NULL = 0x00, CISTPL_END = 0xff;
constexpr u32 HIGH_SPEED_HZ = 50000000, DEFAULT_SPEED_HZ = 25000000;
constexpr unsigned OP_COND_TRIES = 100;

constexpr u32 speed_value[] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
constexpr u32 speed_unit[] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};

int io_op_cond(mmc_host *host, u32 ocr, u32 *rocr)
{
	mmc_cmd cmd = {};
	for (unsigned i = 0; i < OP_COND_TRIES; i++) {
		cmd = {};
		cmd.opcode = SD_IO_SEND_OP_COND;
		cmd.arg = ocr;
		cmd.flags = MMC_RSP_SPI_R4 | MMC_RSP_R4 | MMC_CMD_BCR;
		TRY(mmc_cmd_run(host, &cmd, 3));
		if (!ocr)
			break;
		u32 answer = mmc_host_is_spi(host) ? cmd.resp[1] : cmd.resp[0];
		if (answer & R4_READY)
			break;
		mmc_wait_ms(10);
		if (i + 1 == OP_COND_TRIES)
			return -ETIMEDOUT;
	}
	if (rocr)
		*rocr = mmc_host_is_spi(host) ? cmd.resp[1] : cmd.resp[0];
	return 0;
}

int read_byte(mmc_card_record *card, unsigned fn, u32 addr, u8 *out)
{
	return mmc_io_rw_direct(card->host, false, fn, addr, 0, out);
}

int write_byte(mmc_card_record *card, u32 addr, u8 val)
{
	return mmc_io_rw_direct(card->host, true, 0, addr, val, nullptr);
}

int read_ptr(mmc_card_record *card, u32 at, u32 *ptr)
{
	*ptr = 0;
	for (unsigned i = 0; i < 3; i++) {
		u8 b;
		TRY(read_byte(card, 0, at + i, &b));
		*ptr |= u32(b) << (8 * i);
	}
	return 0;
}

/*
 * The CCCR: revision, capabilities, power control; from 1.20 the speed
 * register, and on a 3.00 card asked for 1.8 V the UHS modes (as far as
 * the host has UHS-I), driver types and the asynchronous interrupt; a card
 * without UHS modes is high speed by the speed register's support bit.
 */
int read_cccr(mmc_card_record *card, bool uhs)
{
	mmc_host *host = card->host;
	u8 rev, caps;
	TRY(read_byte(card, 0, CCCR_REVISION, &rev));
	sdio_cccr_info &c = card->cccr;
	c.cccr_vsn = rev & 0x0f;
	c.sdio_vsn = rev >> 4;
	if (c.cccr_vsn > 3) {
		pr_err("%s: unrecognised CCCR structure version %u\n", mmc_hostname(host),
		       unsigned(c.cccr_vsn));
		return -EINVAL;
	}
	TRY(read_byte(card, 0, CCCR_CAPS, &caps));
	c.multi_block = caps & CCCR_CAP_MULTI_BLOCK;
	c.low_speed = caps & CCCR_CAP_LOW_SPEED;
	c.wide_bus = !c.low_speed || (caps & CCCR_CAP_LOW_SPEED_4BIT);
	if (c.cccr_vsn >= 1) {
		u8 power;
		TRY(read_byte(card, 0, CCCR_POWER, &power));
		c.high_power = power & POWER_SMPC;
	}
	if (c.cccr_vsn < 2)
		return 0;
	u8 speed;
	TRY(read_byte(card, 0, CCCR_SPEED, &speed));
	c.sd3 = false;
	card->sd_uhs_modes = 0;
	card->sd_drv_types = 0;
	if (c.cccr_vsn == 3 && uhs) {
		c.sd3 = true;
		u8 sup, drv, ext;
		TRY(read_byte(card, 0, CCCR_UHS, &sup));
		if (host->caps & MMC_CAP_UHS) {
			constexpr u8 BELOW_SDR50 = MODE_SDR50 | MODE_SDR25 | MODE_SDR12;
			if (sup & UHS_DDR50)
				card->sd_uhs_modes |= MODE_DDR50 | BELOW_SDR50;
			if (sup & UHS_SDR50)
				card->sd_uhs_modes |= BELOW_SDR50;
			if (sup & UHS_SDR104)
				card->sd_uhs_modes |= MODE_SDR104 | BELOW_SDR50;
		}
		TRY(read_byte(card, 0, CCCR_DRIVE, &drv));
		if (drv & 0x01)
			card->sd_drv_types |= DRV_TYPE_A;
		if (drv & 0x02)
			card->sd_drv_types |= DRV_TYPE_C;
		if (drv & 0x04)
			card->sd_drv_types |= DRV_TYPE_D;
		TRY(read_byte(card, 0, CCCR_INT_EXT, &ext));
		if (ext & INT_EXT_SAI) {
			TRY(write_byte(card, CCCR_INT_EXT, u8(ext | INT_EXT_EAI)));
			c.async_irq = true;
		}
	}
	if (!card->sd_uhs_modes) {
		c.high_speed = speed & SPEED_SHS;
		card->sd_hs_max_dtr = c.high_speed ? HIGH_SPEED_HZ : DEFAULT_SPEED_HZ;
	}
	return 0;
}

/* The function extension's own parsers, chosen by its first byte (after it, size - 1 bytes). */
int parse_funce_type(mmc_card_record *card, sdio_function *func, const u8 *d, unsigned size)
{
	switch (d[0]) {
	case 0x00: /* function 0, in the common CIS only */
		if (size < 4 || func)
			return -EINVAL;
		card->cis.blksize = u16(d[1] | d[2] << 8);
		card->cis.max_dtr = speed_value[(d[3] >> 3) & 15] * speed_unit[d[3] & 7];
		return 0;
	case 0x01: { /* functions 1-7 */
		if (!func)
			return -EINVAL;
		unsigned vsn = card->cccr.sdio_vsn;
		unsigned min = vsn == 0 ? 28 : 42;
		if (size == 28 && vsn == 1) {
			pr_warn("%s: card has broken SDIO 1.1 CIS, forcing SDIO 1.0\n",
				mmc_hostname(card->host));
			vsn = 0;
			min = 28;
		}
		if (size < min)
			return -EINVAL;
		func->max_blksize = u32(d[12] | d[13] << 8);
		func->enable_timeout_ms = vsn ? u32(d[28] | d[29] << 8) * 10 : 1000;
		return 0;
	}
	case 0x04:
		return size < 8 ? -EINVAL : -EILSEQ;
	default:
		return -ENOENT;
	}
}

/*
 * The function extension tuple (code 0x22). An empty one has no type byte
 * to choose its parser by: a bad tuple.
 */
int parse_funce(mmc_card_record *card, sdio_function *func, const u8 *d, unsigned size)
{
	if (!size)
		return -EINVAL;
	int err = parse_funce_type(card, func, d, size);
	if (err && err != -EILSEQ && err != -ENOENT)
		pr_err("%s: bad %s tuple 0x%02x (%u bytes)\n", mmc_hostname(card->host),
		       "CISTPL_FUNCE", unsigned(d[0]), size);
	return err;
}

/*
 * The version tuple (code 0x15): the revision bytes, then NUL-terminated
 * texts up to an 0xFF byte or the tuple's end, copied into one allocation
 * behind their pointers.
 */
int parse_vers1(sdio_product_info *p, const u8 *d, unsigned size)
{
	unsigned texts = 0, bytes = 0;
	for (unsigned i = 2; i < size && d[i] != 0xff; i++) {
		bytes++;
		if (!d[i])
			texts++;
	}
	if (!texts)
		return 0;
	auto **info =
	    static_cast<const char **>(kmalloc(texts * sizeof(char *) + bytes, GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	char *text = reinterpret_cast<char *>(info + texts);
	memcpy(text, d + 2, bytes);
	for (unsigned n = 0, at = 0; n < texts; n++) {
		info[n] = text + at;
		at += unsigned(strlen(text + at)) + 1;
	}
	kfree(p->info);
	p->major = d[0];
	p->minor = d[1];
	p->num_info = texts;
	p->info = info;
	return 0;
}

/*
 * One tuple through the table: 0 parsed, -EILSEQ known but not parsed,
 * -ENOENT unknown (both kept on the list), or the error of a bad tuple.
 */
int parse_tuple(mmc_card_record *card, sdio_function *func, u8 code, const u8 *d, unsigned size)
{
	switch (code) {
	case CISTPL_MANFID:
		if (size < 4)
			return -EINVAL;
		if (func) {
			func->vendor = u16(d[0] | d[1] << 8);
			func->device_id = u16(d[2] | d[3] << 8);
		} else {
			card->cis.vendor = u16(d[0] | d[1] << 8);
			card->cis.device = u16(d[2] | d[3] << 8);
		}
		return 0;
	case CISTPL_FUNCE:
		return parse_funce(card, func, d, size);
	case CISTPL_VERS_1:
		if (size < 3)
			return -EINVAL;
		return parse_vers1(func ? &func->product : &card->cis.product, d, size);
	case CISTPL_FUNCID:
	case CISTPL_SDIO_STD:
		return size < 2 ? -EINVAL : -EILSEQ;
	default:
		return -ENOENT;
	}
}

void free_tuples(sdio_cis_tuple *t)
{
	while (t) {
		sdio_cis_tuple *next = t->next;
		kfree(t);
		t = next;
	}
}

/* The "sdio" bus's function devices. */
sdio_function *func_of(device *dev)
{
	return record_of(dev, sdio_function, dev);
}

ssize_t class_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%02x\n", unsigned(func_of(dev)->class_code));
}

ssize_t vendor_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", unsigned(func_of(dev)->vendor));
}

ssize_t device_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", unsigned(func_of(dev)->device_id));
}

ssize_t modalias_show(device *dev, device_attr_file *, char *buf)
{
	sdio_function *f = func_of(dev);
	return sysfs_emit(buf, "sdio:c%02Xv%04Xd%04X\n", unsigned(f->class_code),
			  unsigned(f->vendor), unsigned(f->device_id));
}

ssize_t revision_emit(const sdio_product_info *p, char *buf)
{
	return sdio_revision_emit(p, buf);
}

ssize_t info_emit(const sdio_product_info *p, unsigned n, char *buf)
{
	return sdio_info_emit(p, n, buf);
}

ssize_t revision_show(device *dev, device_attr_file *, char *buf)
{
	return revision_emit(&func_of(dev)->product, buf);
}

template <unsigned N>
ssize_t info_show(device *dev, device_attr_file *, char *buf)
{
	return info_emit(&func_of(dev)->product, N, buf);
}

int func_uevent(const device *dev, uevent_environment *env)
{
	sdio_function *f = func_of(const_cast<device *>(dev));
	TRY(add_uevent_var(env, "SDIO_CLASS=%02X", unsigned(f->class_code)));
	TRY(add_uevent_var(env, "SDIO_ID=%04X:%04X", unsigned(f->vendor), unsigned(f->device_id)));
	TRY(sdio_product_uevent(&f->product, env));
	return add_uevent_var(env, "MODALIAS=sdio:c%02Xv%04Xd%04X", unsigned(f->class_code),
			      unsigned(f->vendor), unsigned(f->device_id));
}

/* A function's own tuples, up to where its list goes on into the card's. */
void free_func_tuples(sdio_function *f)
{
	sdio_cis_tuple *t = f->tuples;
	while (t && t != f->card->tuples) {
		sdio_cis_tuple *next = t->next;
		kfree(t);
		t = next;
	}
	f->tuples = nullptr;
}

void func_release(device *dev)
{
	sdio_function *f = func_of(dev);
	kfree(f->product.info);
	kfree(f->tmpbuf);
	kfree(f);
}

constinit device_attr_file class_attr = {{"class", 0444}, class_show, nullptr};
constinit device_attr_file vendor_attr = {{"vendor", 0444}, vendor_show, nullptr};
constinit device_attr_file device_attr = {{"device", 0444}, device_show, nullptr};
constinit device_attr_file modalias_attr = {{"modalias", 0444}, modalias_show, nullptr};
constinit device_attr_file revision_attr = {{"revision", 0444}, revision_show, nullptr};
constinit device_attr_file info_attrs[] = {{{"info1", 0444}, info_show<1>, nullptr},
					   {{"info2", 0444}, info_show<2>, nullptr},
					   {{"info3", 0444}, info_show<3>, nullptr},
					   {{"info4", 0444}, info_show<4>, nullptr}};
constinit sysfs_attribute *func_attrs[] = {&class_attr.attr,    &vendor_attr.attr,
					   &device_attr.attr,   &revision_attr.attr,
					   &info_attrs[0].attr, &info_attrs[1].attr,
					   &info_attrs[2].attr, &info_attrs[3].attr,
					   &modalias_attr.attr, nullptr};
constinit const sysfs_attribute_group func_attr_group = {.attrs = func_attrs};
constinit const sysfs_attribute_group *const func_groups[] = {&func_attr_group, nullptr};
const device_type sdio_func_type = {
    .name = nullptr, .groups = func_groups, .uevent = func_uevent, .release = func_release};

/* The card device's own attributes. */
mmc_card_record *card_of(device *dev)
{
	return record_of(dev, mmc_card_record, dev);
}

ssize_t card_vendor_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", unsigned(card_of(dev)->cis.vendor));
}

ssize_t card_device_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", unsigned(card_of(dev)->cis.device));
}

ssize_t card_revision_show(device *dev, device_attr_file *, char *buf)
{
	return revision_emit(&card_of(dev)->cis.product, buf);
}

template <unsigned N>
ssize_t card_info_show(device *dev, device_attr_file *, char *buf)
{
	return info_emit(&card_of(dev)->cis.product, N, buf);
}

constinit device_attr_file card_vendor_attr = {{"vendor", 0444}, card_vendor_show, nullptr};
constinit device_attr_file card_device_attr = {{"device", 0444}, card_device_show, nullptr};
constinit device_attr_file card_revision_attr = {{"revision", 0444}, card_revision_show, nullptr};
constinit device_attr_file card_info_attrs[] = {{{"info1", 0444}, card_info_show<1>, nullptr},
						{{"info2", 0444}, card_info_show<2>, nullptr},
						{{"info3", 0444}, card_info_show<3>, nullptr},
						{{"info4", 0444}, card_info_show<4>, nullptr}};
constinit sysfs_attribute *sdio_card_attrs[] = {&card_vendor_attr.attr,   &card_device_attr.attr,
						&card_revision_attr.attr, &card_info_attrs[0].attr,
						&card_info_attrs[1].attr, &card_info_attrs[2].attr,
						&card_info_attrs[3].attr, nullptr};
constinit const sysfs_attribute_group sdio_card_attr_group = {.attrs = sdio_card_attrs};
constinit const sysfs_attribute_group *const sdio_card_groups[] = {&sdio_card_attr_group, nullptr};
const device_type sdio_card_type = {.name = nullptr, .groups = sdio_card_groups};

/*
 * SDIO quirks: no common I/O area (the host's card-init fills the CCCR and
 * CIS), functions without a standard interface, the card-detect pull-up
 * to be disabled.
 */
constexpr u32 QUIRK_NONSTD_SDIO = 0x4, QUIRK_NONSTD_FUNC_IF = 0x10, QUIRK_DISABLE_CD = 0x20;

/* A card without common I/O area whose identity and limits are known. */
void wl1251_fixup(mmc_card_record *card, u32)
{
	if (card->host->parent)
		dev_info(card->host->parent, "found wl1251\n");
	card->quirks |= QUIRK_NONSTD_SDIO;
	card->cccr.wide_bus = true;
	card->cis.vendor = 0x104c;
	card->cis.device = 0x9066;
	card->cis.blksize = 512;
	card->cis.max_dtr = 24000000;
}

void rate_limit_fixup(mmc_card_record *card, u32 hz)
{
	card->sdio_rate_limit = hz;
}

constexpr mmc_card_fixup by_node(const char *compatible, void (*cb)(mmc_card_record *, u32),
				 u32 data)
{
	/* The CID date of an SDIO card is still empty here: year and month 0. */
	return {nullptr,
		0,
		MMC_FIXUP_REV_MAX,
		MMC_FIXUP_ANY_ID,
		MMC_FIXUP_ANY_16,
		0,
		0,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_ID,
		compatible,
		cb,
		data};
}

constexpr mmc_card_fixup by_ids(u16 vendor, u16 device, void (*cb)(mmc_card_record *, u32),
				u32 data)
{
	return {nullptr,
		0,
		MMC_FIXUP_REV_MAX,
		MMC_FIXUP_ANY_ID,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_MONTH,
		vendor,
		device,
		MMC_FIXUP_ANY_ID,
		nullptr,
		cb,
		data};
}

/* Applied at card set-up, before the CCCR. */
constexpr mmc_card_fixup sdio_setup_fixups[] = {
    by_node("ti,wl1251", wl1251_fixup, 0),
    by_node("silabs,wf200", mmc_fixup_add_quirk, 0x103),
    {},
};

/* Applied after the common CIS. */
constexpr mmc_card_fixup sdio_fixups[] = {
    by_ids(0x104c, 0x9066, mmc_fixup_add_quirk, 0x10),
    by_ids(0x104c, 0x9066, mmc_fixup_add_quirk, 0x20),
    by_ids(0x0097, 0x4076, mmc_fixup_add_quirk, 0x10),
    by_ids(0x0097, 0x4076, mmc_fixup_add_quirk, 0x20),
    by_ids(0x0020, 0x2280, mmc_fixup_add_quirk, 0x100),
    by_ids(0x02df, 0x9128, mmc_fixup_add_quirk, 0x800),
    by_ids(0x02df, 0x9134, rate_limit_fixup, 150000000),
    by_ids(0x0471, 0x0204, mmc_fixup_add_quirk, 0x2),
    {},
};

/* The smaller non-zero of a rate and the fixup's limit. */
u32 limited_rate(const mmc_card_record *card, u32 hz)
{
	u32 lim = card->sdio_rate_limit;
	return lim && (!hz || lim < hz) ? lim : hz;
}

/* Function n's record from its FBR and CIS. */
int read_function(mmc_card_record *card, unsigned n)
{
	auto *f = static_cast<sdio_function *>(kzalloc(sizeof(sdio_function), GFP_KERNEL));
	if (!f)
		return -ENOMEM;
	f->card = card;
	f->num = n;
	f->tmpbuf = static_cast<u8 *>(kmalloc(4, GFP_KERNEL));
	device_initialize(&f->dev);
	f->dev.parent = &card->dev;
	f->dev.bus = &sdio_bus_type;
	f->dev.type = &sdio_func_type;
	card->sdio_func[n - 1] = f;
	if (card->quirks & QUIRK_NONSTD_SDIO) {
		f->vendor = card->cis.vendor;
		f->device_id = card->cis.device;
		f->max_blksize = card->cis.blksize;
		return 0;
	}
	u8 code = 0;
	if (!(card->quirks & QUIRK_NONSTD_FUNC_IF)) {
		TRY(read_byte(card, 0, n * 0x100, &code));
		code &= 0x0f;
		if (code == 0x0f)
			TRY(read_byte(card, 0, n * 0x100 + 1, &code));
	}
	f->class_code = code;
	u32 ptr;
	TRY(read_ptr(card, n * 0x100 + 9, &ptr));
	TRY(sdio_cis_read(card, f, ptr));
	/* A function without its own ids takes the card's. */
	if (!f->vendor) {
		f->vendor = card->cis.vendor;
		f->device_id = card->cis.device;
	}
	return 0;
}

void remove_functions(mmc_card_record *card)
{
	for (unsigned i = 0; i < SDIO_MAX_FUNCS; i++) {
		sdio_function *f = card->sdio_func[i];
		if (!f)
			continue;
		card->sdio_func[i] = nullptr;
		if (device_is_registered(&f->dev))
			device_del(&f->dev);
		free_func_tuples(f); /* before the card's list goes */
		put_device(&f->dev);
	}
}

/* Whether the card answers: a CCCR read on an SPI host, else its selection. */
int sdio_alive(mmc_host *host)
{
	if (mmc_host_is_spi(host)) {
		u8 rev;
		return mmc_io_rw_direct(host, false, 0, CCCR_REVISION, 0, &rev);
	}
	return mmc_simple_cmd(host, MMC_SELECT_CARD, host->card->rca << 16,
			      MMC_RSP_R1B | MMC_CMD_AC, nullptr);
}

void sdio_remove(mmc_host *host)
{
	mmc_card_record *card = host->card;
	remove_functions(card);
	free_tuples(card->tuples);
	card->tuples = nullptr;
	kfree(card->cis.product.info);
	card->cis.product = {};
	mmc_card_withdraw(card);
	host->card = nullptr;
}

/* A card record this initialisation made, dropped with what it read. */
void card_free(mmc_card_record *card)
{
	remove_functions(card);
	free_tuples(card->tuples);
	card->tuples = nullptr;
	kfree(card->cis.product.info);
	card->cis.product = {};
	put_device(&card->dev);
}

/* The common CIS from the pointer in the CCCR. */
int read_common_cis(mmc_card_record *card)
{
	u32 ptr;
	TRY(read_ptr(card, CCCR_CIS, &ptr));
	return sdio_cis_read(card, nullptr, ptr);
}

/* The speed register's high-speed bit: 1 set or cleared, 0 when either side lacks it. */
int high_speed_set(mmc_card_record *card, bool enable)
{
	if (!(card->host->caps & MMC_CAP_SD_HIGHSPEED) || !card->cccr.high_speed)
		return 0;
	u8 speed;
	TRY(read_byte(card, 0, CCCR_SPEED, &speed));
	speed = enable ? u8(speed | SPEED_EHS) : u8(speed & ~SPEED_EHS);
	TRY(write_byte(card, CCCR_SPEED, speed));
	return 1;
}

/* The 4-bit bus when the host has it and the card is not a 1-bit low-speed card. */
int bus_width_four(mmc_card_record *card)
{
	mmc_host *host = card->host;
	if (!(host->caps & MMC_CAP_4_BIT_DATA) || (card->cccr.low_speed && !card->cccr.wide_bus))
		return 0;
	u8 ctrl;
	TRY(read_byte(card, 0, CCCR_BUS_IF, &ctrl));
	if ((ctrl & 3) == 1)
		pr_warn("%s: SDIO_CCCR_IF is invalid: 0x%02x\n", mmc_hostname(host),
			unsigned(ctrl));
	TRY(write_byte(card, CCCR_BUS_IF, u8((ctrl & ~3u) | 2)));
	mmc_bus_set_width(host, MMC_BUS_WIDTH_4);
	return 0;
}

/* High speed when both sides have it (else the CIS rate), then the 4-bit bus. */
int speed_and_width(mmc_card_record *card)
{
	mmc_host *host = card->host;
	int hs = high_speed_set(card, true);
	if (hs < 0)
		return hs;
	if (hs)
		mmc_bus_set_timing(host, MMC_TIMING_SD_HS);
	u32 t = host->ios.timing;
	u32 clock =
	    t == MMC_TIMING_MMC_HS || t == MMC_TIMING_SD_HS ? HIGH_SPEED_HZ : card->cis.max_dtr;
	clock = limited_rate(card, clock);
	if (clock) /* a CIS without a rate keeps the identification clock */
		mmc_bus_set_card_clock(host, clock);
	return bus_width_four(card);
}

/*
 * UHS-I at 1.8 V: the 4-bit bus, a driver strength for the bus speed's
 * rate (written into the CCCR's selection bits), the fastest bus speed
 * both sides have, its timing and clock, and tuning on a native host in
 * SDR50 and SDR104.
 */
int uhs_setup(mmc_card_record *card)
{
	constexpr u32 rates[] = {25000000, 50000000, 100000000, 208000000, 50000000};
	mmc_host *host = card->host;
	TRY(bus_width_four(card));
	card->sd_drive_strength = 0;
	u8 speed = sd_uhs_bus_speed(card);
	card->sd_uhs_max_dtr = rates[speed];
	int drv_type = 0;
	u32 strength = mmc_drive_strength_choose(card, card->sd_uhs_max_dtr,
						 card->sd_drv_types | DRV_TYPE_B, &drv_type);
	if (strength) {
		u8 drv;
		if (!read_byte(card, 0, CCCR_DRIVE, &drv) &&
		    !write_byte(card, CCCR_DRIVE, u8((drv & ~0x30u) | (strength & 3) << 4)))
			card->sd_drive_strength = strength;
	}
	if (drv_type)
		mmc_bus_set_driver_type(host, u8(drv_type));
	if (host->caps & MMC_CAP_UHS) {
		u8 reg;
		TRY(read_byte(card, 0, CCCR_SPEED, &reg));
		TRY(write_byte(card, CCCR_SPEED, u8((reg & ~0x0eu) | u32(speed) << 1)));
		card->sd_bus_speed = speed;
		mmc_bus_set_timing(host, u8(MMC_TIMING_UHS_SDR12 + speed));
		mmc_bus_set_clock(host, limited_rate(card, card->sd_uhs_max_dtr));
	}
	u8 t = host->ios.timing;
	if (!mmc_host_is_spi(host) && (t == MMC_TIMING_UHS_SDR50 || t == MMC_TIMING_UHS_SDR104))
		TRY(mmc_tuning_execute(card));
	return 0;
}

/* Back to 1 bit (interrupts between blocks allowed), for a sleep that keeps the power. */
int bus_width_one(mmc_card_record *card)
{
	mmc_host *host = card->host;
	if (!(host->caps & MMC_CAP_4_BIT_DATA) || !card->cccr.wide_bus)
		return 0;
	u8 ctrl;
	TRY(read_byte(card, 0, CCCR_BUS_IF, &ctrl));
	if ((ctrl & 3) != 2)
		return 0;
	TRY(write_byte(card, CCCR_BUS_IF, u8((ctrl & ~2u) | BUS_IF_ECSI)));
	mmc_bus_set_width(host, MMC_BUS_WIDTH_1);
	return 0;
}

/*
 * The I/O part reset (RES in the abort register), then the card back to
 * idle; a record this initialisation made is dropped first.
 */
void pre_init(mmc_host *host, u32 ocr, mmc_card_record *card)
{
	if (card)
		card_free(card);
	(void)sdio_io_reset(host);
	(void)mmc_cmd_go_idle(host);
	(void)sd_if_cond_check(host, ocr);
	(void)io_op_cond(host, 0, nullptr);
}

/*
 * After CMD5 (and the 1.8 V switch): the address and selection on a
 * native host, the CCCR and common CIS, the fixups, then UHS-I or high
 * speed and the bus width. With a previous card the CIS must name the
 * same vendor and device, and the previous record stays the host's card
 * (taking what the CCCR said now). -EAGAIN: a CCCR read failed while
 * 1.8 V was asked for (the caller starts again without it).
 */
int card_init_rest(mmc_host *host, u32 ocr, bool uhs, mmc_card_record *card,
		   mmc_card_record *oldcard)
{
	bool spi = mmc_host_is_spi(host);
	/* Until the CCCR is read, a failure drops the record this initialisation made. */
	auto drop = [card](int err) {
		card_free(card);
		return err;
	};
	if (!spi) {
		u32 resp[4];
		if (int err = mmc_simple_cmd(host, SD_SEND_RELATIVE_ADDR, 0,
					     MMC_RSP_R6 | MMC_CMD_BCR, resp))
			return drop(err);
		card->rca = resp[0] >> 16;
		if (oldcard)
			oldcard->rca = card->rca;
	}
	/* A new combo card's memory part: its CSD and CID decoded. */
	if (!oldcard && card->type == MMC_TYPE_SD_COMBO) {
		u32 resp[4];
		int err = spi ? sd_csd_read_spi(card, resp)
			      : mmc_simple_cmd(host, MMC_SEND_CSD, card->rca << 16,
					       MMC_RSP_R2 | MMC_CMD_AC, resp);
		if (err)
			return drop(err);
		memcpy(card->raw_csd, resp, sizeof(resp));
		if ((err = sd_csd_read_decode_raw(card, false)))
			return drop(err);
		sd_cid_decode(card);
	}
	if (!spi) {
		if (int err = mmc_simple_cmd(host, MMC_SELECT_CARD, card->rca << 16,
					     MMC_RSP_R1B | MMC_CMD_AC, nullptr))
			return drop(err);
	}
	if (card->quirks & QUIRK_NONSTD_SDIO) {
		/* No common I/O area: what a fixup filled in stands for the CCCR and CIS. */
		mmc_bus_set_clock(host, card->cis.max_dtr);
		if (card->cccr.high_speed)
			mmc_bus_set_timing(host, MMC_TIMING_SD_HS);
		if (oldcard)
			card_free(card);
		host->card = oldcard ? oldcard : card;
		return 0;
	}
	if (int err = read_cccr(card, uhs); err) {
		pre_init(host, ocr, card);
		return uhs ? -EAGAIN : err;
	}
	if (int err = read_common_cis(card); err) {
		card_free(card);
		return err;
	}
	if (oldcard) {
		bool same = card->cis.vendor == oldcard->cis.vendor &&
			    card->cis.device == oldcard->cis.device;
		if (same) {
			oldcard->cccr = card->cccr;
			oldcard->sd_uhs_modes = card->sd_uhs_modes;
			oldcard->sd_drv_types = card->sd_drv_types;
			oldcard->sd_hs_max_dtr = card->sd_hs_max_dtr;
		}
		card_free(card);
		if (!same)
			return -ENOENT;
		card = oldcard;
	}
	mmc_fixup_apply(card, sdio_fixups);
	int err = 0;
	if (card->type == MMC_TYPE_SD_COMBO) {
		/* A memory part that fails leaves an SDIO card. */
		if (sd_card_setup(card, oldcard != nullptr)) {
			(void)mmc_cmd_go_idle(host);
			if (spi)
				(void)mmc_cmd_spi_crc(host, mmc_core_use_spi_crc);
			card->type = MMC_TYPE_SDIO;
		} else if (!oldcard) {
			card->dev.type = &sd_card_type;
		}
	}
	if (card->quirks & QUIRK_DISABLE_CD) {
		u8 ctrl;
		err = read_byte(card, 0, CCCR_BUS_IF, &ctrl);
		if (!err)
			err = write_byte(card, CCCR_BUS_IF, u8(ctrl | BUS_IF_CD_DISABLE));
	}
	if (!err)
		err = uhs && card->sd_uhs_modes ? uhs_setup(card) : speed_and_width(card);
	if (!err && (host->caps2 & MMC_CAP2_AVOID_3_3V) &&
	    host->ios.signal_voltage == MMC_SIGNAL_VOLTAGE_330) {
		pr_err("%s: Host failed to negotiate down from 3.3V\n", mmc_hostname(host));
		err = -EINVAL;
	}
	if (err) {
		if (!oldcard)
			card_free(card);
		return err;
	}
	host->card = card;
	return 0;
}

/*
 * The card from CMD5 to the transfer state: 1.8 V asked for on UHS-I
 * hosts, with ten tries of the switch (each after a full
 * pre-initialisation), then without; CRCs on an SPI host; a new record,
 * or with a previous card a check that it is still an SDIO card. The
 * card's OCR keeps only the voltage bits (bit 24 is the request, and the
 * supply is taken from the highest bit).
 */
int card_init(mmc_host *host, u32 ocr, mmc_card_record *oldcard)
{
	bool spi = mmc_host_is_spi(host);
	ocr &= ~R4_18V;
	bool uhs = host->caps & MMC_CAP_UHS;
	for (int retries = 10;;) {
		if (!retries) {
			pr_warn("%s: Skipping voltage switch\n", mmc_hostname(host));
			uhs = false;
		}
		u32 rocr = 0;
		TRY(io_op_cond(host, ocr | (uhs ? R4_18V : 0), &rocr));
		if (spi)
			TRY(mmc_cmd_spi_crc(host, mmc_core_use_spi_crc));
		mmc_card_record *card = mmc_card_create(host, &sdio_card_type);
		if (is_error_ptr(card))
			return int(ptr_error(card));
		/* A memory part that answers makes a combo card, which must stay one. */
		card->type = MMC_TYPE_SDIO;
		u32 mem_ocr = 0;
		bool mem_18v = false;
		if ((rocr & R4_MEMORY_PRESENT) &&
		    !sd_op_cond_and_cid(card, ocr & rocr, card->raw_cid, &mem_ocr, &mem_18v)) {
			card->type = MMC_TYPE_SD_COMBO;
			if (mem_ocr & SD_OCR_CCS)
				card->state |= MMC_CARD_BLOCKADDR;
		}
		if (oldcard && (oldcard->type != card->type ||
				(card->type == MMC_TYPE_SD_COMBO &&
				 memcmp(oldcard->raw_cid, card->raw_cid, sizeof(card->raw_cid))))) {
			card_free(card);
			return -ENOENT;
		}
		card->sdio_funcs = (rocr >> 28) & 7;
		if (host->ops->init_card)
			host->ops->init_card(host, card);
		mmc_fixup_apply(card, sdio_setup_fixups);
		card->ocr = ocr;
		if (uhs && (rocr & R4_18V)) {
			int err = mmc_card_signal_to_1v8(host, ocr);
			if (err == -EAGAIN) {
				pre_init(host, ocr, card);
				retries--;
				continue;
			}
			if (err)
				uhs = false;
		} else {
			uhs = false;
		}
		int err = card_init_rest(host, ocr, uhs, card, oldcard);
		if (err != -EAGAIN)
			return err;
		retries = 0;
	}
}

/*
 * The same card initialised again after its power went or it was reset; a
 * card whose common CIS names another vendor or device is not the same
 * card (-ENOENT). The functions keep their records.
 */
int reinit_card(mmc_host *host)
{
	pre_init(host, host->card->ocr, nullptr);
	return card_init(host, host->card->ocr, host->card);
}

/* A bound function driver that cannot sleep with its card. */
bool function_lacks_sleep(const mmc_card_record *card)
{
	for (sdio_function *f : card->sdio_func) {
		if (!f || !device_is_registered(&f->dev) || !f->dev.driver)
			continue;
		const dev_pm_operations *pm = f->dev.driver->pm;
		if (!pm || !pm->suspend || !pm->resume)
			return true;
	}
	return false;
}

/* The card removed, the bus operations detached and its power off. */
void remove_and_power_off(mmc_host *host)
{
	sdio_remove(host);
	mmc_host_claim(host);
	mmc_bus_ops_detach(host);
	mmc_bus_power_off(host);
	mmc_host_release(host);
}

int sdio_pre_suspend(mmc_host *host)
{
	if (!function_lacks_sleep(host->card))
		return 0;
	if (host->caps & MMC_CAP_NONREMOVABLE) {
		if (host->parent)
			dev_warn(host->parent,
				 "missing suspend/resume ops for non-removable SDIO card\n");
		return 0;
	}
	remove_and_power_off(host);
	host->pm_flags = 0;
	return 0;
}

/* Suspend: the interrupt work stopped, the card powered off unless a driver keeps it powered. */
int sdio_suspend(mmc_host *host)
{
	mmc_card_record *card = host->card;
	bool keep = host->pm_flags & MMC_PM_KEEP_POWER;
	WARN_ON(host->sdio_irqs && !keep);
	card->state |= MMC_CARD_SUSPENDED;
	(void)cancel_work_sync(&host->sdio_irq_work);
	mmc_host_claim(host);
	if (keep && (host->pm_flags & MMC_PM_WAKE_SDIO_IRQ))
		(void)bus_width_one(card);
	if (!keep) {
		mmc_bus_power_off(host);
	} else if (host->retune_period) {
		(void)timer_delete_sync(&host->retune_timer);
		host->need_retune = 1;
	}
	mmc_host_release(host);
	return 0;
}

/* Interrupts that came during the sleep: the thread woken, or the work queued on hosts that
 * signal them. */
void irqs_after_resume(mmc_host *host)
{
	if (!host->sdio_irqs)
		return;
	if (host->sdio_irq_thread)
		(void)wake_up_process(host->sdio_irq_thread);
	else if (host->caps & MMC_CAP_SDIO_IRQ)
		sdio_irq_signal(host);
}

int sdio_resume(mmc_host *host)
{
	mmc_card_record *card = host->card;
	mmc_host_claim(host);
	int err = 0;
	if (!(host->pm_flags & MMC_PM_KEEP_POWER)) {
		mmc_bus_power_up(host, card->ocr);
		if (host->caps & MMC_CAP_POWER_OFF_CARD) {
			pm_runtime_disable_with_check(&card->dev, false);
			(void)pm_runtime_set_status_checked(&card->dev, RPM_ACTIVE);
			pm_runtime_enable(&card->dev);
		}
		err = reinit_card(host);
	} else if (host->pm_flags & MMC_PM_WAKE_SDIO_IRQ) {
		mmc_retuning_hold_now(host);
		err = speed_and_width(card);
		mmc_retuning_release(host);
	}
	if (!err) {
		card->state &= ~MMC_CARD_SUSPENDED;
		irqs_after_resume(host);
	}
	mmc_host_release(host);
	host->pm_flags &= ~MMC_PM_KEEP_POWER;
	return err;
}

int sdio_runtime_suspend(mmc_host *host)
{
	mmc_host_claim(host);
	mmc_bus_power_off(host);
	mmc_host_release(host);
	return 0;
}

int sdio_runtime_resume(mmc_host *host)
{
	mmc_host_claim(host);
	mmc_bus_power_up(host, host->card->ocr);
	int err = reinit_card(host);
	mmc_host_release(host);
	return err;
}

/* A reset: with several bound drivers the card goes and comes back by a rescan. */
int sdio_hw_reset(mmc_host *host)
{
	mmc_card_record *card = host->card;
	if (atomic_read(&card->sdio_funcs_probed) > 1) {
		if (card->state & MMC_CARD_REMOVED)
			return 1;
		host->rescan_entered = 0;
		card->state |= MMC_CARD_REMOVED;
		mmc_card_change_schedule(host, 0, false);
		return 1;
	}
	mmc_bus_power_cycle(host, card->ocr);
	return reinit_card(host);
}

int sdio_sw_reset(mmc_host *host)
{
	mmc_bus_set_clock(host, host->f_init);
	u8 abort = 0;
	int err = mmc_io_rw_direct(host, false, 0, CCCR_ABORT, 0, &abort);
	(void)mmc_io_rw_direct(host, true, 0, CCCR_ABORT, err ? ABORT_RES : u8(abort | ABORT_RES),
			       nullptr);
	(void)mmc_cmd_go_idle(host);
	mmc_bus_reset_settings(host);
	mmc_signal_voltage_init(host);
	return reinit_card(host);
}

constexpr mmc_bus_operations sdio_bus_ops = {
    .remove = sdio_remove,
    .detect = mmc_card_detect_gone,
    .pre_suspend = sdio_pre_suspend,
    .suspend = sdio_suspend,
    .resume = sdio_resume,
    .runtime_suspend = sdio_runtime_suspend,
    .runtime_resume = sdio_runtime_resume,
    .alive = sdio_alive,
    .shutdown = nullptr,
    .hw_reset = sdio_hw_reset,
    .sw_reset = sdio_sw_reset,
    .cache_enabled = nullptr,
    .flush_cache = nullptr,
    .handle_undervoltage = nullptr,
};

} // namespace

ssize_t sdio_revision_emit(const sdio_product_info *p, char *buf)
{
	return sysfs_emit(buf, "%u.%u\n", unsigned(p->major), unsigned(p->minor));
}

/*
 * The revision and the product texts as uevent variables. A card's tuple
 * may hold far more texts than an event has room for: those past the room
 * (less what the keys after them need: the bus's, the device type's, the
 * sequence number) are left out, so that the event still goes out whole.
 */
int sdio_product_uevent(const sdio_product_info *p, uevent_environment *env)
{
	constexpr int keys_after = 8, bytes_after = 256, key_bytes = 16;
	TRY(add_uevent_var(env, "SDIO_REVISION=%u.%u", unsigned(p->major), unsigned(p->minor)));
	for (unsigned i = 0; i < p->num_info; i++) {
		if (env->envp_idx + keys_after >= UEVENT_NUM_ENVP ||
		    env->buflen + key_bytes + int(strlen(p->info[i])) + bytes_after >
			UEVENT_BUFFER_SIZE)
			break;
		TRY(add_uevent_var(env, "SDIO_INFO%u=%s", i + 1, p->info[i]));
	}
	return 0;
}

/* The n-th product text (from 1): -ENODATA past the last, nothing for an empty one. */
ssize_t sdio_info_emit(const sdio_product_info *p, unsigned n, char *buf)
{
	if (n > p->num_info)
		return -ENODATA;
	const char *text = p->info[n - 1];
	return *text ? sysfs_emit(buf, "%s\n", text) : 0;
}

extern "C" {

/*
 * The CIS chain from ptr: null tuples skipped, an end code or a link of
 * 0xFF ends it. Parsed tuples are dropped, known and unknown ones kept for
 * the drivers (unknown ones outside the vendor range 0x80-0x8F with a
 * rate-limited warning; a walk of unknown tuples ends after 10 s); a bad
 * tuple ends the walk with its error. A function's list goes on into the
 * card's common list.
 */
int sdio_cis_read(mmc_card_record *card, sdio_function *func, u32 ptr)
{
	static ratelimit_state unknown_limit = RATELIMIT_STATE_INIT(unknown_limit, 5 * HZ, 10);
	sdio_cis_tuple **tail = func ? &func->tuples : &card->tuples;
	if (*tail)
		return -EINVAL;
	unsigned long start = jiffies;
	int err = 0;
	for (;;) {
		u8 code, size;
		err = read_byte(card, 0, ptr++, &code);
		if (err || code == CISTPL_END)
			break;
		if (code == CISTPL_NULL)
			continue;
		err = read_byte(card, 0, ptr++, &size);
		if (err || size == 0xff)
			break; /* the link to nowhere ends the chain */
		auto *t = static_cast<sdio_cis_tuple *>(
		    kmalloc(sizeof(sdio_cis_tuple) + size, GFP_KERNEL));
		if (!t) {
			err = -ENOMEM;
			break;
		}
		for (unsigned i = 0; i < size && !err; i++)
			err = read_byte(card, 0, ptr + i, &t->data[i]);
		if (err) {
			kfree(t);
			break;
		}
		ptr += size;
		err = parse_tuple(card, func, code, t->data, size);
		if (err == 0) {
			kfree(t);
			continue;
		}
		if (err != -EILSEQ && err != -ENOENT) {
			pr_err("%s: bad %s tuple 0x%02x (%u bytes)\n", mmc_hostname(card->host),
			       "CIS", unsigned(code), unsigned(size));
			kfree(t);
			break;
		}
		t->next = nullptr;
		t->code = code;
		t->size = size;
		*tail = t;
		tail = &t->next;
		bool unknown = err == -ENOENT;
		err = 0;
		if (!unknown)
			continue;
		if ((code < 0x80 || code > 0x8f) && __ratelimit(&unknown_limit))
			pr_warn("%s: queuing unknown CIS tuple 0x%02x [%*ph] (%u bytes)\n",
				mmc_hostname(card->host), unsigned(code), int(size), t->data,
				unsigned(size));
		if (time_after(jiffies, start + __msecs_to_jiffies(10000)))
			break;
	}
	if (func)
		*tail = card->tuples;
	return err;
}

int sdio_attach(mmc_host *host)
{
	WARN_ON(!host->claimed);
	u32 ocr = 0;
	TRY(io_op_cond(host, 0, &ocr));
	mmc_bus_ops_attach(host, &sdio_bus_ops);
	if (host->ocr_avail_sdio)
		host->ocr_avail = host->ocr_avail_sdio;
	u32 rocr = mmc_ocr_choose(host, ocr & 0x00ffffff);
	int err = rocr ? card_init(host, rocr, nullptr) : -EINVAL;
	if (err) {
		mmc_bus_ops_detach(host);
		pr_err("%s: error %d whilst initialising SDIO card\n", mmc_hostname(host), err);
		return err;
	}
	mmc_card_record *card = host->card;
	/*
	 * A host that may power the card off: the card device active under a
	 * reference that keeps it powered until its functions are registered.
	 */
	bool runtime = host->caps & MMC_CAP_POWER_OFF_CARD;
	if (runtime) {
		pm_rt_usage_get(&card->dev);
		err = pm_runtime_set_status_checked(&card->dev, RPM_ACTIVE);
		if (!err)
			pm_runtime_enable(&card->dev);
	}
	for (unsigned n = 1; !err && n <= card->sdio_funcs; n++) {
		err = read_function(card, n);
		if (!err && runtime)
			pm_runtime_enable(&card->sdio_func[n - 1]->dev);
	}
	if (!err) {
		mmc_host_release(host);
		err = mmc_card_publish(card);
		for (unsigned i = 0; !err && i < card->sdio_funcs; i++) {
			sdio_function *f = card->sdio_func[i];
			err = dev_set_name(&f->dev, "%s:%u", dev_name(&card->dev), f->num);
			if (!err)
				err = device_add(&f->dev);
		}
		if (runtime)
			pm_rt_usage_put(&card->dev);
		mmc_host_claim(host);
	} else if (runtime) {
		pm_rt_usage_put(&card->dev);
	}
	if (err) {
		sdio_remove(host);
		mmc_bus_ops_detach(host);
		pr_err("%s: error %d whilst initialising SDIO card\n", mmc_hostname(host), err);
		return err;
	}
	return 0;
}

} // extern "C"
