// consolesim in full-system mode: options, boot, run, exit status.
#include "board_main.h"

#include <cstdio>

#include "board/board.h"
#include "board/options.h"

// Help is handled before the error, so it exits with 0 even if parsing failed. Bad options and a
// failed prepare() both give the usage status; after that, run() decides it.
int board_main(int argc, char **argv)
{
	sim::BoardOptions opts;
	std::string err = sim::parse_board_options(argc, argv, opts);
	if (opts.help) {
		fputs(sim::board_usage(), stderr);
		return 0;
	}
	if (!err.empty()) {
		fprintf(stderr, "consolesim: %s\n%s", err.c_str(), sim::board_usage());
		return sim::exit_status::usage;
	}
	sim::Board board(opts);
	err = board.prepare();
	if (!err.empty()) {
		fprintf(stderr, "consolesim: %s\n", err.c_str());
		return sim::exit_status::usage;
	}
	return board.run();
}
