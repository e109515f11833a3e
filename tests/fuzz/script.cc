/*
 * Interpreter lines: the input is run as a program; a "#!" first line
 * names the interpreter and at most one argument. "/bin/sh" and
 * "/usr/bin/env" exist (the end format accepts them unread); "/fuzz"
 * itself may be named, so that the chain of interpreters and its limit
 * are reached too.
 */
#include "exec_world.h"
#include "kmalloc_balance.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	static bool files;
	if (!files) {
		files = true;
		exec_world_file("/bin/sh", "FINAL");
		exec_world_file("/usr/bin/env", "FINAL");
	}
	kmalloc_balanced([&] { (void)exec_world_run(data, size); });
	return 0;
}
