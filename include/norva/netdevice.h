/*
 * Network devices: the device record with its transmit and receive
 * queues, the driver's operations and the link-layer header operations,
 * the device life cycle (allocation, registration, open and close, free),
 * lookups in a namespace, the transmit and receive paths, the receive
 * handler registry (packet types) and the offload registry, and the
 * device notifier chain.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/byteorder.h>
#include <norva/device.h>
#include <norva/idr.h>
#include <norva/list.h>
#include <norva/jiffies.h>
#include <norva/mutex.h>
#include <norva/net_utils.h>
#include <norva/notifier.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/seqcount.h>
#include <norva/skbuff.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>

struct ethtool_operations;
struct ipv4_dev_state;
struct ipv6_dev_state;
struct neighbour;
struct neighbour_parms;
struct net_device;
struct net_namespace;
struct qdisc;
struct sock;

/* A device name's room, its NUL included. */
constexpr int IFNAMSIZ = 16;
/* The longest hardware address. */
constexpr int MAX_ADDR_LEN = 32;
constexpr int ETH_HLEN = 14;
constexpr int ETH_DATA_LEN = 1500;
constexpr int ETH_ZLEN = 60;
constexpr int ETH_MIN_MTU = 68;
constexpr int ETH_MAX_MTU = 0xffff;

/* Ethernet protocol numbers used here (host order; packets carry them big-endian). */
constexpr u16 ETH_P_LOOP = 0x0060, ETH_P_IP = 0x0800, ETH_P_ARP = 0x0806, ETH_P_8021Q = 0x8100,
	      ETH_P_IPV6 = 0x86dd, ETH_P_8021AD = 0x88a8, ETH_P_802_3_MIN = 0x0600,
	      ETH_P_802_3 = 0x0001, ETH_P_ALL = 0x0003, ETH_P_802_2 = 0x0004;

/* The Ethernet header. */
struct eth_header {
	u8 dest[ETH_ALEN];
	u8 source[ETH_ALEN];
	be16 proto;
} __attribute__((packed));
static_assert(sizeof(eth_header) == ETH_HLEN);

/* Interface flags (shown to users). */
constexpr u32 IFF_UP = 0x1, IFF_BROADCAST = 0x2, IFF_DEBUG = 0x4, IFF_LOOPBACK = 0x8,
	      IFF_POINTOPOINT = 0x10, IFF_NOTRAILERS = 0x20, IFF_RUNNING = 0x40, IFF_NOARP = 0x80,
	      IFF_PROMISC = 0x100, IFF_ALLMULTI = 0x200, IFF_MASTER = 0x400, IFF_SLAVE = 0x800,
	      IFF_MULTICAST = 0x1000, IFF_PORTSEL = 0x2000, IFF_AUTOMEDIA = 0x4000,
	      IFF_DYNAMIC = 0x8000, IFF_LOWER_UP = 0x10000, IFF_DORMANT = 0x20000,
	      IFF_ECHO = 0x40000;
/* The flags a user may change. */
constexpr u32 IFF_USER_CHANGEABLE = IFF_UP | IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC |
				    IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA | IFF_PROMISC |
				    IFF_ALLMULTI;

/* Private flags. */
constexpr u32 NETDEV_PRIV_ISATAP = 0x8, NETDEV_PRIV_XMIT_DST_RELEASE = 0x20,
	      NETDEV_PRIV_DONT_BRIDGE = 0x40, NETDEV_PRIV_TEAM_PORT = 0x2000,
	      NETDEV_PRIV_SUPP_NOFCS = 0x4000, NETDEV_PRIV_LIVE_ADDR_CHANGE = 0x8000,
	      NETDEV_PRIV_XMIT_DST_RELEASE_PERM = 0x20000, NETDEV_PRIV_L3MDEV_MASTER = 0x40000,
	      NETDEV_PRIV_NO_QUEUE = 0x80000, NETDEV_PRIV_NO_ADDRCONF = 0x40000000;

/* State bits. */
constexpr unsigned NETDEV_STATE_RUNNING = 0, NETDEV_STATE_PRESENT = 1, NETDEV_STATE_NOCARRIER = 2,
		   NETDEV_STATE_LINKWATCH_PENDING = 3, NETDEV_STATE_DORMANT = 4,
		   NETDEV_STATE_TESTING = 5;

/* Operational states (the interface-MIB values). */
constexpr u8 IF_OPER_UNKNOWN = 0, IF_OPER_NOTPRESENT = 1, IF_OPER_DOWN = 2,
	     IF_OPER_LOWERLAYERDOWN = 3, IF_OPER_TESTING = 4, IF_OPER_DORMANT = 5, IF_OPER_UP = 6;

