#pragma once
// A page of the panel as the window's page stack sees it.

class QVFpage {
public:
    virtual ~QVFpage() = default;
    // down false: offered on the UI thread; true: again on the command thread. True when handled.
    virtual bool OnCommand(int id, bool down) { return false; }
    virtual void Update(bool tick) {}
};
