/*
 * The parameters of the "cubic" congestion control (tcp_cubic.* on the
 * command line and under /sys/module/tcp_cubic/parameters).
 */
#pragma once

extern "C" {
extern int tcp_cubic_fast_convergence;
extern int tcp_cubic_beta;
extern int tcp_cubic_initial_ssthresh;
extern int tcp_cubic_bic_scale;
extern int tcp_cubic_tcp_friendliness;
extern int tcp_cubic_hystart;
extern int tcp_cubic_hystart_detect;
extern int tcp_cubic_hystart_low_window;
extern int tcp_cubic_hystart_ack_delta_us;
}
