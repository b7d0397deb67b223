// SPDX-License-Identifier: MIT
// What every tool shares: message output and the command-line frame, and
// the bounded writer for a service's messages.
#pragma once

#include "cmdline.h"
#include "linewriter.h"
#include "message.h"
