// What a peer unit sends on a shared-variable link: every message must be acted on or ignored, whatever its
// kind, length, handle or name, and a link that ends must be in no list any more.
// The first byte picks the side: even, this unit serves its published objects; odd, it is a client link whose
// requests went out for its registrations. The rest is the byte stream of the peer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frameworklib/core/app/panel_queue.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/net/share_feed.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/var/handle_table.h"
#include "frameworklib/core/var/qvfvar.h"
#include "fuzz_util.h"

namespace {

using qvf::share::HandleKind;

// Owns the panel's queue, so that posted commands are drained after each input.
class PanelApp : public QVFapp {
public:
    PanelApp() { SetMainPanel(&panel); }
    PanelQueue panel;
};

// The objects of this unit. Their handles are issued in this order at start, so a seed can name them:
// 0x5156460000000001 onwards (speed, count, running, setTemp, label, temp1, heater, mirror).
struct Unit {
    Unit() {
        SetParmFolder(fuzzutil::scratch());
        SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
        QVFshvar::Publish(speed, "Speed", true);
        QVFshvar::Publish(count, "Count", false);
        QVFshvar::Publish(running, "Running", true);
        QVFshare::ShareParameter("SetTemp", setTemp, true);
        QVFshare::ShareParameter("Label", label, false);
        QVFshare::ShareWidget("Pause", 9);
        for (QVFshvar* v : {static_cast<QVFshvar*>(&speed), static_cast<QVFshvar*>(&count),
                            static_cast<QVFshvar*>(&running)})
            qvf::share::IssueHandle(v, HandleKind::Variable);
        qvf::share::IssueHandle(&setTemp, HandleKind::Parameter);
        qvf::share::IssueHandle(&label, HandleKind::Parameter);
        qvf::share::IssueHandle(&temp1, HandleKind::Variable);
        qvf::share::IssueHandle(&heater, HandleKind::Variable);
        qvf::share::IssueHandle(&mirror, HandleKind::Parameter);
    }

    PanelApp app;
    QVFvar<float> speed;
    QVFvar<int> count;
    QVFvar<bool> running;
    std::int32_t setTempValue = 0;
    QVFparm setTemp{"Dryer.SetTemp", 20, 50, 200, &setTempValue, 501, "%d"};
    char labelText[QVFparm::kTextSize] = {};
    QVFparm label{"Dryer.Label", "dryer", labelText, 502, "%s", ""};
    QVFvar<float> temp1;
    QVFvar<bool> heater;
    QVFparm mirror{"Mirror.SetTemp", 0, 0, 1, static_cast<std::int32_t*>(nullptr), 503, "%d"};
};

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    static Unit* unit = new Unit;
    // The mirror starts each input as declared, so that an input found does the same on its own.
    unit->mirror.ReinitNumber(PARM_INT32, "", 0, 0, 1, nullptr, 503, "%d", nullptr);
    {
        QVFshareFeed link((data[0] & 1) == 0, "Dryer");
        if (data[0] & 1) {
            link.AddVariable("Temp1", unit->temp1, true);
            link.AddVariable("Heater", unit->heater, false);
            link.AddParameter("SetTemp", unit->mirror, true);
            link.AddWidget("Pause", 20, true);
            link.Subscribe();
        }
        link.Feed(data + 1, size - 1);
        // Changes of this unit go out over the links it joined.
        unit->speed = unit->speed + 1.0f;
        unit->running = !unit->running;
        unit->temp1 = unit->temp1 + 1.0f;
        unit->heater = !unit->heater;
        unit->setTemp.SetText(unit->setTemp.GetText(true), true);
        unit->mirror.SetText(unit->mirror.GetText(true), true);
        QVFshare::BroadcastEvent(*QVFshare::WidgetLinks(9), 1);
        QVFshare::BroadcastEvent(*QVFshare::WidgetLinks(20), 1);
        for (const auto& message : link.TakeSent()) check(!message.empty() && message.size() <= 24 + 2080);
    }
    // The link has gone: nothing of it may stay in a list.
    for (QVFshvar* v : {static_cast<QVFshvar*>(&unit->speed), static_cast<QVFshvar*>(&unit->count),
                        static_cast<QVFshvar*>(&unit->running), static_cast<QVFshvar*>(&unit->temp1),
                        static_cast<QVFshvar*>(&unit->heater)})
        check(v->links.Count() == 0);
    for (std::int32_t id = 0; id < QVFshare::kPanelWidgets; ++id) check(QVFshare::WidgetLinks(id)->Count() == 0);
    for (QVFparm* p : {&unit->setTemp, &unit->label, &unit->mirror}) {
        const ShareLinkList& links = p->Links();
        for (int i = 0; i < links.count; ++i) check(links.entries[i].link == nullptr);
    }
    PanelMessage message;
    while (unit->app.panel.Get(message, std::chrono::milliseconds(0))) {
    }
    return 0;
}
