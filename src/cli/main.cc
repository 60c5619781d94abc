/*
 * Hands the whole command line to run_vlz and returns its exit status.
 */
#include "front_end.h"

int main(int argc, char** argv) { return velorinth::cli::run_vlz(argc, argv); }
