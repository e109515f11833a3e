/*
 * Device-info quirk lists: keyed lists of (vendor, model, flags) patterns,
 * filled from the built-in table (compatible entries, prefix matches of
 * the trimmed INQUIRY texts) and from "scsi_mod.dev_flags" and
 * /proc/scsi/device_info (exact entries, in front), and the lookup the
 * scanner uses.
 */
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "scsi_devinfo_table.h"
#include "scsi_internal.h"

namespace
{

// One pattern of a list. The text fields have no terminating NUL when they are full, so readers
// have to bound them by 8 and 16 bytes, as the strnlen calls and the "%.8s" format do.
struct scsi_devinfo_entry {
	list_head link;
	char vendor[8];
	char model[16];
	u64 flags;
	// Selects both the padding and the comparison: non-zero means NUL padding with trimmed prefix
	// matching, zero means blank padding with a plain compare of the whole fields. strcpy_devinfo
	// and entry_matches must agree on it.
	int compatible;
};

struct scsi_devinfo_list {
	list_head node;
	list_head entries;
	// The caller's pointer, not a copy, so the string must outlive the list. Null leaves the
	// heading out of the proc output.
	const char *name;
	int key;
};

constinit LIST_HEAD(scsi_devinfo_lists);
/* Writers of /proc/scsi/device_info against scans that walk the lists. */
constinit DEFINE_MUTEX(scsi_devinfo_mutex);

scsi_devinfo_list *list_of(int key)
{
	scsi_devinfo_list *l;
	list_for_each_entry(l, &scsi_devinfo_lists, node)
	{
		if (l->key == key)
			return l;
	}
	return nullptr;
}

// Fills a fixed-width field. "ABC" in an 8-byte field gives 3 copied bytes and 5 of padding: NULs
// for a compatible entry, so that strnlen finds 3 again, or blanks for an exact one, so that
// memcmp fits a blank-padded INQUIRY field. Longer text is cut with a warning and does not fail
// the caller.
void strcpy_devinfo(const char *field_name, char *field, size_t width, const char *text,
		    int compatible)
{
	size_t len = strlen(text);
	size_t copy = len < width ? len : width;
	memcpy(field, text, copy);
	memset(field + copy, compatible ? 0 : ' ', width - copy);
	if (len > width)
		printk(KERN_WARNING "%s: %s string '%s' is too long\n", "scsi_strcpy_devinfo",
		       field_name, text);
}

/* The bytes of s without leading and trailing blanks: start and length. */
void trim(const char *s, size_t width, const char **start, size_t *len)
{
	size_t b = 0;
	while (b < width && s[b] == ' ')
		b++;
	// The end stops at b, so a field of blanks gives length 0 and not a negative one.
	size_t e = width;
	while (e > b && s[e - 1] == ' ')
		e--;
	*start = s + b;
	*len = e - b;
}

bool entry_matches(const scsi_devinfo_entry *e, const char *vendor, const char *model)
{
	if (!e->compatible)
		return !memcmp(e->vendor, vendor, 8) && !memcmp(e->model, model, 16);
	const char *v, *m;
	size_t vlen, mlen;
	trim(vendor, 8, &v, &vlen);
	trim(model, 16, &m, &mlen);
	size_t ev = strnlen(e->vendor, 8), em = strnlen(e->model, 16);
	// The vendor must have equal length, but the model need only begin with the pattern: "CD"
	// matches "CD-ROM X", and an empty pattern matches whatever the model is. The length tests
	// come first and keep memcmp inside the trimmed text.
	return ev == vlen && !memcmp(e->vendor, v, vlen) && em <= mlen && !memcmp(e->model, m, em);
}

void free_entries(scsi_devinfo_list *l)
{
	while (!list_empty(&l->entries)) {
		auto *e = list_first_entry(&l->entries, scsi_devinfo_entry, link);
		list_del(&e->link);
		kfree(e);
	}
}

} // namespace

