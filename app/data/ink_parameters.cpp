#include "app/data/ink_parameters.h"

#include <cstdio>
#include <cstring>

#include "app/machine_model.h"
#include "app/parameters/parameter_table.h"
#include "frameworklib/core/parm/parm_store.h"
#include "frameworklib/core/parm/qvfparm.h"

namespace {

constexpr const char* kWaveformKey = "InkSet.Color%d.InkWaveform";
constexpr const char* kColourKey = "InkSet.Color%d.ColorIndex";
constexpr const char* kPartNumberKey = "InkSet.Color%d.InkPartNumber";
constexpr const char* kColoursKey = "HeadsLayout.NumberOfColors";
constexpr const char* kDualModeKey = "InkSet.EnableDualCMYKmode";
constexpr const char* kForceDualKey = "HeadsLayout.ForceDualCMYK";
constexpr const char* kHeadsKey = "HeadsLayout.NumberOfHeads";
constexpr std::int32_t kWaveformId = 239;
constexpr std::int32_t kColourId = 247;
constexpr std::int32_t kPartNumberId = 264;
constexpr std::int32_t kColoursId = 295;
constexpr std::int32_t kDualModeId = 263;
constexpr std::int32_t kHeadsId = 298;

// As delivered; a family row's "%d" is the channel (1 to 8) and its id grows by one per channel.
constexpr ParmRow kInkRows[] = {
    {.key = kColoursKey, .id = kColoursId, .type = PARM_UINT8, .min = 1, .def = 8, .max = 8},
    {.key = kDualModeKey, .id = kDualModeId, .type = PARM_UINT8, .min = 0, .def = 2, .max = 2},
    {.key = kForceDualKey, .type = PARM_INT32, .min = 0, .def = 0, .max = 1},
    {.key = kHeadsKey, .id = kHeadsId, .type = PARM_UINT8, .min = 1, .def = 1, .max = 2},
};
constexpr ParmRow kChannelRows[] = {
    {.key = kWaveformKey, .id = kWaveformId, .type = PARM_TEXT, .format = "%s", .text = "", .strideI = 1},
    {.key = kColourKey, .id = kColourId, .type = PARM_UINT8, .min = 0, .def = 0, .max = 24, .strideI = 1},
    {.key = kPartNumberKey, .id = kPartNumberId, .type = PARM_TEXT, .format = "%s", .text = "", .strideI = 1},
};

std::string channelKey(const char* format, int channel) {
    char key[64];
    std::snprintf(key, sizeof key, format, channel + 1);
    return key;
}

// A row declared only when its key is not declared yet; an id another parameter holds already is left to it.
void declareMissing(const ParmRow& row, int channel = 0) {
    char key[QVFparm::kTextSize];
    FormatParmKey(row, channel, 0, key);
    if (QVFparm::FindDeclared(key) != &ParmFallback) return;
    ParmRow missing = row;
    const std::int32_t id = ParmRowId(row, channel);
    const auto& table = ParmStore::instance().idTable;
    if (id > 0 && static_cast<std::size_t>(id) < table.size() && table[static_cast<std::size_t>(id)]) missing.id = 0;
    DeclareParmRow(missing, channel);
}

QVFparm* find(const std::string& key) {
    QVFparm* parm = QVFparm::Find(key.c_str());
    return parm == &ParmFallback ? nullptr : parm;
}

int number(const char* key, int fallback) {
    QVFparm* parm = find(key);
    return parm ? static_cast<int>(parm->Value()) : fallback;
}

}  // namespace

void DeclareInkParameters() {
    if (ParmStore::instance().indexBuilt) return;
    for (const ParmRow& row : kInkRows) declareMissing(row);
    for (int channel = 0; channel < 8; ++channel)
        for (const ParmRow& row : kChannelRows) declareMissing(row, channel);
}

InkSet ReadInkSet() {
    InkSet set;
    for (int c = 0; c < 8; ++c) {
        InkChannelSetting& ch = set.channels[c];
        if (QVFparm* p = find(channelKey(kWaveformKey, c))) ch.name = p->TextCopy(false);
        if (QVFparm* p = find(channelKey(kPartNumberKey, c))) ch.partNumber = p->TextCopy(false);
        if (QVFparm* p = find(channelKey(kColourKey, c))) ch.colour = static_cast<int>(p->Value());
    }
    set.numberOfColors = number(kColoursKey, set.numberOfColors);
    set.dualMode = number(kDualModeKey, set.dualMode);
    set.forceDual = number(kForceDualKey, 0) != 0;
    set.numberOfHeads = number(kHeadsKey, set.numberOfHeads);
    set.model = MachineModelCode;
    return set;
}

void WriteInkSet(const InkSet& set) {
    for (int c = 0; c < 8; ++c) {
        const InkChannelSetting& ch = set.channels[c];
        if (QVFparm* p = find(channelKey(kWaveformKey, c)); p && p->TextCopy(false) != ch.name)
            p->SetText(ch.name.c_str());
        if (QVFparm* p = find(channelKey(kColourKey, c)); p && static_cast<int>(p->Value()) != ch.colour)
            p->SetValue(ch.colour);
    }
    if (QVFparm* p = find(kDualModeKey); p && static_cast<int>(p->Value()) != set.dualMode) p->SetValue(set.dualMode);
}
