#pragma once
// The framework's application object: start-up, switches, single instance, exit and restart, and the
// process-wide tables it keeps (versions, users, errors, translations).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/core/app/command_line_info.h"
#include "frameworklib/core/app/error_registry.h"
#include "frameworklib/core/app/language_table.h"
#include "frameworklib/core/app/user_list.h"
#include "frameworklib/core/backup/backup_image.h"

class PanelQueue;

constexpr const char* kFrameworkVersion = "2.3.5";
constexpr const char* kDefaultFrameworkPath = "../src/frameworklib/data";
constexpr std::size_t kVersionRows = 64;
constexpr std::size_t kVersionRowMax = 63;
constexpr std::size_t kMachineModelNameMax = 31;
constexpr std::uint32_t kRestartDelayMs = 5000;
constexpr std::int32_t kRunRestart = -1;
constexpr std::int32_t kRunDelayedEnd = 1;
constexpr const char* kFontsFolder = "Fonts";
constexpr const char* kSystemFontsFolder = "C:/Windows/Fonts";

// The login of the panel or of the web pages.
struct CurrentLogin {
    std::string name;  // at most 31 characters
    std::int8_t level = 0;
    bool webLogin = false;
    std::int32_t loginTime = 0;  // seconds since 1970
};

class QVFapp {
public:
    using QVFCommandLineInfo = ::QVFCommandLineInfo;

    QVFapp();
    virtual ~QVFapp();
    QVFapp(const QVFapp&) = delete;
    QVFapp& operator=(const QVFapp&) = delete;

    // The one application object of the process, or null.
    static QVFapp* Instance();

    // The program's whole life: never returns; ends the process with the run's result as exit code.
    [[noreturn]] void InitInstance(const std::vector<std::string>& arguments);

    // Slots the application overrides.
    virtual std::int32_t Run();
    virtual void BootThread();
    virtual void DeclareParameters();
    virtual bool SetError(const ErrorRecord& error);
    virtual std::unique_ptr<backup::BackupImage> BuildBackup();
    // name = the date as "%Y%m%d" (at most 39 characters), extensions = ".qvfbk".
    virtual std::int32_t GetBackupName(std::string& name, std::string& extensions);
    // Reads the image at path and writes its selected files (empty selection: all).
    virtual bool RestoreBackup(const std::string& path, const std::vector<std::uint8_t>& selection,
                               std::string& errorText);

    // Creates the framework's parameters, then calls DeclareParameters, once. The main panel calls it as its
    // window is created, before its first page and its status pane read a parameter.
    void DeclareFrameworkParameters();
    // DeclareFrameworkParameters, then BootThread on its own thread. The main panel calls it once its first page
    // shows; the parameters live as long as the process.
    void InitFrameworkParameters();
    bool DisableHttpAuthentication() const;
    bool DisableXmlAuthentication() const;
    std::int16_t AdminsLogoutTimer() const;

    // Command line.
    void ParseCommandLine(const std::vector<std::string>& arguments);
    // Replaces the switches every later test reads; a restart still starts the program with the first ones.
    void ReplaceCommandLine(const std::vector<std::string>& arguments);
    // What a restart starts the program with: the command line as it was before any replacement.
    const std::vector<std::string>& RestartArguments() const {
        return restartArguments_.empty() ? commandLine_->Arguments() : restartArguments_;
    }
    const QVFCommandLineInfo& CommandLine() const { return *commandLine_; }
    bool HasSwitch(const std::string& text) const { return commandLine_->HasSwitch(text); }
    const std::string& FrameworkPath() const { return frameworkPath_; }
    const std::string& ModuleName() const { return moduleName_; }
    bool NoAuto() const { return noAuto_; }
    bool DebugAuto() const { return debugAuto_; }

    // Versions table.
    void AddVersion(const std::string& name, const std::string& text);
    std::vector<std::string> Versions() const;

    void SetMachineModelName(const std::string& name);
    std::string MachineModelName() const;

    void SetCurrentLogin(const CurrentLogin& login);
    CurrentLogin GetCurrentLogin() const;

    // Main panel.
    void SetMainPanel(PanelQueue* panel);
    bool PostPanelCommand(std::int64_t value1, std::int64_t value2);

    // Users and logins.
    std::int32_t CheckLogin(std::string& name, const std::string& password, bool matchName) const;
    std::int32_t AddUser(std::int32_t list, const std::string& name, const std::string& password,
                         const std::string& confirmation, std::int32_t level);
    bool DeleteUser(const std::string& name);
    bool SetPassword(const std::string& name, const std::string& password);
    bool GetUser(std::int32_t list, std::int32_t index, std::string& name, std::int32_t* level) const;
    bool UserExists(const std::string& name) const;
    bool LoadUsers(const char* adminsPath, const char* usersPath);
    bool SaveUsers();
    bool CheckAdminsFile(const std::string& path) const;
    UserLists& Users() { return users_; }

