// lmProjectServer: the program entry. Sets up the process log and the monitor agent, makes sure
// only one server runs on the machine, then runs the server in the foreground (NOSERVICE), as
// the systemd service (no switch), or installs or removes that service (INSTALL, UNINSTALL), or
// sets an account's password in the catalogue (SETPASSWORD).
//
// Exit codes: 0 for an orderly end and for a second instance that was refused; 1 when the
// service's start failed, INSTALL, UNINSTALL or SETPASSWORD failed, or the program could not be
// set up.
// "Shutting down..." is the last log line of every orderly run.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_file.h"
#include "foundation/settings_file.h"
#include "foundation/utils.h"
#include "monitor/monitor_agent.h"
#include "server/p_server.h"
#include "server/program/app_mode.h"
#include "server/program/command_line.h"
#include "server/program/program_paths.h"
#include "server/program/service_mode.h"
#include "server/program/service_unit.h"
#include "server/program/set_password.h"
#include "server/program/single_instance.h"
#include "server/program/stop_signals.h"

namespace lm {
namespace {

constexpr const char* kAppName = "Lumora Project Server";
constexpr const char* kSettingsName = "lmProjectServer";
constexpr int kExitFailure = 1;

// The executable's name without extension.
std::string ApplicationTitle() {
    const std::string name = ModuleFileName();
    if (name.empty()) return kSettingsName;
    return std::filesystem::path(name).stem().string();
}

// The settings folder to hand on to the service, when one was chosen for this process.
std::string ChosenConfigDir() {
    const char* dir = std::getenv("LM_CONFIG_DIR");
    if (dir == nullptr || *dir == '\0') return {};
    std::error_code ec;
    return WithTrailing(std::filesystem::absolute(dir, ec).string(), true, '/');
}

// Reports a second instance where its mode shows errors; the process then ends with 0.
void ReportSecondInstance(TRunMode mode) {
    if (mode == TRunMode::Application) {
        std::cerr << "Another Project Server instance is already running." << std::endl;
    } else {
        ReportErrorEvent("lmProjectServer,",
                         "*Error another Project Server instance is already running.");
    }
}

int InstallOrUninstall(TRunMode mode, const std::vector<std::string>& args,
                       const TSettingsFile& settings) {
    const std::string unitFolder = ServiceUnitFolder();
    TServiceUnitResult result;
    if (mode == TRunMode::Install) {
        const std::string unit = ServiceUnitText(
            ModuleFolder() + ModuleFileName(), NonSwitchArguments(args), ChosenConfigDir(),
            settings.GetInt("MaxConnections", TPServer::kDefaultMaxConnections));
        result = InstallService(unitFolder, unit);
        LogResult("Installing service " + std::string(kServiceName) + " in " + unitFolder,
                  result.ok, result.message);
    } else {
        result = UninstallService(unitFolder);
        LogResult("Removing service " + std::string(kServiceName) + " from " + unitFolder,
                  result.ok, result.message);
    }
    return result.ok ? 0 : kExitFailure;
}

// Gives the agent a bounded moment to deliver the last statuses before it is freed, so that
// the monitor sees the stopping state.
void DrainMonitor(const TMonitorAgent& agent) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (agent.IsConnected() && agent.QueuedCount() > 0 &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SETPASSWORD: no monitor, no lock, nothing listens; only the catalogue is touched. The log
// gets its lines, the terminal only the outcome.
int SetPassword(const std::vector<std::string>& args, const TSettingsFile& settings) {
    const std::string login = LoginFromArgs(args);
    std::string password;
    std::string error;
    if (!ReadNewPassword(login, std::cin, password, error)) {
        std::cerr << "lmProjectServer: " << error << std::endl;
        return kExitFailure;
    }
    const std::string logFolder = LogFolder(settings);
    CreateLog(logFolder, ApplicationTitle(), VersionText("v"), false, 0, 31, TLogNaming::kDaily);
    Log("");
    Log(std::string(kAppName) + " " + VersionText("v"));
    TSetPasswordResult result;
    {
        TPServer server(args, settings);
        result = SetAccountPassword(server, login, password);
    }
    CloseLog();
    if (!result.ok) {
        std::cerr << "lmProjectServer: " << result.message << " (the log in " << logFolder
                  << " tells more)" << std::endl;
        return kExitFailure;
    }
    std::cout << result.message << std::endl;
    return 0;
}

int Run(const std::vector<std::string>& args) {
    const TSettingsFile settings = TSettingsFile::Load(kSettingsName);
    const TRunMode mode = RunModeFromArgs(args);
    if (mode == TRunMode::SetPassword) return SetPassword(args, settings);
    int exitCode = 0;
    bool refused = false;
    {
        // The process-wide objects, created in this order and freed in reverse.
        auto agent = std::make_unique<TMonitorAgent>(args);
        auto server = std::make_unique<TPServer>(args, settings);

        CreateLog(LogFolder(settings), ApplicationTitle(), VersionText("v"), true, 0, 31,
                  TLogNaming::kDaily);
        Log("");
        Log(std::string(kAppName) + " " + VersionText("v"));
        agent->Register(kAppName, 0);

        TSingleInstance instance;
        switch (instance.Acquire(RuntimeFolder(settings))) {
            case TSingleInstance::TResult::Acquired:
                break;
            case TSingleInstance::TResult::AlreadyRunning:
                refused = true;
                break;
            case TSingleInstance::TResult::Unavailable:
                // Without a lock file (a folder this user may not write) the server still runs.
                Log("Single-instance lock " + instance.Path() + " not taken: " + instance.Error());
                break;
        }

        if (refused) {
            ReportSecondInstance(mode);
        } else if (mode == TRunMode::Application) {
            exitCode = RunApplication(*server, *agent, FileServerPortFromArgs(args));
        } else {
            Log("Starting service...");
            if (mode == TRunMode::Service) {
                exitCode = RunService(*server, *agent, FileServerPortFromArgs(args));
            } else {
                exitCode = InstallOrUninstall(mode, args, settings);
            }
        }
        DrainMonitor(*agent);
        server.reset();
        agent.reset();
    }
    // After the objects are gone, so that nothing they log on the way out comes later.
    if (!refused) Log("Shutting down...");
    CloseLog();
    return exitCode;
}

}  // namespace
}  // namespace lm

int main(int argc, char** argv) {
    // Before any thread exists: every thread inherits the blocked stop signals.
    lm::PrepareProcessSignals();
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return lm::Run(args);
    } catch (const std::exception& e) {
        lm::Log(std::string("Error: ") + e.what());
        lm::CloseLog();
        std::cerr << "lmProjectServer: " << e.what() << std::endl;
        return lm::kExitFailure;
    }
}
