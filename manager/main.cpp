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

// Sets the application identity used by QSettings and the desktop environment, then parses the
// command line. QCommandLineParser::process answers help and version and exits before any window
// is made. The monitor agent is then registered, and the main window runs the event loop. The
// window lives in its own block, so it is destroyed before the final status is reported.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("lmPSManager");
    QApplication::setOrganizationName("Norvik Labs");
    QApplication::setApplicationVersion(lm::ToQString(lm::VersionText()));
    QApplication::setDesktopFileName("lmPSManager");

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
    // Unknown options end the program here with an error message, before the look is applied or
    // the monitor is contacted.
    parser.process(application);

    lm::ApplyLook(application);
    std::vector<std::string> arguments;
    // QApplication has already removed the options it handles itself from argc and argv, so the
    // monitor agent sees only the remaining arguments, such as MONITORPORT:<port>.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    lm::TMonitorAgent monitor(arguments);
    monitor.Register("Project Server Manager");
    int code = 0;
    {
        lm::TfrmMain window;
        window.show();
        // The monitor status becomes 2 once the window is shown, and 3 after the event loop
        // returns and the window is gone.
        monitor.SetAppStatus(2);
        code = application.exec();
    }
    monitor.SetAppStatus(3);
    return code;
}
