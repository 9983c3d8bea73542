/*
 * Turns a language file of separated columns into a sorted table and replaces keys in angle
 * brackets with the selected column's text. LoadLanguages builds new vectors without the lock and
 * moves them in under mutex_ at the end, so a translating thread sees the old table or the new
 * one. translate finds keys by binary search, which depends on the sort made while loading. The
 * selected column and the check switch are atomics outside the lock.
 */
#include "frameworklib/core/app/language_table.h"

#include <algorithm>
#include <fstream>
#include <mutex>

#include "corelib/text.h"
#include "frameworklib/core/app/app_log.h"

namespace {

constexpr std::size_t kColumnTitleMax = 80;

bool isSeparator(wchar_t c) { return c == L',' || c == L';'; }

// Fields between ',' and ';', empty ones included.
std::vector<std::wstring> splitFields(const std::wstring& line) {
    // Starting with one field makes an empty line give one empty field, so fields[0] exists for
    // callers; "a,,b;" gives "a", "", "b" and "".
    std::vector<std::wstring> fields(1);
    for (wchar_t c : line) {
        if (isSeparator(c)) fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

// Header tokens: separators in a row give no empty token.
std::vector<std::wstring> splitTokens(const std::wstring& line) {
    std::vector<std::wstring> tokens;
    for (auto& f : splitFields(line))
        if (!f.empty()) tokens.push_back(std::move(f));
    return tokens;
}

// Cuts to at most max bytes without splitting a character: bytes of the form 10xxxxxx continue
// one, so n moves back to its first byte, which goes too. With max 4 and a two-byte character at
// bytes 3 and 4, three bytes stay.
void cutUtf8(std::string& text, std::size_t max) {
    if (text.size() <= max) return;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
}

// One line of at most kLanguageLineMax bytes; the rest of a longer line is skipped without being held in
// memory, never read as a line, and counted in cut.
bool readLine(std::istream& in, std::string& line, std::int32_t& cut) {
    line.clear();
    if (!in.good()) return false;
    bool any = false;
    for (std::streambuf* buf = in.rdbuf();;) {
        int c = std::char_traits<char>::eof();
        try {
            c = buf->sbumpc();
        } catch (const std::ios_base::failure&) {
            // A read error (a folder, a failing disk) ends the file, as the stream would.
            in.setstate(std::ios::badbit);
        }
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            if (!any) return false;
            break;
        }
        any = true;
        if (c == '\n') break;
        // One byte beyond the limit is kept as the sign of a long line. A line of 1023 bytes plus
        // a carriage return fills 1024, loses the return below and is not counted as cut.
        if (line.size() <= kLanguageLineMax) line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kLanguageLineMax) {
        ++cut;
        cutUtf8(line, kLanguageLineMax);
    }
    return true;
}

void barsToLineFeeds(std::wstring& text) { std::replace(text.begin(), text.end(), L'|', L'\n'); }

}  // namespace

bool LanguageTable::LoadLanguages(const std::string& path) {
    std::vector<std::string> keyTexts;
    std::vector<std::wstring> names;
    std::vector<LanguageEntry> entries;

    std::ifstream in(path, std::ios::binary);
    bool found = static_cast<bool>(in);
    std::string line1, line2;
    std::int32_t cut = 0;
    if (found && readLine(in, line1, cut)) {
        if (line1.rfind("\xEF\xBB\xBF", 0) == 0) line1.erase(0, 3);
        readLine(in, line2, cut);
        std::vector<std::wstring> keys = splitTokens(qv::text::utf8_to_wide(line1));
        if (keys.size() > kLanguageColumnsMax) keys.resize(kLanguageColumnsMax);
        names = splitTokens(qv::text::utf8_to_wide(line2));
        // Key columns decide the table's width: missing names become empty and surplus ones are
        // dropped.
        names.resize(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::string key = qv::text::wide_to_utf8(keys[i]);
            keyTexts.push_back("<" + key + ">");
            // Each column's key becomes an entry with the same title for every language: key "de"
            // with the name "Deutsch" in the second column gives "Deutsch - de" whatever is
            // selected.
            std::wstring title = i ? names[i] + L" - " + keys[i] : names[i];
            if (title.size() > kColumnTitleMax) title.resize(kColumnTitleMax);
            entries.push_back({key, std::vector<std::wstring>(keys.size(), title)});
        }
        std::string line;
        while (readLine(in, line, cut)) {
            if (line.empty()) continue;
            LanguageEntry e;
            // The lookup key keeps its '#' part, while the shown first field drops it:
            // "Open#2,Auf" has the key "Open#2" and the first text "Open". Rows can thus share a
            // word and differ in translation.
            e.key = line.substr(0, line.find_first_of(",;"));
            std::vector<std::wstring> fields = splitFields(qv::text::utf8_to_wide(line));
            std::wstring first = fields[0].substr(0, fields[0].find(L'#'));
            e.texts.resize(keys.size());
            for (std::size_t c = 0; c < keys.size(); ++c) {
                std::wstring t = c == 0 ? first : c < fields.size() ? fields[c] : std::wstring();
                if (t.empty()) t = first;
                barsToLineFeeds(t);
                e.texts[c] = std::move(t);
            }
            entries.push_back(std::move(e));
        }
        if (cut > 0)
            qvf::appLog("%s: %d lines longer than %zu bytes, cut", path.c_str(), cut, kLanguageLineMax);
        // Stable, so entries with equal keys keep their file order and find returns the first; a
        // header key wins over a row with the same key.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const LanguageEntry& a, const LanguageEntry& b) { return a.key < b.key; });
    }

    // After a read error the rows read so far are still stored, but the caller gets false.
    if (in.bad()) {
        qvf::appLog("%s cannot be read", path.c_str());
        found = false;
    }
    std::unique_lock lock(mutex_);
    keyTexts_ = std::move(keyTexts);
    names_ = std::move(names);
    entries_ = std::move(entries);
    std::int32_t count = static_cast<std::int32_t>(keyTexts_.size());
    // A narrower table pulls the selection back to its last column: selection 3 with two columns
    // becomes 1.
    if (selected_.load() >= count) selected_.store(count ? count - 1 : 0);
    return found;
}

// The caller holds mutex_, as the returned pointer aims into entries_, which the next load
// replaces.
const LanguageEntry* LanguageTable::find(const std::string& key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const LanguageEntry& e, const std::string& k) { return e.key < k; });
    return it != entries_.end() && it->key == key ? &*it : nullptr;
}

