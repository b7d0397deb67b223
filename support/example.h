// SPDX-License-Identifier: MIT
// The example settings a package installs beside a service.
#pragma once

#include <climits>

namespace zelk
{

// The file at relative, a path from the directory of the running program
// (where it was installed, bin or sbin), as a plain absolute path in path:
// the example settings in the documentation directory, wherever the prefix
// put them.  Returns false when there is no regular file there (a program
// run from its build tree).
bool installed_file(const char* relative, char (&path)[PATH_MAX]);

} // namespace zelk
