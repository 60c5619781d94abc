// The command-line driver: one run of the program over argv.
#ifndef VELORINTH_DRIVER_H
#define VELORINTH_DRIVER_H

namespace velorinth {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 13;

// Runs the program and returns its exit status. Everything goes to standard output.
int run_driver(int argc, char** argv);

}  // namespace velorinth

#endif  // VELORINTH_DRIVER_H
