/*
 * The bit-banging algorithm: start, stop, bytes and acknowledges made from
 * the two lines with busy waits of the half period U, clock stretching
 * followed up to the time-out, address retries, ten-bit addresses, and
 * the bus test run at registration when "i2c_algo_bit.bit_test" asks.
 */
#include <norva/err.h>
#include <norva/i2c_bitbang.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <asm/ppc_time.h>

extern "C" {
// Runs an I2C bus in software by moving its data and clock lines through the callbacks found in
// the adapter's algo_data. Small line helpers build starts, stops, bits and acknowledges;
// do_address and the byte loops build messages from those; bit_xfer strings messages into one
// transfer and, once started, ends it with a stop on success and failure alike. Starts, bytes and
// acknowledges that succeed finish with the clock low, which is the state the next step expects.
// No lock is taken here, so callers must keep transfers on one bus apart.
int i2c_bitbang_bit_test;
}

namespace
{

i2c_bitbang_lines *lines_of(i2c_adapter *adap)
{
	return static_cast<i2c_bitbang_lines *>(adap->algo_data);
}

void setsda(i2c_bitbang_lines *l, int v)
{
	l->set_sda_line(l->data, v);
}
void setscl(i2c_bitbang_lines *l, int v)
{
	l->set_scl_line(l->data, v);
}
int getsda(i2c_bitbang_lines *l)
{
	return l->get_sda_line(l->data);
}
int getscl(i2c_bitbang_lines *l)
{
	return l->get_scl_line(l->data);
}

void sdalo(i2c_bitbang_lines *l)
{
	setsda(l, 0);
	// Rounded up here and in sdahi, while scllo rounds down, so that a data step and a clock step
	// together fill one half period: with 5 the waits are 3 and 2.
	udelay(unsigned(l->half_period_us + 1) / 2);
}
void sdahi(i2c_bitbang_lines *l)
{
	setsda(l, 1);
	udelay(unsigned(l->half_period_us + 1) / 2);
}
void scllo(i2c_bitbang_lines *l)
{
	setscl(l, 0);
	udelay(unsigned(l->half_period_us) / 2);
}

/* SCL released high, waiting while a target stretches the clock. */
int sclhi(i2c_bitbang_lines *l)
{
	setscl(l, 1);
	// Without a clock reader stretching can't be seen, so the line is taken to be high after the
	// delay and the call can't fail.
	if (l->get_scl_line) {
		unsigned long start = jiffies;
		while (!getscl(l)) {
			if (time_after(jiffies, start + unsigned(l->timeout))) {
				// The task may have been away from the processor past the deadline, so the line is
				// read once more before a time-out is declared.
				if (getscl(l))
					break;
				return -ETIMEDOUT;
			}
			sched_yield_now();
		}
	}
	udelay(unsigned(l->half_period_us));
	return 0;
}

// Both lines must be high on entry: SDA falling while SCL is high is what targets see as a start.
void i2c_start(i2c_bitbang_lines *l)
{
	setsda(l, 0);
	udelay(unsigned(l->half_period_us));
	scllo(l);
}

void i2c_repstart(i2c_bitbang_lines *l)
{
	// SCL is still low here, so raising SDA is not taken for a stop; only then is the clock raised
	// and SDA dropped for the new start.
	sdahi(l);
	(void)sclhi(l);
	setsda(l, 0);
	udelay(unsigned(l->half_period_us));
	scllo(l);
}

void i2c_stop(i2c_bitbang_lines *l)
{
	// SDA has to be low before the clock rises, otherwise its later rise under a high clock, which
	// forms the stop, would not happen.
	sdalo(l);
	(void)sclhi(l);
	setsda(l, 1);
	udelay(unsigned(l->half_period_us));
}

/* 1 acknowledged, 0 not, or -ETIMEDOUT. */
int i2c_outb(i2c_adapter *adap, u8 c)
{
	i2c_bitbang_lines *l = lines_of(adap);
	for (int i = 7; i >= 0; i--) {
		// The highest bit goes first, so 0xa0 is sent as 1, 0, 1, 0, 0, 0, 0, 0. SDA changes only
		// while SCL is low.
		setsda(l, (c >> i) & 1);
		udelay(unsigned(l->half_period_us + 1) / 2);
		if (sclhi(l) < 0)
			return -ETIMEDOUT;
		scllo(l);
	}
	// SDA is released for the ninth clock so that the target can pull it low as its acknowledge.
	sdahi(l);
	if (sclhi(l) < 0)
		return -ETIMEDOUT;
	// A write-only SDA can't show a refusal, so each byte then counts as acknowledged.
	int ack = !l->get_sda_line || !getsda(l);
	scllo(l);
	return ack;
}

// Needs SCL low on entry and a get_sda_line callback, which bit_xfer checks before any read.
// Returns 0 to 255, or a negative error, so callers test the sign before narrowing to a byte.
int i2c_inb(i2c_adapter *adap)
{
	i2c_bitbang_lines *l = lines_of(adap);
	u8 indata = 0;
	sdahi(l);
	for (int i = 0; i < 8; i++) {
		if (sclhi(l) < 0)
			return -ETIMEDOUT;
		indata = u8(indata << 1);
		if (getsda(l))
			indata |= 0x01;
		setscl(l, 0);
		// The last low phase is cut to half because acknak waits the rest before it raises the
		// clock: with a half period of 5 that is 2 here and 3 there.
		udelay(unsigned(i == 7 ? l->half_period_us / 2 : l->half_period_us));
	}
	return indata;
}

int acknak(i2c_adapter *adap, bool is_ack)
{
	i2c_bitbang_lines *l = lines_of(adap);
	// For a NAK nothing is driven, as i2c_inb has already released SDA and the line stays high by
	// itself.
	if (is_ack)
		setsda(l, 0);
	udelay(unsigned(l->half_period_us + 1) / 2);
	if (sclhi(l) < 0) {
		dev_err(&adap->dev, "readbytes: ack/nak timeout\n");
		return -ETIMEDOUT;
	}
	scllo(l);
	return 0;
}

// Makes up to retries + 1 attempts, with a stop and a fresh start between them. After the last
// attempt no stop is sent; bit_xfer's exit path does that. A time-out is retried like a NAK.
int try_address(i2c_adapter *adap, u8 addr, int retries)
{
	i2c_bitbang_lines *l = lines_of(adap);
	int ret = 0;
	for (int i = 0; i <= retries; i++) {
		ret = i2c_outb(adap, addr);
		if (ret == 1 || i == retries)
			break;
		i2c_stop(l);
		udelay(unsigned(l->half_period_us));
		sched_yield_now();
		i2c_start(l);
	}
	return ret;
}

int send_bytes(i2c_adapter *adap, i2c_message *msg)
{
	bool nak_ok = msg->flags & I2C_M_IGNORE_NAK;
	int wrcount = 0;
	for (int count = msg->len; count > 0; count--) {
		int ret = i2c_outb(adap, msg->buf[wrcount]);
		// A result of 0 is a NAK, which I2C_M_IGNORE_NAK lets pass; a negative result is a clock
		// time-out and ends the message even with that flag.
		if (ret > 0 || (nak_ok && ret == 0)) {
			wrcount++;
			continue;
		}
		if (ret == 0) {
			dev_err(&adap->dev, "sendbytes: NAK bailout.\n");
			return -EIO;
		}
		dev_err(&adap->dev, "sendbytes: error %d\n", ret);
		return ret;
	}
	return wrcount;
}

int read_bytes(i2c_adapter *adap, i2c_message *msg)
{
	int rdcount = 0;
	u8 *temp = msg->buf;
	int count = msg->len;
	while (count > 0) {
		int inval = i2c_inb(adap);
		// The short count that results is turned into -EIO by bit_xfer.
		if (inval < 0)
			break;
		*temp = u8(inval);
		rdcount++;
		if (rdcount == 1 && (msg->flags & I2C_M_RECV_LEN)) {
			// The bad length byte is answered with a NAK first, so the target stops sending before
			// the transfer is given up.
			if (inval <= 0 || inval > int(I2C_SMBUS_BLOCK_MAX)) {
				if (!(msg->flags & I2C_M_NO_RD_ACK))
					(void)acknak(adap, false);
				dev_err(&adap->dev, "readbytes: invalid block length (%d)\n",
					inval);
				return -EPROTO;
			}
			// The first byte says how many follow. With len 1 and a first byte of 4, count and len
			// both become 5, and four more bytes are read. The buffer must have room for
			// I2C_SMBUS_BLOCK_MAX bytes beyond the initial len.
			count += inval;
			msg->len = u16(msg->len + inval);
		}
		temp++;
		count--;
		if (!(msg->flags & I2C_M_NO_RD_ACK)) {
			// count has already been lowered, so the final byte gets a NAK, which tells the target
			// to let go of SDA.
			int ret = acknak(adap, count > 0);
			if (ret)
				return ret;
		}
	}
	return rdcount;
}

int do_address(i2c_adapter *adap, i2c_message *msg)
{
	u16 flags = msg->flags;
	int retries = (flags & I2C_M_IGNORE_NAK) ? 0 : adap->retries;
	bool nak_ok = flags & I2C_M_IGNORE_NAK;
	if (flags & I2C_M_TEN) {
		// The top two address bits travel in the first byte. Address 0x2a5 gives 0xf4 here and
		// 0xa5 as the second byte; a read then repeats the start and sends 0xf5.
		u8 addr = u8(0xf0 | ((msg->addr >> 7) & 0x06));
		int ret = try_address(adap, addr, retries);
		if (ret < 0)
			return ret;
		if (ret != 1 && !nak_ok) {
			dev_err(&adap->dev, "died at extended address code\n");
			return -ENXIO;
		}
		ret = i2c_outb(adap, u8(msg->addr & 0xff));
		if (ret < 0)
			return ret;
		if (ret != 1 && !nak_ok) {
			dev_err(&adap->dev, "died at 2nd address code\n");
			return -ENXIO;
		}
		if (flags & I2C_M_RD) {
			i2c_repstart(lines_of(adap));
			addr |= 0x01;
			ret = try_address(adap, addr, retries);
			if (ret < 0)
				return ret;
			if (ret != 1 && !nak_ok) {
				dev_err(&adap->dev, "died at repeated address code\n");
				return -EIO;
			}
		}
		return 0;
	}
	// The direction sits in bit 0: address 0x50 becomes 0xa0 for a write and 0xa1 for a read.
	// I2C_M_REV_DIR_ADDR flips that bit on the wire without changing which way the data loop runs.
	u8 addr = u8(msg->addr << 1);
	if (flags & I2C_M_RD)
		addr |= 1;
	if (flags & I2C_M_REV_DIR_ADDR)
		addr ^= 1;
	int ret = try_address(adap, addr, retries);
	if (ret < 0)
		return ret; /* the clock was held low */
	if (ret != 1 && !nak_ok)
		return -ENXIO;
	return 0;
}

int bit_xfer(i2c_adapter *adap, i2c_message *msgs, int num)
{
	i2c_bitbang_lines *l = lines_of(adap);
	if (l->pre_transfer) {
		int ret = l->pre_transfer(adap);
		if (ret < 0)
			return ret;
	}
	int ret = 0;
	i2c_start(l);
	int i;
	for (i = 0; i < num; i++) {
		i2c_message *pmsg = &msgs[i];
		if (!(pmsg->flags & I2C_M_NOSTART)) {
			// The start for message 0 was sent before the loop, so just the later messages need a
			// repeated start, or a stop and start if the previous one asked for it.
			if (i) {
				if (msgs[i - 1].flags & I2C_M_STOP) {
					i2c_stop(l);
					i2c_start(l);
				} else
					i2c_repstart(l);
			}
			ret = do_address(adap, pmsg);
			if (ret && !(pmsg->flags & I2C_M_IGNORE_NAK))
				goto bailout;
		}
		if (pmsg->flags & I2C_M_RD) {
			if (!l->get_sda_line) {
				ret = -EOPNOTSUPP;
				goto bailout;
			}
			ret = read_bytes(adap, pmsg);
			if (ret < pmsg->len) {
				if (ret >= 0)
					ret = -EIO;
				goto bailout;
			}
		} else {
			ret = send_bytes(adap, pmsg);
			// len is promoted to int in this comparison, so negative errors also land here and are
			// kept, while a short count becomes -EIO.
			if (ret < pmsg->len) {
				if (ret >= 0)
					ret = -EIO;
				goto bailout;
			}
		}
	}
	ret = i;
bailout:
	i2c_stop(l);
	if (l->post_transfer)
		l->post_transfer(adap);
	return ret;
}

int bit_xfer_atomic(i2c_adapter *adap, i2c_message *msgs, int num)
{
	if (!lines_of(adap)->atomic_capable)
		dev_warn(&adap->dev, "not flagged for atomic transfers\n");
	return bit_xfer(adap, msgs, num);
}

u32 bit_func(i2c_adapter *)
{
	return 0x0fff801f;
}

const i2c_adapter_limits no_clock_stretching = {.flags = I2C_AQ_NO_CLK_STRETCH};

/* Reads a line, or 1 for a write-only one. */
int read_or_high(i2c_bitbang_lines *l, bool sda)
{
	// Since a write-only line reads as 1, checks that expect a high line pass by themselves, and
	// checks that expect a low one must also ask whether a reader exists.
	if (sda)
		return l->get_sda_line ? getsda(l) : 1;
	return l->get_scl_line ? getscl(l) : 1;
}

// Moves each line low and high in turn and checks after each step that it followed and that the
// other line stayed high, which would expose a short between them.
int bus_test(i2c_adapter *adap)
{
	i2c_bitbang_lines *l = lines_of(adap);
	const char *name = adap->name;
	if (l->pre_transfer && l->pre_transfer(adap) < 0)
		return -ENODEV;
	if (!l->get_sda_line)
		pr_info("%s: SDA is write-only, testing not possible\n", name);
	if (!l->get_scl_line)
		pr_info("%s: SCL is write-only, testing not possible\n", name);
	int sda = read_or_high(l, true), scl = read_or_high(l, false);
	if (!scl || !sda) {
		pr_warn("%s: bus seems to be busy (scl=%d, sda=%d)\n", name, scl, sda);
		goto bailout;
	}
	sdalo(l);
	if (read_or_high(l, true) && l->get_sda_line) {
		pr_warn("%s: SDA stuck high!\n", name);
		goto bailout;
	}
	if (!read_or_high(l, false)) {
		pr_warn("%s: SCL unexpected low while pulling SDA low!\n", name);
		goto bailout;
	}
	sdahi(l);
	if (!read_or_high(l, true)) {
		pr_warn("%s: SDA stuck low!\n", name);
		goto bailout;
	}
	if (!read_or_high(l, false)) {
		pr_warn("%s: SCL unexpected low while pulling SDA high!\n", name);
		goto bailout;
	}
	scllo(l);
	if (read_or_high(l, false) && l->get_scl_line) {
		pr_warn("%s: SCL stuck high!\n", name);
		goto bailout;
	}
	if (!read_or_high(l, true)) {
		pr_warn("%s: SDA unexpected low while pulling SCL low!\n", name);
		goto bailout;
	}
	(void)sclhi(l);
	if (!read_or_high(l, false)) {
		pr_warn("%s: SCL stuck low!\n", name);
		goto bailout;
	}
	if (!read_or_high(l, true)) {
		pr_warn("%s: SDA unexpected low while pulling SCL high!\n", name);
		goto bailout;
	}
	if (l->post_transfer)
		l->post_transfer(adap);
	pr_info("%s: Test OK\n", name);
	return 0;
bailout:
	// Both lines are released on failure too, so a failed test does not leave the bus held by this
	// side.
	sdahi(l);
	(void)sclhi(l);
	if (l->post_transfer)
		l->post_transfer(adap);
	return -ENODEV;
}

} // namespace

