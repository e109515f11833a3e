/*
 * Transfers over an adapter: message lists run by its algorithm under the
 * bus lock, retried on lost arbitration within the time-out and checked
 * against its limits; SMBus transactions carried by the algorithm or
 * emulated with one or two messages, with packet error codes.
 */
#include <norva/bitmap.h>
#include <norva/err.h>
#include <norva/i2c.h>
#include <norva/jiffies.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <asm/irqflags.h>

namespace
{

/*
 * Atomic mode: the caller can neither sleep nor be preempted. This kernel
 * keeps no system state past "running", so interrupts being off is what
 * marks the late shutdown and suspend steps.
 */
bool atomic_mode(void)
{
	return arch_irqs_disabled_flags(arch_local_save_flags());
}

// On 0 the caller holds the bus and must unlock it; on -EAGAIN it holds nothing.
int lock_for_transfer(i2c_adapter *adap)
{
	// Sleeping for the lock is impossible here, so a busy bus is reported at once. A missing
	// atomic handler only warns, and the regular one is used later.
	if (atomic_mode()) {
		if (!adap->algo->transfer_atomic && !adap->algo->smbus_transfer_atomic)
			dev_warn(&adap->dev, "No atomic I2C transfer handler for '%s'\n",
				 dev_name(&adap->dev));
		return i2c_trylock_bus(adap, I2C_LOCK_SEGMENT) ? 0 : -EAGAIN;
	}
	i2c_lock_bus(adap, I2C_LOCK_SEGMENT);
	return 0;
}

/* -ESHUTDOWN for a suspended adapter, warning the first time. */
int check_suspended(i2c_adapter *adap)
{
	if (!test_bit(I2C_ALF_IS_SUSPENDED, &adap->locked_flags))
		return 0;
	// Setting the bit atomically lets one of several concurrent callers print; the others just get
	// the error.
	if (!test_and_set_bit(I2C_ALF_SUSPEND_REPORTED, &adap->locked_flags)) {
		const char *drv = adap->dev.parent && adap->dev.parent->driver
				      ? adap->dev.parent->driver->name
				      : "i2c";
		pr_warn("%s %s: Transfer while suspended\n", drv, dev_name(&adap->dev));
	}
	return -ESHUTDOWN;
}

// At most 10 messages in 5 seconds, counted over all adapters together.
DEFINE_RATELIMIT_STATE(quirk_limit, 5 * HZ, 10);

// Returns the error even when the message is suppressed, so check_quirks can return its result
// directly.
int quirk_error(i2c_adapter *adap, const i2c_message *msg, const char *why)
{
	if (___ratelimit(&quirk_limit, "i2c_check_for_quirks"))
		dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", why,
			msg->addr, msg->len, (msg->flags & I2C_M_RD) ? "read" : "write");
	return -EOPNOTSUPP;
}

// A limit of 0 means there is no limit.
bool too_long(u16 len, u16 max)
{
	return max && len > max;
}

// Returns 0 if the adapter can take the list. Pair rules come first, then the message count, then
// each message by itself.
int check_quirks(i2c_adapter *adap, i2c_message *msgs, int num)
{
	const i2c_adapter_limits *q = adap->quirks;
	if (!q)
		return 0;
	int max_num = q->max_num_msgs;
	bool do_len_check = true;
	if (q->flags & I2C_AQ_COMB) {
		// Combined-message adapters take two messages whatever max_num_msgs says. The pair rules
		// apply to exactly two; a single message falls through to the general limits, and three
		// fail the count check below.
		max_num = 2;
		if (num == 2) {
			if ((q->flags & I2C_AQ_COMB_WRITE_FIRST) && (msgs[0].flags & I2C_M_RD))
				return quirk_error(adap, &msgs[0], "1st comb msg must be write");
			if ((q->flags & I2C_AQ_COMB_READ_SECOND) && !(msgs[1].flags & I2C_M_RD))
				return quirk_error(adap, &msgs[1], "2nd comb msg must be read");
			if ((q->flags & I2C_AQ_COMB_SAME_ADDR) && msgs[0].addr != msgs[1].addr)
				return quirk_error(adap, &msgs[0], "comb msg only to same addr");
			if (too_long(msgs[0].len, q->max_comb_1st_msg_len))
				return quirk_error(adap, &msgs[0], "msg too long");
			if (too_long(msgs[1].len, q->max_comb_2nd_msg_len))
				return quirk_error(adap, &msgs[1], "msg too long");
			// The pair had its own length limits, which replace the general ones; the zero-length
			// rules further down still apply.
			do_len_check = false;
		}
	}
	if (max_num && num > max_num)
		return quirk_error(adap, &msgs[0], "too many messages");
	for (int i = 0; i < num; i++) {
		u16 len = msgs[i].len;
		if (msgs[i].flags & I2C_M_RD) {
			if (do_len_check && too_long(len, q->max_read_len))
				return quirk_error(adap, &msgs[i], "msg too long");
			if ((q->flags & I2C_AQ_NO_ZERO_LEN_READ) && !len)
				return quirk_error(adap, &msgs[i], "no zero length");
		} else {
			if (do_len_check && too_long(len, q->max_write_len))
				return quirk_error(adap, &msgs[i], "msg too long");
			if ((q->flags & I2C_AQ_NO_ZERO_LEN_WRITE) && !len)
				return quirk_error(adap, &msgs[i], "no zero length");
		}
	}
	return 0;
}

