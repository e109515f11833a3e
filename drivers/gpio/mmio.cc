/*
 * The generic memory-mapped GPIO chip: a data register read for input
 * levels, optional set and clear registers, optional direction registers,
 * all of one width and byte order. The output and direction registers are
 * kept in shadows under the chip lock (interrupts off), so a change of
 * one line never loses a concurrent change of another.
 */
#include <asm/io.h>
#include <norva/errno.h>
#include <norva/printk.h>

#include "internal.h"

namespace
{

// Drives GPIO lines through plain memory-mapped registers. gpio_mmio_chip_init picks accessors by
// width and byte order, and the set, get and direction routines by the registers and flags
// supplied, and stores them as function pointers in the chip. Those routines turn a line number
// into a register bit and go through mmio_read and mmio_write. Where one register holds the state
// of many lines, the change is made in out_shadow or dir_shadow under mmio_lock and the whole
// shadow is written. Init loads the shadows from the registers where it can, so the first write
// leaves the other lines as they were.
u32 read8(volatile void *reg)
{
	return in_8(static_cast<volatile u8 *>(reg));
}
void write8(volatile void *reg, u32 v)
{
	out_8(static_cast<volatile u8 *>(reg), u8(v));
}
u32 read16be(volatile void *reg)
{
	return in_be16(static_cast<volatile u16 *>(reg));
}
void write16be(volatile void *reg, u32 v)
{
	out_be16(static_cast<volatile u16 *>(reg), u16(v));
}
u32 read16le(volatile void *reg)
{
	return in_le16(static_cast<volatile u16 *>(reg));
}
void write16le(volatile void *reg, u32 v)
{
	out_le16(static_cast<volatile u16 *>(reg), u16(v));
}
u32 read32be(volatile void *reg)
{
	return in_be32(static_cast<volatile u32 *>(reg));
}
void write32be(volatile void *reg, u32 v)
{
	out_be32(static_cast<volatile u32 *>(reg), v);
}
u32 read32le(volatile void *reg)
{
	return in_le32(static_cast<volatile u32 *>(reg));
}
void write32le(volatile void *reg, u32 v)
{
	out_le32(static_cast<volatile u32 *>(reg), v);
}

unsigned long line_mask(const gpio_chip *gc, unsigned line)
{
	if (gc->mmio_bits_reversed)
		return 1ul << (gc->mmio_width - 1 - line);
	return 1ul << line;
}

/* The set and clear masks of a multi-line write. */
void split_masks(gpio_chip *gc, const unsigned long *mask, const unsigned long *bits,
		 unsigned long *set, unsigned long *clear)
{
	// Line numbers and register bits coincide here, so mask 0x0F with bits 0x05 splits directly
	// into set 0x05 and clear 0x0A.
	if (!gc->mmio_bits_reversed) {
		*set = mask[0] & bits[0];
		*clear = mask[0] & ~bits[0];
		return;
	}
	*set = *clear = 0;
	for (unsigned i = unsigned(find_first_bit(mask, gc->mmio_width)); i < gc->mmio_width;
	     i = unsigned(find_next_bit(mask, gc->mmio_width, i + 1))) {
		if (test_bit(i, bits))
			*set |= line_mask(gc, i);
		else
			*clear |= line_mask(gc, i);
	}
}

int get_data(gpio_chip *gc, unsigned line)
{
	return !!(gc->mmio_read(gc->mmio_data) & line_mask(gc, line));
}

/* Output lines read from the set register, inputs from the data register. */
int get_set_or_data(gpio_chip *gc, unsigned line)
{
	unsigned long m = line_mask(gc, line);
	if (gc->dir_shadow & m)
		return !!(gc->mmio_read(gc->mmio_set) & m);
	return !!(gc->mmio_read(gc->mmio_data) & m);
}

// Needs at most one read per register, however many lines are asked for, and leaves bits outside
// the mask alone. It uses the mask as register bits directly, which is why init does not install
// it for a reversed chip.
int read_lines_set_or_data(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	unsigned long want = mask[0];
	unsigned long out = want & gc->dir_shadow, in = want & ~gc->dir_shadow;
	bits[0] &= ~want;
	if (out)
		bits[0] |= gc->mmio_read(gc->mmio_set) & out;
	if (in)
		bits[0] |= gc->mmio_read(gc->mmio_data) & in;
	return 0;
}

int read_lines_data(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	if (!gc->mmio_bits_reversed) {
		bits[0] = (bits[0] & ~mask[0]) | (gc->mmio_read(gc->mmio_data) & mask[0]);
		return 0;
	}
	// The mask is first translated into register bits so that a single read serves all lines; each
	// result is then stored back under its line number.
	unsigned long want = 0;
	for (unsigned i = unsigned(find_first_bit(mask, gc->mmio_width)); i < gc->mmio_width;
	     i = unsigned(find_next_bit(mask, gc->mmio_width, i + 1)))
		want |= line_mask(gc, i);
	unsigned long got = gc->mmio_read(gc->mmio_data) & want;
	for (unsigned i = unsigned(find_first_bit(mask, gc->mmio_width)); i < gc->mmio_width;
	     i = unsigned(find_next_bit(mask, gc->mmio_width, i + 1))) {
		if (got & line_mask(gc, i))
			__set_bit(i, bits);
		else
			__clear_bit(i, bits);
	}
	return 0;
}

/* Set and clear registers: no shadow. */
int set_with_clear(gpio_chip *gc, unsigned line, int level)
{
	// The write carries only this line's bit and depends on no stored state, so there is no
	// read-modify-write and no need for the lock.
	gc->mmio_write(level ? gc->mmio_set : gc->mmio_clear, u32(line_mask(gc, line)));
	return 0;
}

int write_lines_with_clear(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	unsigned long set, clear;
	split_masks(gc, mask, bits, &set, &clear);
	// Lines going high change before lines going low, in two separate writes; an empty set is not
	// written.
	if (set)
		gc->mmio_write(gc->mmio_set, u32(set));
	if (clear)
		gc->mmio_write(gc->mmio_clear, u32(clear));
	return 0;
}

/* The output shadow written whole to one register. */
void shadow_write(gpio_chip *gc, volatile void *reg, unsigned long set, unsigned long clear)
{
	spin_guard_irqsave g(&gc->mmio_lock);
	// Update and register write share one locked section, as otherwise an older shadow could reach
	// the register after a newer one. A shadow of 0x81 with set 0x02 and clear 0x01 becomes 0x82.
	gc->out_shadow = (gc->out_shadow | set) & ~clear;
	gc->mmio_write(reg, u32(gc->out_shadow));
}

// Without a clear register, the set register holds the level of every line, so a line goes low by
// writing the shadow with its bit at 0.
int set_set_reg(gpio_chip *gc, unsigned line, int level)
{
	unsigned long m = line_mask(gc, line);
	shadow_write(gc, gc->mmio_set, level ? m : 0, level ? 0 : m);
	return 0;
}

int write_lines_set_reg(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	unsigned long set, clear;
	split_masks(gc, mask, bits, &set, &clear);
	shadow_write(gc, gc->mmio_set, set, clear);
	return 0;
}

int set_data_reg(gpio_chip *gc, unsigned line, int level)
{
	unsigned long m = line_mask(gc, line);
	shadow_write(gc, gc->mmio_data, level ? m : 0, level ? 0 : m);
	return 0;
}

int write_lines_data_reg(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	unsigned long set, clear;
	split_masks(gc, mask, bits, &set, &clear);
	shadow_write(gc, gc->mmio_data, set, clear);
	return 0;
}

int set_none(gpio_chip *, unsigned, int)
{
	return 0;
}

// The caller must hold mmio_lock. A 1 in dir_shadow means output, and the input register has the
// opposite sense: at width 8 a shadow of 0x03 writes 0x03 to mmio_dir_out and 0xFC to mmio_dir_in.
void write_directions(gpio_chip *gc)
{
	if (gc->mmio_dir_in)
		gc->mmio_write(gc->mmio_dir_in, u32(~gc->dir_shadow));
	if (gc->mmio_dir_out)
		gc->mmio_write(gc->mmio_dir_out, u32(gc->dir_shadow));
}

int dir_in(gpio_chip *gc, unsigned line)
{
	spin_guard_irqsave g(&gc->mmio_lock);
	gc->dir_shadow &= ~line_mask(gc, line);
	write_directions(gc);
	return 0;
}

void make_output(gpio_chip *gc, unsigned line)
{
	spin_guard_irqsave g(&gc->mmio_lock);
	gc->dir_shadow |= line_mask(gc, line);
	write_directions(gc);
}

// With the level in place first, the line starts driving at the wanted value. The shadow-based set
// routines take mmio_lock themselves, so set has to stay outside the locked part of make_output.
int dir_out_value_first(gpio_chip *gc, unsigned line, int level)
{
	(void)gc->set(gc, line, level);
	make_output(gc, line);
	return 0;
}

// Here the line may drive its former level for a moment, until set has run.
int dir_out_direction_first(gpio_chip *gc, unsigned line, int level)
{
	make_output(gc, line);
	(void)gc->set(gc, line, level);
	return 0;
}

// Returns 0 for output and 1 for input. Init installs it only when at least one direction register
// exists, so the final read has mmio_dir_in behind it.
int read_direction(gpio_chip *gc, unsigned line)
{
	unsigned long m = line_mask(gc, line);
	if (gc->mmio_dir_unreadable)
		return (gc->dir_shadow & m) ? 0 : 1;
	if (gc->mmio_dir_out)
		return (gc->mmio_read(gc->mmio_dir_out) & m) ? 0 : 1;
	return (gc->mmio_read(gc->mmio_dir_in) & m) ? 1 : 0;
}

int no_dir_out_refused(gpio_chip *, unsigned, int)
{
	return -EINVAL;
}

int no_dir_out(gpio_chip *gc, unsigned line, int level)
{
	(void)gc->set(gc, line, level);
	return 0;
}

int no_dir_in_refused(gpio_chip *, unsigned)
{
	return -EINVAL;
}

int no_dir_in(gpio_chip *, unsigned)
{
	return 0;
}

} // namespace

