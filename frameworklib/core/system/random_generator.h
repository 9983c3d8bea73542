#pragma once
// Additive generator of 31 words with lag 3; every generator draws from one process-wide table.
#include <cstdint>

class RandomGenerator {
public:
    RandomGenerator() = default;
    explicit RandomGenerator(std::uint32_t seed) { Seed(seed); }
    // Reseeds the shared table, so every generator continues from it.
    void Seed(std::uint32_t seed);
    // A non-negative 31-bit value.
    std::int32_t Next();
};
