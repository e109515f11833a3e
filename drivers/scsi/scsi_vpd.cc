/*
 * Identifiers from the Device Identification VPD page (0x83): the logical
 * unit's identifier string ("wwid") chosen by designator priority, and the
 * disk's unique id of a requested designator type. Both walks stop at a
 * designator whose body would run past the page, so a device's lengths
 * never make them read beyond what it sent.
 */
#include <norva/errno.h>
#include <norva/hexdump.h>
#include <norva/scsi.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/string_helpers.h>

namespace
{

/* The page's end: its stated length, at most the bytes there are. */
unsigned page_end(const u8 *page, unsigned page_len)
{
	if (page_len < 4)
		return 0;
	unsigned end = 4 + ((unsigned(page[2]) << 8) | page[3]);
	return end < page_len ? end : page_len;
}

/* The designator at *off, stepping *off past it; null at the end of the
 * walk, or at a designator whose header or body passes the page end. */
const u8 *next_designator(const u8 *page, unsigned end, unsigned *off)
{
	if (*off + 4 > end)
		return nullptr;
	const u8 *d = page + *off;
	if (*off + 4 + d[3] > end)
		return nullptr;
	*off += 4u + d[3];
	return d;
}

int hex_id(char *buf, size_t len, const char *prefix, const u8 *body, unsigned n)
{
	if (strlen(prefix) + 2 * n + 1 > len)
		return -EINVAL;
	size_t p = strlen(prefix);
	memcpy(buf, prefix, p);
	char *end = bin2hex(buf + p, body, n);
	*end = 0;
	return int(end - buf);
}

} // namespace

extern "C" {

int scsi_vpd_lun_id(const u8 *page, unsigned page_len, char *buf, size_t len)
{
	if (!page)
		return -ENXIO;
	if (len <= 20)
		return -EINVAL;
	memset(buf, 0, len);
	int result = -EINVAL;
	int prio = 0;
	unsigned cur_len = 0;
	unsigned end = page_end(page, page_len), off = 4;
	while (const u8 *d = next_designator(page, end, &off)) {
		unsigned assoc = (d[1] >> 4) & 3, type = d[1] & 0xf, dlen = d[3];
		const u8 *body = d + 4;
		int p = 0;
		if (assoc || !dlen)
			continue;
		switch (type) {
		case 8:
			p = dlen > len - 1 ? 2 : 9;
			break;
		case 3:
			switch (body[0] >> 4) {
			case 6:
				p = 8;
				break;
			case 5:
				p = 5;
				break;
			case 4:
				p = 4;
				break;
			case 3:
				p = 1;
				break;
			}
			break;
		case 2:
			p = dlen == 16 ? 7 : dlen == 12 ? 6 : dlen == 8 ? 3 : 0;
			break;
		case 1:
			p = 1;
			break;
		}
		if (!p || prio > p)
			continue;
		if ((type == 1 || type == 8) && dlen < cur_len)
			continue;
		prio = p;
		cur_len = dlen;
		switch (type) {
		case 1: {
			memcpy(buf, "t10.", 4);
			unsigned n = dlen < len - 4 ? dlen : unsigned(len - 4);
			int w = string_escape_mem(reinterpret_cast<const char *>(body), n, buf + 4,
						  len - 5, ESCAPE_ANY_NP, nullptr);
			if (w > int(len - 5))
				w = int(len - 5);
			buf[4 + w] = 0;
			result = 4 + w;
			break;
		}
		case 2:
			if (dlen == 8 || dlen == 12 || dlen == 16)
				result = hex_id(buf, len, "eui.", body, dlen);
			break;
		case 3:
			if (dlen == 8 || dlen == 16)
				result = hex_id(buf, len, "naa.", body, dlen);
			break;
		case 8: {
			unsigned n = dlen < len - 1 ? dlen : unsigned(len - 1);
			memset(buf, 0, len);
			memcpy(buf, body, n);
			result = int(n); /* the bytes written */
			break;
		}
		}
	}
	return result;
}

int scsi_vpd_unique_id(const u8 *page, unsigned page_len, u8 *id, unsigned type)
{
	if (!page)
		return -ENXIO;
	int result = -EINVAL;
	unsigned end = page_end(page, page_len), off = 4;
	while (const u8 *d = next_designator(page, end, &off)) {
		unsigned dlen = d[3];
		if (((d[1] >> 4) & 3) || (d[1] & 0xf) != type ||
		    (dlen != 8 && dlen != 12 && dlen != 16))
			continue;
		memcpy(id, d + 4, dlen);
		result = int(dlen);
		if (dlen == 16)
			break;
	}
	return result;
}

} // extern "C"
