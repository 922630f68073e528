// Reading, decrypting and parsing an account file of 1,000 printer records,
// against a baseline of the same bytes through OpenSSL EVP and nlohmann/json
// directly. Prints both and their ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "AccountFile.h"
#include "CipherManager.h"

namespace {

// Sixteen characters each, the key and block size of the AES-128-CBC that the baseline names; EVP
// takes the lengths from the cipher, so the terminating NUL of the arrays is not used.
const char kKey[] = "0123456789abcdef";
const char kIv[] = "fedcba9876543210";
// Set once by main before the benchmarks run; both of them read the file again from this path in
// each iteration.
std::string gPath;

std::string makeAccountFile() {
    nlohmann::ordered_json dict = nlohmann::ordered_json::object();
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        // The index makes each key distinct, so the dictionary ends with exactly the 1,000 entries
        // that both benchmarks check for.
        dict["Corvel_RC80_" + n] = {{"username", "shop" + n + "@example.test"},
                                    {"password", "secret-" + n},
                                    {"device_id", "dev-" + n},
                                    {"device_session", std::string(32, 'd')},
                                    {"device_name", "Till " + n},
                                    {"retailer_name", "Shop " + n},
                                    {"retailer_session", std::string(32, 's')},
                                    {"retailer_key", std::string(32, 'k')},
                                    {"retailer_id", "ret-" + n},
                                    {"upload", 1},
                                    {"qr_code_size", 4},
                                    {"micro_receipt_setting", 0}};
    }
    const std::string plain = dict.dump(2);
    const tallyra::CipherManager cipher(kKey, kIv);
    const auto encrypted =
        cipher.crypto(tallyra::Bytes(plain.begin(), plain.end()), tallyra::CipherManager::kEncrypt)
            .value();
    // A writable array, because mkstemp replaces the X characters in place; afterwards it holds
    // the name that is returned.
    char path[] = "/tmp/tly-bench-account-XXXXXX";
    const int fd = mkstemp(path);
    // A short write counts as a failure too, since a truncated file could not be decrypted to the
    // full dictionary.
    if (fd < 0 ||
        write(fd, encrypted.data(), encrypted.size()) != static_cast<ssize_t>(encrypted.size())) {
        std::perror("bench account file");
        std::exit(1);
    }
    close(fd);
    return path;
}

void ThroughTheReader(benchmark::State& state) {
    // Built outside the loop, so its construction is not part of the time per iteration.
    const tallyra::CipherManager cipher(kKey, kIv);
    for ([[maybe_unused]] auto _ : state) {
        auto read = tallyra::readAccountFile(gPath, cipher);
        // Keeps a failed or partial read from passing as a fast one.
        if (read.outcome != tallyra::AccountFileRead::kRead || read.dictionary.size() != 1000) {
            state.SkipWithError("account file not read");
        }
        benchmark::DoNotOptimize(read);
    }
}

void Baseline(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) {
        std::ifstream f(gPath, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // One block of slack, because EVP_DecryptUpdate may need room for up to a block more than
        // its input.
        std::string plain(bytes.size() + 16, '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n1 = 0, n2 = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(kKey),
                           reinterpret_cast<const unsigned char*>(kIv));
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1,
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
        // Writes the last block behind the n1 bytes already there, less its padding: 100 bytes of
        // text are encrypted to 112, of which the update yields 96 and this call 4.
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        plain.resize(static_cast<std::size_t>(n1) + static_cast<std::size_t>(n2));
        auto dict = nlohmann::ordered_json::parse(plain);
        if (dict.size() != 1000) state.SkipWithError("baseline did not parse");
        benchmark::DoNotOptimize(dict);
    }
}

// The unit matters to main, which prints the recorded times as microseconds; the function names
// are the keys it looks them up by.
BENCHMARK(ThroughTheReader)->Unit(benchmark::kMicrosecond);
BENCHMARK(Baseline)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Time per iteration in the benchmark's own unit; a later run of the same name replaces
        // the earlier one.
        for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        // Keeps the usual console table besides the recorded times.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    gPath = makeAccountFile();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    unlink(gPath.c_str());
    // A benchmark that did not run, for example because of a filter on the command line, yields 0
    // here, and the check below then leaves out the ratio instead of dividing by zero.
    const double ours = reporter.times["ThroughTheReader"];
    const double base = reporter.times["Baseline"];
    if (ours > 0 && base > 0) {
        // Above 1 the reader is the slower one: 3000 us against 2500 us prints 1.200.
        std::printf("account file of 1,000 records: reader %.1f us, baseline %.1f us, ratio %.3f\n",
                    ours, base, ours / base);
    }
    return 0;
}
