// ferryd: the upload daemon. It blocks SIGTERM and SIGUSR1, registers the
// upload notification for delivery as SIGUSR1 and takes both signals with
// sigwait on its one thread: each SIGUSR1 runs one upload pass, SIGTERM ends
// the daemon once the running pass is over. No signal handler is installed.
#include <signal.h>

#include <string>

#include "Installation.h"
#include "Notify.h"
#include "SystemLog.h"
#include "TallyraManager.h"

namespace {

// sysexits' EX_CONFIG: the service manager can tell a configuration fault
// from a crash and need not restart the daemon.
constexpr int kExitConfigurationError = 78;

}  // namespace

int main(int, char**) {
    std::string error;
    const auto installation = tallyra::Installation::installed(&error);
    if (!installation) {
        tallyra::systemLogError("Cannot load the configuration: %s", error.c_str());
        return kExitConfigurationError;
    }
    // The shared CipherManager is made from the current installation.
    tallyra::Installation::setCurrent(*installation);

    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGUSR1);
    sigprocmask(SIG_BLOCK, &waited, nullptr);

    int token = 0;  // kept for the daemon's whole life, never cancelled
    const int status = tallyra::notify_register_signal(installation->paths.notifyDirectory,
                                                       installation->paths.notificationName.c_str(),
                                                       SIGUSR1, &token);
    if (status != 0) {
        tallyra::systemLogError("notify_register_signal() failed. result = %d", status);
        return -1;
    }

    tallyra::TallyraManager worker(*installation);

    // Everything a pass makes is released when its iteration ends, so memory
    // does not grow from pass to pass.
    for (;;) {
        int taken = 0;
        if (sigwait(&waited, &taken) != 0) continue;
        if (taken == SIGUSR1) {
            worker.uploadImage();
            continue;
        }
        if (taken == SIGTERM) break;
        tallyra::systemLogError("Unexpected signal : %d", taken);
    }
    return 0;
}
