/*
 * The crypto request engine: a bounded queue with a backlog and a
 * kernel-thread runner ("%s-engine") that feeds a hardware driver one
 * request after another, for drivers that can work on one request at a
 * time. Engine algorithms follow their kind's record with the engine
 * operation record.
 */
#pragma once

#include <norva/crypto/hash.h>
#include <norva/crypto/skcipher.h>
#include <norva/kthread.h>

struct device;
struct crypto_request_engine;

struct crypto_request_queue {
	list_head list;
	list_head *backlog; /* the list head when there is none, else the first backlogged */
	u32 length;
	u32 max_length;
};

/* The driver's operation: 0 when it accepted the request. */
struct crypto_engine_op {
	int (*do_one_request)(crypto_request_engine *engine, void *request);
};

struct skcipher_engine_alg {
	skcipher_algorithm base;
	crypto_engine_op op;
};

struct ahash_engine_alg {
	ahash_algorithm base;
	crypto_engine_op op;
};

struct crypto_request_engine {
	char name[30];
	bool busy;
	bool running;
	bool retry_support;
	bool rt;
	crypto_request_queue queue;
	device *dev;
	kthread_runner *runner;
	kthread_runner_work pump;
	void *priv;
	crypto_request_header *current_request; /* without retry support */
};

#define CRYPTO_ENGINE_DEFAULT_QUEUE 10

extern "C" {
void crypto_init_queue(crypto_request_queue *queue, u32 max_length);
[[nodiscard]] int crypto_enqueue_request(crypto_request_queue *queue, crypto_request_header *req);
void crypto_enqueue_request_head(crypto_request_queue *queue, crypto_request_header *req);
crypto_request_header *crypto_dequeue_request(crypto_request_queue *queue);
crypto_request_header *crypto_get_backlog(crypto_request_queue *queue);

crypto_request_engine *crypto_engine_create(device *dev, bool retry_support, bool rt,
					    u32 max_length);
crypto_request_engine *crypto_engine_create_default(device *dev, bool rt);
[[nodiscard]] int crypto_engine_begin(crypto_request_engine *engine);
[[nodiscard]] int crypto_engine_halt(crypto_request_engine *engine);
[[nodiscard]] int crypto_engine_teardown(crypto_request_engine *engine);
[[nodiscard]] int crypto_engine_enqueue_skcipher(crypto_request_engine *engine,
						 skcipher_request *req);
[[nodiscard]] int crypto_engine_enqueue_hash(crypto_request_engine *engine, ahash_request *req);
void crypto_engine_finish_skcipher(crypto_request_engine *engine, skcipher_request *req, int err);
void crypto_engine_finish_hash(crypto_request_engine *engine, ahash_request *req, int err);
[[nodiscard]] int crypto_engine_add_skcipher(skcipher_engine_alg *alg);
void crypto_engine_remove_skcipher(skcipher_engine_alg *alg);
[[nodiscard]] int crypto_engine_add_ahash(ahash_engine_alg *alg);
void crypto_engine_remove_ahash(ahash_engine_alg *alg);
}
