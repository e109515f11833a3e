// The full-system simulator's entry: consolesim's main hands every
// invocation that is not --user to this.
#pragma once

int board_main(int argc, char **argv);