/* Registration states. */
constexpr u8 NETREG_UNINITIALIZED = 0, NETREG_REGISTERED = 1, NETREG_UNREGISTERING = 2,
	     NETREG_UNREGISTERED = 3, NETREG_RELEASED = 4, NETREG_DUMMY = 5;

/* Device types. */
constexpr u16 ARPHRD_ETHER = 1, ARPHRD_CAN = 280, ARPHRD_LOOPBACK = 772, ARPHRD_NONE = 0xfffe;

/* How a device's name was given (kind 2: by the kernel, predictably; 0: unknown). */
constexpr u8 NET_NAME_UNKNOWN = 0, NET_NAME_ENUM = 1, NET_NAME_PREDICTABLE = 2, NET_NAME_USER = 3;

/* Feature bits (the numbers of the feature-name table). */
using netdev_features = u64;
constexpr netdev_features netdev_feature_bit(unsigned n)
{
	return netdev_features(1) << n;
}
constexpr netdev_features NETIF_F_SG = netdev_feature_bit(0);
constexpr netdev_features NETIF_F_IP_CSUM = netdev_feature_bit(1);
constexpr netdev_features NETIF_F_HW_CSUM = netdev_feature_bit(3);
constexpr netdev_features NETIF_F_IPV6_CSUM = netdev_feature_bit(4);
constexpr netdev_features NETIF_F_HIGHDMA = netdev_feature_bit(5);
constexpr netdev_features NETIF_F_FRAGLIST = netdev_feature_bit(6);
constexpr netdev_features NETIF_F_VLAN_CHALLENGED = netdev_feature_bit(10);
constexpr netdev_features NETIF_F_LLTX = netdev_feature_bit(12);
constexpr netdev_features NETIF_F_NETNS_LOCAL = netdev_feature_bit(13);
constexpr netdev_features NETIF_F_GRO = netdev_feature_bit(14);
constexpr netdev_features NETIF_F_LRO = netdev_feature_bit(15);
/* The segmentation kinds: feature bit 16 + n for segmentation type bit n. */
constexpr unsigned NETIF_F_GSO_SHIFT = 16;
constexpr netdev_features NETIF_F_GSO_MASK = ((netdev_features(1) << 20) - 1) << NETIF_F_GSO_SHIFT;
constexpr netdev_features NETIF_F_RXCSUM = netdev_feature_bit(40);
constexpr netdev_features NETIF_F_LOOPBACK = netdev_feature_bit(42);
constexpr netdev_features NETIF_F_HW_TC = netdev_feature_bit(49);
constexpr netdev_features NETIF_F_CSUM_MASK = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
/* Features no device ever offers to change. */
constexpr netdev_features NETIF_F_NEVER_CHANGE =
    NETIF_F_VLAN_CHALLENGED | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL;

/* Segmentation types (the shared info's gso_type bits). */
constexpr u32 SKB_GSO_TCPV4 = 1u << 0, SKB_GSO_DODGY = 1u << 1, SKB_GSO_TCP_ECN = 1u << 2,
	      SKB_GSO_TCP_FIXEDID = 1u << 3, SKB_GSO_TCPV6 = 1u << 4, SKB_GSO_IPXIP4 = 1u << 8,
	      SKB_GSO_IPXIP6 = 1u << 9, SKB_GSO_UDP_TUNNEL = 1u << 10,
	      SKB_GSO_UDP_TUNNEL_CSUM = 1u << 11, SKB_GSO_PARTIAL = 1u << 12,
	      SKB_GSO_UDP = 1u << 16, SKB_GSO_UDP_L4 = 1u << 17, SKB_GSO_FRAGLIST = 1u << 18,
	      SKB_GSO_FIXEDID_OUTER = 1u << 30, SKB_GSO_FIXEDID_INNER = 1u << 31;

/* Transmit codes of the drivers and of the queueing path. */
constexpr int NETDEV_TX_OK = 0x00, NETDEV_TX_BUSY = 0x10;
constexpr int NET_XMIT_SUCCESS = 0x00, NET_XMIT_DROP = 0x01, NET_XMIT_CN = 0x02,
	      NET_XMIT_MASK = 0x0f;
static inline bool dev_xmit_complete(int rc)
{
	return rc < NET_XMIT_MASK;
}
/* Receive results. */
constexpr int NET_RX_SUCCESS = 0, NET_RX_DROP = 1;

