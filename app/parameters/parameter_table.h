#pragma once
// Parameters as data: one row per declaration, declared through the framework's parameter forms. A family
// row's key holds "%d" for the colour (i + 1) and the row (j + 1), and its id is a base that grows by the
// strides with i, j and k.
#include <cstdint>
#include <span>

#include "frameworklib/core/parm/qvfparm.h"

struct ParmRow {
    const char* key = "";  // "" makes a value holder
    std::int32_t id = 0;   // 0: reachable by key only
    ParmType type = PARM_UINT8;
    double min = 0, def = 0, max = 0;  // a range of 0 to 0 takes any value
    const char* format = "%.0lf";
    const char* const* choices = nullptr;
    void* bound = nullptr;             // a variable of the row's type, a char[64] for texts; for a family an
                                       // array of them, indexed like the ids (id - base)
    const char* text = nullptr;        // default of a text parameter
    const char* excluded = nullptr;    // characters a text parameter refuses
    std::int16_t strideI = 0, strideJ = 0, strideK = 0;
    // Families bound to arrays: bytes the bound address moves with i, j and k.
    std::int32_t boundStrideI = 0, boundStrideJ = 0, boundStrideK = 0;
    // Bytes of a text's bound buffer when smaller than the framework's texts.
    std::uint8_t textCapacity = 0;
    // Values chosen at declaration (by machine model, colour and row): adjusts a copy of the row.
    void (*atDeclaration)(ParmRow& row, int i, int j) = nullptr;
};

// The key of a row for colour i, row j (keys without "%d" come back unchanged); at most 63 characters.
void FormatParmKey(const ParmRow& row, int i, int j, char (&key)[QVFparm::kTextSize]);
// The id of a row for colour i, row j and entry k.
std::int32_t ParmRowId(const ParmRow& row, int i = 0, int j = 0, int k = 0);

// Declares one row (a failed allocation skips it); the parameter, or null.
QVFparm* DeclareParmRow(const ParmRow& row, int i = 0, int j = 0, int k = 0);
void DeclareParmTable(std::span<const ParmRow> rows, int i = 0, int j = 0, int k = 0);

// A declared parameter by key or id; null when nothing declared it (never the registry's fallback).
QVFparm* DeclaredParm(const char* key);
QVFparm* DeclaredParmById(std::int32_t id);
// A declared parameter's value; 0 when nothing declared it.
double DeclaredParmValue(const char* key);

// A parameter object that belongs to a long-lived unit or record: set up as an int32 parameter without a
// bound variable and registered.
void InitMemberParameter(QVFparm& parm, const char* key, int min, int def, int max, const char* format, int id);
void InitMemberParameter(QVFparm& parm, const char* key, int min, int def, int max, int id);
