/*
 * /proc/crypto: every algorithm and larval on the registry's list, newest
 * first, with its names, priority, count, kind and the kind's own lines.
 * The read lock is held from the iteration's start to its stop.
 */
#include <norva/crypto/api.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>

#include "internal.h"

extern "C" {

void crypto_proc_show_alg(seq_file *m, crypto_algorithm *alg)
{
	seq_printf(m, "name         : %s\n", alg->name);
	seq_printf(m, "driver       : %s\n", alg->driver_name);
	seq_printf(m, "module       : %s\n", "kernel");
	seq_printf(m, "priority     : %d\n", alg->priority);
	seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->refcnt));
	seq_printf(m, "selftest     : %s\n", alg->flags & ALG_F_TESTED ? "passed" : "unknown");
	seq_printf(m, "internal     : %s\n", alg->flags & ALG_F_INTERNAL ? "yes" : "no");
	if (crypto_is_larval(alg)) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->flags);
	} else if (alg->frontend && alg->frontend->show) {
		alg->frontend->show(m, alg);
	} else if ((alg->flags & ALG_TYPE_MASK) == ALG_TYPE_CIPHER) {
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->block_size);
		seq_printf(m, "min keysize  : %u\n", alg->cipher.min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->cipher.max_keysize);
	} else {
		seq_printf(m, "type         : unknown\n");
	}
	seq_puts(m, "\n");
}
}

namespace
{

void *crypto_seq_start(seq_file *, loff_t *pos) ACQUIRE_SHARED(crypto_algorithm_sem)
{
	down_read(&crypto_algorithm_sem);
	return seq_list_start_head(&crypto_algorithm_list, *pos);
}

void *crypto_seq_next(seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &crypto_algorithm_list, pos);
}

void crypto_seq_stop(seq_file *, void *) RELEASE_SHARED(crypto_algorithm_sem)
{
	up_read(&crypto_algorithm_sem);
}

int crypto_seq_show(seq_file *m, void *v)
{
	auto *pos = static_cast<list_head *>(v);
	if (pos == &crypto_algorithm_list)
		return 0;
	crypto_proc_show_alg(m, list_entry(pos, crypto_algorithm, list));
	return 0;
}

} // namespace

extern "C" const seq_iterator_ops crypto_seq_ops = {
    .start = crypto_seq_start,
    .stop = crypto_seq_stop,
    .next = crypto_seq_next,
    .show = crypto_seq_show,
};

namespace
{

/* /proc/crypto, made at the late level once every built-in algorithm is in. */
int crypto_proc_init(void)
{
	return proc_create_seq("crypto", 0, nullptr, &crypto_seq_ops) ? 0 : -ENOMEM;
}

} // namespace

late_initcall(crypto_proc_init);
