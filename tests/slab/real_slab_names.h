/*
 * Included first into the real slab and its host test: the hosted layer
 * carries stand-ins of the same services for the other host tests, so here
 * the real ones take names of their own.
 */
#pragma once

/* Renames each listed identifier to the same name with a real_slab_ prefix through object-like
   macros, so a later declaration, definition, call or address-of all turn into the prefixed name
   together. That holds only if the list is read before the headers that declare these names: a
   declaration seen earlier would keep the plain name and no longer match its definition. String
   literals are left alone, so names in messages do not change. */
#define __kmalloc_node_noprof        real_slab___kmalloc_node_noprof
#define __kmalloc_noprof             real_slab___kmalloc_noprof
#define __kmem_cache_create_args     real_slab___kmem_cache_create_args
#define kfree                        real_slab_kfree
#define kmem_cache_alloc_lru_noprof  real_slab_kmem_cache_alloc_lru_noprof
#define kmem_cache_alloc_noprof      real_slab_kmem_cache_alloc_noprof
#define kmem_cache_destroy           real_slab_kmem_cache_destroy
#define kmem_cache_free              real_slab_kmem_cache_free
#define kmem_cache_free_batch        real_slab_kmem_cache_free_batch
#define kmem_cache_size              real_slab_kmem_cache_size
#define kmem_cache_alloc_node_noprof real_slab_kmem_cache_alloc_node_noprof
#define kmalloc_usable_size          real_slab_kmalloc_usable_size
/* The per-CPU allocate and free calls are renamed along with the slab's; pcpu_setup_first_chunk is
   not in the list and keeps its name. */
#define pcpu_alloc_noprof            real_slab_pcpu_alloc_noprof
#define free_percpu                  real_slab_free_percpu
#define kmem_cache_init              real_slab_kmem_cache_init
#define slab_late_init               real_slab_slab_late_init
#define percpu_areas_boot_init       real_slab_percpu_areas_boot_init
#define krealloc_node_align_noprof   real_slab_krealloc_node_align_noprof
#define __kvmalloc_node_noprof       real_slab___kvmalloc_node_noprof
#define kvfree                       real_slab_kvfree
#define kvrealloc_node_align_noprof  real_slab_kvrealloc_node_align_noprof
#define kfree_sensitive              real_slab_kfree_sensitive
#define kvfree_scrubbed              real_slab_kvfree_scrubbed
#define sheaf_prefill                real_slab_sheaf_prefill
#define sheaf_top_up                 real_slab_sheaf_top_up
#define sheaf_give_back              real_slab_sheaf_give_back
#define slab_sheaf_take_object       real_slab_slab_sheaf_take_object
#define sheaf_object_count           real_slab_sheaf_object_count
#define slab_min_objects             real_slab_slab_min_objects
/* This one and the next are variables: a test that assigns slab_max_order writes the prefixed
   object, the same one renamed slab code reads. */
#define slab_min_order               real_slab_slab_min_order
#define slab_max_order               real_slab_slab_max_order
#define slab_order_param_ops         real_slab_slab_order_param_ops
#define slab_nomerge_option          real_slab_slab_nomerge_option
#define slab_merge_option            real_slab_slab_merge_option
#define kfree_nolock                 real_slab_kfree_nolock
#define kvfree_call_rcu              real_slab_kvfree_call_rcu
