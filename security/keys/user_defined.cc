/*
 * The plain data types: "user" keys hold up to 32767 bytes that their
 * holders may read back; "logon" keys hold the same but can never be read
 * from user space, and their descriptions carry a service prefix. The
 * ".dead" type is a name only: keys of an unregistered type turn into it.
 */
#include <norva/errno.h>
#include <norva/key.h>
#include <norva/rcupdate.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "internal.h"

namespace
{

struct user_key_payload {
	rcu_callback rcu;
	u16 datalen;
	char data[];
};

void user_payload_free_rcu(rcu_callback *head)
{
	user_key_payload *p = record_of(head, user_key_payload, rcu);
	kfree_sensitive(p);
}

int logon_check_description(const char *description)
{
	const char *colon = KLIBC(strchr)(description, ':');
	return colon && colon != description ? 0 : -EINVAL;
}

} // namespace

extern "C" {

int user_preparse(key_prep_payload *prep)
{
	if (prep->datalen <= 0 || prep->datalen > 32767 || !prep->data)
		return -EINVAL;
	auto *p = static_cast<user_key_payload *>(
	    kmalloc(sizeof(user_key_payload) + prep->datalen, GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->datalen = u16(prep->datalen);
	KLIBC(memcpy)(p->data, prep->data, prep->datalen);
	prep->quotalen = prep->datalen;
	prep->payload[0] = p;
	return 0;
}

void user_free_preparse(key_prep_payload *prep)
{
	kfree_sensitive(prep->payload[0]);
	prep->payload[0] = nullptr;
}

int user_update_payload(kernel_key *key, key_prep_payload *prep)
{
	int ret = key_charge_payload(key, prep->datalen);
	if (ret)
		return ret;
	key->expiry = prep->expiry;
	auto *old = static_cast<user_key_payload *>(key->state == 1 ? key->payload[0] : nullptr);
	rcu_assign_pointer(key->payload[0], prep->payload[0]);
	prep->payload[0] = nullptr;
	if (old)
		call_rcu(&old->rcu, user_payload_free_rcu);
	return 0;
}

void user_revoke(kernel_key *key)
{
	auto *p = static_cast<user_key_payload *>(key->payload[0]);
	(void)key_charge_payload(key, 0);
	if (p) {
		rcu_assign_pointer(key->payload[0], nullptr);
		call_rcu(&p->rcu, user_payload_free_rcu);
	}
}

void user_destroy(kernel_key *key)
{
	kfree_sensitive(key->payload[0]);
	key->payload[0] = nullptr;
}

void user_describe(const kernel_key *key, seq_file *m)
{
	seq_puts(m, key->index_key.description);
	if (key->state == 1)
		seq_printf(m, ": %u", key->datalen);
}

long user_read(const kernel_key *key, char *buffer, size_t buflen)
{
	auto *p = static_cast<const user_key_payload *>(key->payload[0]);
	if (!p)
		return 0;
	if (buffer && buflen)
		KLIBC(memcpy)(buffer, p->data, buflen < p->datalen ? buflen : p->datalen);
	return p->datalen;
}

} // extern "C"

key_type key_type_user = {
    .name = "user",
    .def_datalen = 0,
    .flags = 0,
    .check_description = nullptr,
    .parse = user_preparse,
    .free_parse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update_payload,
    .prepare_match = nullptr,
    .free_match = nullptr,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
    .construct = nullptr,
    .find_restriction = nullptr,
    .asym_info = nullptr,
    .asym_transform = nullptr,
    .asym_verify = nullptr,
    .id = 0,
    .link = {},
};

key_type key_type_logon = {
    .name = "logon",
    .def_datalen = 0,
    .flags = 0,
    .check_description = logon_check_description,
    .parse = user_preparse,
    .free_parse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update_payload,
    .prepare_match = nullptr,
    .free_match = nullptr,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = nullptr,
    .construct = nullptr,
    .find_restriction = nullptr,
    .asym_info = nullptr,
    .asym_transform = nullptr,
    .asym_verify = nullptr,
    .id = 0,
    .link = {},
};

key_type key_type_dead = {
    .name = ".dead",
    .def_datalen = 0,
    .flags = 0,
    .check_description = nullptr,
    .parse = nullptr,
    .free_parse = nullptr,
    .instantiate = nullptr,
    .update = nullptr,
    .prepare_match = nullptr,
    .free_match = nullptr,
    .revoke = nullptr,
    .destroy = nullptr,
    .describe = nullptr,
    .read = nullptr,
    .construct = nullptr,
    .find_restriction = nullptr,
    .asym_info = nullptr,
    .asym_transform = nullptr,
    .asym_verify = nullptr,
    .id = 0,
    .link = {},
};
