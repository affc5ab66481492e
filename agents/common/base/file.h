// Small file helpers over the system calls, with errors that name the
// operation, the path and the system's reason ("open /x: No such file or
// directory").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agents/common/base/status.h"

namespace agent {

// Reads the whole file at path into *out when it is a regular file of at
// most max_bytes. Anything else is an error without a wait or a read past
// the bound: a FIFO ("open /x: not a regular file"; opening one for reading
// would wait for a writer), a device such as /dev/zero (endless), a
// directory ("read /x: Is a directory"), a larger file ("read /x: larger
// than N bytes").
Status ReadRegularFile(const std::string& path, size_t max_bytes, std::string* out);

// Writes all of data to fd, going on after a short write or EINTR. False on
// any other failure (errno tells which).
bool WriteAll(int fd, std::string_view data);

}  // namespace agent
