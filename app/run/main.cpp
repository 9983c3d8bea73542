// ORUfw64 and its x86 twin ORUfw: the controller program. Its global objects are built in their fixed order,
// the framework's start-up runs the application, and the process ends with the run's exit code.
#include <csignal>

#include "app/run/global_objects.h"
#include "app/run/kvr_program.h"
#include "automation/gateway/vzb204.h"
#include "automation/ixxat/ixxat_master.h"
#include "automation/modbus/acc_dev_modbus.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/hooks/app_hooks.h"
#include "platform/instance/instance.h"

int main() {
    // Blocked before any thread starts, so that only the run's stop thread receives the stop signals.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGUSR1);  // a screenshot request
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // Every bus kind a device address may name: IXXAT CANopen lines, gateways and Modbus PLCs.
    XAT_Register();
    VZB204::Install();
    ACC_DEV_MODBUS::Install();

    // Kept until the process ends: the framework's start-up ends it from inside the run.
    static std::unique_ptr<GlobalObjects> globals = BuildGlobalObjects();
    qvf::hooks::RegisterAxisErrors.Install(&QVFdrv::RegisterAxisErrors);
    globals->App().InitInstance(qv::platform::processArguments());
}
