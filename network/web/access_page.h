#pragma once
// User administration from the browser: accounts of the levels the requester holds, the machine-side login
// and the two switches that turn web authentication off.
#include <string>

#include "network/http/qvfhttpresource.h"

class QVF_HTTP_HTML_AccessControl : public QVFhttpresource {
public:
    static constexpr int kUserNameMax = 47;
    // The users list holds levels 1 to 3; the administrators list 4 and 5.
    static constexpr int kHighestUserLevel = 3;
    // The switches turn authentication off machine-wide.
    static constexpr int kToggleLevel = kHttpQvAdmin;
    static constexpr const char* kHttpSwitch = "QVF.DisableHTTPAuthentication";
    static constexpr const char* kXmlSwitch = "QVF.DisableXMLauthentication";

    int Serve(HttpRequest& request) override;

    // Names go into a script on the page: letters, digits, blank, '.', '_' and '-' only.
    static bool IsValidUserName(const std::string& name);

private:
    int action(HttpRequest& request, std::string& alert);
    void page(const HttpRequest& request);
};
