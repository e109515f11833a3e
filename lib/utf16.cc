/* UTF-16 code units to UTF-8 (see norva/utf16.h). */
#include <norva/byteorder.h>
#include <norva/utf16.h>

namespace
{

// The two explicit orders assemble the unit from its bytes; any other value reads it in host
// order.
u16 unit_at(const u16 *units, int i, utf16_endian endian)
{
	const u8 *p = reinterpret_cast<const u8 *>(units + i);
	switch (endian) {
	case UTF16_LITTLE_ENDIAN:
		return get_unaligned_le16(p);
	case UTF16_BIG_ENDIAN:
		return get_unaligned_be16(p);
	default:
		return units[i];
	}
}

bool is_high_surrogate(u32 u)
{
	return u >= 0xd800 && u < 0xdc00;
}

bool is_low_surrogate(u32 u)
{
	return u >= 0xdc00 && u < 0xe000;
}

/* The UTF-8 form of one character: its length (1-4). */
int encode(u32 c, u8 *out)
{
	if (c < 0x80) {
		out[0] = u8(c);
		return 1;
	}
	if (c < 0x800) {
		out[0] = u8(0xc0 | (c >> 6));
		out[1] = u8(0x80 | (c & 0x3f));
		return 2;
	}
	if (c < 0x10000) {
		out[0] = u8(0xe0 | (c >> 12));
		out[1] = u8(0x80 | ((c >> 6) & 0x3f));
		out[2] = u8(0x80 | (c & 0x3f));
		return 3;
	}
	out[0] = u8(0xf0 | (c >> 18));
	out[1] = u8(0x80 | ((c >> 12) & 0x3f));
	out[2] = u8(0x80 | ((c >> 6) & 0x3f));
	out[3] = u8(0x80 | (c & 0x3f));
	return 4;
}

} // namespace

// Converts up to count units, or up to the first zero unit, and returns the bytes written; no
// terminator is added.
extern "C" int utf16s_to_utf8s(const u16 *units, int count, utf16_endian endian, u8 *out, int size)
{
	int written = 0;
	for (int i = 0; i < count; i++) {
		u32 c = unit_at(units, i, endian);
		if (!c)
			break;
		if (is_high_surrogate(c)) {
			// A high surrogate without its low half is dropped alone; the unit after it is then
			// converted by itself.
			if (i + 1 >= count || !is_low_surrogate(unit_at(units, i + 1, endian)))
				continue;
			// Each half carries 10 bits: 0xd83d and 0xde00 give 0x10000 + 0xf400 + 0x200 =
			// 0x1f600.
			c = 0x10000 + ((c - 0xd800) << 10) +
			    (unit_at(units, i + 1, endian) - 0xdc00);
			i++;
		} else if (is_low_surrogate(c)) {
			continue;
		}
		u8 bytes[4];
		int n = encode(c, bytes);
		// A character that does not fit whole ends the conversion, so the output never stops
		// inside one.
		if (n > size - written)
			break;
		for (int k = 0; k < n; k++)
			out[written++] = bytes[k];
	}
	return written;
}
