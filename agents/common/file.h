// Small file helpers over the system calls, with errors that name the
// operation, the path and the system's reason ("open /x: No such file or
// directory").
#pragma once

#include <string>

#include "agents/common/status.h"

namespace agent {

// Reads the whole file at path into *out.
Status ReadFile(const std::string& path, std::string* out);

}  // namespace agent