    // Error registry.
    void RegisterError(const ErrorDevice* device, ErrorAxis axis, std::int32_t code, std::int32_t value1,
                       std::int32_t value2, std::int32_t value3, const std::string& text, std::int32_t flags);
    void RegisterError(std::int32_t code, std::int32_t value1, std::int32_t value2, std::int32_t value3,
                       const std::string& text, std::int32_t flags);
    void RegisterError(std::int32_t code, std::int32_t value1, std::int32_t value2, const std::string& text,
                       std::int32_t flags);
    void RegisterError(std::int32_t code, std::int32_t value1, const std::string& text, std::int32_t flags);
    void RegisterError(std::int32_t code, const std::string& text, std::int32_t flags);
    void RegisterError(const ErrorDevice* device, std::int32_t code, std::int32_t value1, std::int32_t value2,
                       const std::string& text, std::int32_t flags);
    void RegisterError(const ErrorDevice* device, std::int32_t code, std::int32_t value1, std::int32_t value2,
                       std::int32_t value3, const std::string& text, std::int32_t flags);
    void RegisterError(const ErrorDevice* device, ErrorAxis axis, std::int32_t code, std::int32_t value1,
                       std::int32_t value2, const std::string& text, std::int32_t flags);
    void RegisterError(const ErrorDevice* device, ErrorAxis axis, std::int32_t code, std::int32_t value1,
                       const std::string& text, std::int32_t flags);
    void RegisterError(const ErrorDevice* device, ErrorAxis axis, std::int32_t code, const std::string& text,
                       std::int32_t flags);
    void RegisterFrameworkErrors();
    // The drivers' axis error texts (501 to 515) come from the hook qvf::hooks::RegisterAxisErrors
    // (frameworklib/core/hooks/app_hooks.h), which InitInstance calls after the framework's own errors.

    std::unique_ptr<ErrorRecord> ExpandError(const ErrorRecord& query, bool templateMode) const;
    // Offers the expanded error to SetError and, when accepted, posts it to the main panel.
    bool RaiseError(std::int32_t code, std::int32_t value1, std::int32_t value2, std::int32_t value3,
                    const char* customMessage);
    // Posts an expanded record as RaiseError does (for drivers that expand their own queries).
    bool OfferError(std::unique_ptr<ErrorRecord> record);
    bool LookupError(ErrorInfo& info, std::int32_t code, std::int32_t value1, std::int32_t value2,
                     std::int32_t value3, const char* customMessage) const;
    ErrorRegistry& Errors() { return errors_; }

    // Translation table.
    bool LoadLanguages(const std::string& path = "Languages.csv");
    std::uint32_t Translate(const char* text, wchar_t* out, std::size_t outCount) const;
    std::uint32_t Translate(const std::string& text, std::wstring& out) const;
    void SetLanguageIndex(std::int32_t index) { languages_.SetLanguageIndex(index); }
    LanguageTable& Languages() { return languages_; }

    // Backup images; paths may carry drive letters.
    std::unique_ptr<backup::BackupImage> PackBackup(const std::string& name, const backup::BackupEntry* table);
    bool WriteBackup(const std::string& path, std::unique_ptr<backup::BackupImage>& image, bool freeAfter);
    std::unique_ptr<backup::BackupImage> ReadBackup(const std::string& path, std::string& errorText);
    std::unique_ptr<backup::BackupImage> UnpackBackup(const void* bytes, std::size_t count, std::string& errorText);
    bool RestoreBackupFiles(const backup::BackupImage& image, const std::vector<std::uint8_t>& selection);

    // Whether the running Windows edition is an embedded one (never here, settable by tests).
    static bool EmbeddedEditionSet();
    // Copies the program's "Fonts" that the system fonts folder lacks; the number copied. Makes the
    // program's folder the working folder first.
    std::int32_t InstallFonts();

protected:
    // The steps of InitInstance, each callable alone by tests.
    bool AcquireSingleInstance();
    void LoadUserFiles();
    std::int32_t Finish(std::int32_t result);

private:
    std::unique_ptr<QVFCommandLineInfo> commandLine_;
    std::vector<std::string> restartArguments_;
    std::string moduleName_;
    std::string frameworkPath_;
    bool noAuto_ = false;
    bool debugAuto_ = false;
    bool parametersDeclared_ = false;

    mutable std::mutex mutex_;  // versions, model name, login, main panel
    std::vector<std::string> versions_;
    std::string machineModelName_;
    CurrentLogin login_;
    PanelQueue* mainPanel_ = nullptr;

    UserLists users_;
    ErrorRegistry errors_;
    LanguageTable languages_;
};

// Writes every registration with its template text to page (one line each), or without page to
// "errors (<machine model>).txt".
void dump_errors(const std::function<void(const std::string&)>& page);
