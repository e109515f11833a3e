/*
 * PKCS#7 signed messages, as module and firmware signatures reach the
 * kernel: the message is parsed (its certificates with it), the test
 * fixtures' detached blob attached unless the message carries its own
 * content, and the signers checked for three uses (their digests, the
 * authenticated attributes each use asks for or forbids, the signer's
 * certificate among those carried, the signature).
 */
#include "kmalloc_balance.h"
#include "crypto_world.h"

#include <norva/err.h>
#include <norva/pkcs7.h>

namespace
{

/* The blob the fixtures' detached messages sign: byte i is (7i + 3) mod 256. */
std::vector<u8> fixture_blob(void)
{
	std::vector<u8> b(300);
	for (size_t i = 0; i < b.size(); i++)
		b[i] = u8((i * 7 + 3) % 256);
	return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	crypto_world_once();
	static const std::vector<u8> blob = fixture_blob();
	std::vector<u8> buf(data, data + size);
	kmalloc_balanced([&] {
		for (unsigned usage :
		     {pkcs7_usage_module, pkcs7_usage_firmware, pkcs7_usage_general}) {
			pkcs7_msg *msg = pkcs7_parse(buf.data(), size);
			if (is_error_ptr(msg))
				return;
			const void *content;
			size_t len, hdrlen;
			if (pkcs7_get_content(msg, &content, &len, &hdrlen) == -ENODATA)
				(void)pkcs7_supply_data(msg, blob.data(), blob.size());
			(void)pkcs7_signers_verify(msg, usage);
			pkcs7_free(msg);
		}
	});
	return 0;
}
