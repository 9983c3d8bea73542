/*
 * Percent coding in both directions, working byte by byte into a buffer the caller supplies and
 * returning that buffer; a null text gives an empty result.
 */
#include "network/http/url_coding.h"

#include <cstdio>
#include <cstring>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lookup table is filled once, on the first call; the unsigned parameter keeps bytes above 127
// from becoming negative indexes.
bool unreserved(unsigned char c) {
    static const auto table = [] {
        struct Table {
            bool member[256] = {};
        } t;
        for (const char* p = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~"; *p; ++p)
            t.member[static_cast<unsigned char>(*p)] = true;
        return t;
    }();
    return table.member[c];
}

}  // namespace

char* UrlEncode(const char* text, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    char* o = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p) {
        if (unreserved(*p)) {
            *o++ = static_cast<char>(*p);
        } else {
            *o++ = '%';
            *o++ = kHex[*p >> 4];
            *o++ = kHex[*p & 15];
        }
    }
    *o = 0;
    return out;
}

char* UrlDecode(const char* text, char* out) {
    char* o = out;
    for (const char* p = text; p && *p; ++p) {
        if (*p == '+') {
            *o++ = ' ';
        } else if (*p == '%' && hexValue(p[1]) >= 0 && hexValue(p[2]) >= 0) {
            *o++ = static_cast<char>(hexValue(p[1]) * 16 + hexValue(p[2]));
            // Steps over both digits: "%41" became 4 * 16 + 1 = 65, an "A", while a "%" without
            // two hex digits is copied as it stands.
            p += 2;
        } else {
            *o++ = *p;
        }
    }
    *o = 0;
    return out;
}
