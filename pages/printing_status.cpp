/*
 * Turns the job state into one line of text and places that line on the page. ShowPrintingStatus
 * reads the shared job state, picks a fixed text or works out a percentage, and prints it to the
 * widget it is given. Where no figure can be worked out it leaves the widget's text alone. The
 * blinking text depends on PrintingPageUpdates, which the calling page must advance itself.
 */
#include "pages/printing_status.h"

#include <algorithm>
#include <cstdio>

#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "pages/local_mode_page.h"
#include "pages/page_helpers.h"
#include "printengine/job_start.h"
#include "state/print_engine_state.h"

std::int64_t PrintingPageUpdates = 0;

namespace {
constexpr int ID_STATUS = 88;
}

// The division drops the remainder: 1 of 3 gives 33 and 2 of 3 gives 66. With a total of 0,
// percent is left untouched.
bool PrintedPercent(std::int64_t printed, std::int64_t total, std::int64_t& percent) {
    if (total == 0) return false;
    percent = printed * 100 / total;
    return true;
}

void ShowPrintingStatus(QVFwidget* status, bool remotePage) {
    if (!status) return;
    char text[128];
    switch (JobState.load()) {
        case 0: status->Printf("%s", remotePage && IdleSpittingActive.load() ? "<Spitting>" : "<Ready>"); break;
        case 1: status->Printf("%s", "<Starting print job...>"); break;
        case 2: {
            const std::int64_t expected = JobDataExpected.load();
            if (expected == 0) break;
            // More data than expected still reads 100: 1100 of 1000 gives 110, which is cut to
            // 100.
            const std::int64_t percent = std::min<std::int64_t>(100, JobDataReceived.load() * 100 / expected);
            std::snprintf(text, sizeof text, "<Receiving data>: %lld %%", static_cast<long long>(percent));
            status->Printf("%s", text);
            break;
        }
        case 3: break;
        case 4: status->Printf("%s", "<Warming up inks...>"); break;
        case 5: {
            // Cleaning wins over spitting when both are active, and either one replaces the
            // percentage.
            const char* running = !remotePage                 ? nullptr
                                  : IdleCleaningActive.load() ? "<Cleaning>"
                                  : IdleSpittingActive.load() ? "<Spitting>"
                                                              : nullptr;
            if (running) {
                // Even counts show the text and odd ones blank it. The count moves on ticks, so
                // updates between ticks keep the phase.
                if (PrintingPageUpdates % 2 == 0)
                    status->Printf("%s...", running);
                else
                    status->Printf("%s", "");
                break;
            }
            std::int64_t percent = 0;
            const JobDisplay shown = printengine::JobShown();
            if (!PrintedPercent(shown.passesPrinted, shown.totalSwathes, percent)) break;
            std::snprintf(text, sizeof text, "<Printing>: %lld %%", static_cast<long long>(percent));
            status->Printf("%s", text);
            break;
        }
        case 6: status->Printf("%s", "<Aborting...>"); break;
        default: break;
    }
}

void AddPrintingStatusRow(QVFpage* target, bool dryerPanel, double y) {
    if (dryerPanel)
        target->AddControl(1, 0, 0, 1, 1, 5, 0.75, nullptr, UI_KIND_LABEL | UI_LEFT_FIT | UI_FONT_BIG | UI_SHADOW,
                           ID_STATUS, "ID_STATUS", "");
    else
        target->AddControl(1, 0, 0, 1, y, 5, 1, nullptr, UI_KIND_LABEL | UI_LEFT_FIT | UI_FONT_HUGE | UI_SHADOW,
                           ID_STATUS, "ID_STATUS", "");
}
