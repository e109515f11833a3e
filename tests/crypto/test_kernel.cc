/*
 * The crypto self-test kernel (kimage-crypto): after the initialisation
 * calls, a kernel thread of its own checks the crypto framework as the
 * booted kernel registered it, against vectors the build made with
 * python3-cryptography (crypto_vectors.h):
 *	"cbc(aes)" resolves to "cbc-aes-lib"; "cbc(aes-lib)", which no
 *	algorithm carries, is built from the templates by "cryptomgr_probe"
 *	while a second request waits on the same larval; "ecb(aes)",
 *	"ctr(aes)", "cmac(aes)", "cbcmac(aes)" and the template instance
 *	against the vectors; "lzo" and "lzo-rle" round trips; a request engine
 *	with a test driver; the /proc/crypto text of a record; "rsa" with
 *	"pkcs1pad" and "pkcs1" against a key, signatures and ciphertexts
 *	made by python3-cryptography.
 * It prints "crypto: NAME HEX" lines that the system test recomputes with
 * the openssl tool, then "crypto selftest: N passed, N failed", and powers
 * the console off.
 */
#include <norva/crypto/acompress.h>
#include <norva/crypto/akcipher.h>
#include <norva/crypto/aes.h>
#include <norva/crypto/blake2s.h>
#include <norva/crypto/engine.h>
#include <norva/crypto/hash.h>
#include <norva/crypto/sha1.h>
#include <norva/crypto/sha2.h>
#include <norva/crypto/skcipher.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/hexdump.h>
#include <norva/init.h>
#include <norva/kthread.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>

#include <asm/current.h>
#include <asm/time.h>

#include "../../crypto/builtin.h"
#include "../harness/test_checks.h"
#include "crypto_vectors.h"

extern "C" {
// With the GNU linker's --wrap option, calls to wait_for_initramfs land in the __wrap_ function
// defined at the end, and the __real_ name reaches the function being wrapped. Both need C
// linkage, because the linker matches the plain symbol names.
void __real_wait_for_initramfs(void);
void __wrap_wait_for_initramfs(void);
}