/* Device notifier events. */
enum netdev_event : unsigned long {
	NETDEV_UP = 1,
	NETDEV_DOWN = 2,
	NETDEV_REBOOT = 3,
	NETDEV_CHANGE = 4,
	NETDEV_REGISTER = 5,
	NETDEV_UNREGISTER = 6,
	NETDEV_CHANGEMTU = 7,
	NETDEV_CHANGEADDR = 8,
	NETDEV_PRE_CHANGEADDR = 9,
	NETDEV_GOING_DOWN = 10,
	NETDEV_CHANGENAME = 11,
	NETDEV_FEAT_CHANGE = 12,
	NETDEV_BONDING_FAILOVER = 13,
	NETDEV_PRE_UP = 14,
	NETDEV_PRE_TYPE_CHANGE = 15,
	NETDEV_POST_TYPE_CHANGE = 16,
	NETDEV_POST_INIT = 17,
	NETDEV_PRE_UNINIT = 18,
	NETDEV_RELEASE = 19,
	NETDEV_NOTIFY_PEERS = 20,
	NETDEV_JOIN = 21,
	NETDEV_CHANGEUPPER = 22,
	NETDEV_RESEND_REPORTS = 23, /* send the multicast membership reports again */
	NETDEV_CHANGELOWERSTATE = 24,
	NETDEV_CHANGE_TX_QUEUE_LEN = 28,
	NETDEV_CHANGE_PROTO_DOWN = 29,
};

/* What a device event carries: the device first, then per event its extra. */
struct netdev_notifier_info {
	net_device *dev;
};
struct netdev_notifier_change_info {
	netdev_notifier_info info;
	u32 flags_changed;
};
/* NETDEV_CHANGEUPPER: the upper device (a master) the device is linked to or unlinked from. */
struct netdev_notifier_changeupper_info {
	netdev_notifier_info info;
	net_device *upper_dev;
	bool master;
	bool linking;
};
struct netdev_notifier_mtu_info {
	netdev_notifier_info info;
	u32 old_mtu;
};
static inline net_device *netdev_notifier_info_to_dev(const void *info)
{
	return static_cast<const netdev_notifier_info *>(info)->dev;
}

/* Transmit queue state bits. */
constexpr unsigned TXQ_STATE_DRV_XOFF = 0, TXQ_STATE_STACK_XOFF = 1, TXQ_STATE_FROZEN = 2;

/* One transmit queue of a device. */
struct netdev_tx_queue {
	net_device *dev;
	qdisc *qdisc_active;   /* the one the transmit path enqueues to (under RCU) */
	qdisc *qdisc_sleeping; /* the one configured for the queue */
	unsigned long trans_timeout;
	u32 bql_inflight;
	u32 bql_limit;
	spinlock xmit_lock;
	int xmit_lock_owner; /* the CPU while held, -1 free */
	unsigned long trans_start;
	unsigned long state;
	u32 index;
};

/* One receive queue: the memory-provider binding (none here) and its lease. */
struct netdev_rx_queue {
	net_device *dev;
	void *mp_binding;
	void *lease;
	u32 index;
};

/* 64-bit device statistics as users see them. */
struct netdev_stats64 {
	u64 rx_packets, tx_packets, rx_bytes, tx_bytes;
	u64 rx_errors, tx_errors, rx_dropped, tx_dropped;
	u64 multicast, collisions;
	u64 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
	    rx_missed_errors;
	u64 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
	    tx_window_errors;
	u64 rx_compressed, tx_compressed, rx_nohandler, rx_otherhost_dropped;
};

/* The counters the core keeps for every device. */
struct netdev_core_stats {
	atomic_t rx_dropped;
	atomic_t tx_dropped;
	atomic_t rx_nohandler;
	atomic_t rx_otherhost_dropped;
};
/* Which of them netdev_core_stats_inc counts. */
enum netdev_core_counter : u8 {
	CORE_RX_DROPPED,
	CORE_TX_DROPPED,
	CORE_RX_NOHANDLER,
	CORE_RX_OTHERHOST_DROPPED
};

/* The per-CPU counter kinds a device asks the core for. */
constexpr u8 NETDEV_PCPU_STAT_NONE = 0, NETDEV_PCPU_STAT_LSTATS = 1, NETDEV_PCPU_STAT_TSTATS = 2,
	     NETDEV_PCPU_STAT_DSTATS = 3;

/* Loopback counters (kind 1). */
struct netdev_lstats {
	u64 packets;
	u64 bytes;
	seqcount seq;
};
/* Transmit and receive counters (kind 2). */
struct netdev_tstats {
	u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
	seqcount seq;
};

/* Traffic-control set-up types and the multiqueue off-load record. */
constexpr int TC_SETUP_QDISC_MQ = 10;
struct tc_mq_offload {
	u32 command; /* 0 create, 1 destroy */
	u32 handle;
	u32 reserved[2];
};

/* A generic socket address as the interface requests carry it. */
struct ifreq_sockaddr {
	u16 family;
	u8 data[14];
};

/* The interface request of the device ioctls (32 bytes). */
struct ifreq {
	char name[IFNAMSIZ];
	union {
		ifreq_sockaddr addr;
		ifreq_sockaddr hwaddr;
		ifreq_sockaddr broadaddr;
		s16 flags;
		int ifindex;
		int metric;
		int mtu;
		int qlen;
		char newname[IFNAMSIZ];
		char slave[IFNAMSIZ];
		void *data;
		struct {
			u32 mem_start;
			u32 mem_end;
			u16 base_addr;
			u8 irq;
			u8 dma;
			u8 port;
		} map;
	};
};
static_assert(sizeof(ifreq) == 32);

