// The setup window from its start to its first paint, against a bare Qt
// program (bench/bare-window) that shows the same widgets from the same
// MainWindow.ui and links the same libraries (goal: at most 1.3 of it; the
// difference is printed in milliseconds as well). Both run on an Xvfb of
// this program's own, the setup application with the build's sandbox
// configuration, a private CUPS scheduler that has a receipt printer queue
// and an account file with that queue's record, so that it starts as it
// does in a shop that has registered its printer. A program's first paint is
// the first drawing on the screen that is not of one colour (the server's
// own filling of a newly mapped window is), seen through the DAMAGE
// extension on the root window.
#include <InstallationConstants.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CipherManager.h"
#include "Installation.h"
#include "Json.h"
#include "PrinterRecord.h"

namespace {

using bench::Clock;
using bench::fail;
using namespace std::chrono_literals;

constexpr int kRounds = 15;
constexpr const char kKey[] = "0123456789abcdef";
constexpr const char kIv[] = "fedcba9876543210";

// A virtual display of this program's own.
class VirtualDisplay {
  public:
    explicit VirtualDisplay(const bench::TempDir& dir) {
        // -displayfd: the server writes its display number there when ready
        // (the pipe's ends are inherited: no close-on-exec).
        int fds[2];
        if (::pipe(fds) != 0) fail("pipe");
        pid_ = bench::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                             "1280x900x24", "-br", "-nolisten", "tcp"},
                            "/dev/null", dir.file("xvfb.log"));
        ::close(fds[1]);
        std::string number;
        char c = 0;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) fail("Xvfb did not start: " + bench::readFile(dir.file("xvfb.log")));
        name_ = ":" + number;
    }
    ~VirtualDisplay() {
        ::kill(pid_, SIGTERM);
        bench::waitExit(pid_);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

// A private CUPS scheduler with one queue of a supported receipt printer.
class Scheduler {
  public:
    explicit Scheduler(const bench::TempDir& dir) : dir_(dir.file("cupsd")) {
        const std::string source = TALLYRA_BENCH_SOURCE_DIR;
        bench::runOrFail({source + "/scripts/private-cupsd", "start", dir_, "--watch-parent"},
                         dir.file("cupsd.address"));
        address_ = bench::readFile(dir.file("cupsd.address"));
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) {
            address_.pop_back();
        }
        bench::runOrFail({"lpadmin", "-h", address_, "-p", "Counter", "-E", "-v", "file:/dev/null",
                          "-P", source + "/tests/fixtures/receipt-printer.ppd", "-D",
                          "Front Counter"});
    }
    ~Scheduler() {
        bench::waitExit(bench::spawn(
            {std::string(TALLYRA_BENCH_SOURCE_DIR) + "/scripts/private-cupsd", "stop", dir_}));
    }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    const std::string& address() const { return address_; }

  private:
    std::string dir_;
    std::string address_;
};

// Watches the screen of a display for drawing.
class ScreenWatch {
  public:
    explicit ScreenWatch(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) fail("cannot connect to " + display);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const xcb_query_extension_reply_t* damage =
            xcb_get_extension_data(connection_, &xcb_damage_id);
        if (!damage || !damage->present) fail("the display has no DAMAGE extension");
        damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        // DAMAGE 1.1 needs XFIXES 2 announced first.
        free(xcb_xfixes_query_version_reply(connection_,
                                            xcb_xfixes_query_version(connection_, 5, 0), nullptr));
        free(xcb_damage_query_version_reply(connection_,
                                            xcb_damage_query_version(connection_, 1, 1), nullptr));
        damage_ = xcb_generate_id(connection_);
        xcb_damage_create(connection_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        xcb_flush(connection_);
    }
    ~ScreenWatch() {
        xcb_damage_destroy(connection_, damage_);
        xcb_disconnect(connection_);
    }
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

