// lmPSManager: the administration program of the Lumora Project Server.
#include <QApplication>
#include <QCommandLineParser>
#include <memory>
#include <string>
#include <vector>

#include "foundation/utils.h"
#include "manager/core/config.h"
#include "manager/core/records.h"
#include "manager/gui/look.h"
#include "manager/gui/main_window.h"
#include "monitor/monitor_agent.h"

namespace {

void Describe(QCoreApplication& application) {
    QCoreApplication::setApplicationName("lmPSManager");
    QCoreApplication::setOrganizationName("Norvik Labs");
    QCoreApplication::setApplicationVersion(lm::ToQString(lm::VersionText()));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Lumora Project Server Manager: administers a project server (accounts, roles, shows, "
        "categories and styles, revisions, synchronisation).\n\n"
        "The connect dialog opens at start; a host is name[:port] (port 8181 by default).\n"
        "Settings (user name, host history, the saved password digest when asked for) are in " +
        lm::TConfig::SettingsFolder() +
        "/config.dat, readable by you alone.\n"
        "Window placement: QSettings \"Norvik Labs\"/\"lmPSManager\".\n"
        "Monitor: MONITORPORT:<port> reports the program's status to a local lmMonitor.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument("MONITORPORT:<port>", "The local monitor's port (optional).",
                                 "[MONITORPORT:<port>]");
    parser.process(application);
}

bool AsksForText(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help" || argument == "-?" || argument == "-v" ||
            argument == "--version" || argument == "--help-all") {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (AsksForText(argc, argv)) {
        // --help and --version need no display.
        QCoreApplication text(argc, argv);
        Describe(text);
        return 0;
    }
    QApplication application(argc, argv);
    Describe(application);
    QApplication::setDesktopFileName("lmPSManager");
    lm::ApplyLook(application);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    lm::TMonitorAgent monitor(arguments);
    monitor.Register("Project Server Manager");
    int code = 0;
    {
        lm::TfrmMain window;
        window.show();
        monitor.SetAppStatus(2);
        code = application.exec();
    }
    monitor.SetAppStatus(3);
    return code;
}