/* The list request of SIOCGIFCONF. */
struct ifconf {
	int len;
	void *buf;
};

/* The device ioctl numbers. */
constexpr unsigned SIOCGIFNAME = 0x8910, SIOCGIFCONF = 0x8912, SIOCGIFFLAGS = 0x8913,
		   SIOCSIFFLAGS = 0x8914, SIOCGIFMETRIC = 0x891d, SIOCSIFMETRIC = 0x891e,
		   SIOCGIFMTU = 0x8921, SIOCSIFMTU = 0x8922, SIOCSIFNAME = 0x8923,
		   SIOCSIFHWADDR = 0x8924, SIOCGIFHWADDR = 0x8927, SIOCGIFSLAVE = 0x8929,
		   SIOCSIFSLAVE = 0x8930, SIOCADDMULTI = 0x8931, SIOCDELMULTI = 0x8932,
		   SIOCGIFINDEX = 0x8933, SIOCSIFPFLAGS = 0x8934, SIOCGIFPFLAGS = 0x8935,
		   SIOCSIFHWBROADCAST = 0x8937, SIOCGIFCOUNT = 0x8938, SIOCGIFTXQLEN = 0x8942,
		   SIOCSIFTXQLEN = 0x8943, SIOCETHTOOL = 0x8946, SIOCGMIIPHY = 0x8947,
		   SIOCGMIIREG = 0x8948, SIOCSMIIREG = 0x8949, SIOCGSKNS = 0x894c,
		   SIOCGIFMAP = 0x8970, SIOCSIFMAP = 0x8971, SIOCSHWTSTAMP = 0x89b0,
		   SIOCGHWTSTAMP = 0x89b1, SIOCDEVPRIVATE = 0x89f0;

/* The driver's operations; a slot's position is fixed (slot numbers in the comments). */
struct net_device_operations {
	int (*init)(net_device *dev);                                                       /* 0 */
	void (*uninit)(net_device *dev);                                                    /* 1 */
	int (*open)(net_device *dev);                                                       /* 2 */
	int (*stop)(net_device *dev);                                                       /* 3 */
	int (*start_xmit)(skbuff *skb, net_device *dev);                                    /* 4 */
	netdev_features (*features_check)(skbuff *skb, net_device *dev, netdev_features f); /* 5 */
	u16 (*select_queue)(net_device *dev, skbuff *skb, net_device *sb_dev);              /* 6 */
	void (*change_rx_flags)(net_device *dev, int flags);                                /* 7 */
	void (*set_rx_mode)(net_device *dev);                                               /* 8 */
	int (*change_mtu)(net_device *dev, int new_mtu);                                    /* 9 */
	int (*validate_addr)(net_device *dev);                                              /* 10 */
	int (*set_mac_address)(net_device *dev, void *addr);                                /* 11 */
	int (*eth_ioctl)(net_device *dev, ifreq *ifr, unsigned cmd);                        /* 12 */
	int (*siocdevprivate)(net_device *dev, ifreq *ifr, void *data, unsigned cmd);       /* 13 */
	int (*set_config)(net_device *dev, void *map);                                      /* 14 */
	int (*neigh_setup)(net_device *dev, neighbour_parms *parms);                        /* 15 */
	int (*change_carrier)(net_device *dev, bool new_carrier);                           /* 16 */
	void (*reserved17)(void);                                                           /* 17 */
	int (*get_iflink)(const net_device *dev);                                           /* 18 */
	int (*change_proto_down)(net_device *dev, bool proto_down);                         /* 19 */
	void (*reserved20)(void);                                                           /* 20 */
	void (*tx_timeout)(net_device *dev, unsigned txqueue);                              /* 21 */
	void (*get_stats64)(net_device *dev, netdev_stats64 *stats);                        /* 22 */
	void (*reserved23[6])(void);                                         /* 23-28 */
	netdev_features (*fix_features)(net_device *dev, netdev_features f); /* 29 */
	int (*set_features)(net_device *dev, netdev_features f);             /* 30 */
	void (*reserved31[10])(void);                                        /* 31-40 */
	int (*setup_tc)(net_device *dev, int type, void *type_data);         /* 41 */
	void (*reserved42[6])(void);                                         /* 42-47 */
	int (*neigh_construct)(net_device *dev, neighbour *n);               /* 48 */
	void (*neigh_destroy)(net_device *dev, neighbour *n);                /* 49 */
};
static_assert(__builtin_offsetof(net_device_operations, start_xmit) == 4 * sizeof(void *));
static_assert(__builtin_offsetof(net_device_operations, select_queue) == 6 * sizeof(void *));
static_assert(__builtin_offsetof(net_device_operations, set_mac_address) == 11 * sizeof(void *));
static_assert(__builtin_offsetof(net_device_operations, tx_timeout) == 21 * sizeof(void *));
static_assert(__builtin_offsetof(net_device_operations, get_stats64) == 22 * sizeof(void *));
static_assert(__builtin_offsetof(net_device_operations, setup_tc) == 41 * sizeof(void *));
static_assert(__builtin_offsetof(net_device_operations, neigh_construct) == 48 * sizeof(void *));

