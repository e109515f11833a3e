/*
 * The /sys/power files: the sleep states and the state "mem" means, the
 * wakeup count, the switches and the freeze time-out, and the suspend
 * statistics below them.
 */
#include <norva/errno.h>
#include <norva/freezer.h>
#include <norva/kobject.h>
#include <norva/kstrtox.h>
#include <norva/pm_wakeup.h>
#include <norva/signal.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "power.h"

namespace
{

// Turns reads and writes of small text files into accesses to the sleep settings, and creates
// those files. power_files_start links two attribute tables into pointer arrays and registers them
// as groups. A read then reaches the entry's show function, which formats into a page-sized
// buffer; a write reaches its store function, which parses the text and returns the full length or
// a negative error. The statistics files are read-only and share stat_show, which picks its value
// by the entry's position in the table.
constexpr size_t PAGE_BUF = 4096;

/* The text up to a trailing newline, compared whole. */
bool word_is(const char *buf, size_t n, const char *word)
{
	// The test of n comes first, so an empty write does not read the byte before the buffer.
	if (n && buf[n - 1] == '\n')
		n--;
	// Comparing lengths first keeps prefixes apart: "mem\n" shrinks to three bytes and matches
	// "mem", while "me" does not.
	return n == strlen(word) && !memcmp(buf, word, n);
}

/* Names that are set, blank-separated, the last blank turned into a newline. */
ssize_t show_names(char *buf, const char *const *names, int chosen)
{
	size_t at = 0;
	for (int s = SLEEP_STATE_S2IDLE; s < SLEEP_STATE_MAX; s++) {
		if (!names[s])
			continue;
		// scnprintf returns what it really stored, without the terminator, so at stays inside the
		// page. With the names "s2idle" and "deep" and the second chosen, the text is "s2idle
		// [deep] " and at ends at 14; byte 13, the last blank, then becomes the newline.
		at += size_t(
		    scnprintf(buf + at, PAGE_BUF - at, s == chosen ? "[%s] " : "%s ", names[s]));
	}
	if (at)
		buf[at - 1] = '\n';
	return ssize_t(at);
}

ssize_t state_show(kobject *, kobject_attribute *, char *buf)
{
	// No state has the index -1, so no name is put in brackets.
	return show_names(buf, sleep_state_names, -1);
}

// Accepts "mem" or the name of another available state and starts the sleep from within the write;
// the writer gets its result only after pm_enter_sleep returns.
ssize_t state_store(kobject *, kobject_attribute *, const char *buf, size_t n)
{
	if (word_is(buf, n, "disk"))
		return -ENOSYS;
	int state = -1;
	// "mem" is an alias for whatever mem_sleep_chosen holds, which is why the loop below skips
	// SLEEP_STATE_MEM: its own name must not bypass that choice.
	if (word_is(buf, n, "mem"))
		state = mem_sleep_chosen;
	else
		for (int s = SLEEP_STATE_S2IDLE; s < SLEEP_STATE_MAX; s++)
			if (s != SLEEP_STATE_MEM && sleep_state_names[s] &&
			    word_is(buf, n, sleep_state_names[s]))
				state = s;
	if (state < 0)
		return -EINVAL;
	int err = pm_enter_sleep(state);
	return err ? err : ssize_t(n);
}

ssize_t mem_sleep_show(kobject *, kobject_attribute *, char *buf)
{
	return show_names(buf, mem_sleep_names, mem_sleep_chosen);
}

// Changes only what "mem" will mean for later writes to the state file; no sleep starts here.
// States without a name cannot be chosen and give -EINVAL.
ssize_t mem_sleep_store(kobject *, kobject_attribute *, const char *buf, size_t n)
{
	for (int s = SLEEP_STATE_S2IDLE; s < SLEEP_STATE_MAX; s++)
		if (mem_sleep_names[s] && word_is(buf, n, mem_sleep_names[s])) {
			// The lock makes the change wait for whoever holds sleep_transition_lock.
			mutex_lock(&sleep_transition_lock);
			mem_sleep_chosen = s;
			mutex_unlock(&sleep_transition_lock);
			return ssize_t(n);
		}
	return -EINVAL;
}

ssize_t wakeup_count_show(kobject *, kobject_attribute *, char *buf)
{
	unsigned count;
	if (!pm_wakeup_read_count(&count, true))
		return -EINTR;
	return scnprintf(buf, PAGE_BUF, "%u\n", count);
}

// Hands the written count to pm_wakeup_save_count. If that refuses it, the active wakeup trackers
// are reported and the write fails, so the writer can tell that its count was not taken.
ssize_t wakeup_count_store(kobject *, kobject_attribute *, const char *buf, size_t n)
{
	char text[16];
	// At most 15 bytes are copied, leaving room for the terminator that kstrtouint needs. The
	// longest 32-bit decimal with its newline, "4294967295\n", takes 11.
	size_t len = n < sizeof(text) - 1 ? n : sizeof(text) - 1;
	memcpy(text, buf, len);
	text[len] = 0;
	unsigned count;
	if (kstrtouint(text, 10, &count))
		return -EINVAL;
	if (pm_wakeup_save_count(count))
		return ssize_t(n);
	wakeup_trackers_report_active();
	return -EINVAL;
}

/* A 0-or-1 switch. */
template <bool *Switch>
ssize_t switch_show(kobject *, kobject_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_BUF, "%d\n", int(load_once(*Switch)));
}
// The variable's address is a template argument, so each switch gets its own pair of functions and
// the callbacks need no lookup. Numbers above 1 are refused and leave the switch as it was.
template <bool *Switch>
ssize_t switch_store(kobject *, kobject_attribute *, const char *buf, size_t n)
{
	char text[16];
	size_t len = n < sizeof(text) - 1 ? n : sizeof(text) - 1;
	memcpy(text, buf, len);
	text[len] = 0;
	unsigned v;
	if (kstrtouint(text, 10, &v) || v > 1)
		return -EINVAL;
	store_once(*Switch, v == 1);
	return ssize_t(n);
}

