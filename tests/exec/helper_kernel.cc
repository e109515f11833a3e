/*
 * The user-mode helper test kernel (kimage-helper): the execution test
 * kernel plus a late start-up call that runs /bin/helper from the archive
 * through the user-mode helper, waiting for its exit, after a program that
 * does not exist. The figures go to the console; thread 1 then runs /init
 * as in the execution tests.
 */
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/umh.h>

namespace
{

int helper_runs(void)
{
	char *argv[] = {const_cast<char *>("/bin/helper"), const_cast<char *>("seven"), nullptr};
	char *envp[] = {const_cast<char *>("HOME=/"), nullptr};
	int missing = usermodehelper_run("/bin/absent", argv, envp, UMH_WAIT_PROC);
	_printk(KERN_INFO "helper-test: missing program %d\n", missing);
	int status = usermodehelper_run("/bin/helper", argv, envp, UMH_WAIT_PROC);
	_printk(KERN_INFO "helper-test: helper status 0x%08x\n", unsigned(status));
	int started = usermodehelper_run("/bin/helper", argv, envp, UMH_WAIT_EXEC);
	_printk(KERN_INFO "helper-test: helper started %d\n", started);
	return 0;
}

} // namespace

late_initcall(helper_runs);