std::uint32_t LanguageTable::translate(const std::string& text, std::wstring& out) const {
    out.clear();
    std::uint32_t colour = kLocalizedColour;
    if (text.find('<') == std::string::npos) {
        out = qv::text::ansi_to_wide(text);
        colour = kUnmarkedColour;
    } else {
        std::string copy = text;
        // Text with a '<' is cut to kTranslateTextMax bytes; a key that loses its '>' by the cut
        // counts as unclosed.
        cutUtf8(copy, kTranslateTextMax);
        std::shared_lock lock(mutex_);
        std::size_t index = static_cast<std::size_t>(selected_.load());
        std::size_t pos = 0;
        while (pos < copy.size()) {
            std::size_t open = copy.find('<', pos);
            if (open == std::string::npos) break;
            out += qv::text::ansi_to_wide(copy.substr(pos, open - pos));
            std::size_t close = copy.find('>', open + 1);
            if (close == std::string::npos) {
                // An unclosed '<' shows the whole uncut text as it stands: "A<B" gives "A<B",
                // replacing the "A" already written. Moving pos to the end keeps the tail from
                // being appended again.
                out = qv::text::ansi_to_wide(text);
                colour = kMissingColour;
                pos = copy.size();
                break;
            }
            std::string key = copy.substr(open + 1, close - open - 1);
            // The index is checked against this entry, because SetLanguageIndex stores selected_
            // without holding the lock.
            if (const LanguageEntry* e = find(key); e && index < e->texts.size()) {
                out += e->texts[index];
            } else {
                colour = kMissingColour;
                std::wstring own = qv::text::ansi_to_wide(key);
                barsToLineFeeds(own);
                out += own;
            }
            pos = close + 1;
        }
        if (pos < copy.size()) out += qv::text::ansi_to_wide(copy.substr(pos));
    }
    return check_.load() ? colour : 0;
}

std::uint32_t LanguageTable::Translate(const std::string& text, std::wstring& out) const { return translate(text, out); }

std::uint32_t LanguageTable::Translate(const char* text, wchar_t* out, std::size_t outCount) const {
    std::wstring result;
    std::uint32_t colour = translate(text ? text : "", result);
    if (out && outCount) {
        std::size_t n = std::min(result.size(), outCount - 1);
        std::copy_n(result.data(), n, out);
        out[n] = L'\0';
    }
    return colour;
}

void LanguageTable::SetLanguageIndex(std::int32_t index) {
    // LanguageCount takes and releases the shared lock itself. With three languages, index 7
    // selects 2 and -1 selects 0.
    std::int32_t count = LanguageCount();
    selected_.store(count == 0 ? 0 : std::clamp(index, 0, count - 1));
}

std::int32_t LanguageTable::LanguageCount() const {
    std::shared_lock lock(mutex_);
    return static_cast<std::int32_t>(keyTexts_.size());
}

std::int32_t LanguageTable::EntryCount() const {
    std::shared_lock lock(mutex_);
    return static_cast<std::int32_t>(entries_.size());
}

std::wstring LanguageTable::LanguageName(std::int32_t index) const {
    std::shared_lock lock(mutex_);
    return index >= 0 && static_cast<std::size_t>(index) < names_.size() ? names_[static_cast<std::size_t>(index)]
                                                                          : std::wstring();
}

std::string LanguageTable::LanguageKey(std::int32_t index) const {
    std::shared_lock lock(mutex_);
    return index >= 0 && static_cast<std::size_t>(index) < keyTexts_.size()
               ? keyTexts_[static_cast<std::size_t>(index)]
               : std::string();
}

std::string StripAngleBrackets(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '<' && c != '>') out += c;
    return out;
}
