// page_gallery [--model=<code or option>] [--level=N] [--out=DIR]: every registered page on the headless
// panel, as DIR/<page>.png and its widget dump DIR/<page>.txt. Side pages are shown inside a host page that
// lights their first entry. Exit 1 when a page cannot be shown, a picture is not written or a page names a
// skin image that does not exist.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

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

// The skin images reported missing since the capture began.
std::vector<std::string> missingImages(const qvtest::LogRingCapture& log) {
    std::vector<std::string> missing;
    for (const std::string& line : log.Texts())
        if (line.rfind("Image ", 0) == 0 && line.find(" not found") != std::string::npos) missing.push_back(line);
    return missing;
}

// The machine state a page is only shown in (the printing pages leave at once without it); off after it.
void intendedState(const char* page, bool on) {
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
    const std::string model = valueOf(argc, argv, "--model=", "12");
    const int level = std::stoi(valueOf(argc, argv, "--level=", "5"));
    const std::filesystem::path out = std::filesystem::absolute(valueOf(argc, argv, "--out=", "gallery"));
    std::filesystem::create_directories(out);
    int failures = 0;
    try {
        pagetest::PageBench bench({.model = model, .level = level});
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
        std::fprintf(stderr, "gallery: %s\n", e.what());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
