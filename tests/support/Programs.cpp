#include "Programs.h"

#include <signal.h>
#include <sys/wait.h>

namespace tallyra::test {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {
// With an empty launcher the helper's path is the whole command; otherwise it follows the
// launcher's own options as the last argument.
std::vector<std::string> helperCommand(std::vector<std::string> launcher) {
    launcher.push_back(buildPath("src/tools/tallyra-write-file-helper"));
    return launcher;
}
}  // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& launcher)
    : log_(dir_.file("helper.log")),
      process_(helperCommand(launcher), ChildProcess::Options{.stderrPath = log_}) {}

HelperProcess::~HelperProcess() {
    if (process_.running()) {
        process_.signal(SIGTERM);
        process_.wait(seconds(10));
    }
    // Read after the stop above, so that lines the helper writes while it shuts down are checked
    // too.
    expectNoSecretInOutput("the file-writing helper", log());
}

std::size_t HelperProcess::logCount(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
}

bool HelperProcess::waitForLog(const std::string& text, milliseconds timeout) const {
    return waitFor([&] { return logHas(text); }, timeout);
}

std::optional<int> HelperProcess::signalAndWait(int signal, milliseconds timeout) {
    process_.signal(signal);
    return wait(timeout);
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const TempDir& dir, milliseconds timeout) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, {.stdoutPath = dir.file("out"), .stderrPath = dir.file("err")});
    ProgramRun run;
    if (!child.started()) return run;
    const auto status = child.wait(timeout);
    // WEXITSTATUS gives 0 to 255, so -1000 cannot be mistaken for a status the program chose.
    run.exitCode = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1000;
    run.out = readFile(dir.file("out"));
    run.err = readFile(dir.file("err"));
    if (program != standinPath()) {
        expectNoSecretInOutput(program, run.out);
        expectNoSecretInOutput(program, run.err);
    }
    return run;
}

std::string standinPath() { return buildPath("src/tools/corvel-cloud-standin"); }

std::string readFirstLine(ChildProcess& child, const std::string& outPath, milliseconds timeout) {
    std::string line;
    waitFor(
        [&] {
            line = readFile(outPath);
            return line.find('\n') != std::string::npos || !child.running();
        },
        timeout);
    // The child may write its line and end between the read and the running() check above, so
    // without a line feed the file is read once more.
    return line.find('\n') != std::string::npos ? line : readFile(outPath);
}

int waitExit(ChildProcess& child, milliseconds timeout) {
    const auto raw = child.wait(timeout);
    if (!raw) {
        // SIGKILL cannot be caught or ignored, so the second wait is there to reap the child.
        child.signal(SIGKILL);
        child.wait(timeout);
        return -1;
    }
    if (WIFEXITED(*raw)) return WEXITSTATUS(*raw);
    // The shell's convention: a child ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(*raw)) return 128 + WTERMSIG(*raw);
    return -1;
}

namespace {
std::vector<std::string> standinCommand(const std::vector<std::string>& args) {
    std::vector<std::string> argv{standinPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
}  // namespace

StandinProcess::StandinProcess(const TempDir& dir, const std::vector<std::string>& args)
    : errPath_(dir.file("standin.err")),
      child_(standinCommand(args), {outDir_.file("standin.out"), errPath_}) {
    const std::string line = readFirstLine(child_, outDir_.file("standin.out"), seconds(10));
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0) {
        // Takes what lies between the 13-character prefix and the line feed. An output cut off
        // before its line feed is taken to its end.
        origin_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
    }
}

StandinProcess::~StandinProcess() { stop(SIGTERM); }

std::size_t StandinProcess::answered(const std::string& method, const std::string& path) const {
    const std::string all = log();
    // The arrow closes the path, so a count for /a leaves out requests to /a/b.
    const std::string line = "corvel-cloud-standin: " + method + " " + path + " -> ";
    std::size_t count = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++count;
    return count;
}

int StandinProcess::stop(int signal) {
    // The first status is kept, so the destructor after an explicit stop sends no signal to a
    // process already reaped.
    if (exitStatus_) return *exitStatus_;
    child_.signal(signal);
    exitStatus_ = waitExit(child_, seconds(10));
    return *exitStatus_;
}

}  // namespace tallyra::test
