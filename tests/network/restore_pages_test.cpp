// Restore from an uploaded backup: the selection page, the restore request, and what is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "network/web/restore_pages.h"
#include "web_fixture.h"

namespace {

using namespace webtest;
namespace fs = std::filesystem;

// Builds a backup image, uploads it through the real page and follows the stored file by the name
// that the page hands back. The fixture's `app` records the restore calls and can be told to
// refuse them.
class RestorePages : public WebFixture {
protected:
    // A backup image written by the tests' own backup writer.
    std::string makeBackup() {
        // Entries are numbered from 0 and headings and column breaks count too: admins.dat is 1,
        // users.dat 2, Web.par 4 and Media/a.med 7. The checkbox values on the page are these
        // numbers, so inserting an entry shifts the expected values in the tests.
        const auto spec = dir / "spec.json";
        qvtest::writeFile(spec, R"({"name": "Pelor", "created": 1767261600, "entries": [
            {"path": "[TITLE]", "title": "Users"},
            {"path": "admins.dat", "title": "Administrators", "data": "0102"},
            {"path": "users.dat", "title": "Users <list>", "data": "0304"},
            {"path": "[TITLE]", "title": "Parameters"},
            {"path": "Web.par", "title": "Web", "data": "41"},
            {"path": "[COLUMN]"},
            {"path": "[TITLE]", "title": "Media"},
            {"path": "Media/a.med", "title": "Cotton", "data": "42"}]})");
        const std::string image = (dir / "upload.qvfbk").string();
        EXPECT_EQ(qvtest::run("/usr/bin/python3 " QV_SOURCE_DIR "/tests/frameworklib/core/backup_tool.py write '" + image + "' '" +
                              spec.string() + "'")
                      .exitCode,
                  0);
        return image;
    }
    // Sends the file as a multipart form field. The default level of 4 is the lowest one the page
    // accepts.
    Reply upload(const std::string& file, int level = 4) {
        return curl("/restore_selection", level, "-F 'backup=@" + file + "'");
    }
    // Takes the name from the hidden field that the restore request must send back. An empty
    // string means that the page offered no restore, so it also serves to detect a refused upload.
    static std::string storedName(const Reply& r) {
        std::smatch m;
        static const std::regex hidden("name=\"restore_path\" value=\"([^\"]*)\"");
        return std::regex_search(r.body, m, hidden) ? m[1].str() : std::string{};
    }
    // With the error code a missing folder gives an empty list instead of an exception. The order
    // of a directory listing is unspecified, which does not matter while the tests expect one name
    // at most.
    static std::vector<std::string> uploads() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(RestoreUploads::kFolder, ec))
            names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(RestorePages, SelectionThenRestoreOfTheChosenSections) {
    Reply page = upload(makeBackup());
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.has("&nbsp;Restore from backup: Pelor ")) << page.body;
    // The administrators entry is left out of the page by path and by title, so a user cannot
    // select it there.
    EXPECT_FALSE(page.has("admins.dat"));
    EXPECT_FALSE(page.has("Administrators"));
    // The number in the box's name is its group and the value is the entry's number. Each heading
    // starts a new group, the column break only opens a new column, and the title "Users <list>"
    // must come out escaped.
    const std::vector<std::string> boxes = {
        "<input type=\"checkbox\" name=\"toggle_1\" value=\"Toggle\" onClick=\"checkAll(document.restore.toggle_1, "
        "document.restore.section_1)\">&nbsp;Users</div>",
        "<input type=\"checkbox\" name=\"section_1\" value=\"2\">&nbsp;Users &lt;list&gt;<br>",
        "<input type=\"checkbox\" name=\"section_2\" value=\"4\">&nbsp;Web<br>",
        "</div><div class=\"col-xs-4\">",
        "<input type=\"checkbox\" name=\"section_3\" value=\"7\">&nbsp;Cotton<br>",
    };
    for (const auto& b : boxes) EXPECT_TRUE(page.has(b)) << b;
    const std::string name = storedName(page);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(uploads(), std::vector<std::string>{name});
    // The stored file must be the upload byte for byte, without any of the multipart framing
    // around it.
    EXPECT_EQ(qvtest::readFile(fs::path(RestoreUploads::kFolder) / name), qvtest::readFile(dir / "upload.qvfbk"));

    // Values outside the entries and broken ones select nothing.
    Reply done = curl("/restore", 4,
                      "--data 'section_1=2&section_2=4&section_2=1024&section_3=-1&section_3=7x&restore_path=" + name +
                          "'");
    ASSERT_EQ(done.status, 200);
    EXPECT_TRUE(done.has("<div class=\"alert alert-success\"><strong>Restore completed succesfully.</strong> "
                         "Restarting...</div>"));
    ASSERT_EQ(app.restores.size(), 1u);
    // Of the six values sent, only 2 and 4 remain: 1024 lies beyond the eight entries, -1 before
    // them, and "7x" is not a number although it starts with a valid one.
    EXPECT_EQ(app.restores[0].selected, (std::vector<int>{2, 4}));
    // The upload must still exist while the restore runs and be gone once the reply is there, as
    // the last check shows.
    EXPECT_TRUE(app.restores[0].fileExisted);
    EXPECT_EQ(results(), std::vector<int>{7});
    EXPECT_TRUE(uploads().empty());
}

