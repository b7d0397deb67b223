// SPDX-License-Identifier: MIT
// A program that does nothing, built as the planner is, with libsystemd:
// what it calls is what the planner calls before its main starts.  The
// one call into the library (which does nothing with a null bus) keeps
// the library among the ones it loads.
#include <systemd/sd-bus.h>

int main()
{
    return sd_bus_unref(nullptr) == nullptr ? 0 : 1;
}
