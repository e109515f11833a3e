/* Stable merge sort of a doubly linked list. */
#pragma once

#include <norva/list.h>

typedef int (*list_cmp_func_t)(void *priv, const list_head *a, const list_head *b);

extern "C" void list_sort(void *priv, list_head *head, list_cmp_func_t cmp);
