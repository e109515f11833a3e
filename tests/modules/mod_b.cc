/*
 * Test module B (out of tree): its initialisation calls module A's export,
 * so B uses A while it is loaded. It also takes references on A's export
 * by name and gives them back by name and by address (A's count shows
 * any left over), and carries version strings and a note section for its
 * information files.
 */
#include <norva/errno.h>
#include <norva/module.h>
#include <norva/module_def.h>

extern "C" int mod_a_answer(void);

MODULE_INFO_STRING(version, "version", "2.5");
MODULE_INFO_STRING(srcversion, "srcversion", "B0F00D");

/* A note: name "Norva", type 1, four bytes of description. */
asm(".section .note.norva,\"a\",@note\n"
    ".balign 4\n"
    ".long 6, 4, 1\n"
    ".asciz \"Norva\"\n"
    ".balign 4\n"
    ".long 0x0b0b0b0b\n"
    ".previous\n");

namespace
{
int mod_b_init(void)
{
	if (mod_a_answer() != 42 || __symbol_get("mod_a_absent"))
		return -EINVAL;
	if (!__symbol_get("mod_a_answer"))
		return -ENOENT;
	__symbol_put("mod_a_answer");
	auto *answer = reinterpret_cast<int (*)(void)>(__symbol_get("mod_a_answer"));
	if (!answer)
		return -ENOENT;
	int got = answer();
	module_put_by_address(reinterpret_cast<unsigned long>(answer));
	return got == 42 ? 0 : -EINVAL;
}
void mod_b_exit(void) {}
} // namespace

MODULE_DEFINE(B, mod_b_init, mod_b_exit);
