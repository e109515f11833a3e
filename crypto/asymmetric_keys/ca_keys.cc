/*
 * The "ca_keys=" boot option: "id:" and hexadecimal digit pairs name the
 * certificate-authority key that signing keys must be vouched for by (1 to
 * 10 bytes; an odd last digit is ignored), "builtin" requires that signing
 * keys be built-in keys. Anything else is ignored; the option is always
 * taken.
 */
#define pr_fmt(fmt) "ASYM: " fmt

#include <norva/asymmetric.h>
#include <norva/hexdump.h>
#include <norva/printk.h>
#include <norva/string.h>

extern "C" {
constinit ca_keys_setting ca_keys = {};
}

int ca_keys_setup(char *value)
{
	if (!value)
		return 1;
	if (!strncmp(value, "id:", 3)) {
		const char *hex = value + 3;
		const size_t bytes = strlen(hex) / 2;
		if (bytes < 1 || bytes > sizeof(ca_keys.id)) {
			pr_err("Missing or invalid ca_keys id\n");
			return 1;
		}
		u8 id[sizeof(ca_keys.id)];
		if (hex2bin(id, hex, bytes) < 0) {
			pr_err("Unparsable ca_keys id hex string\n");
			return 1;
		}
		memcpy(ca_keys.id, id, bytes);
		ca_keys.id_len = u16(bytes);
	} else if (!strcmp(value, "builtin")) {
		ca_keys.builtin_only = true;
	}
	return 1;
}
