/*
 * The parameters of the "cubic" congestion control (tcp_cubic.* on the
 * command line and under /sys/module/tcp_cubic/parameters).
 */
#pragma once

namespace tcp_cubic
{
extern int fast_convergence;
extern int beta;
extern int initial_ssthresh;
extern int bic_scale;
extern int tcp_friendliness;
extern int hystart;
extern int hystart_detect;
extern int hystart_low_window;
extern int hystart_ack_delta_us;
} // namespace tcp_cubic
