/*
 * The settings registry: the tables components register at start-up,
 * each under a slash-separated path. Until the process file system
 * exists this is a flat list of registrations, which the command-line
 * settings ("sysctl.<path>=value" and the aliases) are written through;
 * /proc/sys will serve the same list.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/list.h>
#include <norva/moduleparam.h>
#include <norva/mutex.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>

// Keeps registered setting tables on one list guarded by registry_mutex, each under a normalised
// directory path, and refuses a table that repeats a registered name. For the command line,
// do_sysctl_args parses a copy of the line and process_sysctl_arg picks out the settings and
// aliases; setting_write then finds the entry and runs its handler as a write at position 0. The
// mutex covers the list and lookups, not the handlers. Tables are referenced, not copied, so they
// must outlive their registration.
struct sysctl_table_header {
	char path[SYSCTL_PATH_MAX]; /* normalised: no empty components, no trailing '/' */
	const sysctl_table_entry *table;
	size_t count;
	list_head link;
};

namespace
{

constinit mutex registry_mutex = MUTEX_INIT(registry_mutex);
constinit list_head registry = LIST_HEAD_INIT(registry);

/* Copies path without empty components; false when it does not fit. */
bool path_normalise(char *out, size_t size, const char *path)
{
	// Turns "a//kernel/" into "a/kernel"; an empty path or "/" gives an empty string.
	size_t n = 0;
	for (const char *p = path; *p;) {
		while (*p == '/')
			p++;
		const char *end = p;
		while (*end && *end != '/')
			end++;
		size_t len = size_t(end - p);
		if (!len)
			break;
		// Counts the joining slash from the second component on, and >= keeps a byte for the
		// terminator.
		if (n + (n ? 1 : 0) + len >= size)
			return false;
		if (n)
			out[n++] = '/';
		memcpy(out + n, p, len);
		n += len;
		p = end;
	}
	out[n] = 0;
	return true;
}

/* The registered entry at dir/name; registry_mutex held. */
const sysctl_table_entry *entry_find(const char *dir, const char *name)
{
	sysctl_table_header *h;
	list_for_each_entry(h, &registry, link)
	{
		// Several tables may share a path, so the search goes on through the list after a table
		// that lacks the name.
		if (strcmp(h->path, dir))
			continue;
		for (size_t i = 0; i < h->count; i++)
			if (h->table[i].procname && !strcmp(h->table[i].procname, name))
				return &h->table[i];
	}
	return nullptr;
}

/* Command-line names that stand for a setting. */
struct sysctl_alias {
	const char *name;
	const char *setting;
};
constexpr sysctl_alias aliases[] = {
    {"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
    {"hung_task_panic", "kernel.hung_task_panic"},
    {"numa_zonelist_order", "vm.numa_zonelist_order"},
    {"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

const char *alias_setting(const char *name)
{
	for (const sysctl_alias &a : aliases)
		if (!strcmp(a.name, name))
			return a.setting;
	return nullptr;
}

/* Writes value to the setting at path (dots or slashes): 0, -ENOENT, -EACCES or the handler's. */
int setting_write(const char *setting, const char *value, size_t *written)
{
	char path[SYSCTL_PATH_MAX];
	if (strlen(setting) >= sizeof(path))
		return -ENOENT;
	(void)strscpy(path, setting);
	// Dots and slashes mean the same here: "vm.swappiness" becomes "vm/swappiness", which splits
	// into the directory "vm" and the name "swappiness".
	for (char *p = path; *p; p++)
		if (*p == '.')
			*p = '/';
	char dir[SYSCTL_PATH_MAX];
	char *slash = strrchr(path, '/');
	const char *name = slash ? slash + 1 : path;
	if (slash)
		*slash = 0;
	// A setting without a separator is looked up under the empty directory.
	if (!path_normalise(dir, sizeof(dir), slash ? path : ""))
		return -ENOENT;

	mutex_lock(&registry_mutex);
	const sysctl_table_entry *e = entry_find(dir, name);
	mutex_unlock(&registry_mutex);
	if (!e)
		return -ENOENT;
	// The owner's write bit decides whether the setting can be written, whoever the caller is.
	if (!(e->mode & 0200))
		return -EACCES;
	if (!e->proc_handler)
		return -EINVAL;
	size_t len = strlen(value);
	// The handler takes a writable buffer, so it gets a copy. The terminator is copied too but not
	// counted in the length.
	char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	memcpy(buf, value, len + 1);
	// Starting at 0 keeps the strict write policy from ignoring the value.
	s64 pos = 0;
	*written = len;
	// The handler lowers *written to the bytes it used, which the caller compares with the value's
	// length.
	int ret = e->proc_handler(e, 1, buf, written, &pos);
	kfree(buf);
	return ret;
}

} // namespace

extern "C" {

sysctl_table_header *register_sysctl_sz(const char *path, const sysctl_table_entry *table,
					size_t count)
{
	auto *h =
	    static_cast<sysctl_table_header *>(kzalloc(sizeof(sysctl_table_header), GFP_KERNEL));
	if (!h)
		return nullptr;
	if (!path_normalise(h->path, sizeof(h->path), path)) {
		kfree(h);
		return nullptr;
	}
	h->table = table;
	h->count = count;
	// The lock is held across the check and the insertion, so two registrations cannot both claim
	// a name. The whole table is checked before it is linked, so a duplicate leaves the list
	// unchanged.
	mutex_lock(&registry_mutex);
	for (size_t i = 0; i < count; i++) {
		if (!table[i].procname || !entry_find(h->path, table[i].procname))
			continue;
		_printk(KERN_ERR "sysctl duplicate entry: /%s/%s\n", h->path, table[i].procname);
		mutex_unlock(&registry_mutex);
		kfree(h);
		return nullptr;
	}
	list_add_tail(&h->link, &registry);
	mutex_unlock(&registry_mutex);
	return h;
}

void unregister_sysctl_table(sysctl_table_header *header)
{
	// Null is accepted, so the result of a failed registration can be passed straight in.
	// Otherwise the header is freed and must not be used again.
	if (!header)
		return;
	mutex_lock(&registry_mutex);
	list_del(&header->link);
	mutex_unlock(&registry_mutex);
	kfree(header);
}

sysctl_table_header *sysctl_register_init_table(const char *path, const sysctl_table_entry *table,
						const char *table_name, size_t count)
{
	sysctl_table_header *h = register_sysctl_sz(path, table, count);
	// The failure is logged and null returned; start-up carries on.
	if (!h)
		_printk(KERN_ERR "failed when register_sysctl_sz %s to %s\n", table_name, path);
	return h;
}

const sysctl_table_entry *sysctl_entry_find(const char *path)
{
	char dir[SYSCTL_PATH_MAX];
	if (!path_normalise(dir, sizeof(dir), path))
		return nullptr;
	// The last component is the name and the rest the directory, so a path of one component finds
	// nothing. Dots are not turned into slashes here, unlike in setting_write.
	char *slash = strrchr(dir, '/');
	if (!slash)
		return nullptr;
	*slash = 0;
	mutex_lock(&registry_mutex);
	const sysctl_table_entry *e = entry_find(dir, slash + 1);
	mutex_unlock(&registry_mutex);
	return e;
}

bool sysctl_cmdline_alias_known(const char *name)
{
	return alias_setting(name) != nullptr;
}

int process_sysctl_arg(char *param, char *val, const char *, void *)
{
	const char *setting;
	if (!strncmp(param, "sysctl", 6)) {
		// A word such as "sysctlx.y" belongs to something else and is passed over without a
		// message.
		if (param[6] != '.' && param[6] != '/')
			return 0;
		setting = param + 7;
	} else {
		setting = alias_setting(param);
		if (!setting)
			return 0;
	}
	// A missing value is the one case returned as an error. Failures to set are logged and still
	// return 0, so one bad setting does not stop those after it.
	if (!val || !*val)
		return -EINVAL;

	// A handler may succeed without using the whole value: "1 2" written to a single int stores 1
	// and uses 2 of 3 bytes, which gives the short-write message.
	size_t written = 0;
	int ret = setting_write(setting, val, &written);
	if (ret == -ENOENT)
		_printk(KERN_ERR "Failed to set sysctl parameter '%s=%s': parameter not found\n",
			param, val);
	else if (ret == -EACCES)
		_printk(KERN_ERR
			"Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n",
			param, val);
	else if (ret == -EINVAL)
		_printk(KERN_ERR "Failed to set sysctl parameter '%s=%s': invalid value\n", param,
			val);
	else if (ret < 0)
		_printk(KERN_ERR "Error %pe writing to proc file to set sysctl parameter '%s=%s'\n",
			error_ptr<void>(ret), param, val);
	else if (written != strlen(val))
		_printk(KERN_ERR "Wrote only %zd bytes of %d writing to proc file %s to set sysctl "
				 "parameter '%s=%s\n",
			ssize_t(written), int(strlen(val)), setting, param, val);
	return 0;
}

void do_sysctl_args(const char *command_line)
{
	size_t len = strlen(command_line);
	// The line is const and the parser takes a writable string, so it works on a copy that is
	// freed once the settings are applied.
	char *copy = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!copy)
		panic("%s: Failed to allocate copy of command line\n", "do_sysctl_args");
	memcpy(copy, command_line, len + 1);
	(void)params_parse_string("Setting sysctl args", copy, nullptr, 0, s16(-32768), s16(32767),
				  nullptr, process_sysctl_arg);
	kfree(copy);
}
}

namespace
{
int sysctl_base_init(void)
{
	(void)sysctl_register_init_table("kernel", sysctl_subsys_table, "sysctl_subsys_table", 3);
	return 0;
}
} // namespace
core_initcall(sysctl_base_init);
