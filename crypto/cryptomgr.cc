/*
 * The crypto manager: it answers a larval's request by parsing the wanted
 * name ("template(param,param(...))") into attribute records and building
 * the instance in a kernel thread, "cryptomgr_probe", while the requester
 * waits on the larval.
 */
#define pr_fmt(fmt) "cryptomgr: " fmt

#include <norva/crypto/api.h>
#include <norva/ctype.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kthread.h>
#include <norva/module.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>

#include <asm/current.h>

#include "internal.h"

extern "C" {
// Turns a request message from the crypto notifier chain into a built instance. cryptomgr_notify
// has the larval's name parsed into a cryptomgr_param, and a new thread runs cryptomgr_build,
// which calls the template's create with the parsed table. Once the thread exists it owns the
// param, and cryptomgr_build frees it. The thread also holds its own reference on the larval and
// drops it after waking the waiters. No request arrives until cryptomgr_start has registered the
// notifier.
constinit bool cryptomgr_notests;
}

/* One probe: the attribute table and its records, and the larval it builds. */
struct cryptomgr_param {
	// Slot 0 points at type, the next slots at algs in name order, and a null ends the list, hence
	// the extra slot. The pointers lead into this same struct, so it must not be copied or moved.
	crypto_attr_header *table[CRYPTO_MAX_ATTRS + 1];
	crypto_attr_type type;
	crypto_attr_alg algs[CRYPTO_MAX_ATTRS];
	char template_name[CRYPTO_NAME_MAX];
	crypto_larval_entry *larval;
	u32 otype;
	u32 omask;
};

namespace
{

bool name_char(char c)
{
	return KLIBC(isalnum)(c) || c == '-' || c == '_';
}

/* Fills the records from the larval's name: false when the name is not a template's. */
bool cryptomgr_parse(cryptomgr_param *param, const char *name)
{
	const char *p = name;
	while (name_char(*p))
		p++;
	size_t len = size_t(p - name);
	if (!len || *p != '(')
		return false;
	memcpy(param->template_name, name, len);
	param->template_name[len] = '\0';

	unsigned i = 0;
	for (;;) {
		const char *start = ++p;
		while (name_char(*p))
			p++;
		// A parameter may be a template itself, so its parentheses are counted and it is kept as
		// text: "cbc(ecb(aes))" gives the one parameter "ecb(aes)". A string that ends inside the
		// parentheses fails the parse.
		if (*p == '(') {
			int depth = 0;
			do {
				if (!*p)
					return false;
				if (*p == '(')
					depth++;
				else if (*p == ')')
					depth--;
				p++;
			} while (depth);
		}
		len = size_t(p - start);
		// Parameters fill slots 1 to CRYPTO_MAX_ATTRS - 1, which leaves room for the closing null.
		// An empty one, as in "cbc()", is refused.
		if (!len || i >= CRYPTO_MAX_ATTRS - 1)
			return false;
		crypto_attr_alg *rec = &param->algs[i];
		rec->h.length = sizeof(*rec);
		rec->h.type = CRYPTO_ATTR_ALG;
		memcpy(rec->name, start, len);
		rec->name[len] = '\0';
		param->table[++i] = &rec->h;
		if (*p == ')')
			break;
		if (*p != ',')
			return false;
	}
	param->table[i + 1] = nullptr;
	return true;
}

int cryptomgr_probe(void *data)
{
	cryptomgr_build(static_cast<cryptomgr_param *>(data));
	return 0;
}

int cryptomgr_schedule_probe(crypto_larval_entry *larval)
{
	if (!try_module_get(nullptr))
		return NOTIFIER_OK;
	cryptomgr_param *param = cryptomgr_param_alloc(larval);
	if (!param)
		return NOTIFIER_OK;
	// This reference is the thread's: cryptomgr_build drops it, or the error path below if no
	// thread could be made.
	refcount_inc(&larval->alg.refcnt);
	task_struct *t = kthread_create_on_node(cryptomgr_probe, param, -1, "cryptomgr_probe");
	if (is_error_ptr(t)) {
		crypto_algorithm_unref(&larval->alg);
		kfree(param);
		return NOTIFIER_OK;
	}
	(void)wake_up_process(t);
	task_put(t);
	return NOTIFIER_STOP;
}

int cryptomgr_notify(notifier_entry *, unsigned long msg, void *data)
{
	if (msg == CRYPTO_MSG_REQUEST)
		return cryptomgr_schedule_probe(static_cast<crypto_larval_entry *>(data));
	return NOTIFIER_DONE;
}

constinit notifier_entry cryptomgr_entry = {cryptomgr_notify, nullptr, 0};

} // namespace

extern "C" {

cryptomgr_param *cryptomgr_param_alloc(crypto_larval_entry *larval)
{
	auto *param = static_cast<cryptomgr_param *>(kzalloc(sizeof(cryptomgr_param), GFP_KERNEL));
	if (!param)
		return nullptr;
	if (!cryptomgr_parse(param, larval->alg.name)) {
		kfree(param);
		return nullptr;
	}
	param->type.h.length = sizeof(param->type);
	param->type.h.type = CRYPTO_ATTR_TYPE;
	param->type.type = larval->alg.flags & ~ALG_F_TESTED;
	param->type.mask = larval->mask & ~ALG_F_TESTED;
	param->table[0] = &param->type.h;
	param->otype = larval->alg.flags;
	param->omask = larval->mask;
	param->larval = larval;
	return param;
}

crypto_attr_header **cryptomgr_param_table(cryptomgr_param *param)
{
	return param->table;
}

void cryptomgr_build(cryptomgr_param *param)
{
	crypto_larval_entry *larval = param->larval;
	int err = -ENOENT;
	crypto_instance_template *tmpl = crypto_template_lookup(param->template_name);
	if (tmpl) {
		do {
			// create may run several times with the same table. A pending signal ends the retries
			// and leaves -EAGAIN as the result.
			err = tmpl->create(tmpl, param->table);
		} while (err == -EAGAIN && !signal_pending_check(current));
		module_put(tmpl->owner);
	}
	/* None makes the waiters look the name up again and find the instance. */
	larval->adult = err ? error_ptr<crypto_algorithm>(err) : nullptr;
	// The result and this flag are set before the wake-up, since waiters may look at them as soon
	// as done completes. The unref comes after it because it may free the larval.
	larval->alg.flags |= ALG_F_DEAD;
	complete_all(&larval->done);
	crypto_algorithm_unref(&larval->alg);
	kfree(param);
}

int cryptomgr_start(void)
{
	return crypto_notifier_register(&cryptomgr_entry);
}
}
