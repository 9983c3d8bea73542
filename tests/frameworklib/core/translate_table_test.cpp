/*
 * Small CSV tables are written to a temporary folder, loaded into a LanguageTable and used to
 * translate marked texts. Translate replaces a <key> with the text in the column of the current
 * language and returns a colour that tells found, missing and unmarked texts apart. The language
 * index and the localization check are state of the table, so they have to be set before the calls
 * that depend on them.
 */
#include <gtest/gtest.h>

#include "frameworklib/core/app/language_table.h"
#include "test_util.h"

namespace {

using qvtest::TempDir;

// Keys, display names, then rows; CRLF and LF line ends mixed on purpose.
const char* kTable =
    "KEY;EN,DE\r\n"
    "Key,English;Deutsch\r\n"
    "Enabled#2,,Aktiv\n"
    "Enabled,Enabled,Eingeschaltet\n"
    "Two lines,Two|lines,Zwei|Zeilen\n"
    "Short row\n"
    "Extra,Extra,Mehr,ignored,columns\n"
    "Gr\xC3\xBC\xC3\x9F" "e,Greetings,Gr\xC3\xBC\xC3\x9F" "e\n";

TEST(Translate, KeysColumnsAndColours) {
    TempDir dir;
    qvtest::writeFile(dir / "Languages.csv", kTable);
    LanguageTable table;
    ASSERT_TRUE(table.LoadLanguages((dir / "Languages.csv").string()));
    table.SetCheckLocalization(true);
    // The header KEY;EN,DE is split at semicolons and commas alike into three columns, and the key
    // column counts as language 0.
    EXPECT_EQ(table.LanguageCount(), 3);
    EXPECT_EQ(table.LanguageKey(2), "<DE>");
    EXPECT_EQ(table.LanguageName(1), L"English");

    struct Case {
        std::int32_t language;
        std::string text;
        std::wstring shown;
        std::uint32_t colour;
    };
    const std::vector<Case> cases = {
        {0, "<Enabled#2>", L"Enabled", kLocalizedColour},
        {1, "<Enabled#2>", L"Enabled", kLocalizedColour},  // empty field: the key column's text
        {2, "<Enabled#2>", L"Aktiv", kLocalizedColour},
        {2, "<Enabled>", L"Eingeschaltet", kLocalizedColour},
        {2, "<Two lines>", L"Zwei\nZeilen", kLocalizedColour},
        {1, "<Two lines>", L"Two\nlines", kLocalizedColour},
        {2, "<Short row>", L"Short row", kLocalizedColour},
        {2, "<Extra>", L"Mehr", kLocalizedColour},
        {2, "<DE>", L"Deutsch - DE", kLocalizedColour},
        {0, "<KEY>", L"Key", kLocalizedColour},
        {0, "<EN>", L"English - EN", kLocalizedColour},
        {2, "<Gr\xC3\xBC\xC3\x9F" "e>", L"Gr\u00FC\u00DF" "e", kLocalizedColour},
        {2, "Pump <Enabled> now", L"Pump Eingeschaltet now", kLocalizedColour},
        {2, "Pump <Missing|key> now", L"Pump Missing\nkey now", kMissingColour},
        {2, "plain text", L"plain text", kUnmarkedColour},
        {2, "a <Enabled> b <unclosed", L"a <Enabled> b <unclosed", kMissingColour},
        {2, "<>", L"", kMissingColour},
    };
    for (const auto& c : cases) {
        // One table serves all cases, so the index is set before each call. Index 0 shows the key
        // column, where <Enabled#2> appears as Enabled, without its #2.
        table.SetLanguageIndex(c.language);
        std::wstring out;
        EXPECT_EQ(table.Translate(c.text, out), c.colour) << c.text;
        EXPECT_EQ(out, c.shown) << c.text;
    }
    // With the check off even a missing key gives colour 0, so the cases above need it on.
    table.SetCheckLocalization(false);
    std::wstring out;
    EXPECT_EQ(table.Translate("<Missing>", out), 0u);

    // Indexes out of range are clamped: with three languages 7 becomes 2 and -3 becomes 0.
    table.SetLanguageIndex(7);
    EXPECT_EQ(table.LanguageIndex(), 2);
    table.SetLanguageIndex(-3);
    EXPECT_EQ(table.LanguageIndex(), 0);
}

TEST(Translate, BoundedOutputLongLinesAndMissingFile) {
    TempDir dir;
    // A row over 1023 bytes is cut, never read as a second row.
    std::string longRow = "Long,L" + std::string(1500, 'x') + ",SECOND,evil\n";
    qvtest::writeFile(dir / "Languages.csv", "K,EN\nKey,English\n" + longRow + "After,Later\n");
    LanguageTable table;
    ASSERT_TRUE(table.LoadLanguages((dir / "Languages.csv").string()));
    // The header and the display-name row count as entries too: K, Key, Long and After make 4.
    EXPECT_EQ(table.EntryCount(), 4);
    table.SetLanguageIndex(1);
    std::wstring out;
    table.Translate("<Long>", out);
    // Of the 1023 bytes kept, "Long,L" takes 6, so 1017 x follow the L and the later columns are
    // lost.
    EXPECT_EQ(out, L"L" + std::wstring(1023 - 6, L'x'));
    table.Translate("<After>", out);
    EXPECT_EQ(out, L"Later");

    wchar_t small[6];
    std::fill(std::begin(small), std::end(small), L'#');
    // The size includes the terminator: 4 leaves room for Lxx and the zero, and the # in small[4]
    // shows that nothing was written past it.
    table.Translate("<Long>", small, 4);
    EXPECT_EQ(std::wstring(small), L"Lxx");
    EXPECT_EQ(small[4], L'#');
    table.Translate(std::string(5000, 'a').c_str(), small, 6);
    EXPECT_EQ(std::wstring(small), L"aaaaa");

    LanguageTable none;
    EXPECT_FALSE(none.LoadLanguages((dir / "missing.csv").string()));
    none.SetCheckLocalization(true);
    EXPECT_EQ(none.LanguageCount(), 0);
    // An empty table stays usable: index 4 falls to 0, and a marked key is shown without its
    // brackets.
    none.SetLanguageIndex(4);
    EXPECT_EQ(none.LanguageIndex(), 0);
    EXPECT_EQ(none.Translate("<Pump> on", out), kMissingColour);
    EXPECT_EQ(out, L"Pump on");
}

TEST(Translate, ShippedTableLoads) {
    LanguageTable table;
    ASSERT_TRUE(table.LoadLanguages(QV_SOURCE_DIR "/frameworklib/data/Languages.csv"));
    table.SetCheckLocalization(true);
    table.SetLanguageIndex(1);
    // Only the colour is compared, so a translation may be reworded, but a key dropped from the
    // shipped file fails here.
    for (const char* text : {"<FieldBus Init failure>", "<Username already taken>", "<Duplicated password>",
                             "<Password mismatch>", "<Backup file not found>", "<Limit switch reached>"}) {
        std::wstring out;
        EXPECT_EQ(table.Translate(text, out), kLocalizedColour) << text;
    }
}

TEST(Translate, StripAngleBrackets) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<Carriage:X unit>|<Limit>", "Carriage:X unit|Limit"}, {"plain", "plain"}, {"<<>>", ""}, {"", ""}};
    for (const auto& [in, out] : cases) EXPECT_EQ(StripAngleBrackets(in), out) << in;
}

}  // namespace
