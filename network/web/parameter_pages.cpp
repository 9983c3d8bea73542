/*
 * Serves the parameter editor: its page, the parameter list, the backup name and image, and the
 * command that sets a value. The list and the set command both answer with the parameter's own
 * ToJson() text, so the browser reads one form in both cases. Failed backups, unknown names and
 * changed values go to the event log.
 */
#include "network/web/parameter_pages.h"

#include <string>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/parm_store.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "network/web/framework_web.h"

int QVF_HTTP_HTML_Parameters::Serve(HttpRequest&) {
    SetBodyFromFile(LoadWebFile("parms.html"));
    return kHttpSend;
}

int QVF_HTTP_JSON_Parameters_List::Serve(HttpRequest&) {
    BeginResponse("application/json");
    OpenObject("ParameterList");
    OpenArray("parms");
    bool first = true;
    for (QVFparm* parm : ParmStore::instance().nameIndex) {
        // The first null entry ends the list.
        if (!parm) break;
        if (!first) Printf(",\r\n");
        first = false;
        // This text bypasses the document writer, so the commas are placed by hand and
        // MarkHasItems() tells the writer afterwards whether the array got entries.
        Printf("%s", parm->ToJson().c_str());
    }
    MarkHasItems(!first);
    CloseElement();
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_JSON_Parameters_BackupInfo::Serve(HttpRequest&) {
    std::string extensions;
    const std::string name = EncodedBackupName(true, &extensions);
    BeginResponse("application/json");
    OpenObject("BackupName");
    WriteText("name", name.c_str());
    WriteText("extension", extensions.c_str());
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_BINARY_Parameters_Backup::Serve(HttpRequest&) {
    QVFapp* app = QVFapp::Instance();
    auto image = app ? app->BuildBackup() : nullptr;
    const std::vector<std::uint8_t> bytes = image ? backup::BackupImageBytes(*image) : std::vector<std::uint8_t>{};
    // A missing application, a failed build and an empty image all end here as an error, so no
    // empty file is offered as a backup.
    if (bytes.empty()) {
        EventLogger::Instance().Printf(0, "Backup download: no backup image could be built");
        return kHttpError;
    }
    BeginResponse("application/octet-stream");
    SetBody(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    return kHttpSend;
}

int QVF_HTTP_CMD_Parameters_Set::Serve(HttpRequest& request) {
    if (request.argumentCount == 0) return kHttpNotHandled;
    // Only the first argument counts: "a=1&b=2" sets a and ignores b.
    const HttpArgument& argument = request.arguments[0];
    QVFparm* parm = QVFparm::Find(argument.name);
    // Unknown names land on the fallback object: nothing is set and the request ends as not found.
    if (!parm || parm == &ParmFallback) {
        EventLogger::Instance().Printf(0, "set_parm: unknown parameter '%s'", argument.name);
        return kHttpNotHandled;
    }
    // The old value must be put into text before SetText() replaces it. The log line and the
    // answer then read the value back from the parameter, so they show what it holds and not what
    // was sent.
    const std::string before = std::string(parm->Name()) + " changed from " + parm->TextCopy() + " to";
    parm->SetText(argument.value, true);
    EventLogger::Instance().Printf(0, "%s %s", before.c_str(), parm->TextCopy().c_str());
    NotifyParameterChanged();
    BeginResponse("application/json");
    Printf("%s", parm->ToJson().c_str());
    return kHttpSend;
}
