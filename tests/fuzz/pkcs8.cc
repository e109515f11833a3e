/*
 * PKCS#8 private keys as an asymmetric key's payload: the "pkcs8" parser's
 * version, algorithm and key; the prepared payload is then freed as the
 * key type frees it.
 */
#include "kmalloc_balance.h"
#include "crypto_world.h"

#include <norva/asymmetric.h>
#include <norva/key.h>

#include "../../crypto/asymmetric_keys/asymmetric_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	crypto_world_once();
	kmalloc_balance balance;
	std::vector<u8> buf(data, data + size);
	key_prep_payload prep{};
	prep.data = buf.data();
	prep.datalen = size;
	if (pkcs8_parser.parse(&prep) == 0)
		key_type_asymmetric.free_parse(&prep);
	return 0;
}
