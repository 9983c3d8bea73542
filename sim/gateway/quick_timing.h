#pragma once
// The gateway link's times shortened for a gateway simulator on this host: tests and benches set them in
// place of the program's.
#include "automation/gateway/vzb204.h"

namespace gwsim {

// reply: command replies and event-link silence; window: how long port 50000 is tried; statusLimit: line
// initialisation at most.
inline vzb::Timing QuickTiming(int replyMs, int windowMs, int statusLimitMs) {
    vzb::Timing t;
    t.connectWindowMs = windowMs;
    t.connectPauseMs = 20;
    t.connectRetryMs = 20;
    t.replyTimeoutMs = replyMs;
    t.silenceMs = replyMs;
    t.heartbeatMs = 50;
    t.resetMs = 50;
    t.scanSettleMs = 10;
    t.startSettleMs = 10;
    t.statusPollMs = 20;
    t.statusLimitMs = statusLimitMs;
    return t;
}

}  // namespace gwsim
