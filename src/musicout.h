// Front end and frame driver of the decoder.
#pragma once

// The whole program: parameters, setup, frame loop, end of run. Never
// returns normally; every way out ends the process (see end_process).
int musicout_main(int argc, char** argv);

// Writes the usage text to standard error and ends with status 1.
[[noreturn]] void usage();
