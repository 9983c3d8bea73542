/*
 * Checks the text conversions against independent implementations: decoding against Python and
 * encoding against iconv, both run as external commands. The two helpers turn their input into a
 * form the command can take and its output back into a string. The remaining tests fix the
 * conventions for lengths, null pointers and unsupported encodings, and cover qv::Exception and
 * qv::debugOutput.
 */
#include <gtest/gtest.h>

#include <vector>

#include "corelib/exception.h"
#include "corelib/text.h"
#include "test_util.h"

using namespace qv::text;

namespace {

// Code points that python's strict-replace UTF-8 decoder gives for the bytes (its own reference).
std::wstring referenceDecode(const std::string& bytes) {
    // Hex digits let any byte, even an invalid one, pass through the shell's quoting unharmed.
    std::string hex;
    // unsigned char matters: a signed 0xC3 would be widened to ffffffc3 and no longer fit the two
    // digits and terminator of b.
    for (unsigned char c : bytes) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    auto r = qvtest::run("python3 -c \"import sys; s=bytes.fromhex('" + hex +
                         "').decode('utf-8','replace'); print(' '.join(str(ord(c)) for c in s))\"");
    std::wstring out;
    std::size_t pos = 0;
    while (pos < r.output.size()) {
        std::size_t end;
        unsigned long v = std::stoul(r.output.substr(pos), &end);
        // Relies on a wchar_t of 32 bits, as on Linux, so that U+1F600 fits in one element.
        out.push_back(static_cast<wchar_t>(v));
        pos += end;
        while (pos < r.output.size() && (r.output[pos] == ' ' || r.output[pos] == '\n')) ++pos;
    }
    return out;
}

// The bytes iconv produces for UTF-32LE input turned into UTF-8.
std::string iconvEncode(const std::wstring& text) {
    qvtest::TempDir dir;
    std::string raw;
    for (wchar_t c : text) {
        auto v = static_cast<std::uint32_t>(c);
        // Lowest byte first, as UTF-32LE wants: U+20AC becomes AC 20 00 00.
        for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    qvtest::writeFile(dir / "in", raw);
    return qvtest::run("iconv -f UTF-32LE -t UTF-8 " + (dir / "in").string()).output;
}

}  // namespace

TEST(Text, Utf8DecodingMatchesReference) {
    QVTEST_COST(16);
    // Malformed input must also give the same number of replacement characters as Python: the
    // truncated E2 82 becomes one U+FFFD, but the encoded surrogate ED A0 80 becomes three and the
    // overlong C0 AF two.
    const std::vector<std::string> cases = {
        "abc",
        "\xC3\xA9",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "a\xFF" "b",
        "\xC3",            // truncated two-byte sequence
        "\xE2\x82",        // truncated three-byte sequence
        "\xED\xA0\x80",    // encoded surrogate
        "\xC0\xAF",        // overlong
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "x\x80y\xBFz",     // stray continuation bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(utf8_to_wide(c.data(), static_cast<int>(c.size())), referenceDecode(c));
    }
}

TEST(Text, Utf8EncodingMatchesIconv) {
    const std::vector<std::wstring> cases = {L"abc", L"\u00e9t\u00e9", L"\u20ac 100", L"\U0001F600 smile", L""};
    for (const auto& c : cases) {
        EXPECT_EQ(wide_to_utf8(c), iconvEncode(c));
    }
}

TEST(Text, LengthsAndNullInput) {
    // A length of -1 means up to the terminator, while other lengths limit how much is converted.
    // A null pointer gives an empty string whatever the length.
    EXPECT_EQ(encoded_to_unicode("abc", Encoding::System, -1), L"abc");
    EXPECT_EQ(utf8_to_wide("abcdef", 3), L"abc");
    EXPECT_EQ(utf8_to_wide(nullptr, 5), L"");
    EXPECT_EQ(utf8_to_wide("abc", 0), L"");
    EXPECT_EQ(wide_to_utf8(nullptr, -1), "");
    EXPECT_EQ(wide_to_utf8(L"abc", -1), "abc");
    EXPECT_EQ(wide_to_unicode(L"abcdef", 2), L"ab");
    EXPECT_EQ(unicode_to_wide(L"abc", -1), L"abc");
    // Unencodable code units become the default character.
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    EXPECT_EQ(wide_to_utf8(lone, -1), "a?b");
}

TEST(Text, UnsupportedEncodings) {
    struct Case {
        int value;
        const char* message;
    };
    // The message prints the value as unsigned 32 bits, hence 4294967295 for -1.
    for (Case c : {Case{2, "unsupported encoding '2'"}, Case{7, "unsupported encoding '7'"},
                   Case{-1, "unsupported encoding '4294967295'"}}) {
        auto enc = static_cast<Encoding>(c.value);
        try {
            wide_to_encoded(L"x", enc);
            FAIL() << "no exception";
        } catch (const qv::Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.file(), "corelib/text.cpp");
        }
        EXPECT_THROW(encoded_to_wide("x", enc), qv::Exception);
    }
}

TEST(Text, CaseFunctions) {
    EXPECT_EQ(to_upper(L"abc"), L"ABC");
    EXPECT_EQ(to_lower(L"AbC"), L"abc");
    // True means equal, the opposite of strcmp-style functions, which return 0 for a match.
    EXPECT_TRUE(compare_nocase(L"Abc", L"aBC"));
    EXPECT_FALSE(compare_nocase(L"abc", L"abcd"));
}

TEST(Exception, WhatIsMessageOnly) {
    // A null file name must be stored as an empty string, and neither it nor the line appears in
    // what().
    qv::Exception e("boom", nullptr, 12, nullptr);
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_EQ(e.file(), "");
    qv::Exception copy = e;
    EXPECT_EQ(copy.line(), 12);
}

TEST(Exception, DebugOutputPrefix) {
    struct Case {
        const char* file;
        std::uint64_t line;
        const char* expected;
    };
    // The "a.cpp(7): " prefix needs both a file and a line other than 0; if either is absent the
    // text goes out alone. The newline is added in all three cases.
    for (Case c : {Case{"a.cpp", 7, "a.cpp(7): hello\n"}, Case{nullptr, 7, "hello\n"}, Case{"a.cpp", 0, "hello\n"}}) {
        testing::internal::CaptureStderr();
        qv::debugOutput("hello", c.file, c.line);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}