// A refused restore reports no result to the application but still deletes the upload, so another
// attempt needs a new upload. The angle brackets in the reason must not reach the page: "<Machine
// is printing>" appears without them.
TEST_F(RestorePages, RefusedRestoreShowsTheReason) {
    app.restoreResult = false;
    app.restoreError = "<Machine is printing>";
    const std::string name = storedName(upload(makeBackup()));
    Reply r = curl("/restore", 4, "--data 'section_1=2&restore_path=" + name + "'");
    EXPECT_TRUE(r.has("<strong>Restore failed!</strong> Machine is printing</div>")) << r.body;
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(uploads().empty());
}

TEST_F(RestorePages, RestorePathMustNameAnUpload) {
    const std::string name = storedName(upload(makeBackup()));
    ASSERT_FALSE(name.empty());
    // The file that the "../" paths aim at. It has the same extension as an upload, so the
    // extension alone must not be enough to accept it.
    qvtest::writeFile("victim.bkfile", "keep");
    // The "%2F" forms turn into slashes when the form is decoded, so the check has to work on the
    // decoded value. Even the absolute path of the real upload is refused, as only a bare name
    // counts; "123.bkfile" looks right but names no stored file.
    for (const std::string& path : std::vector<std::string>{"../victim.bkfile", "..%2Fvictim.bkfile", "%2Fetc%2Fpasswd",
                                   fs::absolute(fs::path(RestoreUploads::kFolder) / name).string(), "123.bkfile",
                                   "", "../x"}) {
        Reply r = curl("/restore", 4, "--data 'section_1=2&restore_path=" + path + "'");
        EXPECT_TRUE(r.has("<strong>Restore failed!</strong>")) << path;
    }
    EXPECT_TRUE(app.restores.empty());
    EXPECT_TRUE(results().empty());
    // None of the refused requests may use up the real upload.
    EXPECT_EQ(uploads(), std::vector<std::string>{name});
    EXPECT_TRUE(fs::exists("victim.bkfile"));
}

// Level 3 is one short on both pages. The empty folder afterwards shows that a refused upload
// leaves no file behind.
TEST_F(RestorePages, SelectionAndRestoreNeedLevelFour) {
    const std::string image = makeBackup();
    EXPECT_EQ(upload(image, 3).status, 401);
    EXPECT_EQ(upload(image, 0).status, 401);
    EXPECT_EQ(curl("/restore", 3, "--data 'restore_path=1.bkfile'").status, 401);
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(app.restores.empty());
}

