// Start-up as the user meets it: a fresh process each time, timed from its start to the end of
// the first paint of its window, to "ready" (a key typed into the window's text field has been
// taken: the field shows it) and, for the viewer, to the end of its show sequence's logon. The
// bare window is a Qt window of the viewer's size (747x471) with one text field, started the
// same way. The viewer starts with a stored password over a demo store, as a user's second
// start does; its logon hashes the password with the server's real cost.
//
//   bench_startup [runs]        (default 10)
//
// Modes, taking turns run by run (bare, viewer, viewer-connect-first, bare, ...):
//   bare                  the bare window
//   viewer                the viewer as the program starts: it paints, its logon runs on a
//                         thread of its own, and typed text is taken meanwhile
//   viewer-connect-first  the whole show sequence, logon included, before the first paint
// Per mode: the first run, the median and range over all runs, for each of paint, ready and
// logon, and the process's CPU time (every thread); then each viewer mode's ready over the bare
// window's, as the ratio of the medians and the median and range of each turn's pair.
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
#include <QKeyEvent>
#include <QLineEdit>
#include <QPaintEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace ostrelo;

namespace {

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

double cpuMs()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// After the window's first paint, types a key into `field` through the event queue, as a key
// from the display comes; says "painted", then "ready" once the field shows the key, and for the
// viewer "connected" once its show sequence is done; then ends the process.
class StartWatch final : public QObject {
public:
    StartWatch(QLineEdit *field, viewer::TFMain *fmain) : m_field(field), m_fmain(fmain) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_painted) {
            m_painted = true;
            // Queued before the viewer queues its connect from the same paint, so it runs first,
            // once the frame is out.
            QTimer::singleShot(0, this, [this] {
                say("painted");
                m_before = m_field->text();
                QCoreApplication::postEvent(m_field, new QKeyEvent(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier,
                                                                   QStringLiteral("q")));
                QCoreApplication::postEvent(m_field, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Q, Qt::NoModifier,
                                                                   QStringLiteral("q")));
                QObject::connect(m_field, &QLineEdit::textChanged, this, [this](const QString &text) {
                    if (!m_ready && text == m_before + QLatin1Char('q')) {
                        m_ready = true;
                        say("ready");
                        waitForLogon();
                    }
                });
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void waitForLogon()
    {
        if (m_fmain && m_fmain->showSequencePending()) {
            QTimer::singleShot(1, this, [this] { waitForLogon(); });
            return;
        }
        if (m_fmain)
            say(m_fmain->session().admin().object().isEmpty() ? "connected 0" : "connected 1");
        std::printf("cpu %.3f\n", cpuMs());
        std::fflush(stdout);
        QCoreApplication::quit();
    }

    QLineEdit *m_field;
    viewer::TFMain *m_fmain;
    QString m_before;
    bool m_painted = false;
    bool m_ready = false;
};

int child(int argc, char **argv, const std::string &mode)
{
    QApplication app(argc, argv);
    if (mode == "bare") {
        QWidget w;
        w.resize(747, 471);
        auto *field = new QLineEdit(&w);
        field->setGeometry(10, 10, 200, 21);
        field->setFocus();
        StartWatch watch(field, nullptr);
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
        StartWatch watch(fmain.Request, &fmain);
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
    double ready = -1;
    double connected = -1;
    double cpu = -1;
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
            const QByteArray line = p.readLine().trimmed();
            const double ms = clock.nsecsElapsed() / 1e6;
            if (line == "painted")
                t.paint = ms;
            else if (line == "ready")
                t.ready = ms;
            else if (line == "connected 1")
                t.connected = ms;
            else if (line.startsWith("connected"))
                std::fprintf(stderr, "the viewer did not connect\n");
            else if (line.startsWith("cpu "))
                t.cpu = line.mid(4).toDouble();
        }
    }
    p.waitForFinished(30000);
    return t;
}

struct Stat {
    double first = -1, median = -1, lo = -1, hi = -1;
};

Stat stat(const std::vector<double> &all)
{
    Stat s;
    std::vector<double> v;
    for (double x : all)
        if (x >= 0)
            v.push_back(x);
    if (v.empty())
        return s;
    s.first = all.front();
    std::sort(v.begin(), v.end());
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

void printStat(const char *mode, const char *what, const std::vector<double> &all)
{
    const Stat s = stat(all);
    if (s.median < 0)
        return;
    std::printf("%-22s %-8s %9.1f %9.1f %9.1f-%-9.1f\n", mode, what, s.first, s.median, s.lo, s.hi);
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

    const std::vector<std::string> modes = {"bare", "viewer", "viewer-connect-first"};
    std::map<std::string, std::vector<Times>> all;
    for (int i = 0; i < runs; ++i)
        for (const std::string &mode : modes)
            all[mode].push_back(runOnce(self, QString::fromStdString(mode)));

    std::printf("platform: %s, %d runs of each, taking turns\n",
                qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ? "xcb" : qgetenv("QT_QPA_PLATFORM").constData(), runs);
    std::printf("%-22s %-8s %9s %9s %-19s\n", "window", "ms to", "first", "median", "range");
    for (const std::string &mode : modes) {
        std::vector<double> paint, ready, logon, cpu;
        for (const Times &t : all[mode]) {
            paint.push_back(t.paint);
            ready.push_back(t.ready);
            logon.push_back(t.connected);
            cpu.push_back(t.cpu);
        }
        printStat(mode.c_str(), "paint", paint);
        printStat(mode.c_str(), "ready", ready);
        printStat(mode.c_str(), "logon", logon);
        printStat(mode.c_str(), "cpu", cpu);
    }
    const std::vector<Times> &bare = all["bare"];
    for (const std::string &mode : {std::string("viewer"), std::string("viewer-connect-first")}) {
        std::vector<double> pairs, ready, bareReady;
        for (int i = 0; i < runs; ++i) {
            const Times &v = all[mode][static_cast<std::size_t>(i)];
            const Times &b = bare[static_cast<std::size_t>(i)];
            ready.push_back(v.ready);
            bareReady.push_back(b.ready);
            if (v.ready >= 0 && b.ready > 0)
                pairs.push_back(v.ready / b.ready);
        }
        const Stat p = stat(pairs);
        std::printf("%-22s ready over bare: x%.2f (medians), each turn's pair x%.2f (x%.2f-x%.2f)\n", mode.c_str(),
                    stat(ready).median / stat(bareReady).median, p.median, p.lo, p.hi);
    }
    return 0;
}
