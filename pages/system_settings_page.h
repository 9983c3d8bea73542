#pragma once
// "SystemSettings": language, printer name, the network port's address, mask and gateway, the auxiliary
// unit's connection type, the system date and time and (for developers) the skin. Network edits restart the
// network services, a skin edit reloads the skin, date and time edits set the computer's clock on the
// embedded edition, which keeps it in UTC.
#include <cstdint>

#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_SystemSettings : public QVFpage {
public:
    static constexpr int kDateId = 232, kTimeId = 233;

    UI_PAGE_SystemSettings() : QVFpage("SystemSettings") {}
    void DeclareControls(QVFpage* target) override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The clock's new UTC time for a date edit: the edited value (the typed date's local midnight, as the date
    // field makes it) gives the day, the running clock (UTC seconds) the time of day.
    static std::int64_t DateEditTime(std::int64_t value, std::int64_t nowUtc);
    // The same for a time edit: seconds of the day v on the running clock's (UTC) day.
    static std::int64_t TimeEditTime(std::int64_t v, std::int64_t nowUtc);

private:
    void restartNetwork();
};
