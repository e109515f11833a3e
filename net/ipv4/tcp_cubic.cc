/*
 * The "cubic" congestion control, the namespaces' default: after a loss
 * the window follows a cubic curve centred on the window before it, in
 * integer arithmetic with time in 1/1024 s; a Reno-equivalent estimate
 * keeps it no slower than Reno (the friendly region); and hybrid slow
 * start leaves slow start early when ACKs arrive as one train lasting
 * about the minimum RTT or when the round's RTT grows.
 */
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/math64.h>
#include <norva/net_namespace.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/tcp_cubic.h>

#include "tcp_internal.h"

namespace tcp_cubic
{
int fast_convergence = 1;
int beta = 717;
int initial_ssthresh = 0;
int bic_scale = 41;
int tcp_friendliness = 1;
int hystart = 1;
int hystart_detect = 3;
int hystart_low_window = 16;
int hystart_ack_delta_us = 2000;
} // namespace tcp_cubic

namespace
{

constexpr u32 HYSTART_ACK_TRAIN = 0x1, HYSTART_DELAY = 0x2;
constexpr u32 RECOMPUTE_INTERVAL = HZ / 32;
constexpr u32 HYSTART_MIN_SAMPLES = 8;
constexpr u32 DELAY_MIN_US = 4000, DELAY_MAX_US = 16000;

u32 friendly_beta_factor;
u32 curve_scale;
u64 curve_time_factor;

struct cubic_state {
	u32 acks_per_increment;
	u32 cwnd_peak;
	u32 cwnd_at_update;
	u32 update_stamp;
	u32 curve_origin;
	u32 time_to_origin;
	u32 rtt_floor_us;
	u32 epoch_stamp;
	u32 epoch_acked;
	u32 reno_cwnd_estimate;
	u8 round_samples;
	u8 exit_found;
	u32 train_start_us;
	u32 round_end_seq;
	u32 train_last_ack_us;
	u32 round_min_rtt_us;
};
static_assert(sizeof(cubic_state) <= sizeof(tcp_sock::ca_private));

cubic_state *state_of(sock *sk)
{
	return reinterpret_cast<cubic_state *>(tcp_sk(sk)->ca_private);
}

/* The µs clock of the ACK train: the tick clock that stamps segments, in µs. */
u32 clock_us(void)
{
	return u32(jiffies) * (1000000 / HZ);
}

void reset(cubic_state *c)
{
	memset(c, 0, __builtin_offsetof(cubic_state, reno_cwnd_estimate) + sizeof(u32));
	c->exit_found = 0;
}

void round_reset(sock *sk)
{
	cubic_state *c = state_of(sk);
	c->train_start_us = c->train_last_ack_us = clock_us();
	c->round_end_seq = tcp_sk(sk)->snd_nxt;
	c->round_min_rtt_us = ~0u;
	c->round_samples = 0;
}

void cubic_init(sock *sk)
{
	cubic_state *c = state_of(sk);
	reset(c);
	if (tcp_cubic::hystart)
		round_reset(sk);
	else if (tcp_cubic::initial_ssthresh)
		tcp_sk(sk)->ssthresh = u32(tcp_cubic::initial_ssthresh);
}

void cubic_state_change(sock *sk, u8 new_state)
{
	if (new_state == TCP_CA_LOSS) {
		reset(state_of(sk));
		round_reset(sk);
	}
}

u32 cubic_loss_threshold(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	cubic_state *c = state_of(sk);
	c->epoch_stamp = 0;
	if (tp->cwnd < c->cwnd_peak && tcp_cubic::fast_convergence)
		c->cwnd_peak = u32(u64(tp->cwnd) * (1024 + u32(tcp_cubic::beta)) / 2048);
	else
		c->cwnd_peak = tp->cwnd;
	u32 t = u32(u64(tp->cwnd) * u32(tcp_cubic::beta) / 1024);
	return t > 2 ? t : 2;
}

void cubic_tx_start(sock *sk)
{
	cubic_state *c = state_of(sk);
	u32 now = tcp_clock_ms();
	s32 idle = s32(now - tcp_sk(sk)->last_data_sent);
	if (c->epoch_stamp && idle > 0) {
		c->epoch_stamp += u32(idle);
		if (seq_after(c->epoch_stamp, now))
			c->epoch_stamp = now;
	}
}

/* The next target of the curve for cwnd w with a newly acknowledged. */
void update_target(cubic_state *c, u32 w, u32 acked)
{
	u32 now = tcp_clock_ms();
	c->epoch_acked += acked;
	if (c->cwnd_at_update == w && s32(now - c->update_stamp) <= s32(RECOMPUTE_INTERVAL))
		return;
	if (!(c->epoch_stamp && now == c->update_stamp)) {
		c->cwnd_at_update = w;
		c->update_stamp = now;
		if (!c->epoch_stamp) {
			c->epoch_stamp = now;
			c->epoch_acked = acked;
			c->reno_cwnd_estimate = w;
			if (c->cwnd_peak <= w) {
				c->time_to_origin = 0;
				c->curve_origin = w;
			} else {
				c->time_to_origin =
				    tcp_cubic_root(curve_time_factor * (c->cwnd_peak - w));
				c->curve_origin = c->cwnd_peak;
			}
		}
		/* Time since the epoch began plus one RTT, in 1/1024 s. */
		u64 t = u64(now - c->epoch_stamp) + (c->rtt_floor_us + 999) / 1000 * HZ / 1000;
		t = (t << 10) / HZ;
		u64 offs = t < c->time_to_origin ? c->time_to_origin - t : t - c->time_to_origin;
		u64 delta = (u64(curve_scale) * offs * offs * offs) >> 40;
		u32 target = t < c->time_to_origin ? c->curve_origin - u32(delta)
						   : c->curve_origin + u32(delta);
		c->acks_per_increment = target > w ? w / (target - w) : 100 * w;
		/* Before the first loss, at most 5% growth per RTT. */
		if (!c->cwnd_peak && c->acks_per_increment > 20)
			c->acks_per_increment = 20;
	}
	if (tcp_cubic::tcp_friendliness) {
		u32 step = (w * friendly_beta_factor) >> 3;
		while (step && c->epoch_acked > step) {
			c->epoch_acked -= step;
			c->reno_cwnd_estimate++;
		}
		if (c->reno_cwnd_estimate > w) {
			u32 reno = w / (c->reno_cwnd_estimate - w);
			if (reno < c->acks_per_increment)
				c->acks_per_increment = reno;
		}
	}
	if (c->acks_per_increment < 2)
		c->acks_per_increment = 2;
}

void cubic_cwnd_grow(sock *sk, u32, u32 acked)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tcp_is_cwnd_limited(sk))
		return;
	if (tp->cwnd < tp->ssthresh) {
		acked = ca_slow_start(tp, acked);
		if (!acked)
			return;
	}
	cubic_state *c = state_of(sk);
	update_target(c, tp->cwnd, acked);
	ca_additive_increase(tp, c->acks_per_increment, acked);
}

