#pragma once
// Every picture of the panel comes through one loader from a short text that names the image file
// and says how to size and colour it: "name[w,h]#AARRGGBB", layers joined by '+', a layer's
// position on the base as "(x,y)". Results are kept in a sorted cache shared by every caller.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CBitmap;

constexpr std::size_t kSkinImageCacheSize = 512;
constexpr std::size_t kSkinImageCacheNameMax = 119;  // the longest spec the cache keeps
constexpr std::size_t kSkinImageNameMax = 255;
constexpr std::size_t kSkinCompositeMax = 127;

struct SkinImageSpec {
    std::string name;  // file name without extension, may hold a subfolder
    bool hasSize = false;
    int width = 0, height = 0;
    bool hasColour = false;
    std::uint8_t alpha = 0, red = 0, green = 0, blue = 0;
    bool hasOffset = false;
    int offsetX = 0, offsetY = 0;
};

// False for a spec that cannot be used: too long, a size outside 1..4096, an empty name.
bool ParseSkinImageSpec(std::string_view spec, SkinImageSpec& out);

// Recolours premultiplied B, G, R, A pixels in place by the colour part AARRGGBB (A 0: flat tint).
void RecolourPixels(std::uint32_t* pixels, std::size_t count, std::uint8_t alpha, std::uint8_t red,
                    std::uint8_t green, std::uint8_t blue);

// useCache: shared, owned by the cache until the next skin selection; else owned by the caller.
// optional: null when no file is found; otherwise a missing image gives an empty bitmap (of the size
// part, transparent). Null for a refused spec.
CBitmap* LoadSkinBitmap(const char* spec, bool useCache, bool optional = false);
CBitmap* LoadSkinBitmap(const std::string& spec, bool useCache, bool optional = false);
// A '+' spec composed layer over base; cached under the whole spec.
CBitmap* LoadSkinComposite(const char* spec);

// Releases every cached bitmap (a skin selection does it).
void ClearSkinImageCache();
std::size_t SkinImageCacheCount();

// The framework data folder searched after the working folder; empty: the application's.
void SetSkinFrameworkPath(const std::string& path);
std::string SkinFrameworkPath();