extern "C" {

// The limit is ngpio and not the register width, since a chip may have fewer lines than bits.
int gpio_mmio_request(gpio_chip *gc, unsigned offset)
{
	if (offset >= gc->ngpio)
		return -EINVAL;
	if (gc->mmio_pinctrl)
		return gpiochip_pinctrl_request(gc, offset);
	return 0;
}

int gpio_mmio_chip_init(gpio_chip *gc, const gpio_mmio_init_params *p)
{
	unsigned long size = p->size;
	// Lets 1, 2 and 4 bytes through; 3 fails because 3 & 2 is not zero.
	if (!size || (size & (size - 1)) || size > 4)
		return -EINVAL;
	gc->mmio_width = unsigned(size * 8);
	spin_lock_init(&gc->mmio_lock);
	gc->parent = p->dev;
	gc->label = dev_name(p->dev);
	gc->base = -1;
	gc->request = gpio_mmio_request;
	gc->mmio_bits_reversed = p->flags & GPIO_MMIO_BITS_REVERSED;

	// A non-zero return means no usable line count, so every register bit becomes a line.
	if (gpiochip_read_line_count(gc))
		gc->ngpio = u16(gc->mmio_width);

	if (!p->data)
		return -EINVAL;
	gc->mmio_data = p->data;
	gc->mmio_set = p->set;
	gc->mmio_clear = p->clear;
	gc->mmio_dir_out = p->dir_out;
	gc->mmio_dir_in = p->dir_in;

	// The order matters: a set register wins over GPIO_MMIO_NO_OUTPUT, which is looked at only
	// when there is none, and the data register is the last resort for output.
	if (p->set && p->clear) {
		gc->set = set_with_clear;
		gc->write_lines = write_lines_with_clear;
	} else if (p->set) {
		gc->set = set_set_reg;
		gc->write_lines = write_lines_set_reg;
	} else if (p->flags & GPIO_MMIO_NO_OUTPUT) {
		gc->set = set_none;
		gc->write_lines = nullptr;
	} else {
		gc->set = set_data_reg;
		gc->write_lines = write_lines_data_reg;
	}

	if ((p->flags & GPIO_MMIO_READ_OUTPUT_FROM_SET) && !(p->flags & GPIO_MMIO_SET_UNREADABLE)) {
		gc->get = get_set_or_data;
		gc->read_lines = gc->mmio_bits_reversed ? nullptr : read_lines_set_or_data;
	} else {
		gc->get = get_data;
		gc->read_lines = read_lines_data;
	}

	switch (gc->mmio_width) {
	case 8:
		gc->mmio_read = read8;
		gc->mmio_write = write8;
		break;
	case 16:
		gc->mmio_read = (p->flags & GPIO_MMIO_BIG_ENDIAN) ? read16be : read16le;
		gc->mmio_write = (p->flags & GPIO_MMIO_BIG_ENDIAN) ? write16be : write16le;
		break;
	case 32:
		gc->mmio_read = (p->flags & GPIO_MMIO_BIG_ENDIAN) ? read32be : read32le;
		gc->mmio_write = (p->flags & GPIO_MMIO_BIG_ENDIAN) ? write32be : write32le;
		break;
	default:
		dev_err(p->dev, "unsupported data width %u bits\n", gc->mmio_width);
		return -EINVAL;
	}

	if (p->dir_out || p->dir_in) {
		gc->direction_input = dir_in;
		gc->direction_output = (p->flags & GPIO_MMIO_DIR_BEFORE_VALUE)
					   ? dir_out_direction_first
					   : dir_out_value_first;
		gc->read_direction = read_direction;
	} else {
		gc->direction_output =
		    (p->flags & GPIO_MMIO_NO_OUTPUT) ? no_dir_out_refused : no_dir_out;
		gc->direction_input =
		    (p->flags & GPIO_MMIO_NO_INPUT) ? no_dir_in_refused : no_dir_in;
		gc->read_direction = nullptr;
	}

	if (p->flags & GPIO_MMIO_PINCTRL_BACKED) {
		gc->mmio_pinctrl = true;
		gc->free = gpiochip_pinctrl_free;
	}

	gc->out_shadow = gc->mmio_read(gc->mmio_data);
	// set_set_reg writes its shadow to the set register, so that register, when readable, is the
	// right starting value instead of the data register.
	if (gc->set == set_set_reg && !(p->flags & GPIO_MMIO_SET_UNREADABLE))
		gc->out_shadow = gc->mmio_read(gc->mmio_set);
	// Has to return before the direction registers are read below. From here on read_direction
	// answers from dir_shadow.
	if (p->flags & GPIO_MMIO_DIR_UNREADABLE) {
		gc->mmio_dir_unreadable = true;
		return 0;
	}
	if (gc->mmio_dir_out)
		gc->dir_shadow = gc->mmio_read(gc->mmio_dir_out);
	else if (gc->mmio_dir_in)
		gc->dir_shadow = ~gc->mmio_read(gc->mmio_dir_in);
	// With both registers present mmio_dir_out is taken as the truth, and the other is rewritten
	// as its complement so that the two agree from the start.
	if (gc->mmio_dir_out && gc->mmio_dir_in)
		gc->mmio_write(gc->mmio_dir_in, u32(~gc->dir_shadow));
	return 0;
}

} // extern "C"