void hystart_exit(sock *sk, tcp_ext_counter detect, tcp_ext_counter cwnd_total)
{
	tcp_sock *tp = tcp_sk(sk);
	state_of(sk)->exit_found = 1;
	tcp_ext_count(sock_net(sk), detect);
	tcp_ext_add(sock_net(sk), cwnd_total, tp->cwnd);
	tp->ssthresh = tp->cwnd;
}

void hystart_update(sock *sk, u32 delay)
{
	tcp_sock *tp = tcp_sk(sk);
	cubic_state *c = state_of(sk);
	if (seq_after(tp->snd_una, c->round_end_seq))
		round_reset(sk);
	if (tp->cwnd < u32(tcp_cubic::hystart_low_window))
		return;
	if (tcp_cubic::hystart_detect & HYSTART_ACK_TRAIN) {
		u32 now = clock_us();
		if (now - c->train_last_ack_us <= u32(tcp_cubic::hystart_ack_delta_us)) {
			c->train_last_ack_us = now;
			/* A paced sender's ACKs come spaced by its largest burst at the pacing
			 * rate (at most 1 ms more); an unpaced one's train is cut at half. */
			u32 threshold = c->rtt_floor_us;
			u64 rate = sk->pacing_rate;
			if (rate && rate != ~0ull) {
				u64 allowance = u64(sk->gso_max_size) * 4 * 1000000 / rate;
				threshold += u32(allowance < 1000 ? allowance : 1000);
			}
			if (sk->pacing_status == SOCK_PACING_NONE)
				threshold >>= 1;
			if (now - c->train_start_us > threshold) {
				hystart_exit(sk, TCPEXT_HYSTART_TRAIN_DETECT,
					     TCPEXT_HYSTART_TRAIN_CWND);
				return;
			}
		}
	}
	if (tcp_cubic::hystart_detect & HYSTART_DELAY) {
		if (delay < c->round_min_rtt_us)
			c->round_min_rtt_us = delay;
		if (c->round_samples < HYSTART_MIN_SAMPLES) {
			c->round_samples++;
			return;
		}
		u32 margin = c->rtt_floor_us >> 3;
		margin = margin < DELAY_MIN_US ? DELAY_MIN_US
					       : (margin > DELAY_MAX_US ? DELAY_MAX_US : margin);
		if (c->round_min_rtt_us > c->rtt_floor_us + margin)
			hystart_exit(sk, TCPEXT_HYSTART_DELAY_DETECT, TCPEXT_HYSTART_DELAY_CWND);
	}
}

