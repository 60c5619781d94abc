/*
 * Passes argv to run_driver, whose return value becomes the exit status.
 */
#include "driver.h"

int main(int argc, char** argv) { return velorinth::run_driver(argc, argv); }
