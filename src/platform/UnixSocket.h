// The address of a UNIX-domain socket path, for bind and connect with the
// full size of the structure. A path that does not fit (with its terminating
// zero) gives false: it is never cut short into another path.
#pragma once

#include <sys/un.h>

#include <string>

namespace tallyra {

bool unixSocketAddress(const std::string& path, sockaddr_un& address);

}  // namespace tallyra
