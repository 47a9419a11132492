/*
 * Passes the command line to prn_demo_main and returns its exit code.
 */
#include "demo.h"

int main(int argc, char** argv) { return prn_demo_main(argc, argv); }