ssize_t freeze_timeout_show(kobject *, kobject_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_BUF, "%u\n", freeze_timeout_ms);
}
// The value is in milliseconds and has no range check beyond fitting an unsigned; the freezer
// reads it when it computes its deadline.
ssize_t freeze_timeout_store(kobject *, kobject_attribute *, const char *buf, size_t n)
{
	char text[16];
	size_t len = n < sizeof(text) - 1 ? n : sizeof(text) - 1;
	memcpy(text, buf, len);
	text[len] = 0;
	unsigned v;
	if (kstrtouint(text, 10, &v))
		return -EINVAL;
	store_once(freeze_timeout_ms, v);
	return ssize_t(n);
}

kobject_attribute power_attrs[] = {
    {{"state", 0644}, state_show, state_store},
    {{"mem_sleep", 0644}, mem_sleep_show, mem_sleep_store},
    {{"wakeup_count", 0644}, wakeup_count_show, wakeup_count_store},
    {{"pm_async", 0644}, switch_show<&pm_async_switch>, switch_store<&pm_async_switch>},
    {{"sync_on_suspend", 0644},
     switch_show<&sync_on_suspend_switch>,
     switch_store<&sync_on_suspend_switch>},
    {{"freeze_filesystems", 0644},
     switch_show<&freeze_filesystems>,
     switch_store<&freeze_filesystems>},
    {{"pm_freeze_timeout", 0644}, freeze_timeout_show, freeze_timeout_store},
};
// The extra element stays null and ends the list; power_files_start fills the others.
sysfs_attribute *power_attr_ptrs[ARRAY_SIZE(power_attrs) + 1];
const sysfs_attribute_group power_group = {.name = nullptr, .attrs = power_attr_ptrs};

/* The statistics: the step names and one file per counter. */
const char *const step_names[SUSPEND_STEPS] = {"",
					       "freeze",
					       "prepare",
					       "suspend",
					       "suspend_late",
					       "suspend_noirq",
					       "resume_noirq",
					       "resume_early",
					       "resume"};

/* The most recent of two slots: the one before the next index. */
int last_slot(int next)
{
	return (next + 1) % 2;
}

// Declared ahead because the table needs the function's address and the function needs the table's
// to compute an index.
ssize_t stat_show(kobject *, kobject_attribute *attr, char *buf);