/* The address byte a message begins with, for the packet error code. */
u8 address_byte(const i2c_message *msg)
{
	// Address 0x50 gives 0xa0 for a write and 0xa1 for a read.
	return u8((msg->addr << 1) | (msg->flags & I2C_M_RD ? 1 : 0));
}

// Continues the code passed in, so a write followed by a read is covered by feeding the result for
// the first message into the call for the second.
u8 message_pec(u8 pec, const i2c_message *msg)
{
	u8 a = address_byte(msg);
	pec = i2c_smbus_pec(pec, &a, 1);
	return i2c_smbus_pec(pec, msg->buf, msg->len);
}

/* Emulation of an SMBus transaction with one or two messages. */
s32 smbus_emulate(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		  int size, smbus_data *data)
{
	// Room for the command, a count, 32 data bytes and the error code, 35 in all; the read buffer
	// needs no command and has 34.
	u8 buf0[I2C_SMBUS_BLOCK_MAX + 3] = {};
	u8 buf1[I2C_SMBUS_BLOCK_MAX + 2] = {};
	int nmsgs = read_write == I2C_SMBUS_READ ? 2 : 1;
	u16 mflags = flags & I2C_M_TEN;
	// The default shape is a one-byte write of the command, followed for reads by a read whose
	// length the cases below fill in.
	i2c_message msg[2] = {{addr, mflags, 1, buf0}, {addr, u16(mflags | I2C_M_RD), 0, buf1}};
	bool wants_pec =
	    (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
	buf0[0] = command;

	switch (size) {
	// No data moves: the read/write bit of the address is the whole message.
	case I2C_SMBUS_QUICK:
		msg[0].len = 0;
		msg[0].flags = u16(mflags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0));
		nmsgs = 1;
		break;
	case I2C_SMBUS_BYTE:
		// A byte read sends no command, so the one message becomes a read into buf0; a byte write
		// sends the command as its only byte.
		if (read_write == I2C_SMBUS_READ) {
			msg[0].flags = u16(I2C_M_RD | mflags);
			nmsgs = 1;
		}
		break;
	case I2C_SMBUS_BYTE_DATA:
		if (read_write == I2C_SMBUS_READ)
			msg[1].len = 1;
		else {
			msg[0].len = 2;
			buf0[1] = data->byte;
		}
		break;
	case I2C_SMBUS_WORD_DATA:
		if (read_write == I2C_SMBUS_READ)
			msg[1].len = 2;
		else {
			msg[0].len = 3;
			// Low byte first: 0x1234 goes out as 34, then 12.
			buf0[1] = u8(data->word & 0xff);
			buf0[2] = u8(data->word >> 8);
		}
		break;
	case I2C_SMBUS_PROC_CALL:
		nmsgs = 2;
		// A process call reads its answer whatever the caller passed, and the copy-back at the end
		// depends on this value.
		read_write = I2C_SMBUS_READ;
		msg[0].len = 3;
		msg[1].len = 2;
		buf0[1] = u8(data->word & 0xff);
		buf0[2] = u8(data->word >> 8);
		break;
	case I2C_SMBUS_BLOCK_DATA:
		if (read_write == I2C_SMBUS_READ) {
			// The target sends the count first. The message starts with length 1 for that byte,
			// and the adapter grows it: a count of 2 ends with length 3.
			msg[1].flags |= I2C_M_RECV_LEN;
			msg[1].len = 1;
		} else {
			// Command, count and data: a count of 32 gives 34, the largest length let through.
			msg[0].len = u16(data->block[0] + 2);
			if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 2) {
				dev_err(&adap->dev, "Invalid block write size %d\n",
					data->block[0]);
				return -EINVAL;
			}
			memcpy(buf0 + 1, data->block, size_t(data->block[0]) + 1);
		}
		break;
	case I2C_SMBUS_BLOCK_PROC_CALL:
		nmsgs = 2;
		read_write = I2C_SMBUS_READ;
		if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
			dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
			return -EINVAL;
		}
		msg[0].len = u16(data->block[0] + 2);
		memcpy(buf0 + 1, data->block, size_t(data->block[0]) + 1);
		msg[1].flags |= I2C_M_RECV_LEN;
		msg[1].len = 1;
		break;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
			dev_err(&adap->dev, "Invalid block %s size %d\n",
				read_write == I2C_SMBUS_READ ? "read" : "write", data->block[0]);
			return -EINVAL;
		}
		if (read_write == I2C_SMBUS_READ)
			msg[1].len = data->block[0];
		else {
			// The count stays off the wire in this protocol, so the length is the command plus the
			// data and the copy starts after block[0].
			msg[0].len = u16(data->block[0] + 1);
			memcpy(buf0 + 1, data->block + 1, data->block[0]);
		}
		break;
	default:
		dev_err(&adap->dev, "Unsupported transaction %d\n", size);
		return -EOPNOTSUPP;
	}

	/* Block transfers get buffers of their own that may be used for DMA. */
	u8 *dma[2] = {};
	bool block = size == I2C_SMBUS_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL ||
		     size == I2C_SMBUS_I2C_BLOCK_DATA;
	if (block) {
		for (int i = 0; i < nmsgs; i++) {
			bool rd = msg[i].flags & I2C_M_RD;
			u8 *b = static_cast<u8 *>(kzalloc(
			    rd ? I2C_SMBUS_BLOCK_MAX + 2 : I2C_SMBUS_BLOCK_MAX + 3, GFP_KERNEL));
			// Failure here is not fatal: the message keeps its stack buffer and simply goes
			// without the DMA flag.
			if (!b)
				continue;
			memcpy(b, msg[i].buf, rd ? sizeof(buf1) : sizeof(buf0));
			// From here on the data must be reached through msg[].buf, as buf0 and buf1 may no
			// longer be what the adapter uses.
			msg[i].buf = dma[i] = b;
			msg[i].flags |= I2C_M_DMA_SAFE;
		}
	}

	u8 partial_pec = 0;
	if (wants_pec) {
		i2c_message *last = &msg[nmsgs - 1];
		// A final write carries its code as one more byte, computed before the length grows. A
		// final read asks for one byte more, and the command message sent ahead of it is summed
		// now, to be continued once the answer is in.
		if (!(last->flags & I2C_M_RD)) {
			last->buf[last->len] = message_pec(0, last);
			last->len++;
		} else {
			if (nmsgs == 2)
				partial_pec = message_pec(0, &msg[0]);
			last->len++;
		}
	}

	// The unlocked variant, because the caller already holds the bus.
	s32 status = __i2c_transfer(adap, msg, nmsgs);
	if (status < 0)
		goto out;
	// Fewer messages than asked for counts as an I/O error, since the caller of an SMBus
	// transaction expects just 0 or an error.
	if (status != nmsgs) {
		status = -EIO;
		goto out;
	}
	status = 0;

	if (wants_pec && (msg[nmsgs - 1].flags & I2C_M_RD)) {
		i2c_message *last = &msg[nmsgs - 1];
		u8 rpec = last->buf[last->len - 1];
		// Take the received code off the length so that the sum covers just the address and the
		// payload. A mismatch leaves before anything is copied to the caller.
		last->len--;
		u8 cpec = message_pec(partial_pec, last);
		if (rpec != cpec) {
			status = -EBADMSG;
			goto out;
		}
	}

	if (read_write == I2C_SMBUS_READ) {
		switch (size) {
		case I2C_SMBUS_BYTE:
			data->byte = msg[0].buf[0];
			break;
		case I2C_SMBUS_BYTE_DATA:
			data->byte = msg[1].buf[0];
			break;
		case I2C_SMBUS_WORD_DATA:
		case I2C_SMBUS_PROC_CALL:
			data->word = u16(msg[1].buf[0] | (msg[1].buf[1] << 8));
			break;
		case I2C_SMBUS_I2C_BLOCK_DATA:
			memcpy(data->block + 1, msg[1].buf, data->block[0]);
			break;
		case I2C_SMBUS_BLOCK_DATA:
		case I2C_SMBUS_BLOCK_PROC_CALL:
			// The count came from the target and decides how much is copied, so it must be checked
			// before the copy into the caller's block.
			if (msg[1].buf[0] > I2C_SMBUS_BLOCK_MAX) {
				dev_err(&adap->dev, "Invalid block size returned: %d\n",
					msg[1].buf[0]);
				status = -EPROTO;
				goto out;
			}
			memcpy(data->block, msg[1].buf, size_t(msg[1].buf[0]) + 1);
			break;
		}
	}
