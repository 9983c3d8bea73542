#pragma once
// The panel's password login: the operator types a password on the keyboard; the service password of the
// day or a registered user's or administrator's password logs in, anything else logs out.
#include <ctime>
#include <functional>
#include <string>

class QVFpanel;

constexpr const char* kServiceUserName = "QVserv";
constexpr int kServiceAccessLevel = 3;

// The service password of the local date in t: 9 to 11 characters that change every day.
std::string ServicePasswordOfTheDay(const std::tm& t);

// The clock logins read (time(nullptr) while none is set); tests set their own.
void SetLoginClock(std::function<std::time_t()> clock);

// Asks for the password and logs in or out; a cancelled keyboard changes nothing.
void LoginDialog(QVFpanel& panel);
// Makes the login's parameter; done at start-up so that no login touches the parameter registry later.
void PrepareLoginDialog();
