// The relay end to end, for a person to watch: this process owns a window and
// runs the relay on a pipe; a second process, started from the same
// executable, plays the driver side and writes a record of every kind; then
// the relay is stopped. Returns 0 when every kind arrived and the relay ended.
//
// The driver-side process is started with the same command line and told its
// role through the environment, so any executable that reaches this function
// (prnrelay-demo, or the tool's `demo` command) can serve as both sides.
#pragma once

int prn_demo_main(int argc, char** argv);
