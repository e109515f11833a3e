/*
 * The kernel's list idioms: the circular doubly linked list with a head
 * (next, prev), and the hash list with a single-pointer head. Nodes are
 * embedded in their records; record_of recovers the record.
 */
#pragma once

#include <norva/kernel.h>

/*
 * The links of a removed node: addresses in the never-mapped first page, so
 * that a stale use faults. Every list kind (wait queues, lock waiters, the
 * check-site tables of modules) poisons with these.
 */
#define LINK_POISON_NEXT 0x100u
/* Differs from LINK_POISON_NEXT so that a fault address tells which link was followed: a second
   list_del of a node writes next->prev first and faults at 0x100 + 8 = 0x108. */
#define LINK_POISON_PREV 0x122u

template <typename T>
inline T link_poison(uintptr_t value)
{
	return reinterpret_cast<T>(value);
}

/* Head and node share this type. An empty list is a head linked to itself and no link is ever
   null, so insertion and removal need no case for the ends. */
struct list_head {
	list_head *next, *prev;
};

/* The initializer takes the address of the very variable it initializes, so name must be that
   variable. */
#define LIST_HEAD_INIT(name)     \
	{                        \
		&(name), &(name) \
	}
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(list_head *list)
{
	store_once(list->next, list);
	store_once(list->prev, list);
}

static inline void __list_add(list_head *entry, list_head *prev, list_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	/* Written last, once entry's own links are set, with a single store that the load_once in
	   list_empty can meet. Writers still have to exclude each other, since the four stores are not
	   one atomic step. */
	store_once(prev->next, entry);
}

/* Inserts entry right after head (stack order). */
static inline void list_add(list_head *entry, list_head *head)
{
	__list_add(entry, head, head->next);
}

/* Inserts entry right before head (queue order). */
static inline void list_add_tail(list_head *entry, list_head *head)
{
	__list_add(entry, head->prev, head);
}

/* Takes the neighbours, not the entry, whose own links stay as they were. With one entry both
   arguments are the head, which ends up linked to itself, hence empty. */
static inline void __list_del(list_head *prev, list_head *next)
{
	next->prev = prev;
	store_once(prev->next, next);
}

static inline void __list_del_entry(list_head *entry)
{
	__list_del(entry->prev, entry->next);
}

/* The poisoned entry may be added again, as __list_add overwrites both links, but list_empty on it
   is false and a second removal faults. */
static inline void list_del(list_head *entry)
{
	__list_del_entry(entry);
	entry->next = link_poison<list_head *>(LINK_POISON_NEXT);
	entry->prev = link_poison<list_head *>(LINK_POISON_PREV);
}

/* Leaves the entry linked to itself, so list_empty(entry) can tell that it is unlisted and a
   repeated call only rewrites its own links. */
static inline void list_del_init(list_head *entry)
{
	__list_del_entry(entry);
	INIT_LIST_HEAD(entry);
}

static inline void list_replace(list_head *old, list_head *entry)
{
	entry->next = old->next;
	entry->next->prev = entry;
	/* Read only after the store above: if old is an empty head, that store has set old->prev to
	   entry, so entry ends up linked to itself, an empty list too. */
	entry->prev = old->prev;
	entry->prev->next = entry;
}

static inline void list_replace_init(list_head *old, list_head *entry)
{
	list_replace(old, entry);
	INIT_LIST_HEAD(old);
}

static inline void list_move(list_head *entry, list_head *head)
{
	__list_del_entry(entry);
	list_add(entry, head);
}

static inline void list_move_tail(list_head *entry, list_head *head)
{
	__list_del_entry(entry);
	list_add_tail(entry, head);
}

static inline bool list_is_first(const list_head *entry, const list_head *head)
{
	return entry->prev == head;
}

static inline bool list_is_last(const list_head *entry, const list_head *head)
{
	return entry->next == head;
}

static inline bool list_is_head(const list_head *entry, const list_head *head)
{
	return entry == head;
}

static inline bool list_empty(const list_head *head)
{
	return load_once(head->next) == head;
}

static inline bool list_is_singular(const list_head *head)
{
	/* An empty head also has next equal to prev, hence the first test. */
	return !list_empty(head) && head->next == head->prev;
}

/* The list must not be empty: first and last would then be its own head, which would be linked in
   as if it were an entry. */