    // Drops the drawing reported so far.
    void forget() {
        xcb_flush(connection_);
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) free(event);
    }

    // Waits for drawing of more than one colour; false after `limit`.
    bool waitForPaint(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const bool painted =
                    (event->response_type & 0x7f) == damageEvent_ &&
                    severalColours(*reinterpret_cast<xcb_damage_notify_event_t*>(event));
                free(event);
                if (painted) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

  private:
    bool severalColours(const xcb_damage_notify_event_t& event) {
        const xcb_rectangle_t& area = event.area;
        if (area.width == 0 || area.height == 0) return false;
        std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> image(
            xcb_get_image_reply(connection_,
                                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, area.x,
                                              area.y, area.width, area.height, 0x00ffffff),
                                nullptr),
            &free);
        if (!image) return false;
        const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image.get()));
        const int count = xcb_get_image_data_length(image.get()) / 4;
        for (int i = 1; i < count; ++i) {
            if ((pixels[i] & 0x00ffffff) != (pixels[0] & 0x00ffffff)) return true;
        }
        return false;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_damage_damage_t damage_ = 0;
    uint8_t damageEvent_ = 0;
};

void writeInstallation() {
    const std::string origin = "http://127.0.0.1:1";
    bench::writeFile(tallyra::constants::kConfigFile,
                     std::string("cipher_key = ") + kKey + "\ncipher_iv = " + kIv +
                         "\ncloud_api_origin = " + origin + "\ndevice_api_origin = " + origin +
                         "\ndashboard_origin = https://dashboard.corvel-cloud.example\n"
                         "service_site_url = https://www.corvel-cloud.example/\n");
    tallyra::json::Value account = tallyra::json::Value::object();
    account["Counter"] = tallyra::test::printerRecord();
    const std::string plain = account.dump(2);
    const auto encrypted = tallyra::CipherManager(kKey, kIv).crypto(
        tallyra::Bytes(plain.begin(), plain.end()), tallyra::CipherManager::kEncrypt);
    if (!encrypted) fail("cannot encrypt the account file");
    bench::writeFile(tallyra::InstallationPaths::installed().accountFile,
                     std::string(encrypted->begin(), encrypted->end()));
}

}  // namespace

int main() {
    return bench::runBenchmark([] {
        const bench::TempDir dir("tly-bench-window");
        writeInstallation();
        const VirtualDisplay display(dir);
        const Scheduler scheduler(dir);
        ScreenWatch screen(display.name());
        const std::string binaries = TALLYRA_BENCH_BINARY_DIR;
        const std::vector<std::pair<const char*, std::string>> programs = {
            {"CorvelCloudServices", binaries + "/src/app/Tallyra/CorvelCloudServices"},
            {"bare Qt program", binaries + "/bench/bare_window"},
        };
        const std::vector<std::string> environment = {
            "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb",
            "CUPS_SERVER=" + scheduler.address(), "HOME=" + dir.path(),
            "XDG_RUNTIME_DIR=" + dir.path()};

        // Start to first paint of one program, its window closed afterwards.
        auto firstPaint = [&](const std::string& path) {
            screen.forget();
            const auto start = Clock::now();
            const pid_t pid =
                bench::spawn({path}, "/dev/null", dir.file("program.log"), environment);
            const bool painted = screen.waitForPaint(20s);
            const double seconds = bench::secondsSince(start);
            ::kill(pid, SIGTERM);
            bench::waitExit(pid);
            if (!painted)
                fail(path + " painted nothing: " + bench::readFile(dir.file("program.log")));
            return seconds;
        };
        // A first start of each fills the caches (fonts, libraries) for both.
        for (const auto& program : programs) firstPaint(program.second);
        std::vector<double> app;
        std::vector<double> bare;
        std::vector<double> ratios;
        std::vector<double> differences;
        for (int round = 0; round < kRounds; ++round) {
            app.push_back(firstPaint(programs[0].second));
            bare.push_back(firstPaint(programs[1].second));
            ratios.push_back(app.back() / bare.back());
            differences.push_back(app.back() - bare.back());
        }
        std::printf("the setup window from its start to its first paint, on Xvfb (median of %d):\n",
                    kRounds);
        std::printf("  CorvelCloudServices %7.1f ms\n", bench::median(app) * 1000);
        std::printf(
            "  bare Qt program     %7.1f ms  (the same widgets from the same MainWindow.ui)\n",
            bench::median(bare) * 1000);
        std::printf("  difference          %7.1f ms\n", bench::median(differences) * 1000);
        std::printf("  ratio               %7.2f   (goal <= 1.3)\n", bench::median(ratios));
        return 0;
    });
}
