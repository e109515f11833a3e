/*
 * ISO 8859-1 (Latin-1): byte b is U+00bb. Its case maps pair the capitals
 * 0xC0-0xDE with the small letters 0xE0-0xFE (but for the multiplication
 * and division signs); the micro sign and y with diaeresis have no capital
 * in the set.
 */
#include <norva/init.h>

#include "nls_internal.h"

namespace
{

constexpr byte_map latin1_case_map(bool lower)
{
	byte_map m = ascii_case_map(lower);
	for (unsigned b = 0xC0; b <= 0xDE; b++) {
		if (b == 0xD7)
			continue;
		if (lower)
			m.bytes[b] = u8(b + 0x20);
		else
			m.bytes[b + 0x20] = u8(b);
	}
	if (!lower) {
		m.bytes[0xB5] = 0;
		m.bytes[0xFF] = 0;
	}
	return m;
}

constexpr byte_map latin1_lower = latin1_case_map(true);
constexpr byte_map latin1_upper = latin1_case_map(false);

codepage_table latin1_table = {
    .charset = "iso8859-1",
    .alias = nullptr,
    .from_unicode = latin1_from_unicode,
    .to_unicode = latin1_to_unicode,
    .lower_map = latin1_lower.bytes,
    .upper_map = latin1_upper.bytes,
    .owner = nullptr,
    .next = nullptr,
};

} // namespace

int nls_latin1_start(void)
{
	return codepage_register(&latin1_table, nullptr);
}

fs_initcall(nls_latin1_start);
