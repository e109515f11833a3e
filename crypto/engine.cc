/*
 * Request queues and the crypto request engine. The queue, busy, running
 * and current-request fields change with interrupts off, because drivers
 * finish requests from interrupt context; the driver's operation runs in
 * the engine's thread with interrupts on.
 */
#include <norva/bug.h>
#include <norva/crypto/engine.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/timer.h>

#include <asm/irqflags.h>

// Feeds queued crypto requests to a driver from a thread of the engine's own. Enqueueing puts a
// request on the queue and wakes engine_pump, which passes it to the driver's do_one_request; the
// driver reports the end through a crypto_engine_finish function, which calls the requester back
// and queues the pump again. Without retry support one request is under way at a time, while with
// it the pump goes on until the queue is empty or the driver returns -ENOSPC. An engine is
// created, begun, used, and then torn down, which halts it first.
#define engine_err(dev, fmt, ...)  _printk(KERN_ERR "%s: " fmt, dev_name(dev), ##__VA_ARGS__)
#define engine_warn(dev, fmt, ...) _printk(KERN_WARNING "%s: " fmt, dev_name(dev), ##__VA_ARGS__)
#define engine_info(dev, fmt, ...) _printk(KERN_INFO "%s: " fmt, dev_name(dev), ##__VA_ARGS__)

namespace
{

void free_engine(void *engine)
{
	kfree(engine);
}

// 500 tries with a sleep of 20 ms after each: crypto_engine_halt waits at least 10 seconds before
// it gives up.
constexpr int HALT_TRIES = 500;
constexpr unsigned HALT_SLEEP_MS = 20;

/* The engine operation record that follows the request's algorithm record. */
const crypto_engine_op *engine_op_of(crypto_request_header *req)
{
	// Whatever is not an skcipher is taken for an ahash, so no other kind may be queued. The
	// algorithm must also sit inside an engine record, as those added through this engine's
	// functions do, or the computed address is meaningless.
	crypto_algorithm *alg = req->tfm->alg;
	if (alg->frontend == &crypto_skcipher_frontend)
		return &record_of(record_of(alg, skcipher_algorithm, base), skcipher_engine_alg,
				  base)
			    ->op;
	return &record_of(record_of(alg, ahash_algorithm, base), ahash_engine_alg, base)->op;
}

void engine_pump_queue(crypto_request_engine *engine)
{
	(void)kthread_runner_queue(engine->runner, &engine->pump);
}

// req is not touched after its callback, which may release it, so the current slot is cleared
// first. The pump is queued last to start the next request.
void engine_finish(crypto_request_engine *engine, crypto_request_header *req, int err)
{
	if (!engine->retry_support) {
		unsigned long flags = arch_local_irq_save();
		if (engine->current_request == req)
			engine->current_request = nullptr;
		arch_local_irq_restore(flags);
	}
	req->complete(req->data, err);
	engine_pump_queue(engine);
}

void engine_pump(kthread_runner_work *work)
{
	crypto_request_engine *engine = record_of(work, crypto_request_engine, pump);
	unsigned long flags = arch_local_irq_save();
	// The driver still has a request. busy stays set, and engine_finish will queue the pump again
	// once the slot is clear.
	if (!engine->retry_support && engine->current_request)
		goto out;
	for (;;) {
		if (!engine->queue.length || !engine->running) {
			engine->busy = false;
			goto out;
		}
		// Must be read before the dequeue, which moves the backlog mark on. The request found here
		// gets the freed place and is told so with -EINPROGRESS below.
		crypto_request_header *backlog = crypto_get_backlog(&engine->queue);
		crypto_request_header *req = crypto_dequeue_request(&engine->queue);
		if (!req)
			goto out;
		if (!engine->retry_support)
			engine->current_request = req;
		engine->busy = true;
		arch_local_irq_restore(flags);

		int err = engine_op_of(req)->do_one_request(engine, req);
		if (err) {
			if (engine->retry_support && err == -ENOSPC) {
				flags = arch_local_irq_save();
				// The driver has no room, so the request returns to the front, which keeps the
				// order, and the pump is queued for another try.
				crypto_enqueue_request_head(&engine->queue, req);
				arch_local_irq_restore(flags);
				engine_pump_queue(engine);
				return;
			}
			engine_err(engine->dev, "Failed to do one request from queue: %d\n", err);
			engine_finish(engine, req, err);
		}
		if (backlog)
			backlog->complete(backlog->data, -EINPROGRESS);
		if (!engine->retry_support)
			return;
		flags = arch_local_irq_save();
	}
out:
	arch_local_irq_restore(flags);
}

// Returns -EINPROGRESS when queued, -EBUSY when queued as backlog, -ENOSPC when a full queue
// refuses the request, and -ESHUTDOWN when the engine is not running. In the last two cases the
// request is not queued.
int engine_enqueue(crypto_request_engine *engine, crypto_request_header *req)
{
	unsigned long flags = arch_local_irq_save();
	if (!engine->running) {
		arch_local_irq_restore(flags);
		return -ESHUTDOWN;
	}
	int ret = crypto_enqueue_request(&engine->queue, req);
	if (!engine->busy)
		engine_pump_queue(engine);
	arch_local_irq_restore(flags);
	return ret;
}

} // namespace

