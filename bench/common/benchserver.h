#pragma once
// The local server as the listing benches start it: a class registration naming the bench's
// socket, as an installation has one, and qorvan-gate-admind serving the scratch store on it
// (as "nobody" when the bench runs as root, the store handed to that account); and the large
// object their reads fetch. Needs the store's test fixture (tests/admin).

#include "../common/benchkit.h"
#include "../listing/benchviewer.h"
#include "adminfixture.h"
#include "admin/object/adminclass.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace ostrelo::bench {

inline constexpr size_t kBigObjectSize = 64u << 20;

// Adds one object of kBigObjectSize bytes that do not compress to the store in home; its handle.
inline std::int32_t addBigObject(const std::string &home)
{
    std::string big(kBigObjectSize, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    return admin::testing::addObjects(
               home, {{"http://образы.example/дистрибутив.iso", "application/octet-stream", std::move(big), ""}})
        .at(0);
}

inline bool writeLocalServerClass(const QString &classes, const QString &socket)
{
    QFile reg(classes + QStringLiteral("/qorvan-admin.class"));
    if (!reg.open(QIODevice::WriteOnly))
        return false;
    reg.write("[Qorvan.QorvanAdmin]\nClassId = " + QByteArray(admin::kAdminClsid) +
              "\nContexts = LocalServer\nServer = " + socket.toUtf8() + "\n");
    return true;
}

// Starts the server from bin on socket over home, its log in scratch; false (with a line on
// stderr) when it does not come up.
inline bool startLocalServer(QProcess &server, const QString &bin, const QString &socket, const QString &home,
                             const QString &scratch)
{
    QStringList serverArgs{QStringLiteral("--listen"), socket, QStringLiteral("--home"), home};
    if (::geteuid() == 0) {
        const passwd *pw = ::getpwnam("nobody");
        if (!pw)
            return false;
        const std::filesystem::path root(scratch.toStdString());
        for (const auto &e : std::filesystem::recursive_directory_iterator(root))
            if (::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
                return false;
        if (::chown(root.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            return false;
        serverArgs << QStringLiteral("--user") << QStringLiteral("nobody");
    }
    server.setStandardErrorFile(scratch + QStringLiteral("/server.log"));
    server.start(bin + QStringLiteral("/qorvan-gate-admind"), serverArgs);
    for (int i = 0; i < 500 && !QFile::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!QFile::exists(socket)) {
        std::fprintf(stderr, "the server did not start\n");
        return false;
    }
    return true;
}

// A bench's scratch folders, a demo store of n objects with one large object beside them, the
// local server's registration naming the bench's socket, and the server started over the store.
struct ServedDemoStore {
    QTemporaryDir scratch;
    QString home = scratch.path() + QStringLiteral("/home");
    QString socket = scratch.path() + QStringLiteral("/admin.sock");
    QString classes = scratch.path() + QStringLiteral("/classes");
    QString config = scratch.path() + QStringLiteral("/config");
    std::int32_t bigHandle = 0;
    QProcess server;

    // False, with the reason printed, when something could not be made or started.
    bool start(const QString &bin, int n)
    {
        QDir().mkpath(home);
        QDir().mkpath(classes);
        QDir().mkpath(config);
        const auto t0 = Clock::now();
        qputenv("QORVAN_GATE_HOME", home.toUtf8());
        const QString tool = bin + QStringLiteral("/qorvan-admin");
        if (!runTool(tool, {QStringLiteral("init"), QStringLiteral("--password-stdin")},
                     QByteArray(kBenchPassword) + '\n') ||
            !runTool(tool, {QStringLiteral("demo"), QString::number(n)})) {
            std::fprintf(stderr, "could not make a demo store of %d objects with %s\n", n, qPrintable(tool));
            return false;
        }
        bigHandle = addBigObject(home.toStdString());
        std::printf("# demo store of %d objects and one of 64 MiB made in %.1f s\n", n, seconds(t0, Clock::now()));
        return writeLocalServerClass(classes, socket) && startLocalServer(server, bin, socket, home, scratch.path());
    }
};

}  // namespace ostrelo::bench
