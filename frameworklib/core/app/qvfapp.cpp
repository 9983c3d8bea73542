/*
 * Holds the application object and takes the program from start to exit. InitInstance prepares the
 * core, command line, instance lock, fonts, network, users, languages and errors in that order,
 * calls Run and ends the process through Finish. Users, translations and the error registry live
 * in member objects, and many methods here just forward to them. A raised error goes from the
 * registry's expansion through SetError to the main panel's queue. mutex_ guards the version rows,
 * model name, login and panel pointer.
 */
#include "frameworklib/core/app/qvfapp.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <thread>

#include "corelib/qv.h"
#include "corelib/text.h"
#include "frameworklib/core/app/app_log.h"
#include "frameworklib/core/app/network_start.h"
#include "frameworklib/core/app/panel_queue.h"
#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/hooks/app_hooks.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/core/system/write_filter.h"
#include "platform/drives/drive_map.h"
#include "platform/instance/instance.h"

namespace {

// Set by the constructor and cleared by the destructor; free functions such as dump_errors reach
// the object through it and must expect null.
std::atomic<QVFapp*> theApp{nullptr};

// The framework's parameters and their bound values: one set per process, as there is one application.
struct FrameworkParameters {
    std::uint8_t disableHttpAuthentication = 0;
    std::uint8_t disableXmlAuthentication = 1;
    std::int16_t adminsLogoutTimer = 10;
    std::vector<QVFparm*> parms;
};

FrameworkParameters& frameworkParameters() {
    // Allocated once and not deleted, so threads that read the fields and parameters that hold
    // their addresses stay valid while the process ends.
    static FrameworkParameters* p = new FrameworkParameters();
    return *p;
}

qv::platform::InstanceLock& instanceLock() {
    static qv::platform::InstanceLock lock;
    return lock;
}

std::string baseName(const std::string& path) {
    // Takes the part after the last slash or backslash and drops the extension:
    // "/opt/app/panel.bin" gives "panel". A dot in first place stays, so ".panel" is not emptied;
    // the result has at most 31 bytes.
    std::string name = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    return name.substr(0, 31);
}

}  // namespace

QVFapp::QVFapp() : commandLine_(std::make_unique<QVFCommandLineInfo>()) {
    moduleName_ = baseName(qv::platform::programPath());
    theApp.store(this);
}

QVFapp::~QVFapp() {
    QVFapp* self = this;
    // Clears the pointer only if it still names this object, so destroying an older one leaves a
    // newer one registered.
    theApp.compare_exchange_strong(self, nullptr);
}

QVFapp* QVFapp::Instance() { return theApp.load(); }

bool QVFapp::EmbeddedEditionSet() { return EmbeddedEdition; }

std::int32_t QVFapp::Run() { return 0; }
void QVFapp::BootThread() {}
void QVFapp::DeclareParameters() {}
// Accepts the error, which lets OfferError go on to the panel; false would stop it there.
bool QVFapp::SetError(const ErrorRecord&) { return true; }
std::unique_ptr<backup::BackupImage> QVFapp::BuildBackup() { return nullptr; }

bool QVFapp::RestoreBackup(const std::string& path, const std::vector<std::uint8_t>& selection,
                           std::string& errorText) {
    auto image = ReadBackup(path, errorText);
    return image && RestoreBackupFiles(*image, selection);
}

std::unique_ptr<backup::BackupImage> QVFapp::PackBackup(const std::string& name, const backup::BackupEntry* table) {
    return backup::PackBackup(name, table);
}

bool QVFapp::WriteBackup(const std::string& path, std::unique_ptr<backup::BackupImage>& image, bool freeAfter) {
    return image && backup::WriteBackup(path, image, freeAfter);
}

std::unique_ptr<backup::BackupImage> QVFapp::ReadBackup(const std::string& path, std::string& errorText) {
    return backup::ReadBackup(path, errorText);
}

std::unique_ptr<backup::BackupImage> QVFapp::UnpackBackup(const void* bytes, std::size_t count,
                                                          std::string& errorText) {
    return backup::UnpackBackup(bytes, count, errorText);
}

bool QVFapp::RestoreBackupFiles(const backup::BackupImage& image, const std::vector<std::uint8_t>& selection) {
    return backup::RestoreBackupFiles(image, selection, {}, [](const std::string& path) { return qvf::commitFile(path); });
}