out:
	// Entries never allocated are null, which kfree ignores.
	kfree(dma[0]);
	kfree(dma[1]);
	return status;
}

} // namespace

extern "C" {

u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count)
{
	/* CRC-8, x^8 + x^2 + x + 1, most significant bit first. */
	for (size_t i = 0; i < count; i++) {
		crc ^= p[i];
		// Each round shifts out the top bit and folds in the polynomial if it was set. Starting
		// from 0, the byte 0x01 reaches 0x80 after seven shifts, and the eighth gives 0x07.
		for (int b = 0; b < 8; b++)
			crc = u8(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
	}
	return crc;
}

bool i2c_has_functions(i2c_adapter *adap, u32 bits)
{
	// Without a callback no function is reported, so the test passes only if no bits are asked
	// for.
	u32 f = adap->algo->supported_functions ? adap->algo->supported_functions(adap) : 0;
	return (f & bits) == bits;
}

// The bus must already be locked by the caller. Returns what the algorithm returns, normally the
// number of messages done, or a negative error.
int __i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num)
{
	if (!adap->algo->transfer)
		return -EOPNOTSUPP;
	if (!msgs || num < 1) {
		dev_warn(&adap->dev, "transfer without messages\n");
		return -EINVAL;
	}
	int ret = check_suspended(adap);
	if (ret)
		return ret;
	if (check_quirks(adap, msgs, num))
		return -EOPNOTSUPP;
	unsigned long orig = jiffies;
	bool atomic = atomic_mode() && adap->algo->transfer_atomic;
	// Only -EAGAIN is retried: retries of 3 allow four attempts. The time-out is looked at after
	// an attempt, so it stops further tries but does not cut one short, and the last -EAGAIN is
	// then returned.
	for (int tries = 0; tries <= adap->retries; tries++) {
		ret = atomic ? adap->algo->transfer_atomic(adap, msgs, num)
			     : adap->algo->transfer(adap, msgs, num);
		if (ret != -EAGAIN)
			break;
		if (time_after(jiffies, orig + unsigned(adap->timeout)))
			break;
	}
	return ret;
}

