// SPDX-License-Identifier: MIT
// How shared code says whether an operation worked, and if not, why.
//
// - An operation returns an int: 0 when it worked, else the errno it
//   failed with, saved right where the failing call returned.
// - One that also yields a value returns a struct of the value with an
//   `int error` beside it, as above.
// - Where the report must name the step that failed, a `step` beside the
//   error, whose message comes from one table.
// - A failure that no system call numbered gets one of the errno values
//   below.  What is no failure is no error: a write that took part of its
//   bytes says how many, with error 0, and the caller judges.
// - A step of a program that prints its own report (program_wakeup())
//   returns the program's exit status, 0 or 2, as a main does.
#pragma once

#include <cerrno>

namespace zelk
{

constexpr int error_timed_out = ETIMEDOUT; // the deadline came first
constexpr int error_stopped = ECANCELED;   // a stop signal ended the wait
constexpr int error_nothing_taken = EIO;   // a write took no byte and gave no errno

} // namespace zelk
