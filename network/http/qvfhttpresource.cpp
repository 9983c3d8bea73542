/*
 * Builds the answers of web pages and keeps the tables that lead requests to them. A page
 * registers its patterns; Invoke locks it and runs its Serve, whose output goes into one growing
 * buffer, TakeResponse moves that buffer out, and Reset clears the page and unlocks it. The
 * response fields belong to the page object, not to a request, so this order keeps two connections
 * apart. The first Printf writes the head, so type, title, style and script have to be set before
 * it. A stack of open containers gives JSON and XML their commas, indents and closing marks.
 */
#include "network/http/qvfhttpresource.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/system/text_utils.h"

namespace {

std::vector<RouteRecord>* routeTables() {
    // Created on first use and kept for the life of the process (page objects are globals).
    static auto* tables = new std::vector<RouteRecord>[RouteTable::kTables];
    return tables;
}

void copyText(char* out, std::size_t size, const char* text) {
    std::snprintf(out, size, "%s", text ? text : "");
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

const char* HttpLevelName(std::int32_t level) {
    static const char* const kNames[] = {"", "User", "PowerUser", "Admin", "QV-Admin", "Developer"};
    return level >= 0 && level <= 5 ? kNames[level] : "";
}

// A table number other than 0 means 1. The reference may be walked only while Lock is held, since
// Append can move the records.
const std::vector<RouteRecord>& RouteTable::Get(int table) { return routeTables()[table == 0 ? 0 : 1]; }

std::shared_mutex& RouteTable::Lock() {
    static auto* lock = new std::shared_mutex;  // kept for the page objects that end at exit
    return *lock;
}

void RouteTable::Append(int table, const RouteRecord& record) {
    std::unique_lock lock(Lock());
    routeTables()[table == 0 ? 0 : 1].push_back(record);
}

void RouteTable::Remove(const QVFhttpresource* handler) {
    std::unique_lock lock(Lock());
    for (int t = 0; t < kTables; ++t)
        std::erase_if(routeTables()[t], [&](const RouteRecord& r) { return r.handler == handler; });
}

std::string JoinWebPath(const std::string& first, const std::string& second) {
    std::string path = PathJoin(first, second);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

std::string FrameworkWebFolder() {
    const QVFapp* app = QVFapp::Instance();
    return JoinWebPath(app ? app->FrameworkPath() : std::string(kDefaultFrameworkPath), "Http");
}

// The program's own folder comes first, so a file there replaces the framework's file of the same
// name. A failure gives the empty WebFile.
WebFile LoadWebFile(const char* name) {
    WebFile file;
    std::string path = JoinWebPath("Http", name ? name : "");
    if (!isFile(path)) {
        path = JoinWebPath(FrameworkWebFolder(), name ? name : "");
        if (!isFile(path)) return file;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return file;
    struct stat st {};
    // Asked of the open file rather than the path, so type and size belong to what is read. The
    // upper bound is the largest number the 32-bit size field holds.
    if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7fffffff) {
        std::fclose(f);
        return file;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    auto data = std::make_unique_for_overwrite<char[]>(size + 1);
    const std::size_t got = std::fread(data.get(), 1, size, f);
    std::fclose(f);
    // The extra byte ends the text with a zero that size leaves out: 10 bytes read give data[10] =
    // 0 and size 10. A file that shrank meanwhile counts with what was read.
    data[got] = 0;
    file.data = std::move(data);
    file.size = static_cast<std::int32_t>(got);
    return file;
}

QVFhttpresource::QVFhttpresource() = default;

QVFhttpresource::~QVFhttpresource() { RouteTable::Remove(this); }

int QVFhttpresource::Serve(HttpRequest&) { return kHttpNotHandled; }

// Patterns are separated by semicolons: "/info;/log*" adds an exact "/info" of length 5 and a
// prefix "/log" of length 4. The level belongs to the page, so the last call sets it for all its
// patterns. Null adds one empty pattern.
void QVFhttpresource::Register(const char* patterns, std::int32_t level, int table) {
    accessLevel_ = level;
    const char* p = patterns ? patterns : "";
    for (;;) {
        const char* end = std::strchr(p, ';');
        const std::size_t length = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        RouteRecord record;
        const std::size_t kept = std::min<std::size_t>(length, RouteRecord::kPatternSize - 1);
        std::memcpy(record.pattern, p, kept);
        record.patternLength = static_cast<std::int8_t>(kept);
        if (kept > 0 && record.pattern[kept - 1] == '*') {
            // The star stays in the text but not in the length, so the comparison in Dispatch
            // stops before it. A lone star has length 0 and matches every path.
            record.prefix = 1;
            --record.patternLength;
        }
        record.handler = this;
        RouteTable::Append(table, record);
        if (!end) break;
        p = end + 1;
    }
}

// Returns with the lock still held, so the caller can take the response. Each Invoke therefore
// needs a Reset from the same thread, after an exception too.
int QVFhttpresource::Invoke(HttpRequest& request) {
    mutex_.lock();
    held_ = true;
    return Serve(request);
}

void QVFhttpresource::SetDefaults() {
    response_.reset();
    responseLength_ = 0;
    capacity_ = 0;
    filePath_[0] = 0;
    attachmentName_[0] = 0;
    contentType_ = "text/html";
    disposition_ = nullptr;
    htmlMode_ = true;
    xmlMode_ = false;
    headText_.clear();
    title_.clear();
    style_.clear();
    script_.clear();
    hasHead_ = hasTitle_ = hasStyle_ = hasScript_ = false;
    containers_.clear();
}

void QVFhttpresource::Reset() {
    SetDefaults();
    // Only the thread that invoked the page holds its lock; a Reset without an Invoke leaves the lock alone.
    if (held_) {
        // Cleared before the unlock, because afterwards the flag may already belong to the next
        // thread.
        held_ = false;
        mutex_.unlock();
    }
}

// Belongs between Invoke and Reset, which would discard the text. Zeroing the two sizes matches
// the empty pointer that the move leaves behind.
HttpResponse QVFhttpresource::TakeResponse() {
    HttpResponse r;
    r.text = std::move(response_);
    r.length = responseLength_;
    r.contentType = contentType_;
    r.disposition = disposition_;
    r.filePath = filePath_;
    r.attachmentName = attachmentName_;
    responseLength_ = 0;
    capacity_ = 0;
    return r;
}

// Keeps the pointers, not copies: the disposition is still read when the headers are built after
// Reset, so string literals fit. Turning htmlMode_ off drops the page head and EndHtml; a type
// containing "xml" gets the XML declaration, and tags instead of JSON.
void QVFhttpresource::BeginResponse(const char* contentType, const char* disposition) {
    contentType_ = contentType ? contentType : "text/html";
    disposition_ = disposition;
    xmlMode_ = std::strstr(contentType_, "xml") != nullptr;
    htmlMode_ = false;
}

void QVFhttpresource::SetTitle(const char* text) {
    title_ = text ? text : "";
    hasTitle_ = text != nullptr;
}
void QVFhttpresource::SetStyle(const char* text) {
    style_ = text ? text : "";
    hasStyle_ = text != nullptr;
}
void QVFhttpresource::SetScript(const char* text) {
    script_ = text ? text : "";
    hasScript_ = text != nullptr;
}
void QVFhttpresource::SetDocType(const char* text) {
    headText_ = text ? text : "";
    hasHead_ = text != nullptr;
}

void QVFhttpresource::SetFile(const char* filePath, const char* attachmentName) {
    htmlMode_ = false;
    copyText(filePath_, sizeof filePath_, filePath);
    copyText(attachmentName_, sizeof attachmentName_, attachmentName);
}

// Replaces text and file alike. A negative length or null data counts as an empty body, and since
// the buffer then exists, later Printf calls add to it without a head.
void QVFhttpresource::SetBody(const void* data, std::int32_t length) {
    response_.reset();
    htmlMode_ = false;
    filePath_[0] = 0;
    if (length < 0 || (length > 0 && !data)) length = 0;
    capacity_ = length + 1024;
    response_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(capacity_));
    if (length > 0) std::memcpy(response_.get(), data, static_cast<std::size_t>(length));
    responseLength_ = length;
}

// The argument counts the bytes in use after the write, not the bytes to add. Only the first
// responseLength_ bytes are carried over, so a text that VPrintf had to cut is dropped and written
// again.
void QVFhttpresource::Reserve(std::int64_t needed) {
    // Grows in steps and keeps kMinFree bytes free after every write, so most writes copy nothing.
    std::int64_t capacity = capacity_;
    while (capacity < needed || capacity - needed < kMinFree) capacity += kGrowStep;
    if (capacity == capacity_) return;
    auto grown = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(capacity));
    if (responseLength_ > 0) std::memcpy(grown.get(), response_.get(), static_cast<std::size_t>(responseLength_));
    response_ = std::move(grown);
    capacity_ = static_cast<std::int32_t>(capacity);
}

void QVFhttpresource::Append(const char* bytes, int length) {
    if (length <= 0) return;
    Reserve(static_cast<std::int64_t>(responseLength_) + length);
    std::memcpy(response_.get() + responseLength_, bytes, static_cast<std::size_t>(length));
    responseLength_ += length;
}

// Runs when VPrintf finds no buffer, and creates it before the first Append. Append rather than
// Printf keeps percent signs in a style or script from being read as formats. With both modes off,
// as for JSON, the buffer stays empty.
void QVFhttpresource::WriteHead() {
    response_ = std::make_unique_for_overwrite<char[]>(kFirstBuffer);
    capacity_ = kFirstBuffer;
    responseLength_ = 0;
    auto put = [this](const std::string& s) { Append(s.data(), static_cast<int>(s.size())); };
    if (htmlMode_) {
        put((hasHead_ ? headText_ : std::string(kDefaultHead)) + "\r\n");
        put("<title>" + (hasTitle_ ? title_ : std::string(kDefaultTitle)) + "</title>\r\n");
        if (hasStyle_) put("<style>\r\n" + style_ + "\r\n</style>\r\n");
        if (hasScript_) put("<script>\r\n" + script_ + "\r\n</script>\r\n");
        put("</head>\r\n");
    } else if (xmlMode_) {
        put(std::string(kXmlDeclaration) + "\r\n");
    }
}

void QVFhttpresource::VPrintf(const char* format, va_list args) {
    if (!response_) WriteHead();
    // The first vsnprintf uses args up, so a second attempt needs its own copy.
    va_list again;
    va_copy(again, args);
    const int room = capacity_ - responseLength_;
    const int n = std::vsnprintf(response_.get() + responseLength_, static_cast<std::size_t>(room), format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // The count n leaves out the closing zero, so n equal to room is already too long: a room of
    // 100 holds 99 characters, and a text of 100 needs 101 bytes.
    if (n >= room) {
        // Written whole once the buffer has grown enough.
        Reserve(static_cast<std::int64_t>(responseLength_) + n + 1);
        std::vsnprintf(response_.get() + responseLength_, static_cast<std::size_t>(capacity_ - responseLength_),
                       format, again);
    }
    va_end(again);
    responseLength_ += n;
    Reserve(responseLength_);
}

void QVFhttpresource::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
}

void QVFhttpresource::EndHtml() {
    if (htmlMode_) Printf("</html>\r\n");
}

void QVFhttpresource::Indent(int depth) {
    if (depth > 0) Printf("%*s", 2 * depth, "");
}

// The comma comes before an element, not after it, so the last one has none behind it: the first
// element in a container gets a bare line break, the second a comma.
void QVFhttpresource::WriteSeparator() {
    if (xmlMode_ || containers_.empty()) return;
    Printf(containers_.back().hasItems ? ",\r\n" : "\r\n");
}

void QVFhttpresource::MarkHasItems(bool flag) {
    if (!containers_.empty()) containers_.back().hasItems = flag;
}

// In JSON the outermost container is written without its name, and so is one inside an array; XML
// uses every name as a tag. The name is kept as a pointer, so it has to last until CloseElement.
void QVFhttpresource::Open(const char* name, bool array) {
    const int d = static_cast<int>(containers_.size());
    const char bracket = array ? '[' : '{';
    if (xmlMode_) {
        Indent(d);
        Printf("<%s>\r\n", name);
    } else {
        WriteSeparator();
        if (d == 0) {
            Printf("%c\r\n", bracket);
        } else if (containers_.back().array) {
            // An array's elements have no names (for an array in an array too: a named one would not be JSON).
            Indent(d);
            Printf("%c", bracket);
        } else {
            Indent(d);
            // The object's form keeps its blank before the colon.
            Printf(array ? "\"%s\": [" : "\"%s\" : {", name);
        }
    }
    // Marks the parent, so it has to come before the push. Afterwards the mark would land on the
    // new, still empty container, and its first element would get a comma.
    MarkHasItems(true);
    containers_.push_back({name, array, false});
}

void QVFhttpresource::OpenObject(const char* name) { Open(name, false); }

void QVFhttpresource::OpenArray(const char* name) { Open(name, true); }

void QVFhttpresource::CloseElement() {
    if (containers_.empty()) return;
    const OpenContainer c = containers_.back();
    const int d = static_cast<int>(containers_.size());
    if (xmlMode_) {
        Indent(d - 1);
        Printf("</%s>\r\n", c.name);
    } else {
        Printf("\r\n");
        Indent(d - 1);
        Printf("%c", c.array ? ']' : '}');
    }
    containers_.pop_back();
}

// Serves JSON and XML alike, so quotes become entities and a backslash is doubled in both. At most
// kValueMax characters are read, and null gives an empty text.
std::string QVFhttpresource::Escape(const char* value) {
    std::string out;
    if (!value) return out;
    for (int i = 0; i < kValueMax && value[i]; ++i) {
        const char c = value[i];
        char piece[16];
        switch (c) {
            case '<': std::strcpy(piece, "&lt;"); break;
            case '>': std::strcpy(piece, "&gt;"); break;
            case '&': std::strcpy(piece, "&amp;"); break;
            case '\'': std::strcpy(piece, "&apos;"); break;
            case '"': std::strcpy(piece, "&quot;"); break;
            case '\\': std::strcpy(piece, "\\\\"); break;
            default:
                // A line feed becomes 0X0A. The byte 0xE9 is -23 as a signed char and becomes
                // 0XFFFFFFE9, 10 characters, which piece holds with its zero.
                if (c >= 0x20 && c <= 0x7D) {
                    piece[0] = c;
                    piece[1] = 0;
                } else {
                    // The byte as a signed number: bytes from 0x80 up give eight digits.
                    std::snprintf(piece, sizeof piece, "0X%02X", static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c))));
                }
        }
        const std::size_t n = std::strlen(piece);
        if (out.size() + n > static_cast<std::size_t>(kEscapedMax)) break;
        out += piece;
    }
    return out;
}

