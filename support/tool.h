// SPDX-License-Identifier: MIT
// What every tool shares: message output and the command-line frame, and
// the bounded writer for a service's messages.
#pragma once

#include "support/cmdline.h"
#include "support/linewriter.h"
#include "support/message.h"
