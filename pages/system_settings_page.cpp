/*
 * Shows language, network, clock and skin settings as rows of a label and an editable value, and
 * applies an edit when the command of its field arrives. Update prints the running clock into the
 * date and time fields, so their parameters serve only to carry a typed value to OnCommand. That
 * value is taken out, merged with the current clock by DateEditTime or TimeEditTime and handed to
 * setClock. Changes of address, mask or connection type restart the network instead.
 */
#include "pages/system_settings_page.h"

#include <ctime>

#include "app/panel/kvr_panel.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/skin.h"
#include "machine/machine_env.h"
#include "network/rip/netw_ports.h"
#include "pages/page_helpers.h"
#include "pages/unit_calls.h"

namespace {

constexpr int kMenuEntry = 226;
constexpr int kFirstLabelId = 1623;
constexpr int kAddressId = 229, kMaskId = 230, kConnectionId = 1455, kSkinId = 234;
constexpr int kSkinLevel = 5;
constexpr std::int64_t kDay = 86400;
constexpr std::uint32_t kLabelStyle = UI_KIND_LABEL | UI_FONT_MEDIUM | UI_RIGHT;
constexpr std::uint32_t kValueStyle = UI_KIND_VALUE | UI_FONT_NONE | UI_LEFT;
constexpr const char* kRipWarning = "<The RIP connection is closed|and its print job is aborted>";

// One line of the page; extra holds style bits added to the value control only.
struct Row {
    const char* label;
    int id;
    const char* idName;
    std::uint32_t extra = 0;
};
// The order here is the order on the page, since DeclareControls walks the table from top to
// bottom.
constexpr Row kRows[] = {
    {"<Language>", 227, "ID_LANGUAGE"},
    {"<Printer name>", 228, "ID_PRINTERNAME"},
    {"<IP address>", kAddressId, "ID_IPADDRESS"},
    {"<Network mask>", kMaskId, "ID_NETMASK"},
    {"<Gateway>", 231, "ID_GATEWAY"},
    {"<Connection type>", kConnectionId, "ID_VLUXTOR", UI_LEVEL(4)},
    {"<Current date>", UI_PAGE_SystemSettings::kDateId, "ID_DATE"},
    {"<Current time>", UI_PAGE_SystemSettings::kTimeId, "ID_TIME"},
    {"<User interface skin>", kSkinId, "ID_SKIN"},
};

// Without a panel the level is 0, which is below kSkinLevel and leaves the skin row out.
int accessLevel() {
    const QVFpanel* panel = QVFpanel::Instance();
    return panel ? panel->AccessLevel() : 0;
}

// The embedded edition shows UTC because its edits are stored as UTC too: a typed 12:00 reads back
// as 12:00. Elsewhere the clock cannot be set here and local time is shown.
std::tm shownTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (IsEmbeddedEdition())
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    return tm;
}

// Takes the edited value and empties the field's parameter (the field shows the clock, not the parameter).
std::int64_t takeValue(int id) {
    QVFparm* parm = QVFparm::GetById(id);
    if (!parm) return 0;
    // Read before the text is emptied, as that would lose the typed value. A missing parameter
    // yields 0.
    const auto value = static_cast<std::int64_t>(parm->Value());
    parm->SetText("", false);
    return value;
}

bool setClock(const char* what, std::int64_t utc) {
    // Recorded before the attempt, so a refused change is recorded as well.
    PageRecordCall("SetSystemClock(" + std::to_string(utc) + ")");
    std::int32_t error = 0;
    if (SetSystemClock(utc, 0, &error)) return true;
    PageLog("%s: SetSystemTime() failed err=%d", what, error);
    return false;
}

}  // namespace

std::int64_t UI_PAGE_SystemSettings::DateEditTime(std::int64_t value, std::int64_t nowUtc) {
    // The field made the value from the typed day with the local calendar: split it the same way, so the day
    // typed is the day set whatever the zone and the hour.
    const std::time_t typed = static_cast<std::time_t>(value);
    std::tm day{};
    localtime_r(&typed, &day);
    std::tm when{};
    // Only the day is copied; the hours stay 0, so timegm gives midnight UTC of the typed day.
    when.tm_year = day.tm_year;
    when.tm_mon = day.tm_mon;
    when.tm_mday = day.tm_mday;
    // The second modulo keeps the result within 0 to 86399 for a negative time too: -1 gives
    // 86399. With 100000 as the current time, 13600 seconds are carried over to the new day.
    const std::int64_t ofDay = ((nowUtc % kDay) + kDay) % kDay;
    return static_cast<std::int64_t>(timegm(&when)) + ofDay;
}

