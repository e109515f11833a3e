/*
 * The module settings: /proc/sys/kernel/modprobe (the module loader
 * program, 256 bytes) and /proc/sys/kernel/modules_disabled (only 1 may be
 * written: once set, loads and removals stay forbidden), and the option
 * "nomodule", which sets it from the start.
 */
#include <norva/init.h>
#include <norva/module_loader.h>
#include <norva/sysctl.h>

char modprobe_path[256] = "/sbin/modprobe";

namespace
{

int only_one = 1;

const sysctl_table_entry module_sysctl_table[2] = {
    {"modprobe", modprobe_path, sizeof(modprobe_path), 0644, proc_dostring, nullptr, nullptr,
     nullptr},
    {"modules_disabled", &modules_disabled, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &only_one, &only_one},
};

int module_settings_init(void)
{
	(void)sysctl_register_init_table("kernel", module_sysctl_table, "module_sysctl_table", 2);
	return 0;
}

} // namespace

extern "C" int module_option_nomodule(char *)
{
	modules_disabled = 1;
	return 1;
}

late_initcall(module_settings_init);
