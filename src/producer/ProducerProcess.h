// ProducerProcess: what every program of the receipt producer does as a
// process the scheduler runs (the print filter, the port monitor and the
// backend wrapper): its command line, its status lines and the spooler's
// user. Plain C library calls only, so that the backend wrapper, which
// stands in every raw job's way to the printer, starts as fast as a small C
// program.
#pragma once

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

// Makes the spooler's user (kSpoolerUser) the process's only user and group,
// as the scheduler does for the programs it runs as that user; nothing to do
// for a process that runs as another user than root already. False, with
// `why` (of `size` bytes) saying why, when the process would stay root.
bool becomeSpoolerUser(char* why, std::size_t size);

// The command line every producer takes from the scheduler, JOB-ID USER
// TITLE COPIES OPTIONS [FILE], besides --help, -h and --version: the exit
// status when the program is done with it (help shown, version shown, or an
// ERROR: line and the usage on standard error, `usageStatus`), nothing when
// it goes on with the job.
std::optional<int> answerProducerCommandLine(int argc, char** argv, const char* program,
                                             void (*printUsage)(std::FILE*), int usageStatus);

}  // namespace tallyra::producer