// A null format means the next argument is the text itself. A leading # leaves out the JSON
// quotes: for the name n and the number 5, "#%d" gives "n": 5 and "%d" gives "n": "5". Outside a
// container nothing is written.
void QVFhttpresource::WriteValue(const char* name, const char* format, ...) {
    if (containers_.empty()) return;
    va_list args;
    va_start(args, format);
    std::string value;
    bool raw = false;
    if (!format) {
        const char* text = va_arg(args, const char*);
        value = text ? text : "";
    } else {
        if (*format == '#') {
            raw = true;
            ++format;
        }
        char buffer[kValueMax + 1];
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
        if (n >= static_cast<int>(sizeof buffer)) {
            std::vector<char> big(static_cast<std::size_t>(n) + 1);
            std::vsnprintf(big.data(), big.size(), format, copy);
            value.assign(big.data(), static_cast<std::size_t>(n));
        } else if (n > 0) {
            value.assign(buffer, static_cast<std::size_t>(n));
        }
        va_end(copy);
    }
    va_end(args);
    const std::string escaped = Escape(value.c_str());
    const int d = static_cast<int>(containers_.size());
    if (xmlMode_) {
        Indent(d);
        Printf("<%s>%s</%s>\r\n", name, escaped.c_str(), name);
    } else {
        WriteSeparator();
        Indent(d);
        if (containers_.back().array)
            Printf(raw ? "%s" : "\"%s\"", escaped.c_str());
        else
            Printf(raw ? "\"%s\": %s" : "\"%s\": \"%s\"", name, escaped.c_str());
    }
    MarkHasItems(true);
}

