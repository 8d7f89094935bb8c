#pragma once

// What both listing benches need: the viewer's application set up offscreen with settings in a
// scratch folder, and demo stores made with the command-line tool beside the bench.

#include "application.h"
#include "automation/automation.h"
#include "errorbox.h"

#include <QApplication>
#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace ostrelo::bench {

inline constexpr const char *kBenchPassword = "bench-password";

inline bool runTool(const QString &program, const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The viewer's application, offscreen (or, with Platform::Given, on the display the environment
// gives, offscreen only when QT_QPA_PLATFORM asks for it); closing a window stores its settings
// in the bench's own folder, not the user's.
class BenchApplication final {
public:
    enum class Platform { Offscreen, Given };
    BenchApplication(int &argc, char **argv, Platform platform = Platform::Offscreen)
    {
        if (platform == Platform::Offscreen)
            qputenv("QT_QPA_PLATFORM", "offscreen");
        m_app = std::make_unique<QApplication>(argc, argv);
        automation::coInitialize();
        viewer::setupApplication(*m_app);
        viewer::registerClasses();
        widgets::setErrorBoxHandler([](const QString &, const QString &text) {
            std::fprintf(stderr, "error: %s\n", qPrintable(text));
        });
        qputenv("XDG_CONFIG_HOME", m_settingsHome.path().toUtf8());
        qputenv("XDG_DATA_HOME", m_settingsHome.path().toUtf8());
    }

private:
    QTemporaryDir m_settingsHome;
    std::unique_ptr<QApplication> m_app;
};

// A demo store of n objects in home (the server's data folder from now on), with the bench's
// password; false, with a message, when the tool fails.
inline bool makeDemoStore(const QTemporaryDir &home, int n)
{
    qputenv("QORVAN_GATE_HOME", home.path().toUtf8());
    const QString tool = QCoreApplication::applicationDirPath() + QStringLiteral("/qorvan-admin");
    if (runTool(tool, {QStringLiteral("init"), QStringLiteral("--password-stdin")},
                QByteArray(kBenchPassword) + '\n') &&
        runTool(tool, {QStringLiteral("demo"), QString::number(n)}))
        return true;
    std::fprintf(stderr, "could not make a demo store of %d objects with %s\n", n, qPrintable(tool));
    return false;
}

}  // namespace ostrelo::bench
