// vlz: the conventional command line over the Velorinth codec.
#ifndef VELORINTH_CLI_FRONT_END_H
#define VELORINTH_CLI_FRONT_END_H

namespace velorinth::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitError = 1;

// Runs vlz over argv and returns its exit status: 0 when every file succeeded, else 1.
int run_vlz(int argc, char** argv);

}  // namespace velorinth::cli

#endif  // VELORINTH_CLI_FRONT_END_H
