#pragma once
// The translation table of "Languages.csv": texts in angle brackets are keys shown in the selected language.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

// Colours of Translate under "-check_localization", in the RGB layout 0x00BBGGRR.
constexpr std::uint32_t kLocalizedColour = 0x010101;
constexpr std::uint32_t kMissingColour = 0x0000FF;
constexpr std::uint32_t kUnmarkedColour = 0x0064A0;

constexpr std::size_t kLanguageColumnsMax = 32;
constexpr std::size_t kLanguageLineMax = 1023;
constexpr std::size_t kTranslateTextMax = 1023;

struct LanguageEntry {
    std::string key;
    std::vector<std::wstring> texts;  // one per column
};

class LanguageTable {
public:
    // Loads path (a missing file leaves the table empty); returns false when the file is missing.
    bool LoadLanguages(const std::string& path);

    // Writes the display text of text into out (at most outCount wide characters with the terminating
    // zero, cut when longer); returns the colour when checkLocalization, else 0.
    std::uint32_t Translate(const char* text, wchar_t* out, std::size_t outCount) const;
    std::uint32_t Translate(const std::string& text, std::wstring& out) const;

    void SetLanguageIndex(std::int32_t index);
    std::int32_t LanguageIndex() const { return selected_.load(); }
    std::int32_t LanguageCount() const;
    std::int32_t EntryCount() const;
    std::wstring LanguageName(std::int32_t index) const;
    std::string LanguageKey(std::int32_t index) const;

    void SetCheckLocalization(bool on) { check_.store(on); }
    bool CheckLocalization() const { return check_.load(); }

private:
    std::uint32_t translate(const std::string& text, std::wstring& out) const;
    const LanguageEntry* find(const std::string& key) const;

    mutable std::shared_mutex mutex_;
    std::vector<std::string> keyTexts_;
    std::vector<std::wstring> names_;
    std::vector<LanguageEntry> entries_;
    std::atomic<std::int32_t> selected_{0};
    std::atomic<bool> check_{false};
};

// Copies text without any '<' or '>'.
std::string StripAngleBrackets(const std::string& text);