// A null id closes what an earlier call opened, the body included, so calls come in pairs.
void QVFhttpresource::Container(const char* id, const char* variant) {
    if (!id) {
        Printf("</div>\r\n</body>\r\n");
        return;
    }
    Printf("<body>\r\n");
    if (variant)
        Printf("<div id=\"%s\" class=\"container-%s\">\r\n", id, variant);
    else
        Printf("<div id=\"%s\" class=\"container\">\r\n", id);
}

void QVFhttpresource::Navbar(const char* brand, const char* icon, const char* formAttributes) {
    if (!brand) {
        Printf("</form></div></div>\r\n");
        return;
    }
    Printf("<br><div class=\"navbar navbar-default\" style=\"background: linear-gradient(rgb(223,242,250), "
           "rgb(179,223,243)); border-color: rgb(143,208,236);\">\r\n");
    Printf("   <div class=\"container-fluid\">\r\n");
    Printf("       <div class=\"navbar-header\">\r\n");
    Printf("            <span class=\"navbar-brand\" style=\"color: rgb(49,112,143);\">");
    if (icon) Printf("<span class=\"glyphicon glyphicon-%s\"></span>", icon);
    Printf("&nbsp;%s</span>\r\n", brand);
    Printf("</div>\r\n");
    Printf("<form class=\"navbar-form navbar-right form-inline\" %s>\r\n", formAttributes ? formAttributes : "");
}

