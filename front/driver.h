// One whole inversion from the command line.
#ifndef TURVEK_FRONT_DRIVER_H_
#define TURVEK_FRONT_DRIVER_H_

// The six-line banner.
void Copyright();
// Runs the inversion; returns 0 after a finished run, 1 when it finished
// but standard output lost part of the console (said on standard error). A
// fatal condition throws FatalError (main prints it and returns 1).
int RunTurvek(int argc, char** argv);

#endif  // TURVEK_FRONT_DRIVER_H_