std::int32_t QVFapp::GetBackupName(std::string& name, std::string& extensions) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The embedded edition names the backup by the UTC day, the others by the local day, so near
    // midnight the two can differ.
    if (EmbeddedEditionSet()) gmtime_r(&now, &tm);
    else localtime_r(&now, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y%m%d", &tm);
    name = text;
    extensions = ".qvfbk";
    return 0;
}

void QVFapp::DeclareFrameworkParameters() {
    static std::once_flag created;
    // Two guards with different reach: the once flag creates the framework's parameters one time
    // per process, while parametersDeclared_ lets each object declare its own one time. The latter
    // is set before the call, so a nested call returns at once.
    std::call_once(created, [] {
        FrameworkParameters& f = frameworkParameters();
        f.parms = {
            new QVFparm("QVF.DisableHTTPAuthentication", 0, 0, 1, &f.disableHttpAuthentication, 0, nullptr, "%.0lf"),
            new QVFparm("QVF.DisableXMLauthentication", 0, 1, 1, &f.disableXmlAuthentication, 0, nullptr, "%.0lf"),
            new QVFparm("QVF.AdminsLogoutTimer", 1, 10, 100, &f.adminsLogoutTimer, 0, "%.0lf"),
            new QVFparm(PARM_INT32, "QVF.VZB204.PowerDownTimeout", 1, 100, 200, nullptr, 0, "%.0lf"),
        };
    });
    if (parametersDeclared_) return;
    parametersDeclared_ = true;
    DeclareParameters();
}

void QVFapp::InitFrameworkParameters() {
    DeclareFrameworkParameters();
    // The parameters are declared before the thread starts, so BootThread can use them. The thread
    // is detached and holds this, so the object has to outlive it.
    std::thread([this] { BootThread(); }).detach();
}

// The server threads read these while a page or a command sets them: one word each, as the parameters store them.
bool QVFapp::DisableHttpAuthentication() const {
    return std::atomic_ref<std::uint8_t>(frameworkParameters().disableHttpAuthentication).load() != 0;
}
bool QVFapp::DisableXmlAuthentication() const {
    return std::atomic_ref<std::uint8_t>(frameworkParameters().disableXmlAuthentication).load() != 0;
}
std::int16_t QVFapp::AdminsLogoutTimer() const {
    return std::atomic_ref<std::int16_t>(frameworkParameters().adminsLogoutTimer).load();
}

void QVFapp::ParseCommandLine(const std::vector<std::string>& arguments) {
    commandLine_ = std::make_unique<QVFCommandLineInfo>();
    commandLine_->ParseCommandLine(arguments);
    const std::string* path = commandLine_->Value("framework_path");
    // A missing or empty framework_path takes the default. Backslashes then become slashes, so
    // "C:\qvf" is kept as "C:/qvf".
    frameworkPath_ = path && !path->empty() ? *path : kDefaultFrameworkPath;
    for (char& c : frameworkPath_)
        if (c == '\\') c = '/';
}

void QVFapp::ReplaceCommandLine(const std::vector<std::string>& arguments) {
    // The old arguments are copied before ParseCommandLine replaces commandLine_; once filled,
    // restartArguments_ keeps them through later replacements.
    if (restartArguments_.empty()) restartArguments_ = commandLine_->Arguments();
    ParseCommandLine(arguments);
}

void QVFapp::AddVersion(const std::string& name, const std::string& text) {
    std::lock_guard lock(mutex_);
    // The first row's version (the application's own) names the event log's version.
    if (versions_.empty()) EventLogger::Instance().SetVersion(text.c_str());
    std::string row = (name + ": " + text).substr(0, kVersionRowMax);
    for (std::string& existing : versions_) {
        if (existing.compare(0, name.size(), name) == 0) {
            existing = row;
            return;
        }
    }
    // New rows beyond kVersionRows are dropped without notice, while a known row can still be
    // replaced when the list is full.
    if (versions_.size() < kVersionRows) versions_.push_back(row);
}

std::vector<std::string> QVFapp::Versions() const {
    std::lock_guard lock(mutex_);
    return versions_;
}

void QVFapp::SetMachineModelName(const std::string& name) {
    std::lock_guard lock(mutex_);
    machineModelName_ = name.substr(0, kMachineModelNameMax);
}

std::string QVFapp::MachineModelName() const {
    std::lock_guard lock(mutex_);
    return machineModelName_;
}

void QVFapp::SetCurrentLogin(const CurrentLogin& login) {
    std::lock_guard lock(mutex_);
    login_ = login;
    if (login_.name.size() > kUserNameMax) login_.name.resize(kUserNameMax);
}

