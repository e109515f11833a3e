/*
 * Reference-counted lists: members can be removed while others iterate.
 * An iterator holds a reference on the member it stands on, so a removed
 * member stays linked, marked dead and skipped, until the last iterator
 * leaves it; only then is it unlinked and the list's put callback run.
 */
#pragma once

#include <norva/list.h>
#include <norva/refcount.h>
#include <norva/types.h>

struct klist_member;

struct klist {
	list_head members;
	void (*get)(klist_member *n);
	void (*put)(klist_member *n);
};

struct klist_member {
	uintptr_t list_word; /* the owning list's address; bit 0 marks the member dead */
	list_head link;
	refcount_t count;
};

struct klist_iterator {
	klist *list;
	klist_member *cur;
};

extern "C" {
void klist_setup(klist *k, void (*get)(klist_member *), void (*put)(klist_member *));
void klist_append(klist_member *n, klist *k);
bool klist_node_present(const klist_member *n);
void klist_remove_node(klist_member *n);
/* Removes the member and sleeps until its last reference is gone. */
void klist_remove_and_wait(klist_member *n);
void klist_iter_begin(klist *k, klist_iterator *i);
void klist_iter_begin_at(klist *k, klist_iterator *i, klist_member *n);
klist_member *klist_iter_next(klist_iterator *i);
klist_member *klist_iter_prev(klist_iterator *i);
void klist_iter_end(klist_iterator *i);
}
