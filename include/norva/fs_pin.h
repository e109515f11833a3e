/*
 * Mount pins and file-type codes. A pin lets an object that depends on a
 * mount or a super block be torn down before they go: unmounting and
 * super-block shutdown kill every pin on their lists. File-type codes are
 * the compact forms of a mode's type bits kept in directories and
 * reported by readdir.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>
#include <norva/wait.h>

struct fs_pin {
	waitqueue_head wait;
	/* 0 live, -1 being killed, positive when removed. */
	int done;
	hash_list_node sb_link;
	hash_list_node mnt_link;
	void (*kill)(fs_pin *pin);
};

extern "C" {
void init_fs_pin(fs_pin *pin, void (*kill)(fs_pin *pin));
/* Puts the pin on a mount's and a super block's lists (either may be null). */
void pin_insert(fs_pin *pin, hash_list_head *mnt_pins, hash_list_head *sb_pins);
/* Takes the pin off its lists and wakes those waiting for its kill. */
void pin_remove(fs_pin *pin);
/* Called on the read side of RCU, which it leaves; null only leaves it. */
void pin_kill_one(fs_pin *pin);
/* Kills every pin of a super block's list, or of a mount's. */
void sb_pins_kill(hash_list_head *pins);
void mount_pin_list_kill(hash_list_head *pins);

/* File-type codes, as directories keep them, and directory-entry types. */
unsigned char fs_umode_to_ftype(unsigned mode);
unsigned char fs_ftype_to_dtype(unsigned ftype);
unsigned char fs_umode_to_dtype(unsigned mode);
}
