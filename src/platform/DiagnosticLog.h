// DiagnosticLog: the application log. Each line carries date, time with
// milliseconds, process name and pid, then the message; it goes to standard
// error and to syslog. Outside text is passed as an argument, never as the
// format.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tallyra {

void diagnosticLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes `message` as it is (no formatting).
void diagnosticLogLine(std::string_view message);

// Tests observe the messages (without the prefix), in addition to the
// output, through as many observers as they add (each LogCapture, and the
// test support's check that no line holds a secret): each is called with
// every message from its adding until its removal by the returned token.
// Removal waits for a call in progress.
std::size_t addDiagnosticLogObserver(std::function<void(const std::string&)> observer);
void removeDiagnosticLogObserver(std::size_t token);

}  // namespace tallyra
