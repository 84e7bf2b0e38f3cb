// A stand-in for the C library's posix_fallocate (reservation_fault.cpp), for
// the programs that make the library's space reservation fail.  The
// library's calls reach it because the program defines the symbol.
#ifndef ZEL_TESTS_RESERVATION_FAULT_HPP
#define ZEL_TESTS_RESERVATION_FAULT_HPP

namespace fixture {

// Asked at each reservation: 0 lets it through to the C library, an errno
// value makes it fail with that value.  A failing reservation first grows
// the file by all but the last byte asked for, as a filesystem that keeps
// the blocks it got before running out (or the C library's block-by-block
// fallback) can leave it.  Null: every reservation goes through.
extern int (*reservation_fault)();

}  // namespace fixture

#endif  // ZEL_TESTS_RESERVATION_FAULT_HPP
