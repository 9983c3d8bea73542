/*
 * Prints each line that dump_errors hands over, then ends the page.
 */
#include "network/web/errors_page.h"

#include <string>

#include "frameworklib/core/app/qvfapp.h"

int QVF_HTTP_DUMP_RegisteredErrorsList::Serve(HttpRequest&) {
    dump_errors([this](const std::string& line) { Printf("%s", line.c_str()); });
    EndHtml();
    return kHttpSend;
}
