/*
 * Lays out print-job records so that a struct in memory is byte for byte a record on disk, and
 * reading or writing one is a plain copy without parsing. The current layout stands beside two
 * older ones, each with its own per-channel ink entry, because ink names and several counters
 * differ in width between them. A conversion therefore goes field by field, apart from the leading
 * block that the two larger layouts share. The assertions at the end pin sizes and offsets, so an
 * edit that shifts a checked field fails to compile.
 */
#pragma once
// One print job (or idle period) as "printjobs5.dat" stores it: 1024 bytes, little-endian, no gaps; and the
// records of the older job files it is converted from ("printjobs4.dat" and "printjobs3.dat": 632 bytes,
// "printjobs2.dat": 512 bytes).
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// Eight of these fill 480 bytes of a job record (8 x 60, offsets 224 to 703), so one byte more
// here would move Status and what follows it by eight.
struct PrintJobInk {
    char Type[32];  // ink (waveform) name of the channel
    char PartNumber[16];
    std::uint8_t Color;  // colour code
    std::uint8_t Soft;
    std::uint8_t Normal;
    std::uint8_t Strong;
    float ToPrint;
    float ToClean;
};

struct PrintJobRecord {
    // Text read from a file may fill the field without a closing zero, so it needs a bounded read
    // such as datafile::TextOf, or datafile::Terminate first.
    char Name[128];  // "#IDLE#" (a name beginning with '#') marks an idle period
    char User[31];
    std::uint8_t Direction;  // 0 "Uni", 1 "Bidi", 2 "VuzurUviz"
    std::int32_t PrintMode;
    std::int32_t Width;            // mm
    std::int32_t RequestedLength;  // mm
    std::int32_t PrintedLength;    // mm
    std::int64_t StartTime;        // seconds since 1970
    std::int64_t EndTime;          // 0 while the job runs
    char Media[30];
    std::int16_t HeadGap;  // tenths of a millimetre
    PrintJobInk Inks[8];
    std::uint8_t Status;  // 0 in progress ... 5 incomplete log
    std::uint8_t ColorCount;
    std::uint8_t RowCount;
    std::uint8_t ActiveRows;
    std::uint16_t FoldDetected;
    std::uint16_t PauseCounter;
    std::int32_t PauseTime;
    std::int32_t Error[3];
    std::int32_t FirstEvent;  // index in "events.log" of the job's "Start job" record
    std::uint16_t EventCount;
    std::uint8_t reserved1[2];
    char Order[16];
    char UUID[40];
    std::uint8_t FireDataPresent;
    std::uint8_t FireDensity;
    std::uint8_t FirePulses;
    // Starts at the odd offset 795 after three single bytes, and the next two fields are odd as
    // well (797 and 799). Access has to go through the packed struct, since a plain std::int16_t
    // pointer would be misaligned.
    std::int16_t ShadedSize;
    std::int16_t FireCount;
    std::int16_t FireDistance;
    // Fills the record up to 1024 bytes (801 + 223). A new field taken from here must shrink this
    // array by its own size, or existing files no longer line up.
    std::uint8_t reserved2[223];
};

// A record of "printjobs4.dat" and "printjobs3.dat": its first 192 bytes lie as in PrintJobRecord.
struct PrintJobInkV4 {
    // Without a part number the entry is 16 bytes shorter than PrintJobInk, so the ink arrays of
    // the two layouts cannot be copied as one block.
    char Type[32];
    std::uint8_t Color;
    std::uint8_t Soft;
    std::uint8_t Normal;
    std::uint8_t Strong;
    float ToPrint;
    float ToClean;
};

struct PrintJobRecordV4 {
    char Name[128];
    char User[31];
    std::uint8_t Direction;
    std::int32_t PrintMode;
    std::int32_t Width;
    std::int32_t RequestedLength;
    std::int32_t PrintedLength;
    std::int64_t StartTime;
    std::int64_t EndTime;
    PrintJobInkV4 Inks[8];
    std::uint8_t Status;
    std::uint8_t ColorCount;
    std::uint8_t RowCount;
    std::uint8_t ActiveRows;
    std::uint8_t FoldDetected;
    std::uint8_t PauseCounter;
    std::uint8_t reserved1[2];
    std::int32_t PauseTime;
    std::int32_t Error[3];
    std::uint8_t reserved2[64];
};

