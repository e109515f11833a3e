/*
 * Included first into the benchmark's copy of the managed resources, built
 * over the real slab allocator: both take names of their own beside the
 * hosted allocator and the kernel's own copy in the benchmark library.
 */
#pragma once

#include "../../tests/slab/real_slab_names.h"

#define __devres_alloc_node       bench_devres___devres_alloc_node
#define devres_free               bench_devres_devres_free
#define devres_add                bench_devres_devres_add
#define devres_find               bench_devres_devres_find
#define devres_unlink             bench_devres_devres_unlink
#define devres_remove_and_free    bench_devres_devres_remove_and_free
#define devres_release            bench_devres_devres_release
#define devres_for_each_match     bench_devres_devres_for_each_match
#define devres_open_group         bench_devres_devres_open_group
#define devres_close_group        bench_devres_devres_close_group
#define devres_drop_group         bench_devres_devres_drop_group
#define devres_release_group      bench_devres_devres_release_group
#define devres_drain              bench_devres_devres_drain
#define __devm_add_action         bench_devres___devm_add_action
#define devm_action_present       bench_devres_devm_action_present
#define devm_action_unlink        bench_devres_devm_action_unlink
#define devm_remove_action_nowarn bench_devres_devm_remove_action_nowarn
#define devm_run_action           bench_devres_devm_run_action
#define devm_kmalloc              bench_devres_devm_kmalloc
#define devm_kfree                bench_devres_devm_kfree
#define devm_kresize              bench_devres_devm_kresize
#define devm_kasprintf            bench_devres_devm_kasprintf
#define devm_kmemdup              bench_devres_devm_kmemdup
#define devm_kstrdup              bench_devres_devm_kstrdup
#define devm_page_block_alloc     bench_devres_devm_page_block_alloc
#define devm_page_block_free      bench_devres_devm_page_block_free
