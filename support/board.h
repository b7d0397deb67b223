// SPDX-License-Identifier: MIT
// The ways to the controller: the daemon's FIFOs and the serial port, the
// wait for their replies, the temperature request built on them, and the
// reports of a way that could not be had.
#pragma once

#include "support/fd.h"
#include "support/fifo.h"
#include "support/ready.h"
#include "support/report.h"
#include "support/serial.h"
#include "support/temperature.h"
