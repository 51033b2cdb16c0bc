// The start of a window program (korvex-tool, korvex-station): its name and
// version, --help and --version answered without a display, and a command
// line checked once the window's application object has taken Qt's options.
#pragma once

#include <functional>

#include <QString>

class QApplication;
class QCommandLineParser;

namespace korvex {

struct WindowProgram {
    QString command;   // "korvex-tool", as messages name it
    QString name;      // the application name
    QString version;   // the project version
    QString desktopId; // the desktop entry's, icon's and metainfo's name
    // The description and the program's own options (after help and version).
    std::function<void(QCommandLineParser &)> describe;
};

// Sets the application's name and version, then answers --help and --version
// and exits, before any window exists (over SSH, in scripts). Qt's own window
// options (-platform, -style, ...) pass here; checkCommandLine checks them.
void answerHelpAndVersion(int argc, char *argv[], const WindowProgram &program);

// Once the QApplication exists: tells the desktop the program's id and parses
// the command line into parser. An unknown option ends the program with a
// message and status 1; a stray argument is told on stderr and returns false.
bool checkCommandLine(QApplication &app, const WindowProgram &program, QCommandLineParser &parser);

} // namespace korvex