extern "C" {

u64 scsi_default_dev_flags = 0;

int scsi_devinfo_list_create(int key, const char *name)
{
	if (list_of(key))
		return -EEXIST;
	auto *l = static_cast<scsi_devinfo_list *>(kzalloc(sizeof(scsi_devinfo_list), GFP_KERNEL));
	if (!l)
		return -ENOMEM;
	INIT_LIST_HEAD(&l->entries);
	l->name = name;
	l->key = key;
	list_add_tail(&l->node, &scsi_devinfo_lists);
	return 0;
}

int scsi_devinfo_list_destroy(int key)
{
	scsi_devinfo_list *l = list_of(key);
	if (!l)
		return -EINVAL;
	list_del(&l->node);
	free_entries(l);
	kfree(l);
	return 0;
}

// A non-null strflags overrides flags. The entry is linked only after its flags have passed, so
// the error paths just free it.
int scsi_dev_info_list_add_keyed(int compatible, const char *vendor, const char *model,
				 const char *strflags, u64 flags, int key)
{
	scsi_devinfo_list *l = list_of(key);
	if (!l)
		return -EINVAL;
	auto *e =
	    static_cast<scsi_devinfo_entry *>(kzalloc(sizeof(scsi_devinfo_entry), GFP_KERNEL));
	if (!e) {
		printk(KERN_ERR "%s: no memory\n", "scsi_dev_info_list_add_keyed");
		return -ENOMEM;
	}
	strcpy_devinfo("vendor", e->vendor, sizeof(e->vendor), vendor, compatible);
	strcpy_devinfo("model", e->model, sizeof(e->model), model, compatible);
	if (strflags) {
		// Base 0 takes the number base from the prefix: "0x240" and "576" give the same flags.
		int err = kstrtoull(strflags, 0, &flags);
		if (err) {
			kfree(e);
			return err;
		}
	}
	if (flags & devinfo_flag::undefined_bits) {
		printk(KERN_ERR "scsi_devinfo (%s:%s): unsupported flags 0x%llx", vendor, model,
		       flags & devinfo_flag::undefined_bits);
		kfree(e);
		return -EINVAL;
	}
	e->flags = flags;
	e->compatible = compatible;
	// The lookup returns the first match. Exact entries at the front therefore win over compatible
	// ones, and a later exact entry wins over an earlier one, while compatible entries keep the
	// order in which they were added.
	if (compatible)
		list_add_tail(&e->link, &l->entries);
	else
		list_add(&e->link, &l->entries);
	return 0;
}

// Cuts the text in place: "A:B:0x1,C:D:2" adds two exact entries. After an opening quote a closing
// one also ends the flags, and the empty vendor behind it ends the loop. The first error stops the
// parse, but entries added before it stay.
int scsi_dev_info_list_add_str(char *text)
{
	const char *terms = ",";
	char *next = text;
	if (*next == '"') {
		next++;
		terms = ",\"";
	}
	int result = 0;
	char *vendor = strsep(&next, ":");
	while (vendor && *vendor && !result) {
		char *model = strsep(&next, ":");
		char *flags = model ? strsep(&next, terms) : nullptr;
		if (!model || !flags) {
			printk(KERN_ERR "%s: bad dev info string '%s' '%s' '%s'\n",
			       "scsi_dev_info_list_add_str", vendor, model ? model : "", "");
			result = -EINVAL;
		} else {
			result = scsi_dev_info_list_add_keyed(0, vendor, model, flags, 0, 0);
		}
		vendor = strsep(&next, ":");
	}
	return result;
}

// A matching entry decides even when its flags are 0; the fallbacks at the end apply to key 0
// without a match.
u64 scsi_devinfo_flags_keyed(const scsi_device *dev, const char *vendor, const char *model, int key)
{
	mutex_lock(&scsi_devinfo_mutex);
	scsi_devinfo_list *l = list_of(key);
	if (l) {
		scsi_devinfo_entry *e;
		list_for_each_entry(e, &l->entries, link)
		{
			if (entry_matches(e, vendor, model)) {
				u64 f = e->flags;
				mutex_unlock(&scsi_devinfo_mutex);
				return f;
			}
		}
	}
	mutex_unlock(&scsi_devinfo_mutex);
	if (key)
		return 0;
	return dev && dev->sdev_bflags ? dev->sdev_bflags : scsi_default_dev_flags;
}

u64 scsi_devinfo_flags(const scsi_device *dev, const char *vendor, const char *model)
{
	return scsi_devinfo_flags_keyed(dev, vendor, model, 0);
}

} // extern "C"

/* The global list with the parameter's entries and the built-in table. */
int scsi_devinfo_setup(char *param_text)
{
	TRY(scsi_devinfo_list_create(0, nullptr));
	int err = param_text && *param_text ? scsi_dev_info_list_add_str(param_text) : 0;
	// The table ends at a row with a null vendor. An error in the parameter or in a row drops the
	// whole list again.
	for (const scsi_devinfo_row *r = scsi_devinfo_builtin; !err && r->vendor; r++)
		err = scsi_dev_info_list_add_keyed(1, r->vendor, r->model, nullptr, r->flags, 0);
	if (err)
		(void)scsi_devinfo_list_destroy(0);
	return err;
}

void scsi_devinfo_teardown(void)
{
	(void)scsi_devinfo_list_destroy(0);
}

int scsi_devinfo_show(seq_file *m, void *)
{
	mutex_lock(&scsi_devinfo_mutex);
	scsi_devinfo_list *l;
	list_for_each_entry(l, &scsi_devinfo_lists, node)
	{
		bool first = true;
		scsi_devinfo_entry *e;
		list_for_each_entry(e, &l->entries, link)
		{
			if (first && l->name)
				seq_printf(m, "[%s]:\n", l->name);
			// The heading comes with the first entry, so a named list without entries prints
			// nothing.
			first = false;
			seq_printf(m, "'%.8s' '%.16s' 0x%llx\n", e->vendor, e->model, e->flags);
		}
	}
	mutex_unlock(&scsi_devinfo_mutex);
	return 0;
}

void scsi_devinfo_write_text(char *text)
{
	mutex_lock(&scsi_devinfo_mutex);
	(void)scsi_dev_info_list_add_str(text);
	mutex_unlock(&scsi_devinfo_mutex);
}