CurrentLogin QVFapp::GetCurrentLogin() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the caller gets one whole login and not a mix of two.
    return login_;
}

void QVFapp::SetMainPanel(PanelQueue* panel) {
    std::lock_guard lock(mutex_);
    mainPanel_ = panel;
}

bool QVFapp::PostPanelCommand(std::int64_t value1, std::int64_t value2) {
    // The lock is held through Post, so once SetMainPanel(nullptr) has returned, no post from here
    // can still use the old queue. The queue's wake function runs inside this lock too and must
    // not wait for a thread that needs mutex_.
    std::lock_guard lock(mutex_);
    return mainPanel_ && mainPanel_->Post({kPanelCommandMessage, value1, value2, nullptr});
}

// Users and logins.

std::int32_t QVFapp::CheckLogin(std::string& name, const std::string& password, bool matchName) const {
    return users_.CheckLogin(name, password, matchName);
}
std::int32_t QVFapp::AddUser(std::int32_t list, const std::string& name, const std::string& password,
                             const std::string& confirmation, std::int32_t level) {
    return users_.AddUser(list, name, password, confirmation, level);
}
bool QVFapp::DeleteUser(const std::string& name) { return users_.DeleteUser(name); }
bool QVFapp::SetPassword(const std::string& name, const std::string& password) {
    return users_.SetPassword(name, password);
}
bool QVFapp::GetUser(std::int32_t list, std::int32_t index, std::string& name, std::int32_t* level) const {
    return users_.GetUser(list, index, name, level);
}
bool QVFapp::UserExists(const std::string& name) const { return users_.UserExists(name); }
bool QVFapp::LoadUsers(const char* adminsPath, const char* usersPath) { return users_.LoadUsers(adminsPath, usersPath); }
bool QVFapp::SaveUsers() { return users_.SaveUsers(); }
bool QVFapp::CheckAdminsFile(const std::string& path) const { return users_.CheckAdminsFile(path); }

void QVFapp::LoadUserFiles() {
    users_.RemoveStaleTemporaries();
    users_.LoadUsers(users_.AdminsPath().c_str(), users_.UsersPath().c_str());
}

// Error registry.

void QVFapp::RegisterError(const ErrorDevice* device, ErrorAxis axis, std::int32_t code, std::int32_t value1,
                           std::int32_t value2, std::int32_t value3, const std::string& text, std::int32_t flags) {
    errors_.RegisterError(device, axis, code, value1, value2, value3, text, flags);
}
// This and the following overloads end in the registry's full form: an omitted device becomes
// null, an omitted axis None and omitted values 0. Code 10 with value1 3 is therefore registered
// as 10, 3, 0, 0.
void QVFapp::RegisterError(std::int32_t code, std::int32_t value1, std::int32_t value2, std::int32_t value3,
                           const std::string& text, std::int32_t flags) {
    errors_.RegisterError(nullptr, ErrorAxis::None, code, value1, value2, value3, text, flags);
}
void QVFapp::RegisterError(std::int32_t code, std::int32_t value1, std::int32_t value2, const std::string& text,
                           std::int32_t flags) {
    errors_.RegisterError(nullptr, ErrorAxis::None, code, value1, value2, 0, text, flags);
}
void QVFapp::RegisterError(std::int32_t code, std::int32_t value1, const std::string& text, std::int32_t flags) {
    errors_.RegisterError(nullptr, ErrorAxis::None, code, value1, 0, 0, text, flags);
}
void QVFapp::RegisterError(std::int32_t code, const std::string& text, std::int32_t flags) {
    errors_.RegisterError(nullptr, ErrorAxis::None, code, 0, 0, 0, text, flags);
}
void QVFapp::RegisterError(const ErrorDevice* device, std::int32_t code, std::int32_t value1, std::int32_t value2,
                           const std::string& text, std::int32_t flags) {
    errors_.RegisterError(device, ErrorAxis::None, code, value1, value2, 0, text, flags);
}
void QVFapp::RegisterError(const ErrorDevice* device, std::int32_t code, std::int32_t value1, std::int32_t value2,
                           std::int32_t value3, const std::string& text, std::int32_t flags) {
    errors_.RegisterError(device, ErrorAxis::None, code, value1, value2, value3, text, flags);
}
void QVFapp::RegisterError(const ErrorDevice* device, ErrorAxis axis, std::int32_t code, std::int32_t value1,
                           std::int32_t value2, const std::string& text, std::int32_t flags) {
    errors_.RegisterError(device, axis, code, value1, value2, 0, text, flags);
}
void QVFapp::RegisterError(const ErrorDevice* device, ErrorAxis axis, std::int32_t code, std::int32_t value1,
                           const std::string& text, std::int32_t flags) {
    errors_.RegisterError(device, axis, code, value1, 0, 0, text, flags);
}
void QVFapp::RegisterError(const ErrorDevice* device, ErrorAxis axis, std::int32_t code, const std::string& text,
                           std::int32_t flags) {
    errors_.RegisterError(device, axis, code, 0, 0, 0, text, flags);
}

