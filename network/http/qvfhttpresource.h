#pragma once
// Base of every web page, document, command and download: its routes, the response it builds (HTML page with
// the standard head, XML or JSON document, raw body or file download) and the HTML blocks the pages share.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "network/http/http_request.h"
#include "network/http/url_coding.h"

class QVFhttpresource;

// Request access levels; a route is served when the request's level is at least the page's.
enum HttpAccessLevel : std::int32_t {
    kHttpAnonymous = 0,
    kHttpUser = 1,
    kHttpPowerUser = 2,
    kHttpAdmin = 3,
    kHttpQvAdmin = 4,
    kHttpDeveloper = 5,
};
// "User", "PowerUser", ... ; an empty text for 0 and for levels outside the table.
const char* HttpLevelName(std::int32_t level);

// What a handler's Serve returns.
enum HttpResult : int {
    kHttpNotHandled = 0,
    kHttpSend = 1,
    kHttpUnauthorized = 3,          // 401 with the challenge
    kHttpUnauthorizedNoChallenge = 4,
    kHttpError = 5,                 // 500 and the end of the connection
};

struct RouteRecord {
    static constexpr int kPatternSize = 128;
    std::uint8_t prefix = 0;        // the pattern ended with '*'
    char pattern[kPatternSize] = {};  // the '*' of a prefix route stays in the text
    std::int8_t patternLength = 0;  // characters compared (without the '*')
    QVFhttpresource* handler = nullptr;
};

// The two route tables, searched 0 then 1, each in order of registration.
class RouteTable {
public:
    static constexpr int kTables = 2;
    static const std::vector<RouteRecord>& Get(int table);
    static void Append(int table, const RouteRecord& record);
    // Takes out every route of handler (a page object that ends before the process), once no request uses it.
    static void Remove(const QVFhttpresource* handler);
    // Held shared by a request from finding its page until the page's answer is taken; Append and Remove take it
    // alone, so a page leaves its routes (and may end) only after the requests that reached it are done with it.
    static std::shared_mutex& Lock();
};

// A file of the web folder: data ends with an extra zero; empty (null, 0) when missing.
struct WebFile {
    std::unique_ptr<char[]> data;
    std::int32_t size = 0;
};
// Reads "Http/<name>" of the working folder, else of the framework data folder.
WebFile LoadWebFile(const char* name);
// The web folder "Http" of the framework data folder.
std::string FrameworkWebFolder();
// first and second joined by one '/' (backslashes of either become '/').
std::string JoinWebPath(const std::string& first, const std::string& second);

// What the server sends for a served request, taken out of the page object so that its lock is free while
// the bytes go out.
struct HttpResponse {
    std::unique_ptr<char[]> text;
    std::int32_t length = 0;
    const char* contentType = "text/html";
    const char* disposition = nullptr;
    std::string filePath;
    std::string attachmentName;
};

class QVFhttpresource {
public:
    static constexpr const char* kDefaultHead =
        "<!DOCTYPE HTML>\r\n<html><head>\r\n"
        "<meta http-equiv=\"content-type\" content=\"text/html;charset=ISO-8859-1\">\r\n"
        "<meta http-equiv=\"cache-control\" content=\"no-cache\">\r\n"
        "<meta Hhttp-equiv=\"pragma\" content=\"no-cache\">\r\n"
        "<link href=\"css/bootstrap.min.css\" rel=\"stylesheet\"/>\r\n"
        "<link href=\"css/bootstrap-theme.min.css\" rel=\"stylesheet\"/>\r\n"
        "<script src=\"js/jquery-3.3.1.min.js\"></script>\r\n"
        "<script src=\"js/bootstrap.min.js\"></script>\r\n";
    static constexpr const char* kDefaultTitle = "Veltrona";
    static constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    static constexpr int kFirstBuffer = 32768;
    static constexpr int kGrowStep = 32768;
    static constexpr int kMinFree = 2048;
    static constexpr int kFilePathSize = 256;
    static constexpr int kAttachmentSize = 32;
    static constexpr int kValueMax = 1024;   // characters of a value looked at
    static constexpr int kEscapedMax = 1023; // bytes of an escaped value
    static constexpr int kTableRowMax = 1024;

