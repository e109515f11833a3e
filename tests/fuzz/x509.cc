/*
 * X.509 certificates as an asymmetric key's payload: the "x509" parser
 * decodes the certificate (names, times, the signature algorithm,
 * extensions, the public key), checks a self-signed one's signature and
 * describes the key; the prepared payload is then freed as the key type
 * frees it.
 */
#include "kmalloc_balance.h"
#include "crypto_world.h"

#include <norva/asymmetric.h>
#include <norva/key.h>

#include "../../crypto/asymmetric_keys/asymmetric_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	crypto_world_once();
	std::vector<u8> buf(data, data + size);
	kmalloc_balanced([&] {
		key_prep_payload prep{};
		prep.data = buf.data();
		prep.datalen = size;
		if (x509_parser.parse(&prep) == 0)
			key_type_asymmetric.free_parse(&prep);
	});
	return 0;
}
