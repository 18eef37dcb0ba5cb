// The program's entry: the decoder of musicout.cpp, run as a program
// (run_program: how the process is prepared, and where fatal ends unwind to).
#include "musicout.h"
#include "musicout_loop.h"

int main(int argc, char** argv) { return run_program(musicout_main, argc, argv); }