extern "C" {

const i2c_transfer_algorithm i2c_bitbang_algorithm = {
    .transfer = bit_xfer,
    .transfer_atomic = bit_xfer_atomic,
    .supported_functions = bit_func,
};

int i2c_bitbang_transfer(i2c_adapter *adap, i2c_message *msgs, int num)
{
	return bit_xfer(adap, msgs, num);
}

int i2c_bitbang_add_bus(i2c_adapter *adap)
{
	i2c_bitbang_lines *l = lines_of(adap);
	// With a setting of 1 a failed test is merely logged; from 2 on it keeps the adapter from
	// being registered.
	if (i2c_bitbang_bit_test && !l->skip_bus_test) {
		int ret = bus_test(adap);
		if (ret < 0 && i2c_bitbang_bit_test >= 2)
			return -ENODEV;
	}
	// Must be set before registration, because the core refuses an adapter without an algorithm.
	adap->algo = &i2c_bitbang_algorithm;
	adap->retries = 3;
	if (!l->get_scl_line)
		adap->quirks = &no_clock_stretching;
	TRY(i2c_add_numbered_adapter(adap));
	if (!l->get_sda_line)
		dev_warn(&adap->dev, "Not I2C compliant: can't read SDA\n");
	if (!l->get_scl_line)
		dev_warn(&adap->dev, "Not I2C compliant: can't read SCL\n");
	if (!l->get_sda_line || !l->get_scl_line)
		dev_warn(&adap->dev, "Bus may be unreliable\n");
	return 0;
}

} // extern "C"