// The order is part of the logic: stat_show, step_of and first_hidden all go by position, so
// moving or inserting an entry means changing them too.
kobject_attribute stat_attrs[] = {
    {{"success", 0444}, stat_show, nullptr},
    {{"fail", 0444}, stat_show, nullptr},
    {{"failed_freeze", 0444}, stat_show, nullptr},
    {{"failed_prepare", 0444}, stat_show, nullptr},
    {{"failed_suspend", 0444}, stat_show, nullptr},
    {{"failed_suspend_late", 0444}, stat_show, nullptr},
    {{"failed_suspend_noirq", 0444}, stat_show, nullptr},
    {{"failed_resume", 0444}, stat_show, nullptr},
    {{"failed_resume_early", 0444}, stat_show, nullptr},
    {{"failed_resume_noirq", 0444}, stat_show, nullptr},
    {{"last_failed_dev", 0444}, stat_show, nullptr},
    {{"last_failed_errno", 0444}, stat_show, nullptr},
    {{"last_failed_step", 0444}, stat_show, nullptr},
    {{"last_hw_sleep", 0444}, stat_show, nullptr},
    {{"total_hw_sleep", 0444}, stat_show, nullptr},
    {{"max_hw_sleep", 0444}, stat_show, nullptr},
};
// Index of "last_hw_sleep"; this entry and those after it are hidden by stat_visible.
constexpr int first_hidden = 13;

ssize_t stat_show(kobject *, kobject_attribute *attr, char *buf)
{
	const struct suspend_stats &s = suspend_stats;
	// The attribute is an element of stat_attrs, so the pointer difference is its index.
	int i = int(attr - stat_attrs);
	// Maps entries 2 to 9 to their step. The files list resume, early, noirq, while step_names
	// runs noirq, early, resume, so plain arithmetic on the index would not do; entry 7,
	// "failed_resume", gives SUSPEND_STEP_RESUME. The first two places are fillers.
	static const int step_of[] = {0,
				      0,
				      SUSPEND_STEP_FREEZE,
				      SUSPEND_STEP_PREPARE,
				      SUSPEND_STEP_SUSPEND,
				      SUSPEND_STEP_SUSPEND_LATE,
				      SUSPEND_STEP_SUSPEND_NOIRQ,
				      SUSPEND_STEP_RESUME,
				      SUSPEND_STEP_RESUME_EARLY,
				      SUSPEND_STEP_RESUME_NOIRQ};
	switch (i) {
	case 0:
		return scnprintf(buf, PAGE_BUF, "%d\n", s.success);
	case 1:
		return scnprintf(buf, PAGE_BUF, "%d\n", s.fail);
	case 10:
		// The stored index names the slot to be written next, so with two slots the latest failure
		// is in the other one: next 0 gives slot 1, next 1 gives slot 0.
		return scnprintf(buf, PAGE_BUF, "%s\n",
				 s.failed_devs[last_slot(s.last_failed_dev)]);
	case 11:
		return scnprintf(buf, PAGE_BUF, "%d\n",
				 s.errno_values[last_slot(s.last_failed_errno)]);
	case 12:
		return scnprintf(buf, PAGE_BUF, "%s\n",
				 step_names[s.failed_steps[last_slot(s.last_failed_step)]]);
	default:
		if (i >= 2 && i <= 9)
			return scnprintf(buf, PAGE_BUF, "%u\n", s.step_failures[step_of[i]]);
		return -EIO;
	}
}

sysfs_attribute *stat_attr_ptrs[ARRAY_SIZE(stat_attrs) + 1];

/* The hardware sleep times are not measured here: their files stay hidden. */
u16 stat_visible(kobject *, sysfs_attribute *attr, int index)
{
	return index >= first_hidden ? 0 : attr->mode;
}

const sysfs_attribute_group stats_group = {
    .name = "suspend_stats", .visible_mode = stat_visible, .attrs = stat_attr_ptrs};

} // namespace

extern "C" {

int power_files_start(void)
{
	// Both pointer arrays must be complete before the groups that refer to them are registered
	// below.
	for (size_t i = 0; i < ARRAY_SIZE(power_attrs); i++)
		power_attr_ptrs[i] = &power_attrs[i].attr;
	for (size_t i = 0; i < ARRAY_SIZE(stat_attrs); i++)
		stat_attr_ptrs[i] = &stat_attrs[i].attr;
	kobject *power = kobject_create_and_add("power", nullptr);
	if (!power)
		return -ENOMEM;
	int err = sysfs_create_group(power, &power_group);
	if (!err)
		err = sysfs_create_group(power, &stats_group);
	return err;
}

} // extern "C"
