#pragma once
// "Passwords2": who is logged in, login and logout, the logged-in user's password, the take-over of a newer
// administrators list from the removable drive, the add-user buttons (carried out by the main window) and the
// access options. Users and logins belong to the framework's application object; the page only calls it.
#include <string>

#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_Passwords2 : public QVFpage {
public:
    static constexpr const char* kAdminsImport = "D:/admins.dat";

    UI_PAGE_Passwords2() : QVFpage("Passwords2") {}
    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The name the page shows for an access level; empty for none.
    static const char* LevelName(int level);
    // Reads the drive's administrators file once, checks those bytes and, when they hold a newer list with a
    // right CRC, replaces the administrators list with them; false (logged) otherwise.
    static bool TakeOverAdmins();

private:
    void changePassword();
};
