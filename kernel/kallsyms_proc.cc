/*
 * /proc/kallsyms: every symbol of the image's table, one line each: its
 * address (zeros to a reader that may not see kernel addresses), its type
 * letter and its name.
 */
#include <norva/file.h>
#include <norva/init.h>
#include <norva/kallsyms.h>
#include <norva/kernel_text.h>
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
	unsigned long value;
	char type;
	char name[KSYM_NAME_LEN];
};

/* The entry at pos into the iterator; false past the last. */
bool iter_fill(kallsyms_iter *it, s64 pos)
{
	kallsyms_table t = kallsyms_image_table();
	if (pos < 0 || pos >= s64(t.count))
		return false;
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
	seq_printf(m, "%08lx %c %s\n", it->show_addresses ? it->value : 0ul, it->type, it->name);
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
