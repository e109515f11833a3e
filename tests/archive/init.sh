#!/bin/two -x
echo hi
