/*
 * Prepares a window program's command line in two passes that share one option set.
 * answerHelpAndVersion runs first with a temporary QCoreApplication, which must be gone before the
 * QApplication that checkCommandLine needs is built.
 */
#include "service/window_program.h"

#include <cstdio>

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>

namespace korvex {

namespace {

void describe(QCommandLineParser &parser, const WindowProgram &program)
{
    parser.addHelpOption();
    parser.addVersionOption();
    if (program.describe)
        program.describe(parser);
}

} // namespace

void answerHelpAndVersion(int argc, char *argv[], const WindowProgram &program)
{
    // showVersion() prints these two, so they are set before parsing.
    QCoreApplication::setApplicationName(program.name);
    QCoreApplication::setApplicationVersion(program.version);
    QCoreApplication cli(argc, argv);
    QCommandLineParser parser;
    describe(parser, program);
    // parse() merely records unknown options, where process() would exit on them, so Qt's window
    // options get through to the second pass.
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
}

bool checkCommandLine(QApplication &app, const WindowProgram &program, QCommandLineParser &parser)
{
    QGuiApplication::setDesktopFileName(program.desktopId);
    describe(parser, program);
    parser.process(app); // an unknown option: message and exit status 1
    if (parser.positionalArguments().isEmpty())
        return true;
    std::fprintf(stderr, "%s: unexpected argument '%s' (see --help)\n", qPrintable(program.command),
                 qPrintable(parser.positionalArguments().constFirst()));
    return false;
}

} // namespace korvex
