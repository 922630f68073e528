/*
 * Checks the process's effective user, effective group and supplementary groups in turn, and a
 * match at any step ends the check. A lookup that fails or finds no such group counts as a
 * refusal.
 */
#include "Administrators.h"

#include <InstallationConstants.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tallyra {

bool isPrinterAdministrator() {
    if (::geteuid() == 0) return true;
    std::vector<char> buffer(4096);
    struct group entry {};
    struct group* found = nullptr;
    // ERANGE means the group's entry did not fit, so the buffer doubles from 4096 bytes up to 1
    // MiB.
    while (::getgrnam_r(constants::kAdminGroup, &entry, buffer.data(), buffer.size(), &found) ==
               ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (!found) return false;
    if (::getegid() == found->gr_gid) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == found->gr_gid) return true;
    }
    return false;
}

}  // namespace tallyra
