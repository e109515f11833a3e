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
struct sock_message;
struct cmsg_header;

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
/* After an established session: forgets it and sends a close-notify warning alert (once). */
void tls_handshake_close(socket *s);
/* Sends a two-byte alert record without blocking: 0 or the send error. */
[[nodiscard]] int tls_hs_send_alert(socket *s, u8 level, u8 description);
/* The level and description of a received alert record (the message's first buffer). */
void tls_alert_recv(const sock *sk, const sock_message *m, u8 *level, u8 *description);
/* The record type a TLS receive control message carries, or 0 for any other message. */
u8 tls_get_record_type(const sock *sk, const cmsg_header *c);

/* The agent's commands (the family's do handlers). */
int hs_cmd_accept(skbuff *skb, genl_request_info *info);
int hs_cmd_done(skbuff *skb, genl_request_info *info);
/* Start-up: the family and the per-namespace state (0 or an error). */
int handshake_init(void);
}
