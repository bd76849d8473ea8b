// The largest single operator new request a test executable has made.
// largest_alloc.cc replaces the global operator new and delete of the whole
// executable, so only tests that need the count link it
// (turvek_test(NAME largest_alloc.cc)).
#ifndef TURVEK_TESTS_LARGEST_ALLOC_H_
#define TURVEK_TESTS_LARGEST_ALLOC_H_

#include <atomic>
#include <cstddef>

// Set it to 0 before the call to measure, read it after.
extern std::atomic<std::size_t> g_largest_alloc;
// Every operator new request so far; take the difference around a call.
extern std::atomic<std::size_t> g_alloc_count;

#endif  // TURVEK_TESTS_LARGEST_ALLOC_H_
