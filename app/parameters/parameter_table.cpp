/*
 * Turns table rows into live QVFparm objects and finds them again. DeclareParmRow lets the row
 * adjust a copy of itself, formats its key, works out its id and bound address, then builds the
 * text or numeric form and passes it to KeepParmInRegistry. The lookups go from key or id back to
 * a parameter and turn the registry's fallback into null. Parameter objects that live inside other
 * records bypass the table and are set up in place by InitMemberParameter.
 */
#include "app/parameters/parameter_table.h"

#include <cstdio>
#include <new>

void FormatParmKey(const ParmRow& row, int i, int j, char (&key)[QVFparm::kTextSize]) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    // The first %d takes i + 1, so a key cannot show the row number alone. Arguments without a
    // matching %d are ignored, which lets plain keys through: i = 0, j = 2 turns "A%d.%d" into
    // "A1.3" and leaves "A" as it is.
    std::snprintf(key, sizeof key, row.key, i + 1, j + 1);
#pragma GCC diagnostic pop
}

std::int32_t ParmRowId(const ParmRow& row, int i, int j, int k) {
    // A base of 0 has to stay 0 for every index; otherwise the strides alone would give a key-only
    // family small ids that belong to other parameters.
    return row.id == 0 ? 0 : row.id + i * row.strideI + j * row.strideJ + k * row.strideK;
}

namespace {

std::size_t boundSize(ParmType type) {
    switch (type) {
        case PARM_INT8:
        case PARM_UINT8: return 1;
        case PARM_INT16:
        case PARM_UINT16: return 2;
        case PARM_INT32:
        case PARM_UINT32:
        case PARM_FLOAT: return 4;
        case PARM_DOUBLE: return 8;
        default: return QVFparm::kTextSize;
    }
}

}  // namespace

QVFparm* DeclareParmRow(const ParmRow& tableRow, int i, int j, int k) {
    // The hook gets a copy because the row is const, and it runs first because the key, id and
    // address below are all taken from that copy.
    ParmRow row = tableRow;
    if (row.atDeclaration) row.atDeclaration(row, i, j);
    char key[QVFparm::kTextSize];
    FormatParmKey(row, i, j, key);
    const std::int32_t id = ParmRowId(row, i, j, k);
    // A family's variable is an array: stepped by the row's own strides where it gives them, otherwise indexed
    // like its ids.
    void* boundAt = row.bound;
    // Example without byte strides: a float row with id 594, strideI 1 and strideJ 8 at i = 2, j =
    // 1 gets id 604, so its variable lies 10 x 4 = 40 bytes in. A row with id 0 never moves this
    // way, so a key-only family bound to an array must give byte strides.
    if (boundAt && (row.boundStrideI || row.boundStrideJ || row.boundStrideK))
        boundAt = static_cast<char*>(boundAt) + i * row.boundStrideI + j * row.boundStrideJ + k * row.boundStrideK;
    else if (boundAt && id != row.id)
        boundAt = static_cast<char*>(boundAt) + static_cast<std::size_t>(id - row.id) * boundSize(row.type);
    if (row.type >= PARM_TEXT) {
        char* bound = static_cast<char*>(boundAt);
        const char* text = row.text ? row.text : "";
        // The form with choices receives neither format nor excluded characters, so those two
        // members have no effect on a text row that has a list.
        QVFparm* parm = row.choices ? new (std::nothrow) QVFparm(key, text, bound, id, row.choices)
                                    : new (std::nothrow) QVFparm(key, text, bound, id, row.format,
                                                                 row.excluded ? row.excluded : "");
        if (parm && row.textCapacity) parm->SetTextCapacity(row.textCapacity);
        return KeepParmInRegistry(parm);
    }
    return KeepParmInRegistry(
        new (std::nothrow) QVFparm(row.type, key, row.min, row.def, row.max, boundAt, id, row.format, row.choices));
}

void DeclareParmTable(std::span<const ParmRow> rows, int i, int j, int k) {
    for (const ParmRow& row : rows) DeclareParmRow(row, i, j, k);
}

void InitMemberParameter(QVFparm& parm, const char* key, int min, int def, int max, const char* format, int id) {
    parm.ReinitInt32(key, min, def, max, format, id);
}

void InitMemberParameter(QVFparm& parm, const char* key, int min, int def, int max, int id) {
    InitMemberParameter(parm, key, min, def, max, "%.0lf", id);
}

QVFparm* DeclaredParm(const char* key) {
    QVFparm* p = QVFparm::FindDeclared(key);
    return p == &ParmFallback ? nullptr : p;
}

QVFparm* DeclaredParmById(std::int32_t id) {
    QVFparm* p = QVFparm::GetById(id);
    return p == &ParmFallback ? nullptr : p;
}

double DeclaredParmValue(const char* key) {
    QVFparm* p = DeclaredParm(key);
    // A result of 0 can also be the parameter's real value; call DeclaredParm where the difference
    // matters.
    return p ? p->Value() : 0;
}