/* The link-layer header operations. */
struct header_operations {
	int (*create)(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr,
		      u32 len);
	int (*parse)(const skbuff *skb, u8 *haddr);
	int (*cache)(const neighbour *n, void *hh, be16 type);
	void (*cache_update)(void *hh, const net_device *dev, const u8 *haddr);
	bool (*validate)(const char *ll_header, u32 len);
	be16 (*parse_protocol)(const skbuff *skb);
};

/* A hardware address list entry (unicast and multicast filters). */
struct netdev_hw_addr {
	list_head list;
	u8 addr[MAX_ADDR_LEN];
	u8 type;
	int refcount;
};
struct netdev_hw_addr_list {
	list_head list;
	int count;
};

/* What the device-control interface keeps per device. */
struct ethtool_device_state {
	u8 wol_enabled;
	u8 identify_running;
	u8 module_fw_flash_in_progress;
	u32 rss_indir_user_size; /* entries of a table the user set, 0 for the default */
	idr rss_contexts;        /* the extra scaling contexts, ids from 1 */
	mutex rss_lock;          /* the contexts and every driver hashing call */
};

struct net_device {
	device dev;
	char name[IFNAMSIZ];
	u8 name_assign_type;
	int ifindex;
	int iflink;
	net_namespace *net;
	refcount_t refcnt;
	list_head dev_list;       /* in the namespace's device list (under RCU) */
	list_head close_list;     /* in a batch being closed */
	list_head unreg_list;     /* in a batch being unregistered */
	list_head todo_list;      /* waiting for the last reference after unregistration */
	list_head ptype_all;      /* receive handlers of every protocol on this device */
	list_head ptype_specific; /* receive handlers of one protocol on this device */
	const net_device_operations *netdev_ops;
	const header_operations *header_ops;
	const ethtool_operations *ethtool_ops;

	u32 flags;
	u32 priv_flags;
	u16 gflags;
	unsigned long state;
	u8 operstate;
	u8 link_mode;
	u8 proto_down;
	u8 reg_state;
	u8 needs_free_netdev;
	u8 dismantle;
	u8 lltx; /* does its own transmit locking */
	u8 netns_local;
	void (*priv_destructor)(net_device *dev);

	u32 mtu;
	u32 min_mtu;
	u32 max_mtu;
	u16 type;
	u16 hard_header_len;
	u16 min_header_len;
	u16 needed_headroom;
	u16 needed_tailroom;
	u8 addr_len;
	u8 addr_assign_type;
	u16 dev_id;
	u8 perm_addr[MAX_ADDR_LEN];
	u8 broadcast[MAX_ADDR_LEN];
	u8 dev_addr[MAX_ADDR_LEN];
	netdev_hw_addr_list uc;
	netdev_hw_addr_list mc;
	u32 promiscuity;
	u32 allmulti;

	netdev_features features;
	netdev_features hw_features;
	netdev_features wanted_features;
	netdev_features vlan_features;
	netdev_features hw_enc_features;
	netdev_features mpls_features;
	u32 gso_max_size;
	u32 gso_ipv4_max_size;
	u16 gso_max_segs;
	u32 gro_max_size;
	u32 tso_max_size;
	u16 tso_max_segs;

	ipv4_dev_state *ip_state;  /* under RCU */
	ipv6_dev_state *ip6_state; /* under RCU */

	u8 pcpu_stat_type;
	void *pcpu_stats;
	netdev_core_stats core_stats;
	netdev_stats64 stats; /* the legacy counters drivers without get_stats64 keep */

	netdev_tx_queue *tx;
	u32 num_tx_queues;
	u32 real_num_tx_queues;
	u32 tx_queue_len;
	qdisc *qdisc; /* the root discipline */
	netdev_tx_queue *ingress_queue;
	spinlock tx_global_lock;
	netdev_rx_queue *rx;
	u32 num_rx_queues;
	u32 real_num_rx_queues;

	timer_list watchdog_timer;
	int watchdog_timeo;
	u8 watchdog_ref;
	atomic_t carrier_up_count;
	atomic_t carrier_down_count;
	list_head link_watch_list;

