/* Socket buffers, least form (norva/skbuff.h): one linear area per buffer. */
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/string.h>

extern "C" {

sk_buff *skbuff_alloc(u32 size, gfp_mask flags)
{
	auto *skb = static_cast<sk_buff *>(kmalloc(sizeof(sk_buff), flags));
	if (!skb)
		return nullptr;
	skb->data = static_cast<u8 *>(kmalloc(size ? size : 1, flags));
	if (!skb->data) {
		kfree(skb);
		return nullptr;
	}
	skb->len = 0;
	skb->size = size;
	return skb;
}

sk_buff *skb_clone(const sk_buff *skb, gfp_mask flags)
{
	sk_buff *copy = skbuff_alloc(skb->size, flags);
	if (!copy)
		return nullptr;
	memcpy(copy->data, skb->data, skb->len);
	copy->len = skb->len;
	return copy;
}

void skb_trim(sk_buff *skb, u32 len)
{
	if (len < skb->len)
		skb->len = len;
}

void *skb_put_room(sk_buff *skb, u32 len)
{
	if (len > skb->size - skb->len)
		return nullptr;
	void *at = skb->data + skb->len;
	skb->len += len;
	return at;
}

void sk_skb_reason_drop(sock *, sk_buff *skb, skb_drop_reason)
{
	if (!skb)
		return;
	kfree(skb->data);
	kfree(skb);
}

} // extern "C"