// These go through the shortest overload, so they are registered without device or axis and with
// zero values; the last argument marks them as the framework's own.
void QVFapp::RegisterFrameworkErrors() {
    RegisterError(900, "$m", kErrorFlagFramework);
    RegisterError(901, "Shared Object Not Found!|$m", kErrorFlagFramework);
    RegisterError(902, "Shared Object Type Mismatch!|$m", kErrorFlagFramework);
    RegisterError(903, "Shared Object Bad Access!|$m", kErrorFlagFramework);
    RegisterError(904, "$m|Queue Overrun!", kErrorFlagFramework);
    RegisterError(905, "$m|Connection Lost!", kErrorFlagFramework);
}

std::unique_ptr<ErrorRecord> QVFapp::ExpandError(const ErrorRecord& query, bool templateMode) const {
    return errors_.ExpandError(query, templateMode);
}

namespace {

// Leaves deviceId at 0 and axis at -1, so the query names no device and no axis; a null message
// becomes empty text.
ErrorRecord raiseQuery(std::int32_t code, std::int32_t value1, std::int32_t value2, std::int32_t value3,
                       const char* customMessage) {
    ErrorRecord q;
    q.code = code;
    q.value1 = value1;
    q.value2 = value2;
    q.value3 = value3;
    q.message = customMessage ? customMessage : "";
    return q;
}

}  // namespace

bool QVFapp::OfferError(std::unique_ptr<ErrorRecord> record) {
    // SetError runs before the lock is taken, so it may call methods here that lock mutex_. A
    // false from it keeps the error from the panel.
    if (!record || !SetError(*record)) return false;
    std::lock_guard lock(mutex_);
    return mainPanel_ && mainPanel_->Post({kPanelErrorMessage, kErrorMessageCode, 0, std::move(record)});
}

bool QVFapp::RaiseError(std::int32_t code, std::int32_t value1, std::int32_t value2, std::int32_t value3,
                        const char* customMessage) {
    // True means the panel's queue took the error or already holds an equal one that waits;
    // without a panel, or once the queue is closed, the result is false.
    return OfferError(errors_.ExpandError(raiseQuery(code, value1, value2, value3, customMessage), false));
}

bool QVFapp::LookupError(ErrorInfo& info, std::int32_t code, std::int32_t value1, std::int32_t value2,
                         std::int32_t value3, const char* customMessage) const {
    // Expands like RaiseError but skips SetError and the panel. The result is dereferenced
    // unchecked, so ExpandError has to return a record for unregistered codes as well.
    info = *errors_.ExpandError(raiseQuery(code, value1, value2, value3, customMessage), false);
    return true;
}

void dump_errors(const std::function<void(const std::string&)>& page) {
    QVFapp* app = QVFapp::Instance();
    if (!app) return;
    ErrorRegistry& errors = app->Errors();
    qvf::appLog("dump_errors(%zu entries)", errors.Count());
    std::FILE* file = nullptr;
    // With a page callback no file is opened. Otherwise the list goes to a file in the current
    // folder, and a failed open ends the dump before a line is written.
    if (!page) {
        std::string name = fmt::format("errors ({}).txt", app->MachineModelName());
        file = std::fopen(name.c_str(), "w");
        if (!file) return;
    }
    // ForEachSorted holds the registry's lock exclusively while this callback runs, so neither it
    // nor page may call back into the registry: the thread would wait for itself. Translate is
    // possible here because it uses the language table's own lock.
    errors.ForEachSorted(true, [&](const ErrorRecord& expanded) {
        std::wstring wide;
        app->Translate(expanded.message, wide);
        std::string text = qv::text::wide_to_utf8(wide);
        if (page) page(fmt::format("{:<24} {}<br>\n", expanded.shortCode, text));
        else std::fputs(fmt::format("{:<24} {}\n", expanded.shortCode, text).c_str(), file);
    });
    if (file) std::fclose(file);
}

// Translation table.

