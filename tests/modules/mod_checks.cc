/*
 * Test module "checks": check sites in module code. Its initialisation
 * passes a warning, a once-warning, a warning with a message and a fatal
 * check, each on a condition of its "limit" parameter that a load without
 * parameters leaves false; the module links only when the kernel exports
 * the sites' entry points.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/module_def.h>

namespace
{
int limit;
} // namespace
MODULE_PARAM(limit, int, 0444);

namespace
{
int checks_init(void)
{
	if (WARN_ON(limit < 0))
		return -EINVAL;
	if (WARN_ON_ONCE(limit == 1))
		return -EINVAL;
	if (WARN(limit == 2, "checks: limit %d\n", limit))
		return -EINVAL;
	BUG_ON(limit > 1000);
	return 0;
}
void checks_exit(void) {}
} // namespace

MODULE_DEFINE(checks, checks_init, checks_exit);
