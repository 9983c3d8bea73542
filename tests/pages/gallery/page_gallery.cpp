// page_gallery [--model=<code or option>] [--level=N] [--out=DIR]: every registered page of a booted machine on the
// headless panel, as DIR/<page>.png and its widget dump DIR/<page>.txt (with the box of every text drawn). The
// machine is the model's own on its stepped device models, booted as the program boots it (start-up sequence, heads
// on the printhead-controller simulators), inside a network namespace and a /dev/shm of its own. Side pages are
// shown inside a host page that lights their first entry. Exit 1 when the machine does not boot, a page cannot be
// shown, a picture is not written or a page names a skin image that does not exist.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/run/global_objects.h"
#include "frameworklib/ui/qvfpage.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "state/print_engine_state.h"

namespace {

constexpr const char* kHostName = "GalleryHost";
constexpr const char* kInsideVariable = "QV_GALLERY_NAMESPACE";
// What the booted machine's network services bind besides the loopback's own address.
constexpr const char* kMachineAddress = "2.1.1.1/32";
constexpr int kPrinterStateReady = 1, kPrinterStateRunning = 3;
constexpr std::size_t kBootLogLinesShown = 40;
// The inks' colour indexes of colours 1 to 8: black, cyan, magenta, yellow, light cyan, light magenta, grey, red.
constexpr int kGalleryInks[] = {1, 8, 11, 6, 19, 22, 2, 3};

// Shows one side page as a page that embeds it does: the side page's rows first, its first entry lit.
class GalleryHost : public QVFpage {
public:
    GalleryHost() : QVFpage(kHostName) {}
    std::string side;
    void DeclareControls(QVFpage* target) override {
        ClearControls();
        if (!EmbedPage(side.c_str(), 0)) return;
        if (table && rowCount > 0) selectId = table[0].id;
    }
};

std::string valueOf(int argc, char** argv, const char* name, const char* fallback) {
    const std::size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, n) == 0) return argv[i] + n;
    return fallback;
}

// Runs this program again inside `unshare -rnm` (the loopback up, the machine's address on it, a tmpfs on
// /dev/shm); returns only inside.
void enterPrivateNamespace(int argc, char** argv) {
    if (std::getenv(kInsideVariable)) return;
    setenv(kInsideVariable, "1", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string script = std::string("ip link set lo up && ip addr add ") + kMachineAddress +
                         " dev lo && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec \"$0\" \"$@\"";
    std::vector<std::string> args = {"unshare", "-rnm", "--", "/bin/sh", "-c", script, self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("unshare", raw.data());
    std::perror("gallery: unshare");
    std::exit(1);
}

// The last lines the boot logged, to see why a machine did not come up.
void printBootLog(const qvtest::LogRingCapture& log) {
    const std::vector<std::string> lines = log.Lines();
    const std::size_t shown = std::min<std::size_t>(lines.size(), kBootLogLinesShown);
    for (std::size_t i = lines.size() - shown; i < lines.size(); ++i) std::fprintf(stderr, "  %s\n", lines[i].c_str());
}

// The skin images reported missing since the capture began.
std::vector<std::string> missingImages(const qvtest::LogRingCapture& log) {
    std::vector<std::string> missing;
    for (const std::string& line : log.Texts())
        if (line.rfind("Image ", 0) == 0 && line.find(" not found") != std::string::npos) missing.push_back(line);
    return missing;
}

// The machine state a page is only shown in, and back after it: the start page as the machine shows it once
// booted and waiting for Initialize (on a running machine it leaves for the home page at once), the printing
// pages in remote mode or while a test print runs.
void intendedState(const char* page, bool on) {
    if (std::strcmp(page, "StartupPage") == 0)
        if (KvrApp* app = KvrApp::Instance()) app->SetPrinterState(on ? kPrinterStateReady : kPrinterStateRunning);
    if (std::strcmp(page, "RemoteModePage") == 0) {
        // No warning that would stop remote printing at once.
        if (on) MachineStatusFlags = 0;
        if (on)
            CTRL_EnterRemoteMode();
        else
            CTRL_EnterLocalMode(false);
    }
    if (std::strcmp(page, "TestPrintPage") == 0) TestPrintActive = on ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    enterPrivateNamespace(argc, argv);
    const std::string model = valueOf(argc, argv, "--model=", "12");
    const int level = std::stoi(valueOf(argc, argv, "--level=", "5"));
    const std::filesystem::path out = std::filesystem::absolute(valueOf(argc, argv, "--out=", "gallery"));
    std::filesystem::create_directories(out);
    int failures = 0;
    // The log of the boot, shown when the machine does not come up.
    qvtest::LogRingCapture bootLog;
    try {
        // As on a machine in use (a fresh data folder has neither): the heads' boards switched on, and an ink on
        // every colour, whose drops the pages show.
        std::vector<std::pair<std::string, std::string>> parameters = {{"Status.BoardsPower", "1"}};
        for (std::size_t c = 0; c < std::size(kGalleryInks); ++c)
            parameters.push_back(
                {"InkSet.Color" + std::to_string(c + 1) + ".ColorIndex", std::to_string(kGalleryInks[c])});
        pagetest::PageBench bench({.model = model, .level = level, .boot = true, .parameters = parameters});
        GalleryHost host;
        for (const PageMaker& maker : ProgramPages()) {
            qvtest::LogRingCapture log;
            bool shown = false;
            intendedState(maker.name, true);
            switch (maker.kind) {
                case PageKind::Page: shown = bench.Show(maker.name); break;
                case PageKind::Side:
                    host.side = maker.name;
                    shown = bench.Show(kHostName) && bench.Panel().pageCount > 1;
                    break;
                // A keypad page on its own: its rows as the keyboard would declare them.
                case PageKind::Keypad: shown = bench.Show(maker.name); break;
            }
            if (!shown) {
                std::fprintf(stderr, "%s: cannot be shown\n", maker.name);
                intendedState(maker.name, false);
                ++failures;
                continue;
            }
            bench.Tick();
            const std::filesystem::path picture = out / (std::string(maker.name) + ".png");
            if (!bench.Screenshot(picture) || !std::filesystem::exists(picture)) {
                std::fprintf(stderr, "%s: no picture written\n", maker.name);
                ++failures;
            }
            std::ofstream(out / (std::string(maker.name) + ".txt")) << bench.DumpText();
            intendedState(maker.name, false);
            for (const std::string& line : missingImages(log)) {
                std::fprintf(stderr, "%s: %s\n", maker.name, line.c_str());
                ++failures;
            }
            std::printf("%s\n", picture.c_str());
        }
    } catch (const std::exception& e) {
        printBootLog(bootLog);
        std::fprintf(stderr, "gallery: model %s: %s\n", model.c_str(), e.what());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
