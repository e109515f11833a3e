/*
 * UUIDs: 16-byte identifiers, generated at random (version 4) in the
 * big-endian form (`uuid`) or the little-endian one (`guid`), and the
 * check of their 36-character text form.
 */
#pragma once

#include <norva/types.h>

#define UUID_SIZE       16
#define UUID_STRING_LEN 36

struct uuid {
	u8 b[UUID_SIZE];
};
struct guid {
	u8 b[UUID_SIZE];
};

extern "C" {
void generate_random_uuid(u8 bytes[UUID_SIZE]);
void generate_random_guid(u8 bytes[UUID_SIZE]);
void uuid_gen(uuid *u);
void guid_gen(guid *g);
/* Whether the first 36 characters are hex digits with "-" at 8, 13, 18 and 23. */
bool uuid_text_valid(const char *text);
}
