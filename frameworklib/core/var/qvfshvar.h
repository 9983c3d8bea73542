#pragma once
// Program variables that other machine units watch and, when allowed, write over the shared-variable links.
#include <cstdint>
#include <vector>

#include "frameworklib/core/var/link_list.h"

// Value type codes of a shared variable; a subscriber's code must equal the publisher's.
enum ShareTypeCode : std::uint8_t {
    kTypeOther = 0,
    kTypeBool = 1,
    kTypeChar = 2,
    kTypeUnsignedChar = 3,
    kTypeShort = 4,
    kTypeUnsignedShort = 5,
    kTypeInt = 6,
    kTypeUnsignedInt = 7,
    kTypeLong = 8,
    kTypeUnsignedLong = 9,
    kTypeInt64 = 10,
    kTypeUnsignedInt64 = 11,
    kTypeFloat = 12,
    kTypeDouble = 13,
};

class QVFshvar {
public:
    static constexpr int kNameSize = 80;

    QVFshvar() = default;
    QVFshvar(const QVFshvar&) = delete;
    QVFshvar& operator=(const QVFshvar&) = delete;
    // Leaves the shared-variable list and forgets its handle, so nothing points at it any more.
    virtual ~QVFshvar();

    // Copies the value into buffer (Size() bytes) and returns buffer.
    virtual void* get(void* buffer) const = 0;
    // Stores the value from buffer without telling any link.
    virtual QVFshvar& set(const void* buffer) = 0;
    // Renames the variable, sets its writable flag and shares it; the value is kept.
    virtual void publish(const char* name, bool writable) = 0;

    // Enters the shared-variable list once, however often it is called.
    void SetShared(bool shared);
    static void Publish(QVFshvar& variable, const char* name, bool writable);

    const char* Name() const { return name_; }
    void SetName(const char* name);
    std::uint8_t Size() const { return size_; }
    std::uint8_t TypeCode() const { return typeCode_; }
    bool Writable() const { return writable_ != 0; }
    void SetWritable(bool writable) { writable_ = writable ? 1 : 0; }
    bool Shared() const { return shared_ != 0; }

    LinkList links;

    // The shared-variable list, searched by name (first match).
    static QVFshvar* Find(const char* name);
    static std::vector<QVFshvar*> SharedVariables();

protected:
    // Sends the value to every ready link that watches the variable.
    void Broadcast();

    char name_[kNameSize] = {};
    std::uint8_t size_ = 0;
    std::uint8_t typeCode_ = 0;
    std::uint8_t writable_ = 0;
    std::uint8_t shared_ = 0;
};
