/*
 * The public-key key-control commands: query (24), encrypt (25), decrypt
 * (26), sign (27) and verify (28). The info text chooses the encoding
 * ("enc=", default "raw") and the hash ("hash="); the key's type does the
 * work through its public-key slots.
 */
#include <norva/asymmetric.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/key.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/user_string.h>

#include "internal.h"

namespace
{

constexpr long info_max = 4096;

/* The 40-byte parameter block of commands 25-28. */
struct pkey_params_block {
	s32 key_id;
	u32 in_len;
	u32 out_len; /* the second input's length for verify */
	u32 reserved[7];
};
static_assert(sizeof(pkey_params_block) == 40);

/* The 56-byte answer of command 24. */
struct pkey_query_block {
	pkey_query_result answer;
	u32 reserved[10];
};
static_assert(sizeof(pkey_query_block) == 56);

/* Splits the info text into params->encoding and params->hash_algo. */
int parse_info(const char *user_info, pkey_operation *params)
{
	char *text = static_cast<char *>(kmalloc(info_max, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	params->info = text;
	params->encoding = nullptr;
	params->hash_algo = nullptr;
	long n = user_info ? user_strncpy(text, user_info, info_max) : 0;
	if (n < 0)
		return int(n);
	if (n >= info_max)
		return -EINVAL;
	text[n] = '\0';
	char *p = text;
	while (*p) {
		while (*p == ' ' || *p == '\t')
			*p++ = '\0';
		if (!*p)
			break;
		char *piece = p;
		while (*p && *p != ' ' && *p != '\t')
			p++;
		if (*p)
			*p++ = '\0';
		if (!strncmp(piece, "enc=", 4) && piece[4] && !params->encoding)
			params->encoding = piece + 4;
		else if (!strncmp(piece, "hash=", 5) && piece[5] && !params->hash_algo)
			params->hash_algo = piece + 5;
		else
			return -EINVAL;
	}
	if (!params->encoding)
		params->encoding = "raw";
	return 0;
}

/* The key and its parsed info: 0 with a reference in params->key. */
int get_params(s32 id, const char *info, pkey_operation *params)
{
	params->key = nullptr;
	int err = parse_info(info, params);
	if (err)
		return err;
	key_ref_t r = lookup_user_key(id, 0, KEY_NEED_SEARCH);
	if (key_ref_is_error(r))
		return int(key_ref_error(r));
	params->key = key_ref_to_ptr(r);
	if (!params->key->index_key.type->asym_info)
		return -EOPNOTSUPP;
	return 0;
}

void put_params(pkey_operation *params)
{
	kfree(params->info);
	if (params->key)
		key_put(params->key);
}

int query_locked(pkey_operation *params, pkey_query_result *answer)
{
	down_read(&params->key->sem);
	int err = params->key->index_key.type->asym_info(params, answer);
	up_read(&params->key->sem);
	return err;
}

} // namespace

long keyctl_pkey_query(s32 id, unsigned long reserved, const char *info, void *result)
{
	if (reserved)
		return -EINVAL;
	pkey_operation params{};
	pkey_query_block block{};
	long ret = get_params(id, info, &params);
	if (!ret)
		ret = query_locked(&params, &block.answer);
	if (!ret && _copy_to_user(result, &block, sizeof(block)))
		ret = -EFAULT;
	put_params(&params);
	return ret;
}

long keyctl_pkey_operate(int cmd, const void *user_params, const char *info, const void *in,
			 void *out)
{
	pkey_params_block block;
	if (_copy_from_user(&block, user_params, sizeof(block)))
		return -EFAULT;
	pkey_operation params{};
	pkey_query_result answer{};
	void *in_buf = nullptr, *out_buf = nullptr;
	long ret = get_params(block.key_id, info, &params);
	if (ret)
		goto out;
	params.in_len = block.in_len;
	params.out_len = block.out_len;
	params.op = cmd == 25   ? pkey_encrypt
		    : cmd == 26 ? pkey_decrypt
		    : cmd == 27 ? pkey_sign
				: pkey_verify;
	ret = query_locked(&params, &answer);
	if (ret)
		goto out;
	ret = -EINVAL;
	switch (params.op) {
	case pkey_encrypt:
		if (params.in_len > answer.max_dec_size || params.out_len > answer.max_enc_size)
			goto out;
		break;
	case pkey_decrypt:
		if (params.in_len > answer.max_enc_size || params.out_len > answer.max_dec_size)
			goto out;
		break;
	case pkey_sign:
		if (params.in_len > answer.max_data_size || params.out_len > answer.max_sig_size)
			goto out;
		break;
	case pkey_verify:
		if (params.in_len > answer.max_data_size || params.in2_len > answer.max_sig_size)
			goto out;
		break;
	}
	ret = -EOPNOTSUPP;
	if (params.op == pkey_verify ? !params.key->index_key.type->asym_verify
				     : !params.key->index_key.type->asym_transform)
		goto out;

	ret = -ENOMEM;
	in_buf = kmalloc(params.in_len ? params.in_len : 1, GFP_KERNEL);
	out_buf = kmalloc(params.out_len ? params.out_len : 1, GFP_KERNEL);
	if (!in_buf || !out_buf)
		goto out;
	ret = -EFAULT;
	if (_copy_from_user(in_buf, in, params.in_len))
		goto out;
	if (params.op == pkey_verify) {
		if (_copy_from_user(out_buf, out, params.in2_len))
			goto out;
		down_read(&params.key->sem);
		ret = params.key->index_key.type->asym_verify(&params, in_buf, out_buf);
		up_read(&params.key->sem);
		goto out;
	}
	down_read(&params.key->sem);
	ret = params.key->index_key.type->asym_transform(&params, in_buf, out_buf);
	up_read(&params.key->sem);
	if (ret > 0) {
		if (u32(ret) > params.out_len)
			ret = -EOVERFLOW;
		else if (_copy_to_user(out, out_buf, size_t(ret)))
			ret = -EFAULT;
	}
out:
	kfree_sensitive(in_buf);
	kfree_sensitive(out_buf);
	put_params(&params);
	return ret;
}
