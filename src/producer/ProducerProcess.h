// ProducerProcess: what every program of the receipt producer does as a
// process the scheduler runs (the print filter, the port monitor and the
// backend wrapper): its command line, its status lines and the spooler's
// user. Plain C library calls only, so that the backend wrapper, which
// stands in every raw job's way to the printer, starts as fast as a small C
// program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <optional>

namespace tallyra::producer {

// One status line for the scheduler ("LEVEL: text\n"), in one write so that
// the lines of a producer and its child never interleave; line breaks in the
// text become spaces.
void statusLine(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes all of `data`; false with errno set on failure.
bool writeAll(int fd, const void* data, std::size_t size);

// The spooler's user (kSpoolerUser): the user and group the scheduler runs
// its programs as when they need no root.
struct SpoolerUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks the spooler's user up; false, with `why` (of `size` bytes) saying
// why, when there is none (or it is root).
bool lookUpSpoolerUser(SpoolerUser* user, char* why, std::size_t size);

// Makes `user` the process's only user and group, as the scheduler does for
// the programs it runs as that user; nothing to do for a process that runs
// as another user than root already. False, with `why` saying why, when the
// process would stay root.
bool becomeUser(const SpoolerUser& user, char* why, std::size_t size);

// lookUpSpoolerUser and becomeUser: nothing to look up for a process that
// runs as another user than root already.
bool becomeSpoolerUser(char* why, std::size_t size);

// How long a receipt side may take once the whole job went on, in
// milliseconds. A receipt takes some tens of milliseconds; this only bounds
// a side that is stuck.
inline constexpr int kReceiptDeadlineMs = 5000;

// Waits for the receipt side `child` (a child of this process) until
// `deadlineMs` from now, killing it after that. The side writes the byte 'f'
// on its end of the pipe `finished` once it has said all it has to say and
// goes; a side whose pipe ends without it has ended early, and its exit
// status says how. Each problem is one WARNING: line naming job `jobId`.
// True when the side said it has finished: it is still to be reaped. False
// when it has been reaped here.
bool awaitReceiptSide(pid_t child, int finished, const char* jobId, int deadlineMs);

// The command line every producer takes from the scheduler, JOB-ID USER
// TITLE COPIES OPTIONS [FILE], besides --help, -h and --version: the exit
// status when the program is done with it (help shown, version shown, or an
// ERROR: line and the usage on standard error, `usageStatus`), nothing when
// it goes on with the job.
std::optional<int> answerProducerCommandLine(int argc, char** argv, const char* program,
                                             void (*printUsage)(std::FILE*), int usageStatus);

}  // namespace tallyra::producer
