/*
 * /proc/kallsyms: every symbol of the image's table and then of each loaded
 * module, one line each: its address (zeros to a reader that may not see
 * kernel addresses), its type letter and its name, with the module's name.
 */
#include <norva/ctype.h>
#include <norva/file.h>
#include <norva/init.h>
#include <norva/kallsyms.h>
#include <norva/kernel_text.h>
#include <norva/module_loader.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>

namespace
{

/* One open file's place in the table. */
struct kallsyms_iter {
	s64 pos;
	u32 name_off; /* stream offset of the entry at pos */
	bool started;
	bool show_addresses;
	bool exported;
	unsigned long value;
	char type;
	char name[KSYM_NAME_LEN];
	char module_name[MODULE_NAME_LEN]; /* empty for the image's symbols */
};

/* The entry at pos into the iterator; false past the last. */
bool iter_fill(kallsyms_iter *it, s64 pos)
{
	kallsyms_table t = kallsyms_image_table();
	if (pos < 0)
		return false;
	if (pos >= s64(t.count)) {
		/* The modules' symbols follow the image's. */
		if (module_kallsyms_get(unsigned(pos - s64(t.count)), &it->value, &it->type,
					it->name, it->module_name, &it->exported))
			return false;
		it->pos = pos + 1;
		it->started = true;
		return true;
	}
	it->module_name[0] = 0;
	u32 off =
	    it->started && pos == it->pos ? it->name_off : kallsyms_table_name_offset(&t, u32(pos));
	it->value = t.addresses[pos];
	it->type = kallsyms_table_type(&t, off);
	/* The next entry starts where this one ends. */
	it->name_off = kallsyms_table_expand(&t, off, it->name, sizeof(it->name));
	it->pos = pos + 1;
	it->started = true;
	return true;
}

void *kallsyms_start(seq_file *m, loff_t *pos)
{
	auto *it = static_cast<kallsyms_iter *>(m->private_data);
	if (!it->started)
		it->show_addresses = kallsyms_may_show_addresses(m->f->f_cred);
	return iter_fill(it, *pos) ? it : nullptr;
}

void *kallsyms_next(seq_file *m, void *, loff_t *pos)
{
	++*pos;
	auto *it = static_cast<kallsyms_iter *>(m->private_data);
	return iter_fill(it, *pos) ? it : nullptr;
}

void kallsyms_stop(seq_file *, void *) {}

int kallsyms_show(seq_file *m, void *v)
{
	auto *it = static_cast<kallsyms_iter *>(v);
	if (!it->name[0])
		return 0;
	unsigned long value = it->show_addresses ? it->value : 0ul;
	if (!it->module_name[0]) {
		seq_printf(m, "%08lx %c %s\n", value, it->type, it->name);
		return 0;
	}
	/* A module's exported symbols show their letter in upper case. */
	char type = char(it->exported ? KLIBC(toupper)(it->type) : KLIBC(tolower)(it->type));
	seq_printf(m, "%08lx %c %s\t[%s]\n", value, type, it->name, it->module_name);
	return 0;
}

constexpr seq_iterator_ops kallsyms_seq_ops = {
    .start = kallsyms_start,
    .stop = kallsyms_stop,
    .next = kallsyms_next,
    .show = kallsyms_show,
};

int kallsyms_proc_init(void)
{
	(void)proc_create_seq_private("kallsyms", 0444, nullptr, &kallsyms_seq_ops,
				      sizeof(kallsyms_iter), nullptr);
	return 0;
}

} // namespace

fs_initcall(kallsyms_proc_init);
