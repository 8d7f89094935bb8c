// The viewer through the local server, the way an installation runs it: Qorvan.QorvanAdmin is
// registered by a file in the user's folder as the server on a socket, and the real server
// process serves it. Connect, a listing of 2,500 objects, names, Open, Save as, Delete; then the
// server killed during a listing and during a read.

#include "adminfixture.h"
#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "application.h"
#include "automation/automation.h"
#include "automation/rpc.h"
#include "desktop.h"
#include "fakeadmin.h"
#include "listtools.h"
#include "objectpane.h"
#include "progressdialog.h"
#include "serverprocess.h"
#include "stream/stream.h"
#include "stringgrid.h"
#include "testwindow.h"
#include "viewercommands.h"
#include "tripwire.h"
#include "text/utf.h"

#include <utility>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <iterator>
#include <numeric>

#include <signal.h>

using namespace ostrelo;
using ostrelo::testing::ServerProcess;
using ostrelo::testing::TestWindow;
using ostrelo::testing::Tripwire;

namespace {

// Objects put in the store at the start. A full listing has one row more, for the header; once
// listOpenSaveDelete has removed an object, header and rows together come to exactly this number.
constexpr int kObjects = 2500;
const QString kDisconnected = QStringLiteral("The object invoked has disconnected from its clients.");

// The sets of the second store, by size: one object, a full page and the one the next page
// shares, a page one short of full (the page after it starts one earlier than the pages asked
// ahead assumed), two full pages and one more, and more pages than are asked for at once with a
// short last one.
const int kSetSizes[] = {1, 1000, 1998, 1999, 4500};

QString setMask(int size)
{
    return QStringLiteral("http://n%1\\.example/.*").arg(size);
}

// Every cell of the grid, row by row.
QStringList cellsOf(const widgets::StringGrid &grid)
{
    QStringList cells;
    for (int r = 0; r < grid.rowCount(); ++r)
        for (int c = 0; c < grid.colCount(); ++c)
            cells << grid.cell(c, r);
    return cells;
}

// Recomputed to check what Open and Save as wrote, so it must depend on i alone. The tail of i %
// 97 signs varies the length: bodyOf(100) is "content of object 100###".
std::string bodyOf(int i)
{
    return "content of object " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), '#');
}

}  // namespace

class ViewerLocalServerTest : public QObject {
    Q_OBJECT

private:
    void startServer()
    {
        m_process = std::make_unique<ServerProcess>(m_scratch.path(), m_home);
        std::string why;
        QVERIFY2(m_process->started(why), why.c_str());
        registerServer(m_process->socket());
    }

    void registerServer(const std::string &socket)
    {
        // The user's registration: the local server only, on this server's socket.
        const QString folder = QDir(m_config.path()).filePath(QStringLiteral("ostrelo/classes"));
        QDir().mkpath(folder);
        QFile f(folder + QStringLiteral("/qorvan-admin.class"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[Qorvan.QorvanAdmin]\nClassId = {8E2F4C71-3A5D-4B96-9C0E-D41B7A62F35E}\nContexts = LocalServer\n"
                "Server = " + QByteArray::fromStdString(socket) + "\n");
        f.close();
        viewer::registerClasses();
    }

    // The second store, of the sets above, and its own server; made once.
    void startSetsServer()
    {
        if (m_setsProcess)
            return;
        m_setsHome = m_scratch.path() / "sets";
        std::vector<admin::testing::FixtureObject> objects;
        for (const int size : kSetSizes)
            for (int i = 0; i < size; ++i)
                objects.push_back({"http://n" + std::to_string(size) + ".example/объект/" + std::to_string(i) + ".html",
                                   i % 3 ? "text/html" : "image/png", bodyOf(i), i % 2 ? "ivan" : "olga"});
        admin::testing::makeStore(m_setsHome, objects);
        m_setsProcess = std::make_unique<ServerProcess>(m_scratch.path(), m_setsHome);
        std::string why;
        QVERIFY2(m_setsProcess->started(why), why.c_str());
    }

    // The detailed listing of the mask through a fresh connect: its row count, then every cell.
    QStringList listed(const QString &mask)
    {
        TestWindow t;
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        t->Detailed->setChecked(true);
        t->UseRegExpr->setChecked(false);
        t->Request->setText(mask);
        t->bbRefresh->click();
        if (!t.errors.isEmpty())
            return {QStringLiteral("errors: ") + t.errors.join(';')};
        return QStringList{QString::number(t->StringGrid1->rowCount())} + cellsOf(*t->StringGrid1);
    }

    // Hides QObject::connect inside this class. The click runs its handlers before it returns, so
    // callers can look at t.errors at once.
    void connect(TestWindow &t, const QString &password)
    {
        t->APIPass->setText(password);
        t->bbConnect->click();
    }

private slots:
    void initTestCase()
    {
        // Set before startServer, which writes the class file under this same folder.
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        automation::coInitialize();
        m_home = m_scratch.path() / "home";
        // Object 9, for example, is on site2 as 9.txt and belongs to ivan; even numbers belong to
        // olga. The Cyrillic path and display names send non-ASCII text through the server.
        std::vector<admin::testing::FixtureObject> objects;
        for (int i = 0; i < kObjects; ++i)
            objects.push_back({"http://site" + std::to_string(i % 7) + ".example/путь/" + std::to_string(i) + ".txt",
                               "text/plain", bodyOf(i), i % 2 ? "ivan" : "olga"});
        m_handles = admin::testing::makeStore(m_home, objects);
        admin::testing::addUser(m_home, "ivan", "Иван Петров");
        admin::testing::addUser(m_home, "olga", "Ольга Сидорова");
        startServer();
    }

    void theObjectIsTheLocalServers()
    {
        // The cast tells a proxy for another process from an object created in this one; a null
        // object fails it too.
        const automation::Variant admin = automation::createOleObject("Qorvan.QorvanAdmin");
        QVERIFY(dynamic_cast<automation::rpc::RemoteDispatch *>(admin.object().get()) != nullptr);
    }

    void connectWithTheRightAndAWrongPassword()
    {
        TestWindow t;
        connect(t, QStringLiteral("not the password"));
        QCOMPARE(t.errors, QStringList{QStringLiteral("Wrong API password.")});
        // The failed logon leaves an object that can still be called, so the refusal is about the
        // logon and not a missing server. Errors accumulate, hence last() here and the clear
        // before the next attempt.
        t->bbRefresh->click();
        QCOMPARE(t.errors.last(), QStringLiteral("Not logged on: call APILogon first."));
        t.errors.clear();
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->PageControl1->currentIndex(), 0);
    }