TEST_F(RestorePages, UploadsThatAreNoBackupAreNotStored) {
    qvtest::writeFile(dir / "text.qvfbk", "just some text\n");
    // 20 MiB stays below the 64 MiB that the parser allows for a body, so the content and not the
    // size has to be the reason for the refusal.
    qvtest::writeFile(dir / "big.qvfbk", qvtest::randomBytes(20 * 1024 * 1024, 3));
    const std::string image = makeBackup();
    const std::string full = qvtest::readFile(image);
    qvtest::writeFile(dir / "short.qvfbk", full.substr(0, full.size() / 2));
    const std::string boundary = "XyZ";
    // Written by hand rather than by curl, so that the closing delimiter can be left off. The
    // delimiter in the body is the boundary with two dashes in front: "--XyZ".
    const std::string part = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"a.qvfbk\"\r\n\r\n" + full;
    qvtest::writeFile(dir / "cut.body", part);  // no closing delimiter
    // Differs from the cut body only by the closing delimiter.
    qvtest::writeFile(dir / "whole.body", part + "\r\n--" + boundary + "--\r\n");

    struct Case {
        std::string name;
        std::string extra;
    };
    const std::vector<Case> cases = {
        {"text", "-F 'backup=@" + (dir / "text.qvfbk").string() + "'"},
        {"20 MB of noise", "-F 'backup=@" + (dir / "big.qvfbk").string() + "'"},
        {"half an image", "-F 'backup=@" + (dir / "short.qvfbk").string() + "'"},
        {"cut short", "-H 'Content-Type: multipart/form-data; boundary=" + boundary + "' --data-binary '@" +
                          (dir / "cut.body").string() + "'"},
        {"no boundary", "-H 'Content-Type: multipart/form-data' --data-binary '@" + (dir / "whole.body").string() + "'"},
        {"no upload", "--data 'x=1'"},
    };
    for (const auto& c : cases) {
        Reply r = curl("/restore_selection", 4, c.extra);
        // A refused upload is still answered with status 200; the error text and the absence of
        // the hidden field are what mark it.
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_TRUE(r.has("<strong>Restore error!</strong>")) << c.name << r.body;
        EXPECT_FALSE(r.has("restore_path")) << c.name;
        EXPECT_TRUE(uploads().empty()) << c.name;
    }
    // The same bytes, whole: accepted.
    Reply whole = curl("/restore_selection", 4,
                       "-H 'Content-Type: multipart/form-data; boundary=" + boundary + "' --data-binary '@" +
                           (dir / "whole.body").string() + "'");
    // Shows that the "cut short" and "no boundary" cases failed for the missing delimiter and
    // parameter, not because of the image inside.
    EXPECT_FALSE(storedName(whole).empty()) << whole.body;
}

// Old uploads are removed while a request is handled, not by a timer that the test would have to
// wait for. The ages of 61 and 59 minutes sit on either side of the one-hour limit.
TEST_F(RestorePages, UploadsExpireAfterAnHour) {
    fs::create_directories(RestoreUploads::kFolder);
    const fs::path old = fs::path(RestoreUploads::kFolder) / "1000.bkfile";
    const fs::path recent = fs::path(RestoreUploads::kFolder) / "2000.bkfile";
    const fs::path other = fs::path(RestoreUploads::kFolder) / "notes.txt";
    for (const auto& p : {old, recent, other}) qvtest::writeFile(p, "x");
    // The times are set after the files are written, since writing would make them new again.
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::minutes(61));
    fs::last_write_time(recent, fs::file_time_type::clock::now() - std::chrono::minutes(59));
    // Far past the limit but without the .bkfile extension, so the cleanup must leave it alone.
    fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(5));
    // Names the expired upload itself: it has to be removed before the lookup, so that a file past
    // its hour can no longer be restored.
    Reply r = curl("/restore", 4, "--data 'restore_path=1000.bkfile'");
    EXPECT_TRUE(r.has("Restore failed!"));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(app.restores.empty());
}

}  // namespace
