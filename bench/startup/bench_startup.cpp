// Start-up to the first paint: a fresh process each time, from its start to the end of the first
// paint of its window (and, for the viewer, to the end of its show sequence's logon), against a
// bare Qt window of the same size started the same way. The viewer starts with a stored password
// over a demo store, as a user's second start does.
//
//   bench_startup [runs]        (default 10; prints the first run and the best of all)
// Uses the platform the environment gives (run it under xvfb-run for a real X window; without a
// display it uses offscreen). Needs build/bin/qorvan-admin beside it; scratch under $TMPDIR.

#include "application.h"
#include "automation/automation.h"
#include "../listing/benchviewer.h"
#include "contypes.h"
#include "tfmain.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPaintEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace ostrelo;

namespace {

// Tells the parent on stdout when the window has painted, and for the viewer when its show
// sequence is done, then ends the process.
class PaintWatch final : public QObject {
public:
    explicit PaintWatch(viewer::TFMain *fmain) : m_fmain(fmain) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_painted) {
            m_painted = true;
            // Queued before the viewer queues its connect from the same paint, so it runs first,
            // once the frame is out.
            QTimer::singleShot(0, this, [this] {
                std::printf("painted\n");
                std::fflush(stdout);
                if (!m_fmain)
                    QCoreApplication::quit();
                else
                    waitForLogon();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void waitForLogon()
    {
        if (m_fmain->showSequencePending()) {
            QTimer::singleShot(0, this, [this] { waitForLogon(); });
            return;
        }
        std::printf("connected %d\n", m_fmain->session().admin().object().isEmpty() ? 0 : 1);
        std::fflush(stdout);
        QCoreApplication::quit();
    }

    viewer::TFMain *m_fmain;
    bool m_painted = false;
};

int child(int argc, char **argv, const std::string &mode)
{
    QApplication app(argc, argv);
    if (mode == "bare") {
        QWidget w;
        w.resize(712, 540);
        PaintWatch watch(nullptr);
        w.installEventFilter(&watch);
        w.show();
        return app.exec();
    }
    // As the program's main does.
    automation::coInitialize();
    viewer::setupApplication(app);
    viewer::registerClasses();
    int rc = 0;
    {
        viewer::TFMain fmain;
        viewer::FMain = &fmain;
        viewer::TFConTypes contypes;
        viewer::FConTypes = &contypes;
        fmain.setConnectAfterFirstPaint(mode == "viewer");
        PaintWatch watch(&fmain);
        fmain.installEventFilter(&watch);
        fmain.show();
        rc = app.exec();
        fmain.close();
        viewer::FConTypes = nullptr;
        viewer::FMain = nullptr;
    }
    automation::coUninitialize();
    return rc;
}

struct Times {
    double paint = -1;
    double connected = -1;
};

Times runOnce(const QString &self, const QString &mode)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    p.start(self, {QStringLiteral("--child"), mode});
    Times t;
    while (p.state() != QProcess::NotRunning || p.canReadLine()) {
        if (!p.canReadLine() && !p.waitForReadyRead(30000))
            break;
        while (p.canReadLine()) {
            const QByteArray line = p.readLine();
            const double ms = clock.nsecsElapsed() / 1e6;
            if (line.startsWith("painted"))
                t.paint = ms;
            else if (line.startsWith("connected 1"))
                t.connected = ms;
            else if (line.startsWith("connected"))
                std::fprintf(stderr, "the viewer did not connect\n");
        }
    }
    p.waitForFinished(30000);
    return t;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--child")
        return child(argc, argv, argv[2]);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 10;

    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    QTemporaryDir home;
    QTemporaryDir settings;
    qputenv("XDG_RUNTIME_DIR", settings.path().toUtf8());
    if (!bench::makeDemoStore(home, 1000))
        return 1;
    qputenv("XDG_CONFIG_HOME", settings.path().toUtf8());
    qputenv("XDG_DATA_HOME", settings.path().toUtf8());
    // The stored password: clear text here, protected by the viewer when it closes, so every
    // run after the first unprotects it as a user's start does.
    QDir().mkpath(settings.path() + QStringLiteral("/ostrelo"));
    QFile hive(settings.path() + QStringLiteral("/ostrelo/registry.reg"));
    if (!hive.open(QIODevice::WriteOnly))
        return 1;
    hive.write(QByteArray("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Velmora\\Ostrelo]\n"
                          "\"APIpass\"=\"") +
               bench::kBenchPassword + "\"\n");
    hive.close();

    std::printf("platform: %s\n", qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ? "xcb"
                                                                                : qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("%-28s %10s %10s %12s %12s\n", "window", "first_ms", "best_ms", "logon_first", "logon_best");
    double bareBest = 0;
    for (const char *mode : {"bare", "viewer", "viewer-connect-first"}) {
        std::vector<Times> all;
        for (int i = 0; i < runs; ++i)
            all.push_back(runOnce(self, QString::fromLatin1(mode)));
        double best = 1e300, bestLogon = 1e300;
        for (const Times &t : all) {
            if (t.paint >= 0)
                best = std::min(best, t.paint);
            if (t.connected >= 0)
                bestLogon = std::min(bestLogon, t.connected);
        }
        if (std::string(mode) == "bare")
            bareBest = best;
        std::printf("%-28s %10.1f %10.1f %12.1f %12.1f   x%.2f of bare (best)\n", mode, all.front().paint, best,
                    all.front().connected, bestLogon == 1e300 ? -1.0 : bestLogon, best / bareBest);
    }
    return 0;
}
