/*
 * The system information report. The names are matched exactly; an unknown
 * name is ignored and an empty one ends the list. The reports themselves
 * belong to the scheduler (task dumps), the memory manager (the memory
 * summary) and the timer list; those that do not exist yet print nothing.
 */
#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sys_info.h>

namespace
{

/* The names in bit order; bit 5 has none. */
constexpr const char *sys_info_names[8] = {
    "tasks", "mem", "timers", "locks", "ftrace", nullptr, "all_bt", "blocked_tasks",
};

/* Room for every name with its separator, and the NUL. */
constexpr size_t sys_info_text_size()
{
	size_t n = 1;
	for (const char *name : sys_info_names)
		if (name)
			n += __builtin_strlen(name) + 1;
	return n;
}

} // namespace

extern "C" {

u32 kernel_sys_info_mask;

void sys_info_report(u32 mask)
{
	if (!mask)
		mask = kernel_sys_info_mask;
	/*
	 * Bits 1 and 128 dump the tasks (all of them, or those in uninterruptible
	 * sleep), bit 2 the memory summary and bit 4 the timer list; none of
	 * these reports exists yet. Bits 8, 16 and 64 have no report here.
	 */
	(void)mask;
}

u32 sys_info_parse(const char *text)
{
	u32 mask = 0;
	for (const char *p = text;;) {
		const char *comma = strchrnul(p, ',');
		size_t len = size_t(comma - p);
		if (!len)
			break;
		for (unsigned bit = 0; bit < 8; bit++) {
			const char *name = sys_info_names[bit];
			if (name && strlen(name) == len && !strncmp(name, p, len))
				mask |= 1u << bit;
		}
		if (!*comma)
			break;
		p = comma + 1;
	}
	return mask;
}

int sys_info_sysctl_handler(const sysctl_table_entry *table, int write, char *buffer, size_t *lenp,
			    s64 *ppos)
{
	constexpr size_t size = sys_info_text_size();
	char *text = static_cast<char *>(kzalloc(size, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	u32 *mask = static_cast<u32 *>(table->data);
	if (!write) {
		size_t len = 0;
		for (unsigned bit = 0; bit < 8; bit++) {
			const char *name = sys_info_names[bit];
			if (!name || !(*mask & (1u << bit)))
				continue;
			if (len)
				text[len++] = ',';
			memcpy(text + len, name, strlen(name));
			len += strlen(name);
		}
	}
	sysctl_table_entry entry = *table;
	entry.data = text;
	entry.maxlen = int(size);
	int err = proc_dostring(&entry, write, buffer, lenp, ppos);
	if (!err && write)
		*mask = sys_info_parse(text);
	kfree(text);
	return err;
}
}
