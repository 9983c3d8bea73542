// What the pages ask of the main panel: the yes/no and picture boxes, the jog bar; and dropped backup files.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfmsgbox.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/skin_image.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "state/command_ids.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"

namespace {

// Puts up the panel's question and picture boxes, builds the jog keys onto a page, and turns a
// dropped backup file into a parameter restore. The box calls block on the message box and hand
// back its outcome, and the drop handler uses the same yes/no box before it touches any parameter.
// A restore runs in a fixed order: name check, idle check, question, restore, then the end of the
// modal loop with a result that tells the caller about it. Each refusal except a plain No is
// logged.
constexpr const char* kRestoreQuestion = "<Restore parameters from the dropped file?>";

void mainLog(const std::string& line) {
    KvrApp* app = KvrApp::Instance();
    EventLogger::Instance().Printf(app ? app->LogSource(KvrApp::LogMain) : 0, "%s", line.c_str());
}

// A parameter backup's name ends in one of the backup extensions, in any case.
bool isBackupName(const std::string& name) {
    // Works on a lowered copy, so "JOB.YQX" passes: 7 characters, of which the last 4 are compared
    // from position 3. The name must be longer than the extension, so a bare ".yqx" is refused.
    std::string lower(name);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // accented letters can give as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto endsWith = [&](const char* ext) {
        const std::size_t n = std::char_traits<char>::length(ext);
        return lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0;
    };
    return endsWith(".yqx") || endsWith(".yqbk");
}

}  // namespace

// Yes is button index 1 in kButtons, so every other return value counts as No. The order of the
// buttons and this comparison must change together.
bool KvrPanel::AskYesNo(const char* text) {
    static const char* const kButtons[] = {"<No>  ", "<Yes>  ", nullptr};
    static const char* const kIcons[] = {"QVF/Icon_Cancel[40,40]", "QVF/Icon_OK[40,40]", nullptr};
    panelcall::Record("AskYesNo(%s)", text ? text : "");
    return MessageBox(text ? text : "", kButtons, kIcons) == 1;
}

// Appends each entry of the null-terminated list on a line of its own below the text. A null list
// or null text adds nothing, and without an image spec the box has no picture.
void KvrPanel::ShowImageMessage(const char* text, const char* const* list, const char* imageSpec, int x, int y) {
    static const char* const kButtons[] = {"Ok", nullptr};
    std::string message = text ? text : "";
    for (const char* const* line = list; line && *line; ++line) message += std::string("\n") + *line;
    // The picture is the box's alone: loaded outside the shared cache and freed when the box closes.
    CBitmap* image = imageSpec && *imageSpec ? LoadSkinBitmap(imageSpec, false, true) : nullptr;
    MessageBoxImage() = image;
    ImageBox(message.c_str(), kButtons, nullptr, x, y);
    // The shared pointer is cleared before the bitmap is deleted, so it never refers to freed
    // memory.
    MessageBoxImage() = nullptr;
    delete image;
}

// Lays the keys out on a grid of three columns of width w and three rows from y. With x = 2 and w
// = 1.5 the columns start at 2, 3.5 and 5, and the small forward key at 5.75 ends flush with the
// right edge at 6.5.
void KvrPanel::AddJogButtons(QVFpage* page, double x, double y, double w, bool withFeed) {
    if (!page) return;
    constexpr std::uint32_t kJog = UI_BUTTON | UI_MOMENTARY;
    constexpr std::uint32_t kFeedKey = UI_BUTTON | 1;  // green indicator
    // Read once, while the keys are being added: during a feed the two vertical arrows give way to
    // the feed speed keys, but only on a bar that has feed keys.
    const bool feeding = CTRL_GetStatus(ctrl_status::kMediaFeeding) != 0;
    if (feeding && withFeed) {
        page->AddControl(1, 0, 0, x + w, y, w, 1, "Icon_more", kJog, ID_MEDIA_FEED_SPEED_MORE,
                         "ID_MEDIA_FEED_SPEED_MORE", "");
        page->AddControl(1, 0, 0, x + w, y + 2, w, 1, "Icon_less", kJog, ID_MEDIA_FEED_SPEED_LESS,
                         "ID_MEDIA_FEED_SPEED_LESS", "");
    } else {
        page->AddControl(1, 0, 0, x + w, y, w, 1, "Arrow_up", kJog, ID_UP, "ID_UP", "");
        page->AddControl(1, 0, 0, x + w, y + 2, w, 1, "Arrow_down", kJog, ID_DOWN, "ID_DOWN", "");
    }
    page->AddControl(1, 0, 0, x, y + 1, w, 1, "Arrow_left", kJog, ID_LEFT, "ID_LEFT", "");
    page->AddControl(1, 0, 0, x + 2 * w, y + 1, w, 1, "Arrow_right", kJog, ID_RIGHT, "ID_RIGHT", "");
    page->AddControl(1, 0, 0, x + w, y + 1, w, 1, "Icon_Home", UI_BUTTON | UI_CENTER | UI_FONT_MEDIUM, ID_HOME,
                     "ID_HOME", "");
    if (!withFeed) return;
    if (!ModelTraits().forwardFeedOnly)
        page->AddControl(1, 0, 0, x, y, 0.75, 0.75, "Arrow_up_small", kFeedKey, ID_MEDIA_FEED_REV, "ID_MEDIA_FEED_REV", "");
    page->AddControl(1, 0, 0, x + 3 * w - 0.75, y + 2.25, 0.75, 0.75, "Arrow_down_small", kFeedKey, ID_MEDIA_FEED_FWD,
                     "ID_MEDIA_FEED_FWD", "");
}

void KvrPanel::OnDropFiles(HDROP drop) {
    char buffer[kDropNameMax + 1] = {};
    const UINT length = DragQueryFile(drop, 0, buffer, sizeof buffer);
    // The name is already copied, so the handle is released here, ahead of every early return.
    DragFinish(drop);
    const std::string name(buffer);
    if (length == 0) return;
    if (length > kDropNameMax) {
        mainLog("Dropped file ignored: its name is longer than 260 characters (" + name + "...)");
        return;
    }
    if (!isBackupName(name)) {
        mainLog("Dropped file ignored: not a parameter backup (" + name + ")");
        return;
    }
    // The restore rewrites the parameter files under a running job: refused until the machine is idle.
    if (JobState.load() != printengine::kJobNone) {
        mainLog("Dropped backup not restored: a job is active (" + name + ")");
        return;
    }
    if (!AskYesNo(kRestoreQuestion)) return;
    // A missing application leaves the error text empty, which is why the log line below has its
    // own wording for that case.
    KvrApp* app = KvrApp::Instance();
    std::string error;
    if (!app || !app->RestoreBackup(name, {}, error)) {
        mainLog("Dropped backup not restored: " + (error.empty() ? std::string("no application") : error));
        return;
    }
    mainLog("Parameters restored from " + name);
    // The program starts again on the restored files.
    panelcall::Record("EndModalLoop(%d)", KvrApp::kResultRestored);
    EndModalLoop(KvrApp::kResultRestored);
}