static inline void __list_splice(const list_head *list, list_head *prev, list_head *next)
{
	list_head *first = list->next;
	list_head *last = list->prev;

	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

/* Joins list in front of head's first entry; list itself is left stale. */
static inline void list_splice(const list_head *list, list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}

static inline void list_splice_tail(const list_head *list, list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}

/* Unlike list_splice, leaves the source a valid empty list that can be filled again. */
static inline void list_splice_init(list_head *list, list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

static inline void list_splice_tail_init(list_head *list, list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

/* Moves the entries from head's first up to and including entry onto list. */
static inline void list_cut_position(list_head *list, list_head *head, list_head *entry)
{
	/* Here list is left untouched, not even initialized. Only for a single-entry head is a foreign
	   entry noticed; with more entries the caller must ensure that entry is on head. */
	if (list_empty(head) || (list_is_singular(head) && head->next != entry && head != entry))
		return;
	if (entry == head) {
		INIT_LIST_HEAD(list);
		return;
	}
	/* With head holding A, B, C and entry B, list becomes A, B and head keeps C. If entry is the
	   last one, new_first is head itself and the stores below leave head empty. Whatever list
	   linked to before is overwritten. */
	list_head *new_first = entry->next;
	list->next = head->next;
	list->next->prev = list;
	list->prev = entry;
	entry->next = list;
	head->next = new_first;
	new_first->prev = head;
}

static inline size_t list_count_nodes(const list_head *head)
{
	size_t n = 0;
	for (const list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

#define list_entry(ptr, type, member)       record_of(ptr, type, member)
/* On an empty list this yields a bogus record computed from the head itself, not null. */
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member)  list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
	(list_empty(ptr) ? nullptr : list_first_entry(ptr, type, member))
#define list_next_entry(pos, member)          list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member)          list_entry((pos)->member.prev, __typeof__(*(pos)), member)
/* True after a loop has run to its end: pos is then computed from the head and must not be used as
   a record. */
#define list_entry_is_head(pos, head, member) (&(pos)->member == (head))

#define list_for_each(pos, head)      for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
/* The successor is fetched before the body runs, so the body may remove or free pos, but not n. */
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

#define list_for_each_entry(pos, head, member)                       \
	for (pos = list_first_entry(head, __typeof__(*pos), member); \
	     !list_entry_is_head(pos, head, member); pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)              \
	for (pos = list_last_entry(head, __typeof__(*pos), member); \
	     !list_entry_is_head(pos, head, member); pos = list_prev_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)               \
	for (pos = list_first_entry(head, __typeof__(*pos), member), \
	    n = list_next_entry(pos, member);                        \
	     !list_entry_is_head(pos, head, member); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_continue(pos, head, member)                                  \
	for (pos = list_next_entry(pos, member); !list_entry_is_head(pos, head, member); \
	     pos = list_next_entry(pos, member))
#define list_for_each_entry_continue_reverse(pos, head, member)                          \
	for (pos = list_prev_entry(pos, member); !list_entry_is_head(pos, head, member); \
	     pos = list_prev_entry(pos, member))

/* Hash lists: a one-pointer head, nodes with a back pointer to the previous link. */
struct hash_list_node {
	/* pprev holds the address of the pointer that leads to this node, either the head's first or
	   the previous node's next, so a node is unlinked without knowing its head. */
	hash_list_node *next, **pprev;
};

struct hash_list_head {
	hash_list_node *first;
};

#define HASH_LIST_HEAD_INIT \
	{                   \
		nullptr     \
	}

static inline void hash_list_node_init(hash_list_node *h)
{
	h->next = nullptr;
	h->pprev = nullptr;
}

/* A null pprev marks a node on no list. After hash_list_del the field holds poison, so the node
   still counts as hashed; only hash_list_del_init resets it. */
static inline bool hash_list_unhashed(const hash_list_node *h)
{
	return !h->pprev;
}

static inline bool hash_list_empty(const hash_list_head *h)
{
	return !load_once(h->first);
}

/* The node must be hashed, as pprev is dereferenced unchecked. */
static inline void __hlist_del(hash_list_node *n)
{
	hash_list_node *next = n->next;
	hash_list_node **pprev = n->pprev;

	store_once(*pprev, next);
	if (next)
		next->pprev = pprev;
}

static inline void hash_list_del(hash_list_node *n)
{
	__hlist_del(n);
	n->next = link_poison<hash_list_node *>(LINK_POISON_NEXT);
	n->pprev = link_poison<hash_list_node **>(LINK_POISON_PREV);
}

static inline void hash_list_del_init(hash_list_node *n)
{
	if (!hash_list_unhashed(n)) {
		__hlist_del(n);
		hash_list_node_init(n);
	}
}

static inline void hash_list_add_head(hash_list_node *n, hash_list_head *h)
{
	hash_list_node *first = h->first;

	n->next = first;
	if (first)
		first->pprev = &n->next;
	store_once(h->first, n);
	n->pprev = &h->first;
}

static inline void hash_list_add_before(hash_list_node *n, hash_list_node *next)
{
	/* Copied before next's back pointer changes. If next was the first node this is the head's
	   address, so the last store updates the head without a special case. */
	n->pprev = next->pprev;
	n->next = next;
	next->pprev = &n->next;
	store_once(*(n->pprev), n);
}

static inline void hash_list_add_behind(hash_list_node *n, hash_list_node *prev)
{
	n->next = prev->next;
	prev->next = n;
	n->pprev = &prev->next;
	if (n->next)
		n->next->pprev = &n->next;
}

#define hash_list_entry(ptr, type, member) record_of(ptr, type, member)
/* Evaluates ptr once and maps null to null; otherwise a member at a nonzero offset would turn the
   end of the chain into a non-null record and the entry loops would not stop. */
#define hash_list_entry_safe(ptr, type, member)                             \
	({                                                                  \
		__typeof__(ptr) ____ptr = (ptr);                            \
		____ptr ? hash_list_entry(____ptr, type, member) : nullptr; \
	})
#define hash_list_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
/* The comma expression yields 1 so that the last node, whose next is null, still gets its turn. */
#define hash_list_for_each_safe(pos, n, head) \
	for (pos = (head)->first; pos && ((n = pos->next), 1); pos = n)
#define hash_list_for_each_entry(pos, head, member)                                      \
	for (pos = hash_list_entry_safe((head)->first, __typeof__(*(pos)), member); pos; \
	     pos = hash_list_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
/* Here n is a hash_list_node pointer, not a record as in list_for_each_entry_safe. */
#define hash_list_for_each_entry_safe(pos, n, head, member)                       \
	for (pos = hash_list_entry_safe((head)->first, __typeof__(*pos), member); \
	     pos && ((n = pos->member.next), 1);                                  \
	     pos = hash_list_entry_safe(n, __typeof__(*pos), member))
