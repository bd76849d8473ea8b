// The one way a stage ends the run: throw FatalError with the exact text the
// user must see. main() writes the text to standard output and returns 1, so
// every stage stays testable and nothing calls exit() deep inside the code.
#ifndef TURVEK_ENGINE_FATAL_H_
#define TURVEK_ENGINE_FATAL_H_

#include <stdexcept>
#include <string>

class FatalError : public std::runtime_error {
 public:
  // `text` is written verbatim (it carries its own line ends, or none); it
  // may be empty, as for the "n" answer at the prompt.
  explicit FatalError(const std::string& text) : std::runtime_error(text) {}
};

#endif  // TURVEK_ENGINE_FATAL_H_
