// ORUfw64: the controller program. Until the machine's own application object exists, a small one
// runs the framework's start-up, the main panel, the machine of the model the command line names and the
// exit; SIGINT or SIGTERM closes the panel.
#include <csignal>
#include <future>

#include "app/kvr_app.h"
#include "app/panel_open.h"
#include "automation/gateway/vzb204.h"
#include "automation/ixxat/ixxat_master.h"
#include "automation/modbus/acc_dev_modbus.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_run.h"
#include "network/rip/netw_ports.h"
#include "network/rip/netw_settings.h"
#include "platform/instance/instance.h"

namespace {

class ControllerApp : public KvrApp {
public:
    std::int32_t Run() override {
        PanelRun run = RunMainPanel(*this);
        // A stop during start-up lets the parameter files finish loading, so the exit's save never
        // writes half-loaded values over them.
        if (run.opened) booted_.wait();
        NETW_Stop();
        MachineStop();
        if (run.opened) SaveCounters();
        return run.result;
    }

    // The machine's parameters are declared before the files load.
    void DeclareParameters() override {
        MachinePrepare(CommandLine().CommandLine());
        NETW_DeclareSettings();
    }

    void BootThread() override {
        Load();
        LoadCounters();
        MachineStart();
        NETW_Start();
        bootDone_.set_value();
    }

private:
    std::promise<void> bootDone_;
    std::shared_future<void> booted_ = bootDone_.get_future().share();
};

}  // namespace

int main() {
    // Blocked before any thread starts, so that only Run's wait receives the stop signals.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // Every bus kind a device address may name: IXXAT CANopen lines, gateways and Modbus PLCs.
    XAT_Register();
    VZB204::Install();
    ACC_DEV_MODBUS::Install();

    static ControllerApp app;
    QVFapp::SetAxisErrorRegistration([] { QVFdrv::RegisterAxisErrors(); });
    app.InitInstance(qv::platform::processArguments());
}