    // With every connection of the server taken, Connect says that the server is busy, not
    // that it is unavailable; once one is free, Connect connects.
    void aFullServerIsBusy()
    {
        std::vector<automation::Variant> held;
        for (int i = 0; i < 64; ++i)
            held.emplace_back(automation::connectLocalServer(m_process->socket(), admin::kAdminClsid));
        TestWindow t;
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        QCOMPARE(t.errors, QStringList{QStringLiteral(
                               "The RPC server is too busy to complete this operation, ProgID: \"Qorvan.QorvanAdmin\"")});
        held.clear();
        for (int i = 0; i < 100 && !t.errors.isEmpty(); ++i) {
            QTest::qWait(20);
            t.errors.clear();
            connect(t, QString::fromUtf8(admin::testing::kPassword));
        }
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
    }

    void listOpenSaveDelete()
    {
        TestWindow t;
        QStringList opened;
        widgets::setOpenWithDesktopHook([&](const QString &p) {
            opened << p;
            return true;
        });
        // The viewer's own folder, not the one the server's account owns.
        const QString temp = m_viewerTemp.path() + QStringLiteral("/list");
        QDir().mkpath(temp);
        t->TempDir->setText(temp + "/");
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        t->Detailed->setChecked(true);
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->StringGrid1->rowCount(), kObjects + 1);

