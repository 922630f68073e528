// Notify: named notifications delivered to a process as a signal.
//
// A process registers a name with notify_register_signal: a UNIX datagram
// socket is bound at <notify directory>/<name> (mode 0666: any local process
// may post; a post only wakes the receiver) and one listener thread, with every
// signal blocked, turns each datagram into kill(getpid(), signal). The signal
// is then pending for the process until its own thread takes it (ferryd waits
// for it with sigwait); posts that arrive while it is pending merge into it.
// notify_post sends one datagram and never blocks. ferryd registers the upload
// notification; tallyra-notify-post (run by the receipt producer) posts it.
// A listener that ends on its own raises the end signal that its process
// named (notify_set_end_signal), so the process is never left deaf.
#pragma once

#include <string>

namespace tallyra {

enum NotifyStatus : int {
    kNotifyStatusOK = 0,
    kNotifyStatusInvalidName = 1,    // empty, "." or "..", holds '/', or too long for a socket path
    kNotifyStatusInvalidSignal = 2,  // not a signal number
    kNotifyStatusInvalidToken = 3,   // no output token given, or cancelling an unknown token
    kNotifyStatusNameTaken = 4,      // a live process (this one included) holds the name
    kNotifyStatusPathTaken = 5,      // something that is not a socket lies at the path
    kNotifyStatusNoDirectory = 6,    // the notify directory cannot be made
    kNotifyStatusSocketFailed = 7,   // the socket cannot be made, bound or opened to posters
    kNotifyStatusNoReceiver = 8,     // post: nobody is registered for the name
    kNotifyStatusPostFailed = 9,     // post: the datagram could not be sent for another reason
};

// Registers `name` in `directory` (made when missing, mode 0755) so that each
// post of it makes `signal` pending in this process. A socket left behind by a
// process that is gone is replaced. On success stores the token and returns 0.
int notify_register_signal(const std::string& directory, const char* name, int signal, int* token);

// The same in the installed notify directory of this build.
int notify_register_signal(const char* name, int signal, int* token);

// Sends one notification for `name`; never blocks. 0 when it was delivered or
// merged into posts that the receiver has not read yet. On failure errno
// holds the reason reported by the socket.
int notify_post(const std::string& directory, const char* name);

// The same in the installed notify directory of this build.
int notify_post(const char* name);

// Ends a registration: stops its listener and removes its socket (only if it
// is still the one this registration bound). ferryd never cancels its token.
int notify_cancel(int token);

// Names a signal that is raised in this process (kill(getpid(), endSignal))
// when the listener of `token` ends on its own: a poll or socket error, or
// its socket removed or replaced at the path, after which no post reaches
// the process. Raised at once when the listener has already ended; never by
// notify_cancel. A process that waits for its signals adds it to the set.
int notify_set_end_signal(int token, int endSignal);

// True while the listener of `token` serves posts.
bool notify_listening(int token);

// The socket path of `name` in `directory` (no checks).
std::string notifySocketPath(const std::string& directory, const std::string& name);

}  // namespace tallyra
