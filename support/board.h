// SPDX-License-Identifier: MIT
// The ways to the controller: the daemon's FIFOs and the serial port, and
// the wait for their replies, and the temperature request built on them.
#pragma once

#include "fd.h"
#include "fifo.h"
#include "ready.h"
#include "serial.h"
#include "temperature.h"
