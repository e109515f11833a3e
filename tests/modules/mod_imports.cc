/*
 * Test module "imports": imports two namespaces, one of them the
 * namespace of module A's second export, which its initialisation calls.
 */
#include <norva/errno.h>
#include <norva/module_def.h>

MODULE_INFO_STRING(import_test, "import_ns", "NORVA_TEST");
MODULE_INFO_STRING(import_other, "import_ns", "NORVA_OTHER");

extern "C" int mod_a_secret(void);

namespace
{
int imports_init(void)
{
	return mod_a_secret() == 7 ? 0 : -EINVAL;
}
void imports_exit(void) {}
} // namespace

MODULE_DEFINE(imports, imports_init, imports_exit);
