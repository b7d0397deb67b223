// SPDX-License-Identifier: MIT
// The ways to the controller: the daemon's FIFOs and the serial port, the
// wait for their replies, the temperature request built on them, and the
// reports of a way that could not be had.
#pragma once

#include "fd.h"
#include "fifo.h"
#include "ready.h"
#include "report.h"
#include "serial.h"
#include "temperature.h"
