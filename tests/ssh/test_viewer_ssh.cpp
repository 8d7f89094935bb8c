// The viewer on another machine: the server address names a host reached through a real OpenSSH
// server (run by the test on loopback, as the test's user), whose sessions find the build's
// qorvan-gate-admind and run its bridge to the real local server there. Connect, a detailed
// listing, Open, Save as, Delete and a 64 MiB read through it; host keys unknown (answered no and
// yes), changed, a key the server does not know, no bridge there, no server there; ssh killed
// during a listing and during a read.

#include "adminfixture.h"
#include "application.h"
#include "automation/automation.h"
#include "desktop.h"
#include "fakeadmin.h"
#include "listtools.h"
#include "listtotals.h"
#include "progressdialog.h"
#include "serverprocess.h"
#include "sshfixture.h"
#include "stream/stream.h"
#include "stringgrid.h"
#include "testwindow.h"
#include "viewercommands.h"
#include "tripwire.h"

#include <utility>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <csignal>
#include <cstdlib>

using namespace ostrelo;
using ostrelo::testing::ServerProcess;
using ostrelo::testing::SshServer;
using ostrelo::testing::TestWindow;
using ostrelo::testing::Tripwire;

namespace {

// With the large object the store holds 2501, which a listing brings in three pages: 1000, 999 and
// 502. So pages are still to come when the first one is placed.
constexpr int kObjects = 2500;
constexpr size_t kBigSize = 64u << 20;
const char *const kClsid = "{8E2F4C71-3A5D-4B96-9C0E-D41B7A62F35E}";
// What the window reports for a call on a connection that has gone; the cases that kill ssh
// compare with it whole.
const QString kDisconnected = QStringLiteral("The object invoked has disconnected from its clients.");

// The tail makes neighbours differ in length as well: object 96 ends in 96 "#", object 97 in none,
// object 98 in one. The same number gives the same body, so the expected content need not be kept.
std::string bodyOf(int i)
{
    return "content of object " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), '#');
}

// A xorshift generator with a fixed seed: each call gives the same bytes, so the expected hash can
// be computed afresh, while a chunk lost, doubled or moved on the way would change it. The seed
// must not be 0, for the state would then stay 0.
std::string bigBody()
{
    std::string body(kBigSize, '\0');
    std::uint32_t x = 2463534242u;
    for (size_t i = 0; i < body.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        body[i] = static_cast<char>(x);
    }
    return body;
}

std::filesystem::path binFolder()
{
    return std::filesystem::path(ostrelo::testing::serverProgram()).parent_path();
}

}  // namespace

