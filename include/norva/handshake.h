/*
 * The TLS handshake upcall: a kernel consumer hands a connected socket to
 * the user-space agent listening on the generic-netlink family
 * "handshake", which accepts the request (receiving the socket as a
 * descriptor with the parameters), runs the handshake and reports its
 * status; the consumer's done callback runs exactly once.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

struct socket;
struct sock;
struct genl_request_info;
struct skbuff;

/* What a consumer passes. */
struct tls_hs_params {
	socket *sock;
	void (*done)(void *data, int status, u32 peer_key);
	void *data;
	const char *peer_name;
	u32 timeout_ms;
	u32 keyring;
	u32 certificate;
	u32 private_key;
};

extern "C" {
/* Submits a request: 0 (the done callback runs once later) or an error (it never runs). */
[[nodiscard]] int tls_client_hello_anon(const tls_hs_params *params, gfp_mask gfp);
[[nodiscard]] int tls_client_hello_x509(const tls_hs_params *params, gfp_mask gfp);
[[nodiscard]] int tls_server_hello_x509(const tls_hs_params *params, gfp_mask gfp);
/* Whether a request not yet completed was cancelled (its done callback will not run). */
bool tls_handshake_cancel(sock *sk);

/* The agent's commands (the family's do handlers). */
int hs_cmd_accept(skbuff *skb, genl_request_info *info);
int hs_cmd_done(skbuff *skb, genl_request_info *info);
/* Start-up: the family and the per-namespace state (0 or an error). */
int handshake_init(void);
}
