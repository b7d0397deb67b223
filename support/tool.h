// SPDX-License-Identifier: MIT
// What every tool shares: message output and the command-line frame.
#pragma once

#include "cmdline.h"
#include "message.h"