extern "C" {

void crypto_init_queue(crypto_request_queue *queue, u32 max_length)
{
	INIT_LIST_HEAD(&queue->list);
	// A mark that points at the list head itself means that nothing is backlogged.
	queue->backlog = &queue->list;
	queue->length = 0;
	queue->max_length = max_length;
}

int crypto_enqueue_request(crypto_request_queue *queue, crypto_request_header *req)
{
	int err = -EINPROGRESS;
	// With max_length 2, A and B return -EINPROGRESS. C, if it may backlog, is queued too but
	// returns -EBUSY and becomes the mark; later ones line up behind it and leave the mark alone.
	if (queue->length >= queue->max_length) {
		if (!(req->flags & REQ_F_MAY_BACKLOG))
			return -ENOSPC;
		err = -EBUSY;
		if (queue->backlog == &queue->list)
			queue->backlog = &req->list;
	}
	queue->length++;
	list_add_tail(&req->list, &queue->list);
	return err;
}

void crypto_enqueue_request_head(crypto_request_queue *queue, crypto_request_header *req)
{
	// Takes back the step made by a dequeue. With max_length 2 and B and C queued, putting A in
	// front makes C, the last one admitted, backlog again.
	if (queue->length >= queue->max_length)
		queue->backlog = queue->backlog->prev;
	queue->length++;
	list_add(&req->list, &queue->list);
}

crypto_request_header *crypto_dequeue_request(crypto_request_queue *queue)
{
	if (!queue->length)
		return nullptr;
	queue->length--;
	// A place has come free, so the first backlogged request now counts as admitted.
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;
	list_head *first = queue->list.next;
	list_del(first);
	return list_entry(first, crypto_request_header, list);
}

crypto_request_header *crypto_get_backlog(crypto_request_queue *queue)
{
	return queue->backlog == &queue->list
		   ? nullptr
		   : list_entry(queue->backlog, crypto_request_header, list);
}

crypto_request_engine *crypto_engine_create(device *dev, bool retry_support, bool rt,
					    u32 max_length)
{
	if (!dev)
		return nullptr;
	auto *engine = static_cast<crypto_request_engine *>(
	    kzalloc(sizeof(crypto_request_engine), GFP_KERNEL));
	if (!engine)
		return nullptr;
	// Once this succeeds the device frees the engine, which is why the later error return has no
	// kfree.
	if (__devm_add_action(dev, free_engine, engine, "crypto engine")) {
		kfree(engine);
		return nullptr;
	}
	(void)snprintf(engine->name, sizeof(engine->name), "%s-engine", dev_name(dev));
	engine->dev = dev;
	engine->retry_support = retry_support;
	engine->rt = rt;
	engine->priv = dev;
	crypto_init_queue(&engine->queue, max_length);
	engine->runner = kthread_runner_create(0, -1, "%s", engine->name);
	if (is_error_ptr(engine->runner)) {
		engine_err(dev, "failed to create crypto request pump task\n");
		return nullptr;
	}
	(void)wake_up_process(engine->runner->task);
	kthread_runner_work_init(&engine->pump, engine_pump);
	if (rt) {
		engine_info(dev, "will run requests pump with realtime priority\n");
		sched_set_fifo_default(engine->runner->task);
	}
	return engine;
}

crypto_request_engine *crypto_engine_create_default(device *dev, bool rt)
{
	return crypto_engine_create(dev, false, rt, CRYPTO_ENGINE_DEFAULT_QUEUE);
}

// A new engine is stopped, and enqueueing fails with -ESHUTDOWN until this has been called.
int crypto_engine_begin(crypto_request_engine *engine)
{
	unsigned long flags = arch_local_irq_save();
	if (engine->running || engine->busy) {
		arch_local_irq_restore(flags);
		return -EBUSY;
	}
	engine->running = true;
	arch_local_irq_restore(flags);
	engine_pump_queue(engine);
	return 0;
}

// Sleeps between its checks, so it must be called where sleeping is allowed. On time-out running
// stays true and the engine keeps accepting requests.
int crypto_engine_halt(crypto_request_engine *engine)
{
	bool idle = false;
	for (int i = 0; i < HALT_TRIES; i++) {
		unsigned long flags = arch_local_irq_save();
		idle = !engine->queue.length && !engine->busy;
		arch_local_irq_restore(flags);
		if (idle)
			break;
		msleep(HALT_SLEEP_MS);
	}
	if (!idle) {
		engine_warn(engine->dev, "could not stop engine\n");
		return -EBUSY;
	}
	unsigned long flags = arch_local_irq_save();
	engine->running = false;
	arch_local_irq_restore(flags);
	return 0;
}

// The runner is destroyed only after a successful halt; after an error it still serves the engine,
// and the call can be repeated. The engine's memory stays until the device releases it.
int crypto_engine_teardown(crypto_request_engine *engine)
{
	int err = crypto_engine_halt(engine);
	if (err)
		return err;
	kthread_runner_destroy(engine->runner);
	return 0;
}

int crypto_engine_enqueue_skcipher(crypto_request_engine *engine, skcipher_request *req)
{
	return engine_enqueue(engine, &req->base);
}

int crypto_engine_enqueue_hash(crypto_request_engine *engine, ahash_request *req)
{
	return engine_enqueue(engine, &req->base);
}

void crypto_engine_finish_skcipher(crypto_request_engine *engine, skcipher_request *req, int err)
{
	engine_finish(engine, &req->base, err);
}

void crypto_engine_finish_hash(crypto_request_engine *engine, ahash_request *req, int err)
{
	engine_finish(engine, &req->base, err);
}

int crypto_engine_add_skcipher(skcipher_engine_alg *alg)
{
	// engine_pump calls do_one_request without a check, so an algorithm that lacks it is turned
	// away here.
	if (!alg->op.do_one_request)
		return -EINVAL;
	return crypto_skcipher_register(&alg->base);
}

void crypto_engine_remove_skcipher(skcipher_engine_alg *alg)
{
	crypto_skcipher_unregister(&alg->base);
}

int crypto_engine_add_ahash(ahash_engine_alg *alg)
{
	if (!alg->op.do_one_request)
		return -EINVAL;
	return crypto_register_ahash(&alg->base);
}

void crypto_engine_remove_ahash(ahash_engine_alg *alg)
{
	crypto_ahash_unregister(&alg->base);
}
}
