// Administrators: who may use the administrators' tools (tallyra-queue,
// tallyra-status): root and the members of the installation's printer
// administrator group (constants::kAdminGroup), by the process's own
// credentials, as the account file's permissions decide.
#pragma once

namespace tallyra {

// True for root and for a process whose effective or supplementary groups
// hold the printer administrator group; a user just added to the group
// counts once logged in again.
bool isPrinterAdministrator();

}  // namespace tallyra