        testing::openSaveAndDeleteTheFirstRow(t, m_handles, bodyOf, temp, opened, kObjects);
        if (QTest::currentTestFailed())
            return;
        widgets::setOpenWithDesktopHook({});
    }

    // The pane's read through the server stops at the first MiB: the viewer's stream refuses the
    // rest, and the failure that ends the server's read is not one the pane reports.
    void thePaneReadsTheFirstMiBThroughTheServer()
    {
        const std::string big(static_cast<size_t>(3) << 20, 'b');
        const auto ids =
            admin::testing::addObjects(m_home, {{"http://big.example/файл.bin", "application/octet-stream", big}});
        ostrelo::testing::giveToServerAccount(m_home);
        TestWindow t;
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        t->UseRegExpr->setChecked(false);
        t->Request->setText(QStringLiteral("http://big\\.example/.*"));
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->StringGrid1->rowCount(), 2);
        t->Pane->setPaneVisible(true);
        t->Pane->loadNow();
        QCOMPARE(t->Pane->shownHandle(), std::int64_t(ids[0]));
        QCOMPARE(t->Pane->shownBytes().size(), viewer::ObjectPane::kFirstPart);
        QCOMPARE(t->Pane->ContentNote->text(), QStringLiteral("показан первый 1 МиБ из 3 МиБ"));
        QVERIFY(t->Pane->HeadersText->toPlainText().contains(QStringLiteral("Content-Type: application/octet-stream")));
        t->Pane->ShowWhole->click();
        QCOMPARE(t->Pane->shownBytes(), QByteArray::fromStdString(big));
        QVERIFY(t->Pane->ContentNote->text().isEmpty());
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        std::int64_t gone = ids[0];
        automation::callMethod(t->session().admin().object(), "APIHTTPCacheDelete", {automation::Arg::i8Ref(gone)});
    }

    void theServerKilledDuringAListing()
    {
        // The second page's call finds the server gone.
        const std::string socket = m_process->socket();
        // Socket and pid are copied into the factory, since the registration outlives this
        // function and m_process is replaced later on.
        const pid_t pid = m_process->pid();
        automation::ClassRegistry::global().registerClass(
            "Qorvan.QorvanAdmin", "{8E2F4C71-3A5D-4B96-9C0E-D41B7A62F35E}", automation::ClassFactory(),
            [socket, pid]() -> automation::DispatchPtr {
                // Each object created gets its own tripwire with a fresh count. SIGKILL cannot be
                // caught, so the server has no chance to answer or tidy up.
                return std::make_shared<Tripwire>(
                    automation::connectLocalServer(socket, "{8E2F4C71-3A5D-4B96-9C0E-D41B7A62F35E}"),
                    u"APIHTTPCacheView", 3, [pid] { ::kill(pid, SIGKILL); });
            });
        TestWindow t;
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        t->bbRefresh->click();
        QCOMPARE(t.errors, QStringList{kDisconnected});
        // The same dead object is used again: it must report the same error once more, and the
        // hook cannot fire twice as its count has passed 3.
        t->bbRefresh->click();
        QCOMPARE(t.errors.size(), 2);
        QCOMPARE(t.errors.last(), kDisconnected);

        // No server at all: the platform's text for it, with the ProgID (a closing quote sorts
        // before the full stop, so none is added).
        m_process->kill();
        t.errors.clear();
        // Connect creates the object anew, so this failure comes from reaching the socket, not
        // from a call on an object already held.
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        QCOMPARE(t.errors, QStringList{QStringLiteral("The RPC server is unavailable, ProgID: \"Qorvan.QorvanAdmin\"")});

        // The next Connect after a new server came up makes a new object that works.
        startServer();
        t.errors.clear();
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // 2,499 objects and the header, as listOpenSaveDelete removed one earlier.
        QCOMPARE(t->StringGrid1->rowCount(), kObjects);
    }

    // The next pages are asked for while a page is placed, so "Стоп" finds calls in flight: the
    // listing keeps what it placed, and the calls after it get their own answers, not theirs.
    void aStopWithAPageInFlight()
    {
        viewer::ListTools::setListingProgressDelay(0);
        viewer::ListTools::setListingProgressInterval(0);
        TestWindow t;
        t.stopAt = 1;
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        // A plain listing makes no call after it: the answers of the pages asked ahead are read
        // before the listing returns all the same, so the server is not left waiting to send
        // them while the window sits idle.
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->StringGrid1->rowCount(), 1000 + 1);
        const auto remote =
            std::dynamic_pointer_cast<automation::rpc::RemoteDispatch>(t->session().admin().object().object());
        QVERIFY(remote);
        QCOMPARE(remote->channel()->begun(), size_t(0));

        t->Detailed->setChecked(true);
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QVERIFY(t->Tools->listingStopped());
        QCOMPARE(t->StringGrid1->rowCount(), 1000 + 1);
        // The selection's name call after the dropped page.
        const QString user = t->StringGrid1->cell(7, 1);
        QCOMPARE(t->TEUser->text(), user);
        QCOMPARE(t->DispName->text(), user == QStringLiteral("ivan") ? QStringLiteral("Иван Петров")
                                                                     : QStringLiteral("Ольга Сидорова"));
        t.stopAt = -1;
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // One object went in listOpenSaveDelete.
        QCOMPARE(t->StringGrid1->rowCount(), kObjects);
        viewer::ListTools::setListingProgressDelay(500);
        viewer::ListTools::setListingProgressInterval(100);
    }

    // The server dies while the pages asked ahead are in flight: the listing ends with the
    // disconnected message and the pages it placed; the next Connect starts afresh. The second
    // store has more pages than are asked for at once, so some call always finds it gone.
    void theServerKilledWithPagesInFlight()
    {
        startSetsServer();
        if (QTest::currentTestFailed())
            return;
        registerServer(m_setsProcess->socket());
        viewer::ListTools::setListingProgressDelay(0);
        viewer::ListTools::setListingProgressInterval(0);
        TestWindow t;
        // Killed once: the listing after the restart runs to its end.
        pid_t pid = m_setsProcess->pid();
        widgets::setProgressHook([&pid](const QString &) {
            return std::make_unique<ostrelo::testing::KillAtFirstPage>([&pid] { return std::exchange(pid, 0); });
        });
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        t->bbRefresh->click();
        QCOMPARE(t.errors, QStringList{kDisconnected});
        // The pages in flight may have been sent whole before the server died (pages share a
        // row: the header, 1000, then 999 a page).
        const int rows = t->StringGrid1->rowCount();
        QVERIFY2(rows == 1001 || rows == 2000 || rows == 2999 || rows == 3998, qPrintable(QString::number(rows)));
        viewer::ListTools::setListingProgressDelay(500);
        viewer::ListTools::setListingProgressInterval(100);
        m_setsProcess->kill();
        m_setsProcess = std::make_unique<ServerProcess>(m_scratch.path(), m_setsHome);
        std::string why;
        QVERIFY2(m_setsProcess->started(why), why.c_str());
        registerServer(m_setsProcess->socket());
        t.errors.clear();
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        t->bbRefresh->click();
        registerServer(m_process->socket());
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->StringGrid1->rowCount(), std::accumulate(std::begin(kSetSizes), std::end(kSetSizes), 0) + 1);
    }

    // The pages asked ahead through the server place the rows the in-process object gives page
    // by page, byte for byte, whichever way the listing ends.
    void listingsOfEveryLengthAsInProcess_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("mask");
        QTest::newRow("none") << 0 << QStringLiteral("http://nothing\\.example/.*");
        for (const int size : kSetSizes)
            QTest::newRow(qPrintable(QString::number(size))) << size << setMask(size);
        QTest::newRow("all") << std::accumulate(std::begin(kSetSizes), std::end(kSetSizes), 0) << QStringLiteral(".*");
    }

    void listingsOfEveryLengthAsInProcess()
    {
        QFETCH(int, size);
        QFETCH(QString, mask);
        startSetsServer();
        if (QTest::currentTestFailed())
            return;
        registerServer(m_setsProcess->socket());
        const QStringList throughServer = listed(mask);
        const std::filesystem::path home = m_setsHome;
        automation::ClassRegistry::global().registerClass(
            admin::kAdminProgId, admin::kAdminClsid, automation::InprocServer,
            [home]() -> automation::DispatchPtr { return std::make_shared<admin::AdminObject>(home); });
        const QStringList inProcess = listed(mask);
        registerServer(m_process->socket());
        QCOMPARE(throughServer.size(), inProcess.size());
        QCOMPARE(throughServer, inProcess);
        // The header row and one a listed object.
        QCOMPARE(throughServer.first(), QString::number(size + 1));
    }

    void theServerKilledDuringARead()
    {
        // The viewer's stream is the real one behind a tripwire that kills the server at the
        // first chunk the server writes into it.
        const pid_t pid = m_process->pid();
        automation::ClassRegistry::global().registerClass(
            "ADODB.Stream", stream::kStreamClsid, automation::InprocServer, [pid]() -> automation::DispatchPtr {
                // The stream lives in this process and the server calls back into it, so the
                // server dies while the viewer's own call to it is still waiting. That outer call
                // is the one that reports the disconnection.
                return std::make_shared<Tripwire>(std::make_shared<stream::Stream>(), u"Write", 1,
                                                  [pid] { ::kill(pid, SIGKILL); });
            });

        TestWindow t;
        QStringList opened;
        widgets::setOpenWithDesktopHook([&](const QString &p) {
            opened << p;
            return true;
        });
        const QString temp = m_viewerTemp.path() + QStringLiteral("/read");
        QDir().mkpath(temp);
        t->TempDir->setText(temp + "/");
        connect(t, QString::fromUtf8(admin::testing::kPassword));
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        t->bbopen->click();
        QCOMPARE(t.errors, QStringList{kDisconnected});
        // A read that broke off must not hand a partial file to the desktop.
        QVERIFY(opened.isEmpty());
        widgets::setOpenWithDesktopHook({});
        // Puts the plain stream back, as the registration is shared by the whole process.
        stream::registerStreamClass();
    }

    void cleanupTestCase()
    {
        m_process.reset();
        m_setsProcess.reset();
    }

private:
    ostrelo::testing::ScratchHome m_settings;
    QTemporaryDir m_config;
    QTemporaryDir m_viewerTemp;
    admin::testing::TempFolder m_scratch;
    std::filesystem::path m_home;
    std::vector<std::int32_t> m_handles;
    std::unique_ptr<ServerProcess> m_process;
    std::filesystem::path m_setsHome;
    std::unique_ptr<ServerProcess> m_setsProcess;
};

QTEST_MAIN(ViewerLocalServerTest)
#include "test_viewer_localserver.moc"