void QVFhttpresource::Panel(const char* title, const char* icon) {
    if (!title) {
        Printf("</div>\r\n");
        return;
    }
    Printf("<div class=\"panel panel-default\">\r\n");
    Printf("<div class=\"panel-heading\">");
    if (icon) Printf("<span class=\"glyphicon glyphicon-%s\"></span>", icon);
    Printf("&nbsp;%s</div>\r\n", title);
}

// A null title closes the table and the panel together, so no Panel(nullptr) follows.
void QVFhttpresource::TablePanel(const char* title, const char* icon) {
    if (!title) {
        Printf("</table>\r\n</div>\r\n");
        return;
    }
    Panel(title, icon);
    Printf("<table class=\"table\">\r\n");
}

// The value is cut to kTableRowMax - 1 characters, and a null format leaves the cell empty. Label
// and value go in as they are, so they may hold markup.
void QVFhttpresource::TableRow(const char* label, const char* format, ...) {
    char value[kTableRowMax] = {};
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(value, sizeof value, format, args);
        va_end(args);
    }
    Printf("<tr><td class=\"text-right\"><strong>%s</strong></td><td class=\"text-left\">%s</td></tr>\r\n", label,
           value);
}

void QVFhttpresource::Alert(const char* kind, const char* title, const char* text) {
    Printf("<br><div class=\"alert alert-%s\"><strong>%s</strong> %s</div>\r\n", kind, title, text);
}