int i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num)
{
	if (!adap->algo->transfer)
		return -EOPNOTSUPP;
	int ret = lock_for_transfer(adap);
	if (ret)
		return ret;
	ret = __i2c_transfer(adap, msgs, num);
	i2c_unlock_bus(adap, I2C_LOCK_SEGMENT);
	return ret;
}

int i2c_transfer_buffer_flags(const i2c_target_device *client, u8 *buf, u16 count, u16 flags)
{
	i2c_message msg = {client->addr, u16(flags | (client->flags & I2C_M_TEN)), count, buf};
	int ret = i2c_transfer(client->adapter, &msg, 1);
	// One message done becomes the byte count that callers of send and receive expect; errors pass
	// through.
	return ret == 1 ? count : ret;
}

s32 __i2c_smbus_xfer(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		     int protocol, smbus_data *data)
{
	int ret = check_suspended(adap);
	if (ret)
		return ret;
	// Counts of 0 or above 32 are refused before the bus is touched. A block read is left out
	// because its count comes from the target, not from the caller.
	if ((protocol == I2C_SMBUS_BLOCK_PROC_CALL || protocol == I2C_SMBUS_I2C_BLOCK_DATA ||
	     (protocol == I2C_SMBUS_BLOCK_DATA && read_write == I2C_SMBUS_WRITE)) &&
	    (!data->block[0] || data->block[0] > I2C_SMBUS_BLOCK_MAX))
		return -EINVAL;
	flags &= I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;

	// In atomic mode the atomic SMBus handler wins. If there is only an atomic message handler,
	// clearing native forces emulation, which ends up in that handler; with neither, the regular
	// handler stays.
	auto native = adap->algo->smbus_transfer;
	if (atomic_mode()) {
		if (adap->algo->smbus_transfer_atomic)
			native = adap->algo->smbus_transfer_atomic;
		else if (adap->algo->transfer_atomic)
			native = nullptr;
	}
	if (native) {
		unsigned long orig = jiffies;
		s32 res = 0;
		for (int tries = 0; tries <= adap->retries; tries++) {
			res = native(adap, addr, flags, read_write, command, protocol, data);
			if (res != -EAGAIN)
				break;
			if (time_after(jiffies, orig + unsigned(adap->timeout)))
				break;
		}
		// A handler may decline a protocol with -EOPNOTSUPP, and emulation then takes over if the
		// adapter can send plain messages. Any other result is final.
		if (res != -EOPNOTSUPP || !adap->algo->transfer)
			return res;
	}
	return smbus_emulate(adap, addr, flags, read_write, command, protocol, data);
}

s32 i2c_smbus_xfer(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		   int protocol, smbus_data *data)
{
	int ret = lock_for_transfer(adap);
	if (ret)
		return ret;
	s32 res = __i2c_smbus_xfer(adap, addr, flags, read_write, command, protocol, data);
	i2c_unlock_bus(adap, I2C_LOCK_SEGMENT);
	return res;
}

} // extern "C"
