/*
 * Random version-4 UUIDs and GUIDs (the version nibble in byte 6, or in
 * byte 7 for the little-endian GUID, and the variant bits in byte 8), and
 * the check of the UUID text form.
 */
#include <norva/ctype.h>
#include <norva/random.h>
#include <norva/uuid.h>

namespace
{
void random_v4(u8 *b, unsigned version_byte)
{
	get_random_bytes(b, UUID_SIZE);
	b[version_byte] = u8((b[version_byte] & 0x0f) | 0x40);
	b[8] = u8((b[8] & 0x3f) | 0x80);
}
} // namespace

extern "C" {

void generate_random_uuid(u8 bytes[UUID_SIZE])
{
	random_v4(bytes, 6);
}

void generate_random_guid(u8 bytes[UUID_SIZE])
{
	random_v4(bytes, 7);
}

void uuid_gen(uuid *u)
{
	random_v4(u->b, 6);
}

void guid_gen(guid *g)
{
	random_v4(g->b, 7);
}

bool uuid_text_valid(const char *text)
{
	for (unsigned i = 0; i < UUID_STRING_LEN; i++) {
		bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash ? text[i] != '-' : !isxdigit(text[i]))
			return false;
	}
	return true;
}
}
