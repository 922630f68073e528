// The main of a fuzz target's replay in the normal test run: a plain program
// (no libFuzzer) that feeds every file of the directories it is given, one
// at a time and in name order, to the target's LLVMFuzzerTestOneInput, so
// that the oracles of fuzz/*.cpp hold for their seeds on every build. A
// broken oracle ends the process at once (the targets trap); the file being
// fed is named on standard error first, so the test's output says which.
// Built for each target by tests/fuzz-replay.cmake and run by ctest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY...\n", argv[0]);
        return 2;
    }
    std::size_t fed = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(argv[i], error)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        if (error) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], argv[i],
                         error.message().c_str());
            return 2;
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) {
                std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
                return 2;
            }
            std::fprintf(stderr, "feeding %s\n", file.c_str());
            std::fflush(stderr);
            // A copy of its own, exactly as long as the input, so that a read
            // past the end is the sanitizer's to see.
            std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++fed;
        }
    }
    // An empty corpus would pass while checking nothing.
    if (fed == 0) {
        std::fprintf(stderr, "%s: no input in the corpus\n", argv[0]);
        return 1;
    }
    std::fprintf(stderr, "%zu inputs held every check\n", fed);
    return 0;
}
