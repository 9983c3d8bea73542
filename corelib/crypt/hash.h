#pragma once
// A message digest: its bytes and the algorithm that made them.
#include <cstdint>
#include <memory>
#include <string>

#include "corelib/io/buffer.h"
#include "corelib/object.h"

namespace qv::crypt {

// Digest algorithms.
enum HashType : std::int32_t { kHashNone = 0, kHashMD4 = 1, kHashMD5 = 2, kHashSHA1 = 3, kHashSHA256 = 4, kHashSHA512 = 5 };

class Hash : public Object {
public:
    Hash();
    Hash(const io::Buffer& digest, std::int32_t type);
    Hash(const void* digest, std::uint32_t size, std::int32_t type);
    Hash(const Hash& other);
    Hash& operator=(const Hash& other);
    ~Hash() override;

    bool operator==(const Hash& other) const;
    bool operator!=(const Hash& other) const { return !(*this == other); }

    void set(const io::Buffer& digest, std::int32_t type);
    void clear();
    bool isEmpty() const;
    bool isValid() const;
    std::int32_t type() const;
    const io::Buffer& buffer() const;
    const std::uint8_t* data() const;
    std::uint32_t size() const;

    std::string toBase64() const;
    std::string toHex() const;
    // On failure the hash is left as it was.
    bool fromBase64(const std::string& text, std::int32_t type);
    bool fromHex(const std::string& text, std::int32_t type);

private:
    struct Record;
    std::unique_ptr<Record> record_;
};

}  // namespace qv::crypt
