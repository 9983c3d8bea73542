#include "app/data/ink_parameters.h"

#include <cstdio>
#include <cstring>

#include "app/machine_model.h"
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

struct NumericRow {
    const char* key;
    std::int32_t id;
    ParmType type;
    double min, def, max;
};
constexpr NumericRow kNumericRows[] = {
    {kColoursKey, kColoursId, PARM_UINT8, 1, 8, 8},
    {kDualModeKey, kDualModeId, PARM_UINT8, 0, 2, 2},
    {kForceDualKey, 0, PARM_INT32, 0, 0, 1},
    {kHeadsKey, kHeadsId, PARM_UINT8, 1, 1, 2},
};

std::string channelKey(const char* format, int channel) {
    char key[64];
    std::snprintf(key, sizeof key, format, channel + 1);
    return key;
}

bool declared(const char* key) {
    ParmStore& store = ParmStore::instance();
    for (const QVFparm* p : store.unnumbered)
        if (p && std::strcmp(p->Name(), key) == 0) return true;
    for (const QVFparm* p : store.idTable)
        if (p && std::strcmp(p->Name(), key) == 0) return true;
    return false;
}

// An id another parameter holds already is left to it.
std::int32_t freeId(std::int32_t id) {
    const auto& table = ParmStore::instance().idTable;
    return id > 0 && static_cast<std::size_t>(id) < table.size() && table[static_cast<std::size_t>(id)] ? 0 : id;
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
    // Declared parameters live as long as the registry, like every other declaration.
    for (const NumericRow& r : kNumericRows)
        if (!declared(r.key)) new QVFparm(r.type, r.key, r.min, r.def, r.max, nullptr, freeId(r.id), "%.0lf");
    for (int c = 0; c < 8; ++c) {
        const std::string waveform = channelKey(kWaveformKey, c);
        const std::string colour = channelKey(kColourKey, c);
        const std::string part = channelKey(kPartNumberKey, c);
        if (!declared(waveform.c_str())) new QVFparm(waveform.c_str(), "", freeId(kWaveformId + c), "%s", "");
        if (!declared(colour.c_str()))
            new QVFparm(PARM_UINT8, colour.c_str(), 0, 0, 24, nullptr, freeId(kColourId + c), "%.0lf");
        if (!declared(part.c_str())) new QVFparm(part.c_str(), "", freeId(kPartNumberId + c), "%s", "");
    }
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
