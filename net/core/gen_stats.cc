/*
 * Statistics records of the queueing disciplines: basic counters (bytes
 * and packets under a sequence counter) and queue counters, each either a
 * discipline's own or its per-CPU record, summed and copied for dumps.
 */
#include <norva/qdisc.h>
#include <norva/string.h>

namespace
{

void basic_read(const gen_stats_basic *b, u64 *bytes, u64 *packets)
{
	u32 seq;
	do {
		seq = seqcount_read_begin(&b->seq);
		*bytes = b->bytes;
		*packets = b->packets;
	} while (seqcount_read_retry(&b->seq, seq));
}

} // namespace

extern "C" {

void gen_stats_basic_init(gen_stats_basic *b)
{
	b->bytes = 0;
	b->packets = 0;
	b->seq = {};
}

void gen_stats_basic_add(gen_stats_basic *to, const gen_stats_basic *cpu,
			 const gen_stats_basic *own)
{
	u64 bytes, packets;
	basic_read(cpu ? cpu : own, &bytes, &packets);
	to->bytes += bytes;
	to->packets += packets;
}

void gen_stats_queue_accumulate(gen_stats_queue *to, const gen_stats_queue *cpu,
				const gen_stats_queue *own)
{
	const gen_stats_queue *from = cpu ? cpu : own;
	to->qlen += from->qlen;
	to->backlog += from->backlog;
	to->drops += from->drops;
	to->requeues += from->requeues;
	to->overlimits += from->overlimits;
}

int gen_stats_basic_copy(gen_stats_dump *d, const gen_stats_basic *cpu, const gen_stats_basic *own)
{
	gen_stats_basic_init(&d->basic);
	gen_stats_basic_add(&d->basic, cpu, own);
	return 0;
}

int gen_stats_queue_copy(gen_stats_dump *d, const gen_stats_queue *cpu, const gen_stats_queue *own,
			 u32 qlen)
{
	memset(&d->queue, 0, sizeof(d->queue));
	gen_stats_queue_accumulate(&d->queue, cpu, own);
	d->queue.qlen = qlen;
	return 0;
}

void gen_rate_estimator_kill(void **est)
{
	/* No rate estimator is ever installed here. */
	*est = nullptr;
}

} // extern "C"
