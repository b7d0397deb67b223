// SPDX-License-Identifier: MIT
// Replacing a file that others read, whole or not at all.
#pragma once

#include "support/result.h"

#include <cstddef>

namespace zelk
{

// Writes content to a new file in path's directory, mode 0644, and renames
// it over path, so that a reader sees the old file or the new one, never
// part of one.  Returns 0, or the errno of the step that failed; the new
// file is then removed again.  Durable: the new file is synced before the
// rename and the directory after it, so that a power cut leaves the old
// file or the new one, never an empty one.
int replace_file(const char* path, const char* content, std::size_t length, bool durable = false);

} // namespace zelk