	list_head adj_lower;
	list_head adj_upper;
	net_device *parent_dev;
	void *phydev;
	void *link_topo;
	void *sfp_bus;
	void *hwprov;
	u8 hds_config;
	u32 hds_thresh;
	ethtool_device_state ethtool_state;
	mutex instance_lock;
	u8 request_ops_lock;

	neighbour_parms *arp_parms;
	void *ml_priv;
	rcu_callback rcu;
	/* The driver's private area follows, aligned to 32 bytes. */
};

/* A receive handler registration. */
struct packet_type_handler {
	be16 type; /* ETH_P_ALL for every protocol */
	u8 ignore_outgoing;
	net_device *dev; /* none: every device */
	int (*func)(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev);
	void (*list_func)(list_head *list, packet_type_handler *pt, net_device *orig_dev);
	bool (*id_match)(packet_type_handler *pt, sock *sk);
	net_namespace *af_packet_net;
	void *af_packet_priv;
	list_head list;
};

/* The segmentation control block at the end of a packet's control block, cleared by the core
 * before a protocol segments: how deep network headers nest, the bytes of outer headers
 * stripped, and the offset of a partial train's data. */
struct gso_control_block {
	u8 nesting;
	u16 encap_level;
	u16 data_offset;
};
static inline gso_control_block *gso_control(skbuff *skb)
{
	return reinterpret_cast<gso_control_block *>(skb->cb + SKB_CB_SIZE -
						     sizeof(gso_control_block));
}

/* The receive-aggregation control block at the start of a held packet's control block: flush
 * (non-zero: do not merge), the protocol, whether it is still of one flow with the packet being
 * merged, the encapsulation mark, how deep the receive calls went, the outer and inner network
 * offsets and the offset reached. */
struct gro_control_block {
	u16 flush;
	u8 proto;
	u8 same_flow;
	u8 encap_mark;
	u8 recursion;
	u16 network_offsets[2];
	u16 data_offset;
};
static inline gro_control_block *gro_control(skbuff *skb)
{
	return reinterpret_cast<gro_control_block *>(skb->cb);
}

/* A protocol's segmentation and receive-aggregation operations. */
struct packet_offload {
	be16 type;
	u16 priority;
	skbuff *(*gso_segment)(skbuff *skb, netdev_features features);
	skbuff *(*gro_receive)(list_head *head, skbuff *skb);
	int (*gro_complete)(skbuff *skb, int nhoff);
	list_head list;
};

/* The core's transmit weight: packets a discipline run may send before it yields. */
constexpr int NET_TX_WEIGHT_DEFAULT = 64;
/* The receive backlog's length limit. */
constexpr int NETDEV_MAX_BACKLOG_DEFAULT = 1000;

