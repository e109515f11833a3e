/*
 * The boot wrapper's kernel payload: the input stands for the gzip member
 * the wrapper carries; its header is inflated far enough to find the ELF
 * header, the kernel placed by its sizes and the whole stream inflated and
 * checked (CRC-32 and length) before the kernel would be entered. A payload
 * that is no gzip member is taken as an uncompressed ELF, as the wrapper
 * does.
 */
#include "boot_world.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	/* An exact-size copy, so that a read past the payload is caught. */
	bytes payload(data, data + size);
	boot_world::reset(payload, boot_world::builtin_tree());
	fdt_init(const_cast<u8 *>(boot_world::builtin_tree().data()));
	(void)boot_world::start_wrapper();
	return 0;
}
