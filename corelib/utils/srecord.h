#pragma once
// Record types of Motorola S-record files, shared by the flash tool and the controller's node download.

namespace qv::srecord {

// Address width in bytes of a record type, -1 for an unknown one ('4' is reserved).
inline int addressBytesOf(char type) {
    switch (type) {
        case '0': case '1': case '5': case '9': return 2;
        case '2': case '6': case '8': return 3;
        case '3': case '7': return 4;
        default: return -1;
    }
}

inline bool isDataType(char type) { return type == '1' || type == '2' || type == '3'; }
inline bool isCountType(char type) { return type == '5' || type == '6'; }
inline bool isEndType(char type) { return type >= '7'; }

inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace qv::srecord