bool QVFapp::LoadLanguages(const std::string& path) { return languages_.LoadLanguages(path); }
std::uint32_t QVFapp::Translate(const char* text, wchar_t* out, std::size_t outCount) const {
    return languages_.Translate(text, out, outCount);
}
std::uint32_t QVFapp::Translate(const std::string& text, std::wstring& out) const {
    return languages_.Translate(text, out);
}

// Start-up and exit.

bool QVFapp::AcquireSingleInstance() {
    // The program's path names the lock, so copies in different folders ask for different locks;
    // the module name stands in when the path is empty.
    std::string name = qv::platform::programPath();
    return instanceLock().acquire(name.empty() ? moduleName_ : name);
}

std::int32_t QVFapp::InstallFonts() {
    std::error_code ec;
    std::string folder = qv::platform::programPath();
    // Keeps the folder part of the program's path and moves there, so a relative kFontsFolder is
    // looked up beside the program. Without a slash the folder is empty and the current one stays.
    folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
    if (!folder.empty()) std::filesystem::current_path(folder, ec);
    std::int32_t copied = 0;
    for (std::filesystem::directory_iterator it(kFontsFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || it->is_directory(ec)) continue;
        std::string target = qv::platform::mapDrivePath(std::string(kSystemFontsFolder) + "/" + name);
        // Separate from ec, which ends the loop: a font that fails to copy is skipped and the next
        // one is tried.
        std::error_code copyError;
        // Fonts already in place are not counted. This ends the reboot cycle of InitInstance: when
        // the start after the reboot finds them all, it gets 0 and goes on.
        if (std::filesystem::exists(target, copyError)) continue;
        if (!std::filesystem::copy_file(it->path(), target, std::filesystem::copy_options::none, copyError)) continue;
        qvf::appLog("Font %s installed", name.c_str());
        WriteFilterCommit(target);
        ++copied;
    }
    return copied;
}

[[noreturn]] void QVFapp::InitInstance(const std::vector<std::string>& arguments) {
    // The core's initialisation depends on a switch, so the arguments are parsed here once before
    // commandLine_ is set up.
    QVFCommandLineInfo raw;
    raw.ParseCommandLine(arguments);
    if (!qv::initialize(raw.HasSwitch("-debug_memory") ? 1 : 0)) qvf::appLog("core initialization failed!");
    if (!WriteFilterInit()) qvf::appLog("framework initialization failed!");

    ParseCommandLine(arguments);
    AddVersion("QV Framework", kFrameworkVersion);
    qvf::appLog("Application start: %s", commandLine_->CommandLine().c_str());

    // A second copy started with "-run_once" ends silently while the first one runs.
    if (!AcquireSingleInstance() && HasSwitch("-run_once")) {
        // The lock is asked for before the switch is tested, so a first copy holds it even when
        // started without "-run_once". _Exit need not flush open streams, hence the flush by hand.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    noAuto_ = HasSwitch("-no_auto");
    debugAuto_ = HasSwitch("-debug_auto");
    if (EmbeddedEdition && InstallFonts() > 0) {
        // New fonts are only seen after a reboot.
        RequestReboot();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    StartNetworkLibrary(NetworkLibraryStartup,
                        [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    languages_.SetCheckLocalization(HasSwitch("-check_localization"));

    LoadUserFiles();
    LoadLanguages();
    RegisterFrameworkErrors();
    qvf::hooks::RegisterAxisErrors();

    std::int32_t result = Run();
    // The process ends without running static destructors, so whatever must be saved or closed at
    // exit belongs in Finish.
    std::_Exit(Finish(result));
}

std::int32_t QVFapp::Finish(std::int32_t result) {
    qvf::appLog("Application exit (result %d)", result);
    EventLogger::Instance().Close();
    // Parameters are saved before a new copy can start and read them.
    QVFparm::Save(true);
    if (result == kRunRestart) {
        std::vector<std::string> args = RestartArguments();
        // The new copy must find the single-instance lock free, also when it was started with "-run_once".
        instanceLock().release();
        std::fflush(nullptr);
        // A successful start returns 0 here and skips the steps at the end, including
        // qv::shutdown. If it fails, they run and the caller gets kRunRestart as the exit code.
        if (qv::platform::spawnProgram(qv::platform::programPath(), args)) return 0;
        qvf::appLog("Restart failed");
    } else if (result == kRunDelayedEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRestartDelayMs));
    }
    WriteFilterExit();
    qv::shutdown();
    std::fflush(nullptr);
    return result;
}
