// Korvex Tool: firmware upgrade of Korvex devices.
#include <QApplication>

#include "app/DevReader.h"
#include "device/event_pump.h"
#include "device/linux/hid_backend_linux.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvex Tool"));

    auto backend = korvex::createLinuxHidBackend();
    korvex::SteadyClock clock;
    korvex::QtEventPump pump;
    TMainForm MainForm(*backend, clock, pump);
    MainForm.show();
    return app.exec();
}
