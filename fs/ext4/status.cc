/*
 * The status files of mounted ext4 volumes: /proc/fs/ext4/<device>/ (a "/"
 * in the device's name shows as "!") with "options", the options in force,
 * "fc_info", the fast-commit counters, "es_shrinker_info", the
 * extent-status cache's, "mb_groups", the free space of each group,
 * "mb_stats", the allocator's statistics, and "mb_structs_summary", the
 * groups of each free-space order.
 */
#include "ext4.h"

#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/string.h>

namespace
{

constinit proc_dir_entry *ext4_proc_root = nullptr;

/* Single-show files: the volume is the file's private value. */
int fc_info_show(seq_file *m, void *)
{
	ext4_fc_info_show(m, static_cast<super_block *>(m->private_data));
	return 0;
}

int es_shrinker_info_show(seq_file *m, void *)
{
	ext4_es_stats_show(m, EXT4_SB(static_cast<super_block *>(m->private_data)));
	return 0;
}

int mb_groups_show(seq_file *m, void *)
{
	ext4_mb_groups_show(m, static_cast<super_block *>(m->private_data));
	return 0;
}

int mb_stats_show(seq_file *m, void *)
{
	ext4_mb_stats_show(m, static_cast<super_block *>(m->private_data));
	return 0;
}

int mb_structs_summary_show(seq_file *m, void *)
{
	ext4_mb_structs_summary_show(m, static_cast<super_block *>(m->private_data));
	return 0;
}

/* "ro" or "rw", then every option in force, one a line. */
int options_show(seq_file *m, void *)
{
	super_block *sb = static_cast<super_block *>(m->private_data);
	seq_puts(m, (sb->flags & SB_F_RDONLY) ? "ro" : "rw");
	ext4_show_mount_options(m, sb, true);
	seq_putc(m, '\n');
	return 0;
}

void status_dir_name(const super_block *sb, char *name, size_t n)
{
	(void)strscpy(name, sb->id, n);
	for (char *c = name; *c; c++)
		if (*c == '/')
			*c = '!';
}

} // namespace

extern "C" {

void ext4_status_init(void)
{
	ext4_proc_root = proc_mkdir("fs/ext4", nullptr);
}

void ext4_status_register(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!ext4_proc_root)
		return;
	char name[sizeof(sb->id)];
	status_dir_name(sb, name, sizeof(name));
	s->proc_dir = proc_mkdir(name, ext4_proc_root);
	if (!s->proc_dir)
		return;
	(void)proc_create_single_data("options", 0444, s->proc_dir, options_show, sb);
	(void)proc_create_single_data("es_shrinker_info", 0444, s->proc_dir, es_shrinker_info_show,
				      sb);
	(void)proc_create_single_data("fc_info", 0444, s->proc_dir, fc_info_show, sb);
	(void)proc_create_single_data("mb_groups", 0444, s->proc_dir, mb_groups_show, sb);
	(void)proc_create_single_data("mb_stats", 0444, s->proc_dir, mb_stats_show, sb);
	(void)proc_create_single_data("mb_structs_summary", 0444, s->proc_dir,
				      mb_structs_summary_show, sb);
}

void ext4_status_unregister(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!s->proc_dir)
		return;
	char name[sizeof(sb->id)];
	status_dir_name(sb, name, sizeof(name));
	(void)remove_proc_subtree(name, ext4_proc_root);
	s->proc_dir = nullptr;
}

} // extern "C"
