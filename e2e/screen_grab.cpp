// korvex-screen-grab OUT.png: saves the X display's screen ($DISPLAY) as a PNG.
// The station scenario keeps the window's picture with it (e2e/guest-station.sh).
#include <cstdio>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvex-screen-grab OUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fprintf(stderr, "korvex-screen-grab: no screen\n");
        return 1;
    }
    const QPixmap shot = screen->grabWindow(0);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "korvex-screen-grab: failed to save %s\n", argv[1]);
        return 1;
    }
    return 0;
}
