/*
 * What IPv4 answers a packet that arrived through a metadata tunnel
 * with: a metadata destination that sends the answer back the way the
 * packet came (to its outer source, with the same key and options).
 */
#include <norva/dst_metadata.h>
#include <norva/string.h>

extern "C" {

metadata_dst *iptunnel_metadata_answer(metadata_dst *md, gfp_mask gfp)
{
	if (md->type != METADATA_IP_TUNNEL || (md->tun_info.mode & IP_TUNNEL_INFO_TX))
		return nullptr;
	const ip_tunnel_info *src = &md->tun_info;
	metadata_dst *res = metadata_dst_create(src->options_len, METADATA_IP_TUNNEL, gfp);
	if (!res)
		return nullptr;
	ip_tunnel_info *dst = &res->tun_info;
	dst->key.tun_id = src->key.tun_id;
	if (src->mode & IP_TUNNEL_INFO_IPV6)
		memcpy(dst->key.u.ipv6.dst, src->key.u.ipv6.src, 16);
	else
		dst->key.u.ipv4.dst = src->key.u.ipv4.src;
	dst->key.tun_flags = src->key.tun_flags;
	dst->mode = src->mode | IP_TUNNEL_INFO_TX;
	memcpy(ip_tunnel_info_opts(res), ip_tunnel_info_opts(md), src->options_len);
	return res;
}

} // extern "C"