// All cases share one store, one local server and one sshd, made in initTestCase, and each opens a
// window of its own. Qt runs the slots in the order they are declared, and that order matters: the
// first listing case counts the untouched store and deletes an object, and the last one kills the
// local server. A case that changes known_hosts, the far registration or an environment variable
// puts it back for those after it.
class ViewerSshTest : public QObject {
    Q_OBJECT

private:
    // A control folder of its own for each case: a connection shared from an earlier case would
    // skip the very checks the case is about.
    void freshRuntime()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be an array of its own and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/ost-rt-XXXXXX";
        QVERIFY(::mkdtemp(tmpl) != nullptr);
        m_runtimes.push_back(tmpl);
        qputenv("XDG_RUNTIME_DIR", tmpl);
    }

    // Does what the user does: fills in address and password and presses Connect. Failures do not
    // come back from here, the callers read them in t.errors. Inside this class the name hides
    // QObject::connect.
    void connect(TestWindow &t, const QString &address, const QString &password)
    {
        t->TIAdr->setText(address);
        t->APIPass->setText(password);
        t->bbConnect->click();
    }

    QString address() const { return QStringLiteral("%1@127.0.0.1:%2").arg(QString::fromStdString(m_ssh->user())).arg(m_ssh->port()); }

    // Empty also when there is no log file, and init removes the file, so an empty result means
    // that ssh asked nothing in this case.
    QString askpassLog() const
    {
        QFile f(QString::fromStdString(m_askpassLog));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // The host key is trusted after the start because its entry names the port, which is known
    // only then.
    void startSsh(const std::string &farPath)
    {
        std::string why;
        QVERIFY2(m_ssh->start(farPath, why), why.c_str());
        m_ssh->trustHostKey();
    }

    // The build's folder comes first, so that its programs are found before installed ones of the
    // same name; the system folders serve the rest of the session.
    static std::string farPath() { return binFolder().string() + ":/usr/bin:/bin"; }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips every case. cleanupTestCase still runs then, with m_ssh and
        // m_sshFolder never set.
        if (ostrelo::testing::sshdProgram().empty())
            QSKIP("openssh-server is not installed (scripts/install-deps.sh installs it)");
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        automation::coInitialize();
        m_home = m_scratch.path() / "home";
        std::vector<admin::testing::FixtureObject> objects;
        // Even numbers belong to olga and odd ones to ivan, which openSaveAndDeleteTheFirstRow
        // relies on to tell the expected display name from the index alone. The paths hold
        // Cyrillic letters, so the addresses are not plain ASCII.
        for (int i = 0; i < kObjects; ++i)
            objects.push_back({"http://site" + std::to_string(i % 7) + ".example/путь/" + std::to_string(i) + ".txt",
                               "text/plain", bodyOf(i), i % 2 ? "ivan" : "olga"});
        // Added last, at index 2500, outside what bodyOf describes. Its host occurs only here, so
        // a request for that host lists this object alone.
        objects.push_back({"http://big.example/образ.iso", "application/octet-stream", bigBody(), "ivan"});
        m_handles = admin::testing::makeStore(m_home, objects);
        admin::testing::addUser(m_home, "ivan", "Иван Петров");
        admin::testing::addUser(m_home, "olga", "Ольга Сидорова");
        m_server = std::make_unique<ServerProcess>(m_scratch.path(), m_home);
        std::string why;
        QVERIFY2(m_server->started(why), why.c_str());

        char tmpl[] = "/tmp/ost-ssh-XXXXXX";
        QVERIFY(::mkdtemp(tmpl) != nullptr);
        m_sshFolder = tmpl;
        m_ssh = std::make_unique<SshServer>(m_sshFolder);
        startSsh(farPath());
        m_ssh->registerFarServer(m_server->socket());

        m_askpassLog = m_sshFolder + "/askpass.log";
        // From here on the viewer's ssh uses the fixture's configuration, and its questions go to
        // the stub, which answers from the environment and logs them.
        qputenv("OSTRELO_SSH_CONFIG", m_ssh->clientConfig().c_str());
        qputenv("OSTRELO_ASKPASS", (binFolder() / "test_askpass_stub").c_str());
        qputenv("OSTRELO_TEST_ASKPASS_LOG", m_askpassLog.c_str());
        // The answer between cases is a closed dialog: a question that a case does not expect then
        // ends in a refused connection and not in a silent yes.
        qputenv("OSTRELO_TEST_ASKPASS_REPLY", "cancel");
        // This machine knows the class only by its id: the build tree's registration.
        viewer::registerClasses();
    }

    // Runs before each case and each data row, so that neither a shared connection nor a logged
    // question is carried over.
    void init()
    {
        freshRuntime();
        QFile::remove(QString::fromStdString(m_askpassLog));
    }

    void listOpenSaveDeleteThroughSsh()
    {
        TestWindow t;
        QStringList opened;
        // Takes the desktop's place: the path is noted for the checks and reported as opened, and
        // no program is started.
        widgets::setOpenWithDesktopHook([&](const QString &p) {
            opened << p;
            return true;
        });
        const QString temp = m_viewerTemp.path() + QStringLiteral("/list");
        QDir().mkpath(temp);
        t->TempDir->setText(temp + "/");

        // The far server's password gate, through the pipe.
        connect(t, QStringLiteral("farhost"), QStringLiteral("not the password"));
        // ssh has let the connection through at this point; the refusal is the administration
        // server's own. Errors gather in the list, hence the clear before the next attempt.
        QCOMPARE(t.errors, QStringList{QStringLiteral("Wrong API password.")});
        t.errors.clear();
        // The alias of the client's configuration, as an administrator's ~/.ssh/config has them.
        connect(t, QStringLiteral("  farhost "), QString::fromUtf8(admin::testing::kPassword));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->PageControl1->currentIndex(), 0);
        // The address was typed with blanks around it, and the title shows it without them.
        QCOMPARE(t->windowTitle(), QStringLiteral("Cache viewer \u2014 farhost"));
        // The host key is in known_hosts and the key needs no passphrase, so ssh had nothing to
        // ask.
        QVERIFY(askpassLog().isEmpty());

        t->Detailed->setChecked(true);
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // 2500 numbered objects, the large one and the header row: 2502. After the delete further
        // down 2501 rows remain, which is the kObjects + 1 passed there.
        QCOMPARE(t->StringGrid1->rowCount(), kObjects + 2);
        const QString status = t->Tools->StatusLine->text();
        QVERIFY2(status.startsWith(QStringLiteral("farhost: ") + viewer::objectCount(kObjects + 1) + QStringLiteral(", ")),
                 qPrintable(status));

        testing::openSaveAndDeleteTheFirstRow(t, m_handles, bodyOf, temp, opened, kObjects + 1);
        // A failed check inside the helper returns only from the helper; without this test the
        // case would go on with a window in an unknown state.
        if (QTest::currentTestFailed())
            return;
        widgets::setOpenWithDesktopHook({});

        // Back to this machine: the title and the status line say nothing of another one.
        connect(t, QString(), QString::fromUtf8(admin::testing::kPassword));
        QCOMPARE(t->windowTitle(), QStringLiteral("Cache viewer"));
    }

    void aLargeObjectIsReadWhole()
    {
        TestWindow t;
        const QString temp = m_viewerTemp.path() + QStringLiteral("/big");
        QDir().mkpath(temp);
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // The request is a regular expression: the escaped dot stands for a dot only, and the
        // result is the header and one object.
        t->Request->setText(QStringLiteral("http://big\\.example/.*"));
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->StringGrid1->rowCount(), 2);
        const QString saved = temp + QStringLiteral("/big.iso");
        widgets::SaveDialog::setExecuteHook([&](widgets::SaveDialog &d) {
            d.FileName = saved;
            return true;
        });
        t->bbSave->click();
        widgets::SaveDialog::setExecuteHook({});
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QFile f(saved);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The size comes first, so that a read cut short shows how much arrived and not just a
        // different hash.
        QCOMPARE(f.size(), static_cast<qint64>(kBigSize));
        QCryptographicHash got(QCryptographicHash::Sha256);
        // Hashes the file from the device piece by piece, without a second 64 MiB buffer beside
        // the expected body.
        QVERIFY(got.addData(&f));
        const std::string expected = bigBody();
        QCOMPARE(got.result(), QCryptographicHash::hash(QByteArrayView(expected.data(), static_cast<qsizetype>(expected.size())),
                                                        QCryptographicHash::Sha256));
    }

    void anUnknownHostKeyIsAskedAbout_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("connects");
        // The first two rows take different ways to the same end: for "no" the stub prints a
        // reply, for "cancel" it exits with 1 and prints nothing.
        QTest::newRow("no") << QByteArray("no") << false;
        QTest::newRow("dialog closed") << QByteArray("cancel") << false;
        QTest::newRow("yes") << QByteArray("yes") << true;
    }

    void anUnknownHostKeyIsAskedAbout()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, connects);
        m_ssh->forgetHostKeys();
        qputenv("OSTRELO_TEST_ASKPASS_REPLY", answer);
        TestWindow t;
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        // Put back before the first check, since a failing check leaves the function at once and
        // the next case would inherit this answer.
        qputenv("OSTRELO_TEST_ASKPASS_REPLY", "cancel");
        // The user was shown ssh's own question with the key's fingerprint.
        const QString asked = askpassLog();
        // The stub logs the PromptKind as a number, so a new order of the enum's values would have
        // to be followed here.
        QVERIFY2(asked.startsWith(QStringLiteral("kind=0\n")), qPrintable(asked));
        QVERIFY2(asked.contains(QStringLiteral("The authenticity of host '[127.0.0.1]:%1").arg(m_ssh->port())),
                 qPrintable(asked));
        QVERIFY2(asked.contains(QStringLiteral("key fingerprint is SHA256:")), qPrintable(asked));
        QFile known(QString::fromStdString(m_ssh->knownHosts().string()));
        QVERIFY(known.open(QIODevice::ReadOnly));
        const QByteArray knownHosts = known.readAll();
        // After a yes ssh adds the key to known_hosts itself. The entry can be searched for by
        // address because the client configuration turns the hashing of host names off; after a
        // refusal the file has to be as empty as before.
        if (connects) {
            QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
            QVERIFY(knownHosts.contains("[127.0.0.1]:" + QByteArray::number(m_ssh->port())));
        } else {
            QCOMPARE(t.errors.size(), 1);
            QVERIFY2(t.errors[0].startsWith(QStringLiteral("Access is denied, ProgID: \"Qorvan.QorvanAdmin\"\n"
                                                           "The host key of 127.0.0.1 was not accepted")),
                     qPrintable(t.errors[0]));
            QVERIFY2(t.errors[0].contains(QStringLiteral("Host key verification failed")), qPrintable(t.errors[0]));
            QVERIFY(knownHosts.isEmpty());
        }
        // The cases that follow expect a known host key, whichever row ran last.
        m_ssh->trustHostKey();
    }

    void aChangedHostKeyIsRefusedWithSshsWarning()
    {
        // The entry has the right address and port but another key, which ssh treats as a changed
        // host and not as an unknown one.
        m_ssh->trustAnotherKey();
        // Were ssh to ask, the answer would be yes: it must not ask.
        qputenv("OSTRELO_TEST_ASKPASS_REPLY", "yes");
        TestWindow t;
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        qputenv("OSTRELO_TEST_ASKPASS_REPLY", "cancel");
        QCOMPARE(t.errors.size(), 1);
        const QString m = t.errors[0];
        QVERIFY2(m.startsWith(QStringLiteral("Access is denied, ProgID: \"Qorvan.QorvanAdmin\"\nThe host key of "
                                             "127.0.0.1 has changed: ssh refused to connect")),
                 qPrintable(m));
        QVERIFY2(m.contains(QStringLiteral("@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @")), qPrintable(m));
        QVERIFY2(m.contains(QStringLiteral("IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!")), qPrintable(m));
        QVERIFY2(m.contains(QStringLiteral("Host key verification failed")), qPrintable(m));
        // An empty log shows that ssh refused by itself; the "yes" that stood ready was never
        // used.
        QVERIFY(askpassLog().isEmpty());
        m_ssh->trustHostKey();
    }

    void aKeyTheServerDoesNotKnow()
    {
        qputenv("OSTRELO_SSH_CONFIG", m_ssh->wrongKeyConfig().c_str());
        TestWindow t;
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        // ssh has read its configuration by now, so the good one is restored before any check can
        // leave the function.
        qputenv("OSTRELO_SSH_CONFIG", m_ssh->clientConfig().c_str());
        QCOMPARE(t.errors.size(), 1);
        QVERIFY2(t.errors[0].startsWith(QStringLiteral("Access is denied, ProgID: \"Qorvan.QorvanAdmin\"\n"
                                                       "SSH authentication to 127.0.0.1 failed")),
                 qPrintable(t.errors[0]));
        // The host key is known, so ssh gets as far as logging in. The server allows no passwords,
        // which is why publickey is the one method named.
        QVERIFY2(t.errors[0].contains(QStringLiteral("Permission denied (publickey)")), qPrintable(t.errors[0]));
    }

    void anAddressThatIsAnOptionNeverReachesSsh_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("why");
        QTest::newRow("host") << QStringLiteral("-oProxyCommand=touch %1") << QStringLiteral("a host name cannot start with \"-\"");
        QTest::newRow("user") << QStringLiteral("-oProxyCommand=touch_%1@127.0.0.1") << QStringLiteral("a user name cannot start with \"-\"");
        QTest::newRow("url") << QStringLiteral("ssh://-oProxyCommand=touch_%1") << QStringLiteral("a host name cannot start with \"-\"");
    }

    void anAddressThatIsAnOptionNeverReachesSsh()
    {
        // This local address hides the member function of the same name for the rest of the case.
        QFETCH(QString, address);
        QFETCH(QString, why);
        const QString marker = QString::fromStdString(m_sshFolder) + QStringLiteral("/owned");
        int started = 0;
        automation::setSshStartedHook([&](pid_t) { ++started; });
        TestWindow t;
        connect(t, address.arg(marker), QString::fromUtf8(admin::testing::kPassword));
        automation::setSshStartedHook({});
        // Both are needed: no ssh process was started, and no marker file appeared by some other
        // way. The refusal comes from the reading of the address.
        QCOMPARE(started, 0);
        QVERIFY(!QFile::exists(marker));
        QCOMPARE(t.errors.size(), 1);
        QVERIFY2(t.errors[0].startsWith(QStringLiteral("The server address \"")), qPrintable(t.errors[0]));
        QVERIFY2(t.errors[0].contains(why), qPrintable(t.errors[0]));
        QVERIFY2(t.errors[0].contains(QStringLiteral("for example admin@proxy1.example.com:22")), qPrintable(t.errors[0]));
        // Nothing was replaced: no object, the title as it was.
        QCOMPARE(t->windowTitle(), QStringLiteral("Cache viewer"));
    }

    void nothingListensOnThePort()
    {
        // Port 1 of loopback: nothing there.
        TestWindow t;
        connect(t, QStringLiteral("%1@127.0.0.1:1").arg(QString::fromStdString(m_ssh->user())),
                QString::fromUtf8(admin::testing::kPassword));
        QCOMPARE(t.errors.size(), 1);
        // The window's message has its own explanation first, then an empty line, then what ssh
        // said, which the next check looks for.
        QVERIFY2(t.errors[0].startsWith(QStringLiteral("The RPC server is unavailable, ProgID: \"Qorvan.QorvanAdmin\"\n"
                                                       "127.0.0.1 refused the SSH connection\n\n")),
                 qPrintable(t.errors[0]));
        QVERIFY2(t.errors[0].contains(QStringLiteral("port 1: Connection refused")), qPrintable(t.errors[0]));
    }

    void nothingListensOnTheFarSocket()
    {
        // ssh and the bridge both work here, and only the last step fails: the registration names
        // a socket that does not exist. The message therefore has to speak of the administration
        // server and give the socket's path, not blame the connection.
        m_ssh->registerFarServer(m_sshFolder + "/no-such.sock");
        TestWindow t;
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        m_ssh->registerFarServer(m_server->socket());
        QCOMPARE(t.errors.size(), 1);
        QVERIFY2(t.errors[0].startsWith(QStringLiteral("The RPC server is unavailable, ProgID: \"Qorvan.QorvanAdmin\"\n"
                                                       "The administration server is not running on 127.0.0.1")),
                 qPrintable(t.errors[0]));
        QVERIFY2(t.errors[0].contains(QStringLiteral("cannot reach the administration server at ") +
                                      QString::fromStdString(m_sshFolder) + QStringLiteral("/no-such.sock")),
                 qPrintable(t.errors[0]));
    }

    void noBridgeOnTheFarSide()
    {
        if (QFile::exists(QStringLiteral("/usr/bin/qorvan-gate-admind")) ||
            QFile::exists(QStringLiteral("/bin/qorvan-gate-admind")))
            QSKIP("the server is installed in /usr/bin on this machine, so the far side always has it");
        // A server installed into sbin on this machine (the default command looks there too)
        // would answer for the far side: the bridge is then asked for by its name alone.
        const bool installed = QFile::exists(QStringLiteral("/usr/local/sbin/qorvan-gate-admind")) ||
                               QFile::exists(QStringLiteral("/usr/sbin/qorvan-gate-admind"));
        if (installed)
            qputenv("OSTRELO_REMOTE_COMMAND", "qorvan-gate-admind --bridge");
        // sshd gets the sessions' PATH from its configuration, so a change takes a restart. That
        // moves the port too, and address() is called only after it.
        startSsh("/usr/bin:/bin");
        TestWindow t;
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        qunsetenv("OSTRELO_REMOTE_COMMAND");
        // The far side gets its full PATH back ahead of the checks, so that a failure here does
        // not take the later cases with it.
        startSsh(farPath());
        QCOMPARE(t.errors.size(), 1);
        QVERIFY2(t.errors[0].startsWith(QStringLiteral("Server execution failed, ProgID: \"Qorvan.QorvanAdmin\"\n"
                                                       "qorvan-gate-admind was not found on 127.0.0.1: install the "
                                                       "server package there")),
                 qPrintable(t.errors[0]));
    }

    // ssh killed once the first page is placed, with the calls of the pages after it in flight
    // (the object unwrapped, so that the listing asks ahead as it does for the user).
    void sshKilledWithAPageInFlight()
    {
        pid_t ssh = -1;
        automation::setSshStartedHook([&](pid_t pid) { ssh = pid; });
        // With no delay and no interval the progress hears of the first page however quickly the
        // listing runs; the values set after the refresh bring the longer waits back.
        viewer::ListTools::setListingProgressDelay(0);
        viewer::ListTools::setListingProgressInterval(0);
        TestWindow t;
        widgets::setProgressHook([&](const QString &) {
            // The pid is handed out once and replaced by -1, which KillAtFirstPage takes as no
            // process. As the started hook is cleared after the first refresh, ssh stays -1 and
            // the later listings run undisturbed.
            return std::make_unique<ostrelo::testing::KillAtFirstPage>([&ssh] { return std::exchange(ssh, -1); });
        });
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        t->bbRefresh->click();
        viewer::ListTools::setListingProgressDelay(500);
        viewer::ListTools::setListingProgressInterval(100);
        automation::setSshStartedHook({});
        // The pages in flight may have come whole before ssh died (pages share a row: the header,
        // 1000, then 999 a page); when every page had come, the listing is whole and the next
        // call finds the connection gone.
        const int rows = t->StringGrid1->rowCount();
        const bool whole = t.errors.isEmpty();
        if (whole)
            t->bbRefresh->click();
        else
            QVERIFY2(rows == 1001 || rows == 2000, qPrintable(QString::number(rows)));
        // Both ways lead to exactly one error: the listing's own, or that of the second refresh
        // after a whole listing.
        QCOMPARE(t.errors, QStringList{kDisconnected});

        // The next Connect starts afresh and works; a listing that came whole held every row.
        t.errors.clear();
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QVERIFY(t->StringGrid1->rowCount() > 2001);
        if (whole)
            QCOMPARE(rows, t->StringGrid1->rowCount());
    }

    void sshKilledDuringAListing()
    {
        pid_t ssh = -1;
        automation::setSshStartedHook([&](pid_t pid) { ssh = pid; });
        // The viewer still gets a true remote object, made by connectRemoteServer, but inside a
        // Tripwire whose callback kills ssh. The callback reads ssh when it fires, by which time
        // the started hook has stored the pid.
        automation::setRemoteActivator([&](const automation::ServerAddress &a, const std::string &clsid) {
            return automation::DispatchPtr(std::make_shared<Tripwire>(automation::connectRemoteServer(a, clsid),
                                                                      u"APIHTTPCacheView", 3,
                                                                      [&] { ::kill(ssh, SIGKILL); }));
        });
        TestWindow t;
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        t->bbRefresh->click();
        QCOMPARE(t.errors, QStringList{kDisconnected});
        // A second call on the dead connection has to fail in the same way and not hang, so the
        // list then holds the same error twice.
        t->bbRefresh->click();
        QCOMPARE(t.errors, (QStringList{kDisconnected, kDisconnected}));
        // Without the activator the next Connect gets the object unwrapped, so nothing kills the
        // new ssh.
        automation::setRemoteActivator({});

        // The next Connect starts afresh and works.
        t.errors.clear();
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QVERIFY(t->StringGrid1->rowCount() > 2);
        automation::setSshStartedHook({});
    }

    void sshKilledDuringARead()
    {
        pid_t ssh = -1;
        automation::setSshStartedHook([&](pid_t pid) { ssh = pid; });
        // Takes the place of the stream class that the viewer writes a read object's body through.
        // The Stream inside is the usual one; the wrapper's callback kills ssh at a Write, that
        // is, while the body is being received.
        automation::ClassRegistry::global().registerClass(
            "ADODB.Stream", stream::kStreamClsid, automation::InprocServer, [&]() -> automation::DispatchPtr {
                return std::make_shared<Tripwire>(std::make_shared<stream::Stream>(), u"Write", 1,
                                                  [&] { ::kill(ssh, SIGKILL); });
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
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // The large object: its chunks are still coming when ssh goes (the connection shared
        // through ssh's master holds the pipe a moment longer than the process it ends).
        t->Request->setText(QStringLiteral("http://big\\.example/.*"));
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        t->bbopen->click();
        QCOMPARE(t.errors, QStringList{kDisconnected});
        // A body that came only in part must not reach the desktop, nor may its file stay behind
        // in the viewer's folder.
        QVERIFY(opened.isEmpty());
        QVERIFY(QDir(temp).entryList(QDir::Files).isEmpty());
        widgets::setOpenWithDesktopHook({});
        // Registers the plain stream class again; the wrapped one holds references to this
        // function's locals and must not outlive it.
        stream::registerStreamClass();
        automation::setSshStartedHook({});
    }

    // The far side's registration decides, as a local one does: a class served in-process
    // there is loaded by the bridge and serves the same store. Last: as root it leaves files of
    // root's in the store that the server's account could not open.
    void aFarRegistrationInProcess()
    {
        TestWindow t;
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // The count is taken and not computed, since it depends on what earlier cases deleted.
        const int throughServer = t->StringGrid1->rowCount();

        std::filesystem::create_directories(m_ssh->farHome() / ".local/share");
        // The module runs in the bridge's process with farHome() as HOME. The link makes the store
        // under .local/share there the very one the server uses, so both ways must list the same
        // number of rows.
        std::filesystem::create_symlink(m_home, m_ssh->farHome() / ".local/share/qorvan-gate");
        m_ssh->registerFarModule((binFolder() / "../lib/ostrelo/qorvan_admin.so").lexically_normal().string());
        // A new control folder makes Connect open a new ssh connection and leave the one still
        // shared from above alone.
        freshRuntime();
        connect(t, address(), QString::fromUtf8(admin::testing::kPassword));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->StringGrid1->rowCount(), throughServer);
        // Only the bridge's process could have served it: the server was told nothing.
        m_server->kill();
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->StringGrid1->rowCount(), throughServer);
    }

    void cleanupTestCase()
    {
        // The shared connections would outlive the test by a minute.
        for (const std::string &runtime : m_runtimes) {
            // With an error code a folder that is not there gives an empty loop and no exception:
            // a case that never started ssh has none.
            std::error_code ec;
            // Each entry is the control socket of a shared connection, and "-O exit" tells the ssh
            // process behind it to end. This needs the client configuration, so it comes before
            // the ssh folder is removed.
            for (const auto &entry : std::filesystem::directory_iterator(runtime + "/ostrelo-ssh", ec))
                ostrelo::testing::runProgram({"ssh", "-F", m_ssh->clientConfig().string(), "-o",
                                              "ControlPath=" + entry.path().string(), "-O", "exit", "--", "farhost"});
            std::filesystem::remove_all(runtime, ec);
        }
        // sshd goes before the server its sessions talk to, and both go before the folder with
        // their configuration and log.
        m_ssh.reset();
        m_server.reset();
        std::error_code ec;
        // Empty when initTestCase skipped or failed before the folder was made.
        if (!m_sshFolder.empty())
            std::filesystem::remove_all(m_sshFolder, ec);
    }

private:
    ostrelo::testing::ScratchHome m_settings;
    QTemporaryDir m_config;
    QTemporaryDir m_viewerTemp;
    admin::testing::TempFolder m_scratch;
    std::filesystem::path m_home;
    // In the order of the objects given to makeStore, so that the position of a handle is the
    // number bodyOf takes.
    std::vector<std::int32_t> m_handles;
    std::unique_ptr<ServerProcess> m_server;
    std::string m_sshFolder;
    std::unique_ptr<SshServer> m_ssh;
    std::string m_askpassLog;
    // One folder for each run of init, and one more from the last case, kept so that
    // cleanupTestCase can end the connections shared in them.
    std::vector<std::string> m_runtimes;
};

QTEST_MAIN(ViewerSshTest)
#include "test_viewer_ssh.moc"