void cubic_acked_sample(sock *sk, const tcp_ca_sample *sample)
{
	tcp_sock *tp = tcp_sk(sk);
	cubic_state *c = state_of(sk);
	if (sample->rtt_us < 0)
		return;
	/* Right after recovery the delays are not the path's. */
	if (c->epoch_stamp && s32(tcp_clock_ms() - c->epoch_stamp) < s32(HZ))
		return;
	u32 delay = sample->rtt_us ? u32(sample->rtt_us) : 1;
	if (!c->rtt_floor_us || delay < c->rtt_floor_us)
		c->rtt_floor_us = delay;
	if (!c->exit_found && tp->cwnd < tp->ssthresh && tcp_cubic::hystart)
		hystart_update(sk, delay);
}

u32 cubic_undo_window(sock *sk)
{
	return reno_undo_window(sk);
}

constinit tcp_congestion_algorithm cubic = {
    .cwnd_grow = cubic_cwnd_grow,
    .full_control = nullptr,
    .loss_threshold = cubic_loss_threshold,
    .state_change = cubic_state_change,
    .event = nullptr,
    .tx_start_event = cubic_tx_start,
    .ack_event = nullptr,
    .acked_sample = cubic_acked_sample,
    .min_burst_segs = nullptr,
    .undo_window = cubic_undo_window,
    .sndbuf_factor = nullptr,
    .diag_info = nullptr,
    .name = "cubic",
    .owner = nullptr,
    .link = {},
    .key = 0,
    .flags = 0,
    .init = cubic_init,
    .release = nullptr,
};

/* Starting points of the cube root by the top 6 bits of the argument. */
constexpr u8 cube_root_start[64] = {
    0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
    157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
    200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
    231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

} // namespace

extern "C" {

u32 tcp_cubic_root(u64 a)
{
	u32 b = a ? 64 - u32(__builtin_clzll(a)) : 0;
	if (b < 7)
		return (u32(cube_root_start[u32(a)]) + 35) >> 6;
	b = ((b * 84) >> 8) - 1;
	u32 x = ((u32(cube_root_start[u32(a >> (b * 3))]) + 10) << b) >> 6;
	/* One Newton step: x = (2x + a / x²) / 3, with x(x-1) for x² and 341/1024 for 1/3. */
	x = u32(2 * x + u32(div64_u64(a, u64(x) * (x - 1))));
	return (x * 341) >> 10;
}

int tcp_cubic_register(void)
{
	if (tcp_cubic::beta > 1023 || tcp_cubic::bic_scale < 1 ||
	    tcp_cubic::bic_scale > 214748364) {
		printk(KERN_ERR "tcp_cubic: invalid beta %d or bic_scale %d\n", tcp_cubic::beta,
		       tcp_cubic::bic_scale);
		return -EINVAL;
	}
	u32 beta = u32(tcp_cubic::beta);
	friendly_beta_factor = 8 * (1024 + beta) / 3 / (1024 - beta);
	if (friendly_beta_factor < 8)
		friendly_beta_factor = 8;
	curve_scale = u32(tcp_cubic::bic_scale) * 10;
	curve_time_factor = div64_u64(1ull << 40, curve_scale);
	return ca_register(&cubic);
}

} // extern "C"
