#!/bin/sh
# The module loader program of the module test: writes its words to a file.
echo "$1 $2 $3" >/tests/mod/probe.out
