/*
 * What the IPv4 multicast files share: group lookup, the device a
 * request names, the robustness value, the scheduling of state-change
 * reports, and the merging of the users' source filters into a device
 * group's per-source counts.
 */
#pragma once

#include "ipv4_internal.h"

constexpr u32 IGMP_ALL_HOSTS = 0xe0000001;

inline bool igmp_is_multicast(be32 a)
{
	return (be32_to_cpu(a) >> 28) == 0xe;
}

ipv4_mc_group *igmp_group_find(ipv4_dev_state *st, be32 group);
/* The device a request names (by index, by local address, or the route to the group); the
 * request's index is set to it. */
ipv4_dev_state *igmp_request_device(net_namespace *net, ipv4_mreqn *req);
/* The device's robustness value, or the namespace's "igmp_qrv" when it has none. */
u8 igmp_robustness(ipv4_dev_state *st);
/* Whether an older (version 1 or 2) querier is present or forced. */
bool igmp_old_querier(ipv4_dev_state *st);
/* Schedules the state-change reports (robustness times) unless an older querier is present. */
void igmp_schedule_state_change(ipv4_dev_state *st);

/* A user's sources joining or leaving the device group's filter in mode (count sources; delta 0:
 * the whole user, 1: one source change): 0, -ENODEV, -ESRCH or -ENOBUFS. Bottom halves off. */
[[nodiscard]] int igmp_add_sources(ipv4_dev_state *st, be32 group, u32 mode, u32 count,
				   const be32 *srcs, int delta);
[[nodiscard]] int igmp_del_sources(ipv4_dev_state *st, be32 group, u32 mode, u32 count,
				   const be32 *srcs, int delta);
/* Frees a group's source lists (after a grace period). */
void igmp_clear_sources(ipv4_mc_group *g);
void igmp_source_free_rcu(rcu_callback *head);
/* A socket's membership leaves (routing-netlink lock held): sources, device group, record. */
void igmp_socket_membership_drop(sock *sk, ipv4_mc_socklist *m);
/* A membership's leave (routing-netlink lock held). */
[[nodiscard]] int igmp_socket_leave_locked(sock *sk, ipv4_mreqn *req);
/* Joins with the lock held, in mode. */
[[nodiscard]] int igmp_socket_join_locked(sock *sk, ipv4_mreqn *req, u32 mode);
/* The device group gains one user in mode (created and announced when new). */
void igmp_device_join_mode(ipv4_dev_state *st, be32 group, u32 mode);
/* The device group loses one user (removed and announced at none). */
void igmp_device_drop(ipv4_dev_state *st, be32 group);

int igmp_mcfilter_proc_show(seq_file *seq, void *);
