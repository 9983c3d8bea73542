#pragma once
// The private record of qv::crypt::Key, shared by the key and the symmetric cipher; includes Crypto++.
#include <cryptopp/aes.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <atomic>
#include <memory>

#include "corelib/crypt/key.h"
#include "corelib/io/buffer.h"
#include "corelib/object.h"

namespace qv {

template <>
class pimpl<crypt::Key> : public Object {
public:
    static constexpr std::uint32_t kGranularity = 1024;
    using Ctr = CryptoPP::CTR_Mode<CryptoPP::Rijndael>::Encryption;
    using Mac = CryptoPP::HMAC<CryptoPP::SHA1>;

    const io::Buffer& updateKey(const void* bytes, std::uint32_t length, bool replace);
    const io::Buffer& updateIV(const void* bytes, std::uint32_t length);

    io::Buffer key{kGranularity};
    io::Buffer iv{kGranularity};

    // Keyed once and kept between calls: the key schedules cost more than a small message. Dropped when
    // the key changes. One caller at a time uses them; a second one at the same moment builds its own.
    std::unique_ptr<Ctr> ctr;
    std::unique_ptr<Mac> mac;
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::atomic<bool> warnedNoIv{false};
};

}  // namespace qv