    QVFhttpresource();
    virtual ~QVFhttpresource();
    QVFhttpresource(const QVFhttpresource&) = delete;
    QVFhttpresource& operator=(const QVFhttpresource&) = delete;

    // Builds the response; returns an HttpResult. The base handles nothing.
    virtual int Serve(HttpRequest& request);

    // patterns: "a;b;c", a trailing '*' makes a prefix route; table 0 or 1.
    void Register(const char* patterns, std::int32_t level, int table);
    // Takes the object's lock (without time limit) and serves; Reset releases the lock.
    int Invoke(HttpRequest& request);
    void Reset();
    // Moves the response out (the object keeps its lock until Reset).
    HttpResponse TakeResponse();

    void BeginResponse(const char* contentType, const char* disposition = nullptr);
    void SetTitle(const char* text);
    void SetStyle(const char* text);
    void SetStyle(const std::string& text) { SetStyle(text.c_str()); }
    void SetScript(const char* text);
    void SetScript(const std::string& text) { SetScript(text.c_str()); }
    void SetDocType(const char* text);
    void SetFile(const char* filePath, const char* attachmentName);
    void SetBody(const void* data, std::int32_t length);
    void SetBodyFromFile(const WebFile& file) { SetBody(file.data.get(), file.size); }
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void EndHtml();

    // Structured writer: XML when the content type names xml, JSON otherwise.
    void OpenObject(const char* name);
    void OpenArray(const char* name);
    void CloseElement();
    // format null: the first argument is the text; a leading '#' writes the value unquoted in JSON.
    void WriteValue(const char* name, const char* format, ...);
    void WriteText(const char* name, const char* text) { WriteValue(name, nullptr, text); }
    void WriteInt(const char* name, int value) { WriteValue(name, "#%d", value); }
    void WriteUInt(const char* name, unsigned value) { WriteValue(name, "#%u", value); }
    void WriteReal(const char* name, double value) { WriteValue(name, "#%.3lf", value); }
    void WriteBool(const char* name, bool value) { WriteValue(name, "#%s", value ? "true" : "false"); }
    void WriteSeparator();
    void MarkHasItems(bool flag);

    // HTML blocks; a null first argument writes the closing part.
    void Container(const char* id, const char* variant = nullptr);
    void Navbar(const char* brand, const char* icon = nullptr, const char* formAttributes = nullptr);
    void Panel(const char* title, const char* icon = nullptr);
    void TablePanel(const char* title, const char* icon = nullptr);
    void TableRow(const char* label, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Alert(const char* kind, const char* title, const char* text);

    std::int32_t AccessLevel() const { return accessLevel_; }
    const char* ResponseText() const { return response_.get(); }
    std::int32_t ResponseLength() const { return responseLength_; }
    std::int32_t ResponseCapacity() const { return capacity_; }
    const char* ContentType() const { return contentType_; }
    const char* Disposition() const { return disposition_; }
    const char* FilePath() const { return filePath_; }
    const char* AttachmentName() const { return attachmentName_; }
    bool HtmlMode() const { return htmlMode_; }
    bool XmlMode() const { return xmlMode_; }

    // The escaped form of a value as the structured writer writes it.
    static std::string Escape(const char* value);

private:
    struct OpenContainer {
        const char* name;
        bool array;
        bool hasItems;
    };

    void VPrintf(const char* format, va_list args);
    void Append(const char* bytes, int length);
    void WriteHead();
    void Reserve(std::int64_t needed);
    void SetDefaults();
    void Indent(int depth);
    void Open(const char* name, bool array);

    std::int32_t accessLevel_ = 0;
    std::unique_ptr<char[]> response_;
    std::int32_t responseLength_ = 0;
    char filePath_[kFilePathSize] = {};
    char attachmentName_[kAttachmentSize] = {};
    const char* contentType_ = "text/html";
    const char* disposition_ = nullptr;
    std::int32_t capacity_ = 0;
    bool htmlMode_ = true;
    bool xmlMode_ = false;
    std::mutex mutex_;
    bool held_ = false;  // by the serving thread, between Invoke and Reset
    std::string headText_, title_, style_, script_;
    bool hasHead_ = false, hasTitle_ = false, hasStyle_ = false, hasScript_ = false;
    std::vector<OpenContainer> containers_;
};