// A record of "printjobs2.dat".
struct PrintJobInkV2 {
    char Type[20];
    std::uint8_t Color;
    std::uint8_t Soft;
    std::uint8_t Normal;
    std::uint8_t Strong;
    float ToPrint;
    float ToClean;
};

struct PrintJobRecordV2 {
    char Name[82];
    char User[23];
    std::uint8_t Direction;
    std::uint8_t reserved1[2];
    std::int32_t PrintMode;
    std::int32_t Width;
    std::int32_t RequestedLength;
    std::int32_t PrintedLength;
    // Filler that puts StartTime at 128 (124 + 4), a multiple of eight.
    std::uint8_t reserved2[4];
    std::int64_t StartTime;
    std::int64_t EndTime;
    PrintJobInkV2 Inks[8];
    // FoldDetected comes before Status here, the reverse of the other layouts, and the error codes
    // are 16-bit, so each needs its own assignment.
    std::uint8_t FoldDetected;
    std::uint8_t Status;
    std::int16_t Error[3];
    std::uint8_t reserved3[32];
    std::uint8_t ColorCount;
    std::uint8_t RowCount;
    std::uint8_t ActiveRows;
    std::uint8_t reserved4[69];
};
#pragma pack(pop)

// A size check alone would miss two fields of equal size changing places, hence the offsets.
static_assert(sizeof(PrintJobInk) == 60 && offsetof(PrintJobInk, Color) == 48 && offsetof(PrintJobInk, ToPrint) == 52);
static_assert(sizeof(PrintJobRecord) == 1024);
static_assert(offsetof(PrintJobRecord, User) == 128 && offsetof(PrintJobRecord, PrintMode) == 160);
static_assert(offsetof(PrintJobRecord, StartTime) == 176 && offsetof(PrintJobRecord, Media) == 192);
static_assert(offsetof(PrintJobRecord, HeadGap) == 222 && offsetof(PrintJobRecord, Inks) == 224);
static_assert(offsetof(PrintJobRecord, Status) == 704 && offsetof(PrintJobRecord, FoldDetected) == 708);
static_assert(offsetof(PrintJobRecord, PauseTime) == 712 && offsetof(PrintJobRecord, Error) == 716);
static_assert(offsetof(PrintJobRecord, FirstEvent) == 728 && offsetof(PrintJobRecord, EventCount) == 732);
static_assert(offsetof(PrintJobRecord, Order) == 736 && offsetof(PrintJobRecord, UUID) == 752);
static_assert(offsetof(PrintJobRecord, FireDataPresent) == 792 && offsetof(PrintJobRecord, ShadedSize) == 795);
static_assert(offsetof(PrintJobRecord, FireDistance) == 799 && offsetof(PrintJobRecord, reserved2) == 801);
static_assert(sizeof(PrintJobInkV4) == 44);
static_assert(sizeof(PrintJobRecordV4) == 632 && offsetof(PrintJobRecordV4, Inks) == 192);
static_assert(offsetof(PrintJobRecordV4, Status) == 544 && offsetof(PrintJobRecordV4, PauseTime) == 552);
static_assert(offsetof(PrintJobRecordV4, Error) == 556 && offsetof(PrintJobRecordV4, reserved2) == 568);
static_assert(sizeof(PrintJobInkV2) == 32);
static_assert(sizeof(PrintJobRecordV2) == 512 && offsetof(PrintJobRecordV2, User) == 82);
static_assert(offsetof(PrintJobRecordV2, Direction) == 105 && offsetof(PrintJobRecordV2, PrintMode) == 108);
static_assert(offsetof(PrintJobRecordV2, StartTime) == 128 && offsetof(PrintJobRecordV2, Inks) == 144);
static_assert(offsetof(PrintJobRecordV2, FoldDetected) == 400 && offsetof(PrintJobRecordV2, Error) == 402);
static_assert(offsetof(PrintJobRecordV2, ColorCount) == 440 && offsetof(PrintJobRecordV2, ActiveRows) == 442);
