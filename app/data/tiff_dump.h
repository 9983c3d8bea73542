#pragma once
// Diagnostic dumps of raster data: a ring of packed raster lines written as one uncompressed single-strip
// TIFF picture (white is zero), optionally spreading each 2-bit pixel into one of a pair of 2-bit pixels for
// one of two interleaved head rows.
#include <cstddef>
#include <cstdint>

constexpr const char* kTiffDumpFolder = "Dump";
constexpr std::size_t kTiffDumpHeaderSize = 136;

// Writes lines ring lines, from ring line startLine on (wrapping after ringLines), each followed by
// lineRepeat - 1 zero lines, then blankLines zero lines. A ring line holds width x bitsPerPixel / 8 bytes.
// expansion 1 copies the lines; expansion 2 (2-bit pixels only) puts each pixel into the first (table 0) or
// second (table 1) pixel of an output pair, doubling the width. Arguments it cannot write (expansion other
// than 1 or 2, bits other than 1, 2, 4, 8, no ring) write nothing and are logged; a file that cannot be
// written is logged and removed. Result 0.
int WriteTiffDump(const char* path, int width, int lines, const std::uint8_t* ring, int bitsPerPixel, int ringLines,
                  int table, int expansion, int startLine, int lineRepeat, int blankLines);