extern "C" {
extern int dev_tx_weight;
extern int netdev_max_backlog;
extern int netdev_budget;

static inline void *netdev_priv(const net_device *dev)
{
	return reinterpret_cast<u8 *>(const_cast<net_device *>(dev)) +
	       ((sizeof(net_device) + 31) & ~size_t(31));
}

/* Allocation: the device with priv_size bytes of private area, its name (a "%d" is filled in at
 * registration), the set-up run on it, and its queues; or none. */
[[nodiscard]] net_device *netdev_alloc(int priv_size, const char *name, u8 name_assign_type,
				       void (*setup)(net_device *dev), u32 txqs, u32 rxqs);
void free_netdev(net_device *dev);
[[nodiscard]] int register_netdevice(net_device *dev);
[[nodiscard]] int register_netdev(net_device *dev);
void unregister_netdevice(net_device *dev);
void unregister_netdev(net_device *dev);
/* Unregisters every device of a namespace that is going (lo last). */
void netdev_unregister_namespace(net_namespace *net);
void dev_hold(net_device *dev);
void dev_put(net_device *dev);

/* Lookups in a namespace. */
net_device *__dev_get_by_name(net_namespace *net, const char *name);
net_device *__dev_get_by_index(net_namespace *net, int ifindex);
net_device *netdev_lookup_name_rcu(net_namespace *net, const char *name);
net_device *netdev_lookup_index_rcu(net_namespace *net, int ifindex);
[[nodiscard]] net_device *dev_get_by_name(net_namespace *net, const char *name);
[[nodiscard]] net_device *dev_get_by_index(net_namespace *net, int ifindex);
net_device *netdev_find_by_hwaddr(net_namespace *net, u16 type, const u8 *ha);
void netdev_copy_name_stable(char *buf, const net_device *dev);
/* The device name with a free number in place of "%d": 0 or an error. */
[[nodiscard]] int dev_alloc_name(net_device *dev, const char *name);

/* Configuration (the routing-netlink lock held). */
[[nodiscard]] int dev_open(net_device *dev);
void dev_close(net_device *dev);
[[nodiscard]] int netdev_change_flags_locked(net_device *dev, u32 flags);
u32 netdev_user_flags(const net_device *dev);
[[nodiscard]] int dev_set_mtu(net_device *dev, int new_mtu);
[[nodiscard]] int dev_set_mac_address(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_change_name(net_device *dev, const char *newname);
[[nodiscard]] int dev_change_tx_queue_len(net_device *dev, unsigned long new_len);
/*
 * Moves a registered device to another namespace (routing-netlink lock
 * held): it is closed, leaves the old namespace as an unregistration and
 * enters the new one as a registration, renamed by pattern when its name
 * is taken there and renumbered when its index is.
 */
[[nodiscard]] int dev_change_net_namespace(net_device *dev, net_namespace *net,
					   const char *pattern);
[[nodiscard]] int dev_set_promiscuity(net_device *dev, int inc);
[[nodiscard]] int dev_set_allmulti(net_device *dev, int inc);
[[nodiscard]] int dev_uc_add(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_uc_del(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_mc_add(net_device *dev, const u8 *addr);
[[nodiscard]] int dev_mc_del(net_device *dev, const u8 *addr);
[[nodiscard]] int netif_set_real_num_tx_queues(net_device *dev, u32 txq);
void netdev_feature_change_event(net_device *dev);
void netdev_recompute_features(net_device *dev);
void netdev_update_features(net_device *dev);
void dev_disable_lro(net_device *dev);
void netdev_disable_lro_locked(net_device *dev);
/* Device statistics: the driver's, with the core's drop counters added. */
void dev_get_stats(net_device *dev, netdev_stats64 *storage);
void netdev_core_stats_inc(net_device *dev, netdev_core_counter which);

/* Carrier and operational state (the link watch). */
void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
void linkwatch_fire_event(net_device *dev);
void linkwatch_sync_device(net_device *dev);
/* Runs every pending link event now (the worker's body). */
void linkwatch_run_queue(void);

/* The device notifier chain, with a replay of the existing devices on registration. */
[[nodiscard]] int register_netdevice_notifier(notifier_entry *nb);
[[nodiscard]] int unregister_netdevice_notifier(notifier_entry *nb);
/* A layer-3 master device (it routes for the devices enslaved to it). */
static inline bool netif_is_l3_master(const net_device *dev)
{
	return dev->priv_flags & NETDEV_PRIV_L3MDEV_MASTER;
}
int call_netdevice_notifiers(unsigned long event, net_device *dev);
/* The same with the event's own data (a record that starts with netdev_notifier_info). */
int call_netdevice_notifiers_info(unsigned long event, netdev_notifier_info *info);

/* Transmit. */
[[nodiscard]] int __dev_queue_xmit(skbuff *skb, net_device *sb_dev);
static inline int dev_queue_xmit(skbuff *skb)
{
	return __dev_queue_xmit(skb, nullptr);
}
[[nodiscard]] int __dev_direct_xmit(skbuff *skb, u16 queue_id);
netdev_tx_queue *netdev_choose_txq(net_device *dev, skbuff *skb, net_device *sb_dev);
skbuff *netdev_validate_xmit_list(skbuff *skb, net_device *dev, bool *again);
skbuff *netdev_xmit_list(skbuff *first, net_device *dev, netdev_tx_queue *txq, int *ret);
netdev_features netdev_skb_tx_features(skbuff *skb);
[[nodiscard]] skbuff *__skb_gso_segment(skbuff *skb, netdev_features features, bool tx_path);
void netif_schedule_queue(netdev_tx_queue *txq);
void netif_tx_wake_queue(netdev_tx_queue *txq);
/* Loops a packet back into the receive path (a sent copy for local receivers). */
int netdev_loopback_deliver(net_namespace *net, sock *sk, skbuff *skb);
/* How deep the current transmit is nested in device transmits (0 outside any). */
int netdev_xmit_recursion(void);

/* Receive. */
[[nodiscard]] int __netif_rx(skbuff *skb);
int netif_rx(skbuff *skb);
int netif_receive_skb(skbuff *skb);
/* The RX soft interrupt's backlog length (for tests and statistics). */
u32 netdev_backlog_len(void);

/* Receive handlers: all-protocol list, per device, or by protocol. */
void dev_add_pack(packet_type_handler *pt);
void packet_type_remove(packet_type_handler *pt);
void dev_remove_pack(packet_type_handler *pt);
void dev_add_offload(packet_offload *po);
void dev_remove_offload(packet_offload *po);
packet_offload *gro_find_receive_by_type(be16 type);
packet_offload *gro_find_complete_by_type(be16 type);
/* Whether sk is a member of the fanout group whose hook pt is (the packet family's). */
bool packet_fanout_match(packet_type_handler *pt, sock *sk);

/* Waits for a network-wide grace period. */
void synchronize_net(void);

/* Ethernet helpers. */
be16 eth_type_trans(skbuff *skb, net_device *dev);
void ether_setup(net_device *dev);
int eth_mac_addr(net_device *dev, void *addr);
int eth_validate_addr(net_device *dev);
extern const header_operations eth_header_ops;
int eth_header_create(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr,
		      u32 len);
int eth_header_parse(const skbuff *skb, u8 *haddr);
void eth_random_addr(u8 *addr);

/* The device ioctls of every socket (the caller copies the request in and out). */
[[nodiscard]] int dev_ioctl(net_namespace *net, unsigned cmd, ifreq *ifr, void *data,
			    bool *need_copyout);
/* SIOCGIFCONF: the interface address list of the address families that provide one. */
[[nodiscard]] int dev_ifconf(net_namespace *net, ifconf *ifc);
/* The provider of SIOCGIFCONF's entries (the IPv4 address code): bytes written or needed. */
using netdev_ifconf_fn = int (*)(net_device *dev, char *user_buf, int len, int size);
void dev_ifconf_set_provider(netdev_ifconf_fn fn);
/* Copies of an interface request from and to user space: 0 or -EFAULT. */
[[nodiscard]] int get_user_ifreq(ifreq *ifr, void **data, const void *user);
[[nodiscard]] int put_user_ifreq(const ifreq *ifr, void *user);

/* Memory providers and queue leases: none in this system. */
bool netdev_queue_in_use(net_device *dev, u32 index, bool rx, const char **reason);
u32 netdev_min_provider_channels(const net_device *dev);
net_device *netdev_lower_walk_step(net_device *dev, list_head **iter);
net_device *netdev_master_upper_dev_get(net_device *dev);

/* Messages naming the driver and the device. */
__printf(2, 3) void netdev_warn(const net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_critical(const net_device *dev, const char *fmt, ...);

/* Start-up of the device layer (subsys level). */
void net_dev_boot_init(void);
}

static inline net_device *net_device_of(const device *d)
{
	return record_of(const_cast<device *>(d), net_device, dev);
}

static inline netdev_tx_queue *netdev_get_tx_queue(const net_device *dev, u32 index)
{
	return &dev->tx[index];
}

static inline bool netif_running(const net_device *dev)
{
	return (dev->state >> NETDEV_STATE_RUNNING) & 1;
}
static inline bool netif_carrier_ok(const net_device *dev)
{
	return !((dev->state >> NETDEV_STATE_NOCARRIER) & 1);
}
static inline bool netif_device_present(const net_device *dev)
{
	return (dev->state >> NETDEV_STATE_PRESENT) & 1;
}
static inline bool netif_oper_up(const net_device *dev)
{
	return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
static inline net_namespace *dev_net(const net_device *dev)
{
	return dev->net;
}

/* Queue state. */
static inline bool netif_xmit_stopped(const netdev_tx_queue *txq)
{
	return txq->state & ((1ul << TXQ_STATE_DRV_XOFF) | (1ul << TXQ_STATE_STACK_XOFF));
}
static inline bool netif_xmit_frozen_or_stopped(const netdev_tx_queue *txq)
{
	return txq->state & ((1ul << TXQ_STATE_DRV_XOFF) | (1ul << TXQ_STATE_STACK_XOFF) |
			     (1ul << TXQ_STATE_FROZEN));
}
static inline void netif_tx_stop_queue(netdev_tx_queue *txq)
{
	__atomic_fetch_or(&txq->state, 1ul << TXQ_STATE_DRV_XOFF, __ATOMIC_RELAXED);
}
static inline bool netif_tx_queue_stopped(const netdev_tx_queue *txq)
{
	return (txq->state >> TXQ_STATE_DRV_XOFF) & 1;
}
static inline void netif_stop_queue(net_device *dev)
{
	netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
}
static inline void netif_wake_queue(net_device *dev)
{
	netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}
static inline void netif_start_queue(net_device *dev)
{
	__atomic_fetch_and(&dev->tx[0].state, ~(1ul << TXQ_STATE_DRV_XOFF), __ATOMIC_RELAXED);
}
static inline void netif_tx_start_all_queues(net_device *dev)
{
	for (u32 i = 0; i < dev->num_tx_queues; i++)
		__atomic_fetch_and(&dev->tx[i].state, ~(1ul << TXQ_STATE_DRV_XOFF),
				   __ATOMIC_RELAXED);
}
static inline void txq_trans_update(netdev_tx_queue *txq)
{
	if (txq->xmit_lock_owner != -1)
		txq->trans_start = jiffies;
}

/* The loopback counters of a device (kind 1). */
static inline void dev_lstats_add(net_device *dev, u32 len)
{
	auto *l = static_cast<netdev_lstats *>(dev->pcpu_stats);
	seqcount_write_begin(&l->seq);
	l->packets++;
	l->bytes += len;
	seqcount_write_end(&l->seq);
}
