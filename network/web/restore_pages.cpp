/*
 * Restores a backup in two requests. The selection page cuts the file out of the multipart body,
 * unpacks it to prove it is a backup, stores the raw bytes under a generated name and lists the
 * entries as checkboxes. The form then posts that name and the ticked entry indexes to the restore
 * page, which finds the file again through RestoreUploads::PathOf, hands it to the application and
 * deletes it. The folder of stored uploads is the only state the two pages share, and each of them
 * clears expired files before doing anything else.
 */
#include "network/web/restore_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <vector>

#include "frameworklib/core/app/language_table.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/backup/backup_image.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/ui/monitors/monitor_document.h"
#include "network/web/framework_web.h"

namespace fs = std::filesystem;

namespace {

// Copies the state of a section's toggle box to the checkboxes that share the name passed as
// field.
constexpr const char* kCheckAllScript =
    "function checkAll(toggle, field)\r\n{\r\n    for (i = 0; i < field.length; i++)\r\n"
    "\t     field[i].checked = toggle.checked ;\r\n}\r\n";
constexpr int kResultRestart = 7;

// A name Store could have made: digits, an optional '-' and digits, the extension.
bool isUploadName(const std::string& name) {
    // The name comes back from the browser, so it is held to the exact pattern of Store. With only
    // digits and one dash before the extension, it can hold no '/' or ".." that would lead out of
    // the folder.
    const std::string_view extension = RestoreUploads::kExtension;
    // The <= also refuses a name that is nothing but the extension.
    if (name.size() <= extension.size() || name.compare(name.size() - extension.size(), extension.size(),
                                                        extension.data()) != 0)
        return false;
    const std::string_view stem(name.data(), name.size() - extension.size());
    bool dash = false;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        const char c = stem[i];
        // The dash must stand between other characters: "1700000000-1.bkfile" passes, while
        // "-1.bkfile" and "1-.bkfile" do not.
        if (c == '-' && !dash && i > 0 && i + 1 < stem.size()) {
            dash = true;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The data of the upload's first part, up to the delimiter that closes it; false when it is cut short.
bool uploadedPart(const HttpRequest& request, const char*& data, std::size_t& size) {
    if (!request.partData || !request.body || request.boundary[0] == 0) return false;
    const char* body = request.body.get();
    const char* end = body + request.contentLength;
    // partData has to point into the body, or the length computed for the search below would be
    // meaningless.
    if (request.partData < body || request.partData > end) return false;
    // In a multipart body the line break before the boundary belongs to the delimiter, so it is
    // not counted as file data.
    const std::string delimiter = std::string("\r\n--") + request.boundary;
    // The upload is binary and may contain zero bytes, which would stop a string search; memmem
    // goes by length.
    const char* close = static_cast<const char*>(
        memmem(request.partData, static_cast<std::size_t>(end - request.partData), delimiter.data(), delimiter.size()));
    if (!close) return false;
    data = request.partData;
    size = static_cast<std::size_t>(close - request.partData);
    return true;
}

// The format must contain exactly one %s, for text.
void log(const char* format, const char* text) { EventLogger::Instance().Printf(0, format, text); }

}  // namespace

std::string RestoreUploads::Store(const void* data, std::size_t size) {
    std::error_code ec;
    // The error is not examined here: if the folder cannot be made, the open below fails and Store
    // returns an empty name.
    fs::create_directories(kFolder, ec);
    const long long now = static_cast<long long>(std::time(nullptr));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Uploads in the same second get a counter: "1700000000.bkfile", then
        // "1700000000-1.bkfile", and so on for up to 1000 names.
        std::string name = attempt == 0 ? std::to_string(now) : std::to_string(now) + "-" + std::to_string(attempt);
        name += kExtension;
        const std::string path = std::string(kFolder) + "/" + name;
        // O_EXCL makes checking and creating one step, so two uploads cannot end up in the same
        // file. Mode 0600 leaves the backup readable by its owner only.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a name already taken is worth another attempt; any other error would come back
            // with the next name too.
            if (errno == EEXIST) continue;
            return {};
        }
        const char* bytes = static_cast<const char*>(data);
        std::size_t written = 0;
        // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
        // from what has been written.
        while (written < size) {
            const ssize_t n = ::write(fd, bytes + written, size - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        // Some write errors are reported only by close, so its result counts as well; an
        // incomplete file is removed rather than left for a later restore.
        const bool closed = ::close(fd) == 0;
        if (written == size && closed) return name;
        ::unlink(path.c_str());
        return {};
    }
    return {};
}

std::string RestoreUploads::PathOf(const std::string& name) {
    // The name is checked before it becomes part of a path.
    if (!isUploadName(name)) return {};
    const std::string path = std::string(kFolder) + "/" + name;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link under a matching name is not
    // accepted as an upload.
    return fs::is_regular_file(fs::symlink_status(path, ec)) ? path : std::string{};
}

void RestoreUploads::RemoveExpired() {
    std::error_code ec;
    const auto limit = fs::file_time_type::clock::now() - kKeep;
    // If the folder does not exist yet, the error code leaves the iterator at its end and nothing
    // happens.
    for (const auto& entry : fs::directory_iterator(kFolder, ec)) {
        std::error_code e;
        const std::string name = entry.path().filename().string();
        // Files whose names Store could not have made are left alone.
        if (!isUploadName(name) || !entry.is_regular_file(e)) continue;
        // A failed time query returns the smallest time, which would look expired; testing e keeps
        // such a file.
        if (entry.last_write_time(e) < limit && !e) fs::remove(entry.path(), e);
    }
}

int QVF_HTTP_HTML_Parameters_RestoreSelection::Serve(HttpRequest& request) {
    RestoreUploads::RemoveExpired();
    SetScript(kCheckAllScript);

    std::string error;
    std::unique_ptr<backup::BackupImage> image;
    const char* data = nullptr;
    std::size_t size = 0;
    if (!uploadedPart(request, data, size)) {
        error = "The upload is incomplete.";
    } else {
        // The application's own unpacking is preferred; the plain library function serves when
        // there is no application object.
        QVFapp* app = QVFapp::Instance();
        image = app ? app->UnpackBackup(data, size, error) : backup::UnpackBackup(data, size, error);
        if (!image && error.empty()) error = "The file is not a backup.";
    }
    std::string stored;
    if (image) {
        // The bytes are stored as received, not as unpacked, so the restore page works from the
        // same file and the indexes in the form keep their meaning.
        stored = RestoreUploads::Store(data, size);
        if (stored.empty()) error = "Cannot create storage file.";
    }

    Container("root", "fluid");
    if (!image || stored.empty()) {
        log("Restore selection refused: %s", error.c_str());
        // Both failures, a bad upload and a failed store, end here with one message and no form.
        Alert("danger", "Restore error!", monitordoc::HtmlText(StripAngleBrackets(error)).c_str());
        Printf("</div>\r\n</body>\r\n");
        EndHtml();
        return kHttpSend;
    }

    char created[kDateTimeBufferSize];
    FormatDateTime(created, DT_DATE | DT_TIME, image->header.created, 0);
    const std::string brand =
        "Restore from backup: " + monitordoc::HtmlText(backup::headerName(image->header)) + " " + created;
    Navbar(brand.c_str(), nullptr, nullptr);
    Printf("<div class=\"form-group\">\r\n");
    // The button lies outside the form and therefore submits it by its name, "restore".
    Printf("<input type=\"button\" class=\"form-control btn-default\" name=\"Restore\" value=\"Restore\" "
           "onClick=\"document.restore.submit()\">\r\n");
    Printf("</div>\r\n");
    Navbar(nullptr);
    Printf("<form name=\"restore\" action=\"restore\" method=\"POST\">\r\n");
    Printf("<div class=\"row\">\r\n");
    Printf("<div class=\"col-xs-4\">\r\n");
    int section = 0;
    // Tells whether a section's panel is still open and needs its closing div before the next
    // section, a column break or the end of the list.
    bool open = false;
    // Entries whose path starts with '[' are layout marks: TITLE starts a section with a toggle
    // box, COLUMN starts a new column. Other named entries become checkboxes, except
    // kProtectedFile, which gets none. The checkbox's value is the entry's index in the image, and
    // its name carries the section number, so the toggle can reach it.
    for (std::size_t index = 0; index < image->entries.size(); ++index) {
        const backup::BackupEntry& entry = image->entries[index];
        const std::string path = backup::entryPath(entry);
        const std::string label = monitordoc::HtmlText(backup::entryTitle(entry));
        if (!path.empty() && path[0] == '[' && path.find("TITLE") != std::string::npos) {
            if (open) Printf("</div>\r\n");
            ++section;
            char heading[512];
            std::snprintf(heading, sizeof heading,
                          "<input type=\"checkbox\" name=\"toggle_%d\" value=\"Toggle\" onClick=\"checkAll("
                          "document.restore.toggle_%d, document.restore.section_%d)\">&nbsp;%s",
                          section, section, section, label.c_str());
            Panel(heading);
            open = true;
        } else if (!path.empty() && path[0] == '[' && path.find("COLUMN") != std::string::npos) {
            if (open) Printf("</div>\r\n");
            open = false;
            Printf("</div><div class=\"col-xs-4\">\r\n");
        } else if (!path.empty() && path != backup::kProtectedFile) {
            Printf("&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<input type=\"checkbox\" name=\"section_%d\" "
                   "value=\"%d\">&nbsp;%s<br>\r\n",
                   section, static_cast<int>(index), label.c_str());
        }
    }
    if (open) Printf("</div>\r\n");
    Printf("</div>\r\n");
    Printf("</div>\r\n");
    // Carries the stored file's plain name, without its folder, to the restore page.
    Printf("<input type=\"hidden\" name=\"restore_path\" value=\"%s\">\r\n", stored.c_str());
    Printf("</form>\r\n");
    Printf("</div>\r\n</body>\r\n");
    EndHtml();
    return kHttpSend;
}

int QVF_HTTP_HTML_Parameters_Restore::Serve(HttpRequest& request) {
    RestoreUploads::RemoveExpired();
    std::string name;
    // One byte per entry index, zero for not selected; an index of kMaxEntries or more is ignored.
    std::vector<std::uint8_t> selection(kMaxEntries, 0);
    // Checkboxes of a section share one name, so the arguments are walked one by one instead of
    // being looked up by name. A value of "12" sets selection[12]; "12a" sets nothing.
    for (int i = 0; i < request.argumentCount; ++i) {
        const HttpArgument& argument = request.arguments[i];
        if (!argument.name || !argument.value) continue;
        if (std::strstr(argument.name, "restore_path")) name = argument.value;
        if (std::strstr(argument.name, "section_")) {
            char* end = nullptr;
            errno = 0;
            const long index = std::strtol(argument.value, &end, 10);
            // Only whole numbers naming an entry select one.
            if (end != argument.value && *end == 0 && errno == 0 && index >= 0 && index < kMaxEntries)
                selection[static_cast<std::size_t>(index)] = 1;
        }
    }

    const std::string path = RestoreUploads::PathOf(name);
    std::string reason;
    bool restored = false;
    if (path.empty()) {
        reason = "The restore file is unknown or has expired.";
        log("Restore refused: unknown upload '%s'", name.c_str());
    } else {
        QVFapp* app = QVFapp::Instance();
        restored = app && app->RestoreBackup(path, selection, reason);
        if (!app) reason = "No application.";
        std::error_code ec;
        // The upload is deleted whether the restore succeeded or not, so posting the same form
        // again reports an unknown file.
        fs::remove(path, ec);
    }

    Container("root", "fluid");
    if (restored) {
        Alert("success", "Restore completed succesfully.", "Restarting...");
        // Asked for only after a successful restore; the rest of the page is still written after
        // this call.
        EndPanelLoop(kResultRestart);
    } else {
        Alert("danger", "Restore failed!", monitordoc::HtmlText(StripAngleBrackets(reason)).c_str());
    }
    Printf("</div>\r\n</body>\r\n");
    EndHtml();
    return kHttpSend;
}