namespace
{

// Shared by the check groups through check() and read once by test_checks_report(), so results
// from before the report are what its totals cover.
test_checks checks = {"crypto selftest", true, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

// 1024 bytes are exactly 64 AES blocks. The expected results in crypto_vectors.h belong to this
// length and to the contents selftest_thread() puts in message and key, so a change to one needs
// new vectors.
constexpr unsigned M_LEN = 1024;
u8 message[M_LEN];
u8 key[32];

/* One skcipher operation over kmalloc memory, the source split in two entries. */
int skcipher_run(crypto_skcipher *tfm, const u8 *in, u8 *out, unsigned len, u8 *iv, bool encrypt)
{
	// The request gets no callback and its memory is freed right after the call, so tfm must
	// finish the operation before encrypt or decrypt returns. An algorithm that answers
	// -EINPROGRESS, such as the engine test driver below, can't be run through here.
	u8 *src = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	u8 *dst = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
	if (!src || !dst || !req) {
		kfree(src);
		kfree(dst);
		skcipher_request_free(req);
		return -ENOMEM;
	}
	memcpy(src, in, len);
	scatterlist sg_in[2], sg_out;
	// 100 is not a multiple of 16, so the cipher has to join a block across the two entries: with
	// 1024 bytes they hold 100 and 924, and bytes 96 to 111 form the block that straddles them.
	// Input of 100 bytes or less uses a single entry.
	unsigned first = len > 100 ? 100 : len;
	sg_init_table(sg_in, len > first ? 2 : 1);
	sg_set_page(&sg_in[0], virt_to_page(src), first,
		    u32(reinterpret_cast<uintptr_t>(src) % 4096));
	// The second entry looks up its own page and offset, since src + first may lie in a later page
	// than src.
	if (len > first)
		sg_set_page(&sg_in[1], virt_to_page(src + first), len - first,
			    u32(reinterpret_cast<uintptr_t>(src + first) % 4096));
	sg_init_one(&sg_out, dst, len);
	skcipher_request_set_crypt(req, sg_in, &sg_out, len, iv);
	int err = encrypt ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
	// The copy is made whatever err says, so a caller must test the return value before it looks
	// at out.
	memcpy(out, dst, len);
	skcipher_request_free(req);
	kfree(src);
	kfree(dst);
	return err;
}

/* Encrypts (and decrypts back) with a named skcipher: whether it matched the vector. */
bool cipher_vector(const char *name, const u8 *k, unsigned klen, const u8 *in, unsigned len,
		   const u8 *expect, bool has_iv)
{
	crypto_skcipher *tfm = crypto_alloc_skcipher(name, 0, 0);
	if (is_error_ptr(tfm))
		return false;
	u8 *out = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	u8 *back = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	// The same buffer is handed to both directions and is writable to the cipher. A mode without
	// an IV, like ECB here, gets a null pointer instead.
	u8 iv[16] = {};
	bool ok = out && back && !crypto_skcipher_setkey(tfm, k, klen) &&
		  !skcipher_run(tfm, in, out, len, has_iv ? iv : nullptr, true) &&
		  !memcmp(out, expect, len);
	// Decryption must start from the IV that encryption started from, and the first run may have
	// changed the buffer.
	memset(iv, 0, sizeof(iv));
	ok = ok && !skcipher_run(tfm, out, back, len, has_iv ? iv : nullptr, false) &&
	     !memcmp(back, in, len);
	kfree(out);
	kfree(back);
	crypto_free_skcipher(tfm);
	return ok;
}

// Checks a keyed hash against a 16-byte tag, using the first 16 bytes of the shared key. len must
// be at least 7, because the input is fed as 7 bytes and then the rest.
bool mac_vector(const char *name, const u8 *in, unsigned len, const u8 *expect)
{
	crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
	if (is_error_ptr(tfm))
		return false;
	SHASH_DESC_ON_STACK(desc, tfm);
	u8 out[16];
	// The order matters: init has to fail with -ENOKEY before setkey and succeed after it. Feeding
	// 7 bytes first leaves a partial block that finup must complete from the remaining data, for
	// example 7 + 93 for the 100-byte vector.
	bool ok = crypto_shash_init(desc) == -ENOKEY && !crypto_shash_setkey(tfm, key, 16) &&
		  !crypto_shash_init(desc) && !crypto_shash_update(desc, in, 7) &&
		  !crypto_shash_finup(desc, in + 7, len - 7, out) && !memcmp(out, expect, 16);
	crypto_free_shash(tfm);
	return ok;
}

// Expects message and key to be filled already. Each cipher_vector() call covers both directions,
// so a failure here may come from decryption as well as encryption.
void vectors(void)
{
	check("the built-in algorithms and templates registered", crypto_builtin_status == 0);
	crypto_skcipher *lib = crypto_alloc_skcipher("cbc(aes)", 0, 0);
	check("\"cbc(aes)\" resolves to \"cbc-aes-lib\"",
	      !is_error_ptr(lib) && !strcmp(lib->base.alg->driver_name, "cbc-aes-lib"));
	crypto_free_skcipher(lib);
	check("ecb(aes)",
	      cipher_vector("ecb(aes)", key, 16, message, M_LEN, vec_ecb_aes128, false));
	check("cbc(aes)", cipher_vector("cbc(aes)", key, 16, message, M_LEN, vec_cbc_aes128, true));
	// 1000 bytes are 62 whole blocks and 8 bytes over, so the last keystream block is used only in
	// part.
	check("ctr(aes) over a partial block",
	      cipher_vector("ctr(aes)", key, 16, message, 1000, vec_ctr_aes128, true));
	check("ctr(aes) with a 256-bit key",
	      cipher_vector("ctr(aes)", key, 32, message, M_LEN, vec_ctr_aes256, true));
	// CMAC treats a complete last block and a padded one with different subkeys: 1024 bytes end on
	// a block boundary, while 100 bytes leave 4 in the last block.
	check("cmac(aes)", mac_vector("cmac(aes)", message, M_LEN, vec_cmac_aes128) &&
			       mac_vector("cmac(aes)", message, 100, vec_cmac_aes128_100));
	check("cbcmac(aes)", mac_vector("cbcmac(aes)", message, M_LEN, vec_cbcmac_aes128) &&
				 mac_vector("cbcmac(aes)", message, 100, vec_cbcmac_aes128_100));
}

/* Two requests for "cbc(aes-lib)": the second waits on the first one's larval. */
struct requester {
	completion done;
	crypto_skcipher *tfm;
	// Set before the thread asks for its transform, so the registry watcher can tell whether the
	// second requester was already running when the instance was announced.
	bool started;
};
constinit requester first_req = {COMPLETION_INIT(first_req.done), nullptr, false};
constinit requester second_req = {COMPLETION_INIT(second_req.done), nullptr, false};
// Null until both threads exist. The watcher wakes this task from inside the first request's
// notification, which is what makes the two requests overlap.
task_struct *second_thread;
unsigned build_requests;
bool second_started_at_load;
char loaded_by[16];

// Notifier callback that both observes the registry and steers the test. It runs in the context of
// whichever thread sends the message, and returns NOTIFIER_DONE so that other watchers are still
// called.
int watch_registry(notifier_entry *, unsigned long msg, void *data)
{
	auto *alg = static_cast<crypto_algorithm *>(data);
	if (msg == CRYPTO_MSG_REQUEST && !strcmp(alg->name, "cbc(aes-lib)")) {
		build_requests++;
		/* The larval exists now: the second requester may come. */
		if (second_thread)
			(void)wake_up_process(second_thread);
	}
	// The request message is matched by name but this one by driver name, because the finished
	// instance is named "cbc(aes)" and carries "cbc(aes-lib)" as its driver name. current is the
	// thread that announces the instance, so its comm tells who built it.
	if (msg == CRYPTO_MSG_LOADED && !strcmp(alg->driver_name, "cbc(aes-lib)")) {
		(void)strscpy(loaded_by, current->comm);
		second_started_at_load = second_req.started;
	}
	return NOTIFIER_DONE;
}

// Body of both requesters. The result, which may be an error pointer, is stored before complete(),
// so the waiter can read r->tfm as soon as the wait returns.
int request_thread(void *data)
{
	auto *r = static_cast<requester *>(data);
	r->started = true;
	r->tfm = crypto_alloc_skcipher("cbc(aes-lib)", 0, 0);
	complete(&r->done);
	return 0;
}

// Steers two threads so that the second request arrives during the build started by the first.
// Thread a is woken here, thread b by watch_registry() when the request message for the larval
// appears. The check then wants one build request and one shared instance.
void probe_builds_once(void)
{
	// The watcher has to be registered before thread a runs, or the request message that wakes
	// thread b would be missed.
	notifier_entry watcher = {watch_registry, nullptr, 10};
	if (crypto_notifier_register(&watcher)) {
		check("the registry watcher registers", false);
		return;
	}
	completion_init(&first_req.done);
	completion_init(&second_req.done);
	task_struct *a = kthread_create_on_node(request_thread, &first_req, -1, "crypto-req-a");
	task_struct *b = kthread_create_on_node(request_thread, &second_req, -1, "crypto-req-b");
	if (is_error_ptr(a) || is_error_ptr(b)) {
		check("the requesters start", false);
		return;
	}
	// Must be set before thread a is woken: the watcher wakes the second thread only if this
	// pointer is already there when the message comes.
	second_thread = b;
	(void)wake_up_process(a);
	wait_for_completion(&first_req.done);
	wait_for_completion(&second_req.done);
	task_put(a);
	task_put(b);
	(void)crypto_notifier_unregister(&watcher);

	crypto_skcipher *ta = first_req.tfm, *tb = second_req.tfm;
	bool both = !is_error_ptr(ta) && !is_error_ptr(tb);
	check("both requests for \"cbc(aes-lib)\" get a transform", both);
	if (!both)
		return;
	// Both transforms must point at the same algorithm record. Two records with equal names would
	// mean that the template had been instantiated twice.
	crypto_algorithm *inst = ta->base.alg;
	check("the instance is \"cbc(aes)\" with the driver name \"cbc(aes-lib)\"",
	      !strcmp(inst->name, "cbc(aes)") && !strcmp(inst->driver_name, "cbc(aes-lib)") &&
		  (inst->flags & ALG_F_INSTANCE) && tb->base.alg == inst);
	check("\"cryptomgr_probe\" registered the instance", !strcmp(loaded_by, "cryptomgr_probe"));
	check("the second request came while the larval stood and asked for no second build",
	      second_started_at_load && build_requests == 1);
	// The instance is used once more after both handles are gone: cipher_vector() looks the name
	// up again and compares with the vector of the library CBC, as both compute the same mode.
	crypto_free_skcipher(ta);
	crypto_free_skcipher(tb);
	check("the template instance computes CBC",
	      cipher_vector("cbc(aes-lib)", key, 16, message, M_LEN, vec_cbc_aes128, true));
}

/* Compression round trips through acomp, over lists and virtual buffers. */
bool round_trip(const char *name, const u8 *in, unsigned len)
{
	crypto_acomp *tfm = crypto_acomp_alloc(name, 0, 0);
	if (is_error_ptr(tfm))
		return false;
	// Leaves room for input that grows when packed: 1024 bytes give 1024 + 64 + 67 = 1155, and
	// 4096 bytes give 4419.
	unsigned cap = len + len / 16 + 67;
	u8 *packed = static_cast<u8 *>(kmalloc(cap, GFP_KERNEL));
	u8 *back = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	acomp_request *req = acomp_request_alloc(tfm, GFP_KERNEL);
	bool ok = packed && back && req;
	if (ok) {
		scatterlist src, dst;
		sg_init_one(&src, in, len);
		sg_init_one(&dst, packed, cap);
		acomp_request_set_params(req, &src, &dst, len, cap);
		ok = !acomp_request_compress(req) && req->dlen > 0;
		// Saved now because the request is reused, and dlen will then describe the decompressed
		// output.
		unsigned packed_len = req->dlen;
		acomp_request_set_virt(req, packed, back, packed_len, len);
		ok = ok && !acomp_request_decompress(req) && req->dlen == len &&
		     !memcmp(back, in, len);
		// Half of the packed stream must be refused with -EINVAL rather than yield a short result
		// that looks like success.
		acomp_request_set_virt(req, packed, back, packed_len / 2, len);
		ok = ok && acomp_request_decompress(req) == -EINVAL;
	}
	acomp_request_free(req);
	kfree(packed);
	kfree(back);
	crypto_free_acomp(tfm);
	return ok;
}

void compression(void)
{
	u8 *text = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
	if (!text)
		return check("memory for the compression checks", false);
	// Every 512 bytes hold 300 zeros and then 212 bytes of an 18-character phrase, which gives
	// long zero runs for the run-length variant and ordinary repeats for both. message serves as
	// the second, differently shaped input.
	for (unsigned i = 0; i < 4096; i++)
		text[i] = i % 512 < 300 ? 0 : u8("crypto page norva "[i % 18]);
	const char *const names[] = {"lzo", "lzo-rle"};
	for (const char *name : names)
		check(name, round_trip(name, message, M_LEN) && round_trip(name, text, 4096));
	kfree(text);
}

/* A request engine with a test driver: ECB through the library, one request failing. */
struct engine_ctx {
	aes_full_schedule key;
};
// Global because engine_encrypt() receives nothing but the request. It must be set before the
// algorithm is registered and stay valid until the algorithm is removed.
crypto_request_engine *engine;

int engine_setkey(crypto_skcipher *tfm, const u8 *k, unsigned len)
{
	return aes_preparekey_full(&static_cast<engine_ctx *>(crypto_skcipher_ctx(tfm))->key, k,
				   len);
}

// Does no cipher work itself: it queues the request and returns the engine's answer, which is
// -EINPROGRESS for an accepted one. The work happens later in engine_do_one().
int engine_encrypt(skcipher_request *req)
{
	return crypto_engine_enqueue_skcipher(engine, req);
}

// Called by the engine for one request at a time. Success is reported through
// crypto_engine_finish_skcipher(), while an error is simply returned, and request_engine() checks
// that it still reaches the requester's callback.
int engine_do_one(crypto_request_engine *e, void *r)
{
	// The engine passes the generic header embedded in the request as base, so the enclosing
	// skcipher_request is found from that member's address.
	auto *req = record_of(static_cast<crypto_request_header *>(r), skcipher_request, base);
	// The length selects the failure: request_engine() gives 32 bytes to its second request and 64
	// to the others.
	if (req->cryptlen == 32)
		return -EIO;
	auto *ctx = static_cast<engine_ctx *>(crypto_skcipher_ctx(crypto_skcipher_reqtfm(req)));
	// Bounds cryptlen at 64, the largest size request_engine() submits. Longer test requests need
	// a larger buffer here.
	u8 block[64];
	memcpy_from_sglist(block, req->src, 0, req->cryptlen);
	aes_ecb_encrypt_blocks(block, block, req->cryptlen, &ctx->key.enc);
	memcpy_to_sglist(req->dst, 0, block, req->cryptlen);
	crypto_engine_finish_skcipher(e, req, 0);
	return 0;
}

// Copies up to and including the terminator with no length test, so src must be shorter than
// CRYPTO_NAME_MAX. As engine_alg is constinit, this runs at compile time, where a write past the
// array is a compile error.
constexpr void name_set(char (&dst)[CRYPTO_NAME_MAX], const char *src)
{
	unsigned i = 0;
	for (; src[i]; i++)
		dst[i] = src[i];
	dst[i] = '\0';
}

constexpr skcipher_engine_alg engine_alg_def()
{
	skcipher_engine_alg a{};
	a.base.setkey = engine_setkey;
	a.base.encrypt = engine_encrypt;
	a.base.decrypt = engine_encrypt;
	a.base.co = {16, 32, 0, 0, 0};
	name_set(a.base.base.name, "engine-test(aes)");
	name_set(a.base.base.driver_name, "engine-test-aes");
	a.base.base.priority = 100;
	a.base.base.block_size = 16;
	a.base.base.flags = ALG_F_ASYNC;
	a.base.base.context_size = sizeof(engine_ctx);
	a.op.do_one_request = engine_do_one;
	return a;
}

constinit skcipher_engine_alg engine_alg = engine_alg_def();

int results[4];
// Counts finished requests: each callback completes it once, and request_engine() waits once per
// request it submitted.
constinit DEFINE_COMPLETION(engine_done);

// The error is stored before complete(), so a waiter that has been released sees the result in its
// slot.
void engine_complete(void *data, int err)
{
	*static_cast<int *>(data) = err;
	complete(&engine_done);
}

// Takes the engine through its whole life in a fixed order: create, register the algorithm, begin,
// serve four requests, halt, then free the transform, remove the algorithm and tear the engine
// down. The algorithm goes before the engine because its encrypt call uses the engine.
void request_engine(void)
{
	static device dev = {.init_name = "crypto-selftest"};
	// Nothing here registers the device, so its list of managed resources is initialised by hand
	// before the engine is created on it.
	INIT_LIST_HEAD(&dev.devres_head);
	engine = crypto_engine_create_default(&dev, false);
	check("an engine thread starts", engine && !strcmp(engine->name, "crypto-selftest-engine"));
	if (!engine)
		return;
	check("the engine's algorithm registers",
	      !crypto_engine_add_skcipher(&engine_alg) && !crypto_engine_begin(engine));
	crypto_skcipher *tfm = crypto_alloc_skcipher("engine-test(aes)", 0, 0);
	if (is_error_ptr(tfm))
		return check("the engine's algorithm is found", false);
	(void)crypto_skcipher_setkey(tfm, key, 16);
	u8 *buf = static_cast<u8 *>(kzalloc(4 * 64, GFP_KERNEL));
	skcipher_request *reqs[4];
	scatterlist sg[4];
	completion_init(&engine_done);
	// Each request works in place on its own 64-byte slot holding the first 64 bytes of message.
	for (int i = 0; i < 4; i++) {
		memcpy(buf + 64 * i, message, 64);
		sg_init_one(&sg[i], buf + 64 * i, i == 1 ? 32 : 64);
		reqs[i] = skcipher_request_alloc(tfm, GFP_KERNEL);
		skcipher_request_set_callback(reqs[i], REQ_F_MAY_BACKLOG, engine_complete,
					      &results[i]);
		skcipher_request_set_crypt(reqs[i], &sg[i], &sg[i], i == 1 ? 32 : 64, nullptr);
		// 1 is neither success nor an error code, so a request whose callback never stored a
		// result fails the check below.
		results[i] = 1;
	}
	// The loop uses &= and not &&, so the remaining requests are still submitted after one fails
	// to queue.
	bool queued = true;
	for (int i = 0; i < 4; i++)
		queued &= crypto_skcipher_encrypt(reqs[i]) == -EINPROGRESS;
	for (int i = 0; i < 4; i++)
		wait_for_completion(&engine_done);
	check("requests queue on the engine", queued);
	check("the driver's error reaches its requester and the next requests go on",
	      results[0] == 0 && results[1] == -EIO && results[2] == 0 && results[3] == 0);
	// ECB encrypts each block on its own, so the start of the 1024-byte vector also fits a 64-byte
	// request. Slots 0 and 2 are compared, which are the neighbours of the failed request.
	check("the engine's results are ECB's",
	      !memcmp(buf, vec_ecb_aes128, 64) && !memcmp(buf + 128, vec_ecb_aes128, 64));
	check("an idle engine halts, and then refuses requests",
	      !crypto_engine_halt(engine) && crypto_skcipher_encrypt(reqs[0]) == -ESHUTDOWN);
	for (skcipher_request *r : reqs)
		skcipher_request_free(r);
	kfree(buf);
	crypto_free_skcipher(tfm);
	crypto_engine_remove_skcipher(&engine_alg);
	check("the engine tears down", !crypto_engine_teardown(engine));
}

// Calls the show function on a seq_file set up by hand with a stack buffer, so no file has to be
// opened.
void proc_text(void)
{
	crypto_skcipher *tfm = crypto_alloc_skcipher("ctr(aes)", 0, 0);
	if (is_error_ptr(tfm))
		return check("ctr(aes) for /proc/crypto", false);
	char buf[1024];
	seq_file m{};
	m.buf = buf;
	// One byte is held back so that the terminator at buf[m.count] fits even when the text fills
	// the size given here.
	m.size = sizeof(buf) - 1;
	crypto_proc_show_alg(&m, tfm->base.alg);
	buf[m.count] = '\0';
	check("/proc/crypto shows the record", strstr(buf, "driver       : ctr-aes-lib\n") &&
						   strstr(buf, "type         : skcipher\n") &&
						   strstr(buf, "selftest     : passed\n") &&
						   strstr(buf, "chunksize    : 16\n") &&
						   strstr(buf, "priority     : 110\n"));
	crypto_free_skcipher(tfm);
}

// Returns a transform with its key already set, or null if either the allocation or the key fails.
// Callers thus test for null and not for an error pointer.
crypto_akcipher *rsa_akcipher(const char *name, const u8 *der, unsigned len, bool priv)
{
	crypto_akcipher *tfm = crypto_akcipher_alloc(name, 0, 0);
	if (is_error_ptr(tfm))
		return nullptr;
	int err = priv ? crypto_akcipher_set_private_key(tfm, der, len)
		       : crypto_akcipher_set_public_key(tfm, der, len);
	if (err) {
		crypto_akcipher_free(tfm);
		return nullptr;
	}
	return tfm;
}

crypto_sig *rsa_sig(const char *name, const u8 *der, unsigned len, bool priv)
{
	crypto_sig *tfm = crypto_sig_alloc(name, 0, 0);
	if (is_error_ptr(tfm))
		return nullptr;
	int err = priv ? crypto_sig_set_private_key(tfm, der, len)
		       : crypto_sig_set_public_key(tfm, der, len);
	if (err) {
		crypto_sig_free(tfm);
		return nullptr;
	}
	return tfm;
}

// Needs seven keyed transforms for the same 2048-bit key, so a block is 256 bytes throughout.
// Later checks reuse what earlier ones left in out and buf, so their order is part of the test.
void rsa_operations(crypto_akcipher *raw_pub, crypto_akcipher *raw_priv, crypto_akcipher *pad_pub,
		    crypto_akcipher *pad_priv, crypto_sig *verifier, crypto_sig *signer,
		    crypto_sig *none)
{
	// Static to keep 768 bytes off the kernel stack, which also means that the function must not
	// run in two threads at once.
	static u8 out[512], buf[256];
	check("rsa is rsa-generic and its instances carry its driver name",
	      !strcmp(raw_pub->base.alg->driver_name, "rsa-generic") &&
		  !strcmp(pad_pub->base.alg->driver_name, "pkcs1pad(rsa-generic)") &&
		  !strcmp(verifier->base.alg->driver_name, "pkcs1(rsa-generic,sha256)"));
	{
		// 2056 bits make a 257-byte modulus, one byte longer than the key used in the other
		// checks.
		crypto_akcipher *t = crypto_akcipher_alloc("rsa", 0, 0);
		check("a 2056-bit modulus is refused",
		      !is_error_ptr(t) &&
			  crypto_akcipher_set_public_key(t, vec_rsa_pub_2056,
							 sizeof(vec_rsa_pub_2056)) == -EINVAL);
		crypto_akcipher_free(t);
	}

	/* Raw payload bounds: 1 and n - 1 are refused, 2 is not. */
	memset(buf, 0, 256);
	// Big-endian numbers: the last byte is the lowest. RSA maps 1 to itself, and n - 1 too as its
	// exponent is odd, so encrypting them would hide nothing.
	buf[255] = 1;
	int one = akcipher_sync_encrypt(raw_pub, buf, 256, out, 256);
	memcpy(buf, vec_rsa_n, 256);
	// No borrow is needed: n is a product of odd primes, so its last byte is at least 1.
	buf[255] -= 1;
	int n_minus_1 = akcipher_sync_encrypt(raw_pub, buf, 256, out, 256);
	memset(buf, 0, 256);
	buf[255] = 2;
	check("rsa refuses 1 and n - 1",
	      one == -EINVAL && n_minus_1 == -EINVAL &&
		  akcipher_sync_encrypt(raw_pub, buf, 256, out, 256) == 0);

	/* Signatures. */
	check("pkcs1 accepts the signature",
	      crypto_sig_verify(verifier, vec_rsa_sig, 256, vec_rsa_digest, 32) == 0);
	memcpy(buf, vec_rsa_digest, 32);
	// One flipped bit keeps the digest's length valid, so the rejection must come from comparing
	// the contents.
	buf[0] ^= 1;
	check("pkcs1 rejects another digest (-EKEYREJECTED)",
	      crypto_sig_verify(verifier, vec_rsa_sig, 256, buf, 32) == -EKEYREJECTED);
	check("pkcs1 refuses a changed DigestInfo (-EBADMSG)",
	      crypto_sig_verify(verifier, vec_rsa_sig_bad_prefix, 256, vec_rsa_digest, 32) ==
		  -EBADMSG);
	// PKCS #1 v1.5 signatures contain no random part, so the output can be compared with a stored
	// one. The signature left in out is the input of the next check.
	check("pkcs1 signs byte for byte",
	      crypto_sig_sign(signer, vec_rsa_digest, 32, out, 256) == 256 &&
		  !memcmp(out, vec_rsa_sig, 256));
	// Applying the public key to the signature reveals the padded block. A SHA-256 DigestInfo
	// takes 19 + 32 = 51 bytes, so 256 - 3 - 51 = 202 bytes of 0xff fill offsets 2 to 203, and the
	// zero separator is at 204.
	check("pkcs1 puts 202 bytes of 0xff before a SHA-256 DigestInfo",
	      akcipher_sync_encrypt(raw_pub, out, 256, buf, 256) == 0 && buf[0] == 0 &&
		  buf[1] == 1 && buf[203] == 0xff && buf[204] == 0);
	memset(buf, 0x5c, 246);
	// Without a DigestInfo the overhead is two leading bytes, at least 8 bytes of padding and the
	// separator, 11 in total. That leaves 245 of 256 bytes, so 246 must overflow.
	check("pkcs1 over none signs up to key size - 11 bytes",
	      crypto_sig_sign(none, buf, 246, out, 256) == -EOVERFLOW &&
		  crypto_sig_sign(none, buf, 245, out, 256) == 256);

	/* Encryption padding. */
	check("pkcs1pad decrypts the ciphertext",
	      akcipher_sync_decrypt(pad_priv, vec_rsa_ct, 256, out, 256) == 100 &&
		  !memcmp(out, message, 100));
	check("pkcs1pad refuses 7 padding bytes",
	      akcipher_sync_decrypt(pad_priv, vec_rsa_ct_pad7, 256, out, 256) == -EINVAL);
	check("pkcs1pad refuses 246 bytes",
	      akcipher_sync_encrypt(pad_pub, message, 246, out, 256) == -EOVERFLOW);
	{
		/* A capacity above the key size: the ciphertext at the start. */
		bool ok = akcipher_sync_encrypt(pad_pub, message, 245, out, 300) == 0 &&
			  akcipher_sync_decrypt(raw_priv, out, 256, buf, 256) == 256 &&
			  buf[0] == 0 && buf[1] == 2 && buf[10] == 0 &&
			  !memcmp(buf + 11, message, 245);
		// With 245 bytes of payload the random padding takes its minimum, offsets 2 to 9. None of
		// it may be zero, since the first zero marks the end of the padding. The payload itself
		// starts with a zero byte, which decryption has to keep.
		for (int i = 2; i < 10; i++)
			ok = ok && buf[i] != 0;
		ok = ok && akcipher_sync_decrypt(pad_priv, out, 256, buf, 256) == 245 &&
		     !memcmp(buf, message, 245);
		check("pkcs1pad encrypts 245 bytes with 8 random padding bytes", ok);
	}
}

// Runs the detailed checks only if all seven transforms exist, because rsa_operations() uses them
// without testing. Otherwise a single failed check stands for the whole group.
void rsa_checks(void)
{
	crypto_akcipher *raw_pub = rsa_akcipher("rsa", vec_rsa_pub, sizeof(vec_rsa_pub), false);
	crypto_akcipher *raw_priv = rsa_akcipher("rsa", vec_rsa_priv, sizeof(vec_rsa_priv), true);
	crypto_akcipher *pad_pub =
	    rsa_akcipher("pkcs1pad(rsa)", vec_rsa_pub, sizeof(vec_rsa_pub), false);
	crypto_akcipher *pad_priv =
	    rsa_akcipher("pkcs1pad(rsa)", vec_rsa_priv, sizeof(vec_rsa_priv), true);
	crypto_sig *verifier =
	    rsa_sig("pkcs1(rsa,sha256)", vec_rsa_pub, sizeof(vec_rsa_pub), false);
	crypto_sig *signer = rsa_sig("pkcs1(rsa,sha256)", vec_rsa_priv, sizeof(vec_rsa_priv), true);
	// Takes the private key, as this transform is used for signing raw payloads and never for
	// verifying.
	crypto_sig *none = rsa_sig("pkcs1(rsa,none)", vec_rsa_priv, sizeof(vec_rsa_priv), true);
	if (!raw_pub || !raw_priv || !pad_pub || !pad_priv || !verifier || !signer || !none)
		check("the rsa transforms and their keys", false);
	else
		rsa_operations(raw_pub, raw_priv, pad_pub, pad_priv, verifier, signer, none);
	crypto_akcipher_free(raw_pub);
	crypto_akcipher_free(raw_priv);
	crypto_akcipher_free(pad_pub);
	crypto_akcipher_free(pad_priv);
	crypto_sig_free(verifier);
	crypto_sig_free(signer);
	crypto_sig_free(none);
}

// len may be at most 64, the size hex is made for. bin2hex() returns the position after the last
// digit, where the terminator is written.
void print_line(const char *name, const u8 *bytes, size_t len)
{
	char hex[2 * 64 + 1];
	*bin2hex(hex, bytes, len) = '\0';
	_printk(KERN_INFO "crypto: %s %s\n", name, hex);
}

/* The lines the system test recomputes with the openssl tool. */
void judged_lines(void)
{
	u8 out[M_LEN];
	sha1(message, M_LEN, out);
	print_line("sha1", out, SHA1_DIGEST_SIZE);
	sha256(message, M_LEN, out);
	print_line("sha256", out, SHA256_DIGEST_SIZE);
	hmac_sha256_prepared_key hk;
	hmac_sha256_preparekey(&hk, key, 32);
	hmac_sha256(&hk, message, M_LEN, out);
	print_line("hmac-sha256", out, SHA256_DIGEST_SIZE);
	blake2s_hash_state b;
	blake2s_hash_init(&b, BLAKE2S_HASH_SIZE, nullptr, 0);
	blake2s_hash_update(&b, message, M_LEN);
	blake2s_hash_final(&b, out);
	print_line("blake2s", out, BLAKE2S_HASH_SIZE);
	u8 iv[16] = {};
	crypto_skcipher *cbc = crypto_alloc_skcipher("cbc(aes)", 0, 0);
	// A cipher that can't be set up or run prints no line at all, so the failure shows as a
	// missing line and is not counted in the totals.
	if (!is_error_ptr(cbc) && !crypto_skcipher_setkey(cbc, key, 16) &&
	    !skcipher_run(cbc, message, out, M_LEN, iv, true))
		print_line("cbc-aes128", out + M_LEN - 16, 16);
	crypto_free_skcipher(cbc);
	// The CBC run had write access to iv, and the CTR line must start from the same IV as the CBC
	// one.
	memset(iv, 0, sizeof(iv));
	crypto_skcipher *ctr = crypto_alloc_skcipher("ctr(aes)", 0, 0);
	if (!is_error_ptr(ctr) && !crypto_skcipher_setkey(ctr, key, 32) &&
	    !skcipher_run(ctr, message, out, M_LEN, iv, true))
		print_line("ctr-aes256", out + M_LEN - 16, 16);
	crypto_free_skcipher(ctr);
	crypto_shash *cmac = crypto_alloc_shash("cmac(aes)", 0, 0);
	if (!is_error_ptr(cmac) && !crypto_shash_setkey(cmac, key, 16)) {
		SHASH_DESC_ON_STACK(desc, cmac);
		if (!crypto_shash_digest(desc, message, M_LEN, out))
			print_line("cmac-aes128", out, 16);
	}
	crypto_free_shash(cmac);
}

/* The bench case: time-base ticks of AES-128-CBC, SHA-256 and memcpy rounds over 4 KB. */
void bench(void)
{
	constexpr unsigned rounds = 64, size = 4096;
	u8 *in = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
	u8 *out = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
	aes_full_schedule k;
	if (!in || !out || aes_preparekey_full(&k, key, 16))
		return;
	for (unsigned i = 0; i < size; i++)
		in[i] = u8(i);
	u8 iv[16] = {}, digest[32];
	// The lower time-base word wraps, but unsigned subtraction still gives the right interval as
	// long as a measurement lasts less than one full turn of 32 bits. Each of the three covers 64
	// * 4096 = 262144 bytes.
	u32 t0 = ppc_mftbl();
	for (unsigned r = 0; r < rounds; r++)
		aes_cbc_encrypt_blocks(out, in, size, iv, &k.enc);
	u32 t1 = ppc_mftbl();
	for (unsigned r = 0; r < rounds; r++)
		sha256(in, size, digest);
	u32 t2 = ppc_mftbl();
	for (unsigned r = 0; r < rounds; r++)
		memcpy(out, in, size);
	u32 t3 = ppc_mftbl();
	_printk(KERN_INFO "crypto-bench: %u rounds of %u bytes: aes-cbc %u, sha256 %u, memcpy %u "
			  "time-base ticks\n",
		rounds, size, t1 - t0, t2 - t1, t3 - t2);
	kfree(in);
	kfree(out);
}

constinit DEFINE_COMPLETION(selftest_done);

int selftest_thread(void *)
{
	// A period of 251 does not line up with 16-byte blocks or powers of two: offset 256 holds 5
	// where offset 0 holds 0. Swapped or repeated blocks therefore change the result.
	for (unsigned i = 0; i < M_LEN; i++)
		message[i] = u8(i % 251);
	for (unsigned i = 0; i < sizeof(key); i++)
		key[i] = u8(i);
	// The bench run skips the checks and the report, but must still complete selftest_done, which
	// the hook is waiting for.
	if (strstr(boot_command_line, "crypto-test=bench")) {
		bench();
		complete(&selftest_done);
		return 0;
	}
	vectors();
	probe_builds_once();
	compression();
	request_engine();
	proc_text();
	rsa_checks();
	judged_lines();
	// The report comes before complete(), because the waiting thread powers the machine off as
	// soon as it is released.
	test_checks_report(checks);
	complete(&selftest_done);
	return 0;
}

} // namespace

// Takes the place of the normal wait during boot and never hands a booted system back: it starts
// the self-test thread, waits for it and powers off.
void __wrap_wait_for_initramfs(void)
{
	// The real wait goes first, so that the initramfs work is finished before the tests start.
	__real_wait_for_initramfs();
	task_struct *t = kthread_create_on_node(selftest_thread, nullptr, -1, "crypto-selftest");
	if (is_error_ptr(t)) {
		// A failure to start is still counted and reported, so the console shows a result line
		// before the power goes off.
		check("the self-test thread starts", false);
		test_checks_report(checks);
	} else {
		(void)wake_up_process(t);
		wait_for_completion(&selftest_done);
		task_put(t);
	}
	reboot_power_off();
}
