// The measured data and the readers of the 1D and 2D data files.
#ifndef TURVEK_FRONT_INPUT_H_
#define TURVEK_FRONT_INPUT_H_

#include "engine/matrix.h"
#include "front/parameter.h"

struct InputData {
  Matrix t1;    // first-axis times, DX x 1
  Matrix t2;    // second-axis times, DY x 1 (0 x 0 in a 1D run)
  Matrix Iexp;  // signal, DX x DY column-major (DX x 1 in 1D)
  double norm_coeff = 1.0;  // the signal is never normalised
};

// Lines are read whole, whatever their length, and end at "\n", "\r\n" or
// a lone "\r". A line holding "#", or nothing but blanks and tabs, carries
// no data and is skipped wherever it stands. A line holding a NUL byte, a
// number that runs into other text ("0,5", "1.0D-3") or a value that is not
// finite throws FatalError naming the file and its line; a line with too few
// numbers keeps the reader's own "read error." message. A file that cannot
// be opened or read throws "NAME is not found." when it does not exist,
// else a message with the reason.

// 2D: opens p->infile, settles DX and DY (options or size line), allocates
// t1, t2 and Iexp when it is a regular file, and leaves the rewound stream
// in p->infp. A regular file too short for the counts is refused here.
// Each count of the size line is the leading whole number of its piece
// (text after it is ignored); one that goes on as a decimal or exponent, or
// does not fit an int, is refused. Every failure throws FatalError with the
// message the user sees (sizes must be positive; a pipe is refused when its
// first line is a data line, which could not be read again) and closes the
// stream.
void SetDataSize(Parameter* p, InputData* d);
// 2D: fills t1, t2 and Iexp from p->infp, then closes it. Any other stream
// than a regular file (a pipe) cannot be measured first: its arrays grow
// with the lines it sends and are sized once DX * DY have come, so a size
// line that promises more costs only the lines sent. Fewer data lines than
// DX * DY throws FatalError. Data that do not match the counts (a
// first-axis time changing inside a block, second-axis times differing from
// the first block's, data lines left over in a regular file) are read all
// the same, with one "Warning:" line on standard output per kind.
void ReadData(Parameter* p, InputData* d);
// 1D: reads "time signal" lines from p->infile ("-" is standard input).
// With DX 0 the data lines are counted in the same single pass (kept in
// memory, so a pipe works) and DX is set to their number. Fewer lines than
// DX, no data lines or a negative DX throws.
void ReadData1D(Parameter* p, InputData* d);

#endif  // TURVEK_FRONT_INPUT_H_
