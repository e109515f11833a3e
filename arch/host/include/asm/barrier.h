/* Memory barriers of the hosted test layer. */
#pragma once

#define mb()    __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define rmb()   __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define wmb()   __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define eieio() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define isync() __atomic_signal_fence(__ATOMIC_SEQ_CST)

/* The empty asm with a memory clobber stops the compiler moving memory accesses across it, but
   emits no instruction to order them between processors. */
#define smp_mb()  __asm__ __volatile__("" : : : "memory")
#define smp_rmb() __asm__ __volatile__("" : : : "memory")
#define smp_wmb() __asm__ __volatile__("" : : : "memory")