// Keeps the current UTC day and replaces the time within it. A v of 45296 adds 43200 + 2040 + 56,
// which is 12:34:56. Hours are not wrapped, so 86400 or more runs into the next day.
std::int64_t UI_PAGE_SystemSettings::TimeEditTime(std::int64_t v, std::int64_t nowUtc) {
    const std::int64_t day = nowUtc - ((nowUtc % kDay) + kDay) % kDay;
    return day + (v / 3600) * 3600 + ((v / 60) % 60) * 60 + v % 60;
}

void UI_PAGE_SystemSettings::DeclareControls(QVFpage* target) {
    ClearControls();
    EmbedPage("MenuSettings", kMenuEntry);
    double y = 0.7;
    int labelId = kFirstLabelId;
    for (const Row& row : kRows) {
        // Skipped before y and labelId move on, so a hidden row leaves neither a gap on the page
        // nor one in the label ids.
        if (row.id == kSkinId && accessLevel() < kSkinLevel) continue;
        target->AddControl(1, 0, 0, 1.45, y, 3.0, 0.55, nullptr, kLabelStyle, labelId++, "label++", row.label);
        target->AddControl(1, 0, 0, 4.5, y, 2.0, 0.55, nullptr, kValueStyle | row.extra, row.id, row.idName,
                           row.label);
        y += 0.7;
    }
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_SystemSettings::Update(bool) {
    const std::tm tm = shownTime(qvf::control::WallClockSeconds());
    char date[16], time[16];
    std::strftime(date, sizeof date, "%d/%m/%Y", &tm);
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    FindWidget(kDateId)->Printf("%s", date);
    FindWidget(kTimeId)->Printf("%s", time);
}

void UI_PAGE_SystemSettings::restartNetwork() {
    if (NETW_IsRipConnected()) {
        static const char* const kOk[] = {"Ok", nullptr};
        // The box offers only Ok and its result is not used: it announces the restart, which
        // follows in either case.
        if (QVFpanel* panel = QVFpanel::Instance()) panel->MessageBox(kRipWarning, kOk);
    }
    PageRecordCall("NETW_Start()");
    NETW_Start();
}

bool UI_PAGE_SystemSettings::OnCommand(int id, bool down) {
    // Edits take effect on release; a press goes to the common handling.
    if (down) return OnUnhandledCommand(id, down);
    switch (id) {
        case kAddressId:
        case kMaskId:
        case kConnectionId:
            restartNetwork();
            return true;
        case kSkinId: {
            QVFparm* skin = QVFparm::Find("Settings.Skin");
            const std::string name = skin ? skin->TextCopy(false) : std::string();
            SelectSkin(name.c_str(), true);
            // Follows SelectSkin, so that the status LEDs are loaded with the new skin already
            // chosen.
            if (KvrPanel* panel = KvrPanel::Instance()) panel->LoadStatusLeds();
            return true;
        }
        case kDateId: {
            if (!IsEmbeddedEdition()) return true;
            // The value is looked at first, because 0 means no date was entered and must not set
            // the clock to 1970. takeValue is then called just to empty the field's parameter.
            const std::int64_t value = static_cast<std::int64_t>(ParmValueById(kDateId));
            if (value == 0) return true;
            takeValue(kDateId);
            setClock("ID_DATE", DateEditTime(value, qvf::control::WallClockSeconds()));
            return true;
        }
        case kTimeId: {
            if (!IsEmbeddedEdition()) return true;
            // No test for 0 here, unlike the date: 0 is midnight and a valid entry.
            const std::int64_t v = takeValue(kTimeId);
            PageLog("ID_TIME: %d", static_cast<int>(v));
            setClock("ID_TIME", TimeEditTime(v, qvf::control::WallClockSeconds()));
            return true;
        }
        default:
            return OnUnhandledCommand(id, down);
    }
}
