/* Parsing a MAC address in its colon-separated text form. */
#include <norva/ctype.h>
#include <norva/hexdump.h>
#include <norva/net_utils.h>
#include <norva/string.h>

extern "C" {

bool mac_pton(const char *text, u8 *mac)
{
	// Six digit pairs and five colons: 3 * 6 - 1 = 17 characters. Text after them is ignored.
	const size_t len = 3 * ETH_ALEN - 1;

	if (KLIBC(strnlen)(text, len) < len)
		return false;
	for (unsigned i = 0; i < ETH_ALEN; i++) {
		if (!KLIBC(isxdigit)(text[i * 3]) || !KLIBC(isxdigit)(text[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && text[i * 3 + 2] != ':')
			return false;
	}
	// Writing starts only after the whole text has passed, so a failure leaves mac untouched.
	for (unsigned i = 0; i < ETH_ALEN; i++)
		mac[i] = u8(hex_to_bin(u8(text[i * 3])) << 4 | hex_to_bin(u8(text[i * 3 + 1])));
	return true;
}

} /* extern "C" */
