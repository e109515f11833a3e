/* For host tests: the recording stand-in of /proc's entries. */
#include <asm/host_proc.h>
#include <norva/proc_fs.h>

std::vector<host_proc_link> host_proc_links;
bool host_proc_fail;

extern "C" proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent,
					const char *target)
{
	(void)parent;
	if (host_proc_fail)
		return nullptr;
	host_proc_links.push_back({name, target});
	static char handle;
	return reinterpret_cast<proc_dir_entry *>(&handle);
}
