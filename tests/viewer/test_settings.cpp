#include "automation/automation.h"
#include "fakeadmin.h"
#include "protect/protect.h"
#include "registry/registry.h"
#include "stringgrid.h"
#include "testwindow.h"
#include "xml/xmldocument.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace ostrelo;
using testing::events;
using testing::FakeAdminRegistration;
using testing::ScratchHome;
using testing::TestWindow;

namespace {

// Writes the settings hive by hand, as an administrator or an earlier version would leave it.
void writeHive(const QString &values)
{
    // The path is asked for on each call because it depends on the scratch home that init() has
    // just set up.
    const QString path = QString::fromStdString(platform::Registry::hivePath());
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // QVERIFY returns from this helper only, so after a failed open the calling test is marked
    // failed but still runs on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The header ends with the key line, so the caller passes just value lines, each ended by its
    // own newline. The file is flushed and closed when f goes out of scope, before the caller
    // shows its window.
    f.write("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Velmora\\Ostrelo]\n");
    f.write(values.toUtf8());
}

// Gives a new Registry with the settings key opened, so a test reads what was stored and not what
// the window holds. The window stores its values at close, so call this after close().
platform::Registry openSettings()
{
    platform::Registry reg;
    reg.openKey("\\Software\\Velmora\\Ostrelo\\", false);
    return reg;
}

// Shows the window as start-up does and lets the deferred error box of the show sequence run.
void showWindow(TestWindow &t)
{
    t->show();
    // Two passes, because the first one can queue further work, such as the deferred error box,
    // that is then left for the second.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Holds the fake's logon, on the thread that logs on, until the test lets it go (or for ten
// seconds: a window that waited for the logon where it should not fails rather than hangs).
struct LogonGate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> entered{false};

    void hold(testing::FakeAdminRegistration &reg)
    {
        reg.prepare = [this](testing::FakeAdmin &a) {
            a.objects = testing::makeObjects(3, "T", false);
            a.inLogon = [this] {
                entered = true;
                opened.wait_for(std::chrono::seconds(10));
            };
        };
    }
    // Shows the window as the program starts it; true once its logon is held here.
    bool showHeld(TestWindow &t)
    {
        t->setConnectAfterFirstPaint(true);
        t->show();
        t->repaint();
        return QTest::qWaitFor([this] { return entered.load(); });
    }
    // From another thread, so that a wait for the logon on the window's thread ends.
    std::thread openSoon()
    {
        return std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            open.set_value();
        });
    }
};

}  // namespace

class SettingsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test, so automation is already started when the windows connect.
    // That is why closeEndsTheUseThatConnectsBegan compares differences in the start count, not
    // absolute values.
    void initTestCase() { automation::coInitialize(); }
    // Runs before each test and each data row, so no row sees the hive or the protection key of
    // the row before.
    void init()
    {
        m_home = std::make_unique<ScratchHome>();
        // The event log is shared by the whole program; without this, events().back() could find
        // an entry left by an earlier test.
        events().clear();
    }

    void firstRun()
    {
        TestWindow t;
        showWindow(t);
        // There is no hive yet, so this is the default mask, not a stored one.
        QCOMPARE(t->Request->text(), QStringLiteral(".*"));
        QVERIFY(t->APIPass->text().isEmpty() && t->TempDir->text().isEmpty() && t->FltContType->text().isEmpty() &&
                t->TIAdr->text().isEmpty());
        // The page depends on whether a password was loaded: index 1 without one, index 0 with
        // one, even when that password is then refused.
        QCOMPARE(t->PageControl1->currentIndex(), 1);
        QVERIFY(!t->bbopen->isEnabled() && !t->bbSave->isEnabled() && !t->bbDelete->isEnabled());
        QVERIFY(!t->mOpen->isEnabled() && !t->mSave->isEnabled() && !t->mDelete->isEnabled());
        // The show sequence fills this list in its last steps, so 13 entries also prove that it
        // ran to its end.
        QCOMPARE(t.contypes().ItemCount(), 13);
        QVERIFY(t.errors.isEmpty());

        // Emptied so that the close stores an empty mask; the second window below then shows that
        // an empty stored mask is replaced at load.
        t->Request->clear();
        t->close();
        platform::Registry reg = openSettings();
        QVERIFY(reg.hasCurrentKey());
        // An empty password is stored as an empty string value; a password with text becomes a
        // binary value, as the next test checks.
        QCOMPARE(reg.getDataType("APIpass"), platform::ValueKind::String);
        QCOMPARE(reg.readString("APIpass"), std::string());
        for (const char *name : {"Path", "Request", "fltContent", "TIAdress"})
            QCOMPARE(reg.getDataType(name), platform::ValueKind::String);
        QCOMPARE(reg.readString("Request"), std::string());
        QFile hive(QString::fromStdString(platform::Registry::hivePath()));
        // Masking leaves the group and other bits; the result must be empty, so the hive is
        // readable and writable by its owner alone.
        QCOMPARE(hive.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());

        // A mask that the user cleared comes back as ".*".
        TestWindow again;
        showWindow(again);
        QCOMPARE(again->Request->text(), QStringLiteral(".*"));
    }

    void clearPasswordIsUsedThenProtected()
    {
        // Declared before the windows so that it is destroyed after them, and the fake is still
        // registered while they release their objects.
        FakeAdminRegistration reg;
        // The password is a plain string here, and the other values carry blanks at both ends.
        // Loading trims those: "  /tmp/x/ " shows as "/tmp/x/" and " a.* " as "a.*".
        writeHive(QStringLiteral("\"APIpass\"=\"secret\"\n\"Path\"=\"  /tmp/x/ \"\n\"Request\"=\" a.* \"\n"
                                 "\"TIAdress\"=\" host:1 \"\n"));
        {
            TestWindow t;
            showWindow(t);
            QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
            QCOMPARE(t->APIPass->text(), QStringLiteral("secret"));
            QCOMPARE(t->TempDir->text(), QStringLiteral("/tmp/x/"));
            QCOMPARE(t->Request->text(), QStringLiteral("a.*"));
            QCOMPARE(t->PageControl1->currentIndex(), 0);
            QVERIFY(reg.last()->loggedOn);
            t->close();
        }
        platform::Registry r = openSettings();
        // The close has turned the plain string into protected bytes under the same value name.
        QCOMPARE(r.getDataType("APIpass"), platform::ValueKind::Binary);
        const auto sealed = r.readBinaryData("APIpass");
        QVERIFY(std::search(sealed.begin(), sealed.end(), "secret", "secret" + 6) == sealed.end());
        // Written back from the trimmed edit, so the blanks around "host:1" are gone from the hive
        // too.
        QCOMPARE(r.readString("TIAdress"), std::string("host:1"));
        QFile hive(QString::fromStdString(platform::Registry::hivePath()));
        // The whole file is searched as well, so a plain copy left under another name or in
        // another line would also fail the test.
        QVERIFY(hive.open(QIODevice::ReadOnly));
        QVERIFY(!hive.readAll().contains("secret"));

        // And the protected form logs on at the next start.
        TestWindow t;
        showWindow(t);
        QCOMPARE(t->APIPass->text(), QStringLiteral("secret"));
        QVERIFY(reg.last()->loggedOn);
    }

    // As the program starts: the window paints with its settings loaded, and its connect runs
    // right after the first paint.
    void connectAfterTheFirstPaint()
    {
        FakeAdminRegistration reg;
        writeHive(QStringLiteral("\"APIpass\"=\"secret\"\n\"Request\"=\" a.* \"\n"));
        TestWindow t;
        // Must be set before show(), which otherwise runs the whole sequence including the
        // connect.
        t->setConnectAfterFirstPaint(true);
        // Called without processEvents(), unlike showWindow(), so the test can look at the state
        // between loading the settings and the first paint.
        t->show();
        QCOMPARE(t->APIPass->text(), QStringLiteral("secret"));
        QCOMPARE(t->Request->text(), QStringLiteral("a.*"));
        QVERIFY(t->showSequencePending());
        QCOMPARE(reg.created(), 0);
        // Still empty, because filling the content types belongs to the part of the sequence that
        // waits for the paint.
        QCOMPARE(t.contypes().ItemCount(), 0);

        t->repaint();
        // repaint() paints at once, but the connect follows from the event loop, so the check has
        // to keep processing events until the sequence is done.
        QTRY_VERIFY(!t->showSequencePending());
        QCOMPARE(reg.created(), 1);
        QVERIFY(reg.last()->loggedOn);
        QCOMPARE(t->PageControl1->currentIndex(), 0);
        QVERIFY(!t->bbopen->isEnabled() && !t->mSave->isEnabled());
        QCOMPARE(t.contypes().ItemCount(), 13);
        QVERIFY(t.errors.isEmpty());
    }

    // Input that comes before the first paint is taken only after the connect: a refresh typed
    // at once lists from the logged-on object.
    void inputBeforeThePaintWaitsForTheConnect()
    {
        FakeAdminRegistration reg;
        writeHive(QStringLiteral("\"APIpass\"=\"secret\"\n"));
        TestWindow t;
        t->setConnectAfterFirstPaint(true);
        t->show();
        QVERIFY(t->showSequencePending());
        // No paint has happened yet; the key press itself makes the window finish its sequence
        // before the edit receives the key. By the time keyClick returns both are done, so plain
        // checks are enough.
        QTest::keyClick(t->Request, Qt::Key_X);
        QVERIFY(!t->showSequencePending());
        QVERIFY(reg.last()->loggedOn);
        // The key was added to the default mask and not lost: ".*" followed by "x".
        QCOMPARE(t->Request->text(), QStringLiteral(".*x"));
        QCOMPARE(t.contypes().ItemCount(), 13);
    }

    // A refused password in the part after the paint: the box is shown, and the last steps run
    // all the same, as when the sequence runs whole.
    void refusedPasswordAfterThePaint()
    {
        FakeAdminRegistration reg;
        writeHive(QStringLiteral("\"APIpass\"=\"wrong\"\n"));
        TestWindow t;
        t->setConnectAfterFirstPaint(true);
        t->show();
        t->repaint();
        QTRY_VERIFY(!t->showSequencePending());
        // Waits again, because the error box is deferred and can appear after the sequence has
        // already ended.
        QTRY_COMPARE(t.errors, QStringList{QStringLiteral("Wrong API password.")});
        QVERIFY(!t->bbopen->isEnabled() && !t->mSave->isEnabled());
        QCOMPARE(t.contypes().ItemCount(), 13);
    }

    // A window set up by a script: the password stored as the demo stores it, and the listing
    // asked for. It lists only after a logon, and only when asked to.
    void refreshAfterConnect_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("refresh");
        QTest::addColumn<bool>("afterPaint");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<int>("tab");
        const QStringList none;
        QTest::newRow("logged on, after the first paint") << "secret" << true << true << 3 << none << 0;
        QTest::newRow("logged on, as the window shows") << "secret" << true << false << 3 << none << 0;
        QTest::newRow("not asked to list") << "secret" << false << true << 0 << none << 0;
        QTest::newRow("no password") << "" << true << true << 0 << none << 1;
        QTest::newRow("password refused") << "wrong" << true << true << 0
                                          << QStringList{QStringLiteral("Wrong API password.")} << 0;
    }

    void refreshAfterConnect()
    {
        QFETCH(QString, stored);
        QFETCH(bool, refresh);
        QFETCH(bool, afterPaint);
        QFETCH(int, rows);
        QFETCH(QStringList, errors);
        QFETCH(int, tab);
        if (!stored.isEmpty()) {
            platform::Registry reg;
            QCOMPARE(viewer::Settings::offerPassword(reg, stored.toStdString()), viewer::Settings::Offer::Stored);
        }
        FakeAdminRegistration reg;
        reg.prepare = [](testing::FakeAdmin &a) { a.objects = testing::makeObjects(3, "T", false); };
        TestWindow t;
        t->setConnectAfterFirstPaint(afterPaint);
        t->setRefreshAfterConnect(refresh);
        t->show();
        t->repaint();
        QTRY_VERIFY(!t->showSequencePending());
        QCoreApplication::processEvents();
        QCOMPARE(t.errors, errors);
        QCOMPARE(t->PageControl1->currentIndex(), tab);
        // An empty grid keeps one blank row below its header.
        int listed = 0;
        for (int r = t->StringGrid1->fixedRows(); r < t->StringGrid1->rowCount(); ++r)
            listed += !t->StringGrid1->cell(0, r).isEmpty();
        QCOMPARE(listed, rows);
        QCOMPARE(reg.created(), stored.isEmpty() ? 0 : 1);
        if (reg.created())
            QCOMPARE(reg.last()->viewCalls.empty(), rows == 0);
        if (rows) {
            QCOMPARE(testing::gridRow(t.w(), 1, 2), (QStringList{QStringLiteral("100"), QStringLiteral("/o/0")}));
            // The listing's end enables the commands after the show sequence disabled them, and
            // selects the first row, as a press of "Обновить" does.
            QVERIFY(t->bbopen->isEnabled() && t->mDelete->isEnabled());
            QCOMPARE(t->session().SelHandle, std::int64_t(100));
            QCOMPARE(t->TEPach->text(), QStringLiteral("/o/0"));
        } else {
            QVERIFY(!t->bbopen->isEnabled() && !t->mDelete->isEnabled());
        }
        QCOMPARE(t.contypes().ItemCount(), 13);
    }

    // As the program starts: the logon runs on its own thread after the first paint, and the
    // window takes typed text while it is held there; the object sees its calls in the designed
    // order.
    void typedTextIsTakenWhileTheLogonRuns()
    {
        FakeAdminRegistration reg;
        LogonGate gate;
        gate.hold(reg);
        writeHive(QStringLiteral("\"APIpass\"=\"secret\"\n"));
        TestWindow t;
        QVERIFY(gate.showHeld(t));
        t->PageControl1->setCurrentIndex(1);
        QTest::mouseClick(t->TIAdr, Qt::LeftButton);
        QTest::keyClicks(t->TIAdr, QStringLiteral("ab"));
        QTest::keyClick(t->TIAdr, Qt::Key_Backspace);
        QCOMPARE(t->TIAdr->text(), QStringLiteral("a"));
        QVERIFY(t->showSequencePending());
        QVERIFY(!reg.last()->loggedOn);
        QCOMPARE(t.contypes().ItemCount(), 0);

        gate.open.set_value();
        QTRY_VERIFY(!t->showSequencePending());
        QVERIFY(reg.last()->loggedOn);
        QVERIFY(!t->session().admin().object().isEmpty());
        QCOMPARE(t->PageControl1->currentIndex(), 0);
        QVERIFY(!t->bbopen->isEnabled() && !t->mSave->isEnabled());
        QCOMPARE(t.contypes().ItemCount(), 13);
        const std::string id = std::to_string(reg.last()->id);
        QCOMPARE(events(), (std::vector<std::string>{"create " + id, "logon " + id + " secret"}));
        QVERIFY(t.errors.isEmpty());
    }

    // A command given while the logon runs waits for it, and reaches the logged-on object.
    void commandWhileTheLogonRunsWaitsForIt_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("click on Обновить") << 0;
        QTest::newRow("Enter in Запрос") << 1;
        QTest::newRow("F5 in the grid") << 2;
    }

    void commandWhileTheLogonRunsWaitsForIt()
    {
        QFETCH(int, how);
        FakeAdminRegistration reg;
        LogonGate gate;
        gate.hold(reg);
        writeHive(QStringLiteral("\"APIpass\"=\"secret\"\n"));
        TestWindow t;
        QVERIFY(gate.showHeld(t));
        t->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&t.w()));
        QVERIFY(t->showSequencePending());
        (how == 1 ? static_cast<QWidget *>(t->Request) : t->StringGrid1)->setFocus();
        std::thread opener = gate.openSoon();
        if (how == 0)
            QTest::mouseClick(t->bbRefresh, Qt::LeftButton);
        else if (how == 1)
            QTest::keyClick(t->Request, Qt::Key_Return);
        else
            QTest::keyClick(t->StringGrid1, Qt::Key_F5);
        opener.join();
        QVERIFY(!t->showSequencePending());
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QVERIFY(reg.last()->loggedOn);
        QVERIFY(!reg.last()->viewCalls.empty());
        const std::string id = std::to_string(reg.last()->id);
        QCOMPARE(events().at(0), "create " + id);
        QCOMPARE(events().at(1), "logon " + id + " secret");
        QCOMPARE(testing::gridRow(t.w(), 1, 2), (QStringList{QStringLiteral("100"), QStringLiteral("/o/0")}));
        QCOMPARE(t.contypes().ItemCount(), 13);
    }

    // Closed while the logon runs: the close waits for it and releases the object it made.
    void closedWhileTheLogonRuns()
    {
        FakeAdminRegistration reg;
        LogonGate gate;
        gate.hold(reg);
        writeHive(QStringLiteral("\"APIpass\"=\"secret\"\n"));
        const int comBefore = automation::coInitCount();
        {
            TestWindow t;
            QVERIFY(gate.showHeld(t));
            std::thread opener = gate.openSoon();
            t->close();
            opener.join();
            QVERIFY(!t->showSequencePending());
            QVERIFY(t->session().admin().object().isEmpty());
            // Released by now, so its number comes from its creation.
            QCOMPARE(reg.created(), 1);
            QVERIFY(!reg.last());
            QVERIFY(!events().empty() && events().front().rfind("create ", 0) == 0);
            const std::string id = events().front().substr(7);
            QCOMPARE(events(), (std::vector<std::string>{"create " + id, "logon " + id + " secret", "release " + id}));
            QCOMPARE(automation::coInitCount(), comBefore);
        }
        QTest::qWait(20);
        QVERIFY(events().size() == 3);
    }

    // Closed before it painted: no connect, the settings are stored.
    void closedBeforeThePaint()
    {
        FakeAdminRegistration reg;
        writeHive(QStringLiteral("\"APIpass\"=\"secret\"\n\"TIAdress\"=\"h:1\"\n"));
        TestWindow t;
        t->setConnectAfterFirstPaint(true);
        t->show();
        t->close();
        // The close cancels the waiting part of the sequence instead of running it.
        QVERIFY(!t->showSequencePending());
        // Runs the event loop for a moment, so that a connect still queued after the close would
        // show up in the checks below.
        QTest::qWait(20);
        QCOMPARE(reg.created(), 0);
        QVERIFY(!t->comStartedByConnect());
        // The settings were loaded before the paint, so the close writes back the loaded address
        // and not an empty one.
        QCOMPARE(openSettings().readString("TIAdress"), std::string("h:1"));
    }

    void protectedBytesThatDoNotUnprotect()
    {
        FakeAdminRegistration reg;
        // Forty-five bytes, 01 to 2d, of the binary kind used for protected passwords. They cannot
        // be unprotected, and the load treats that as having no password: no message, no connect,
        // and page 1.
        writeHive(QStringLiteral("\"APIpass\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,"
                                 "16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d\n"));
        TestWindow t;
        showWindow(t);
        QVERIFY(t.errors.isEmpty());
        QVERIFY(t->APIPass->text().isEmpty());
        QCOMPARE(reg.created(), 0);
        QCOMPARE(t->PageControl1->currentIndex(), 1);
    }

    void refusedPassword()
    {
        FakeAdminRegistration reg;
        writeHive(QStringLiteral("\"APIpass\"=\"wrong\"\n"));
        TestWindow t;
        showWindow(t);
        QCOMPARE(t.errors, QStringList{QStringLiteral("Wrong API password.")});
        QCOMPARE(t.errorCaptions, QStringList{QStringLiteral("Qorvan Gate cache viewer")});
        // Page 0 although the logon failed: a password was loaded, and that alone decides the
        // page.
        QCOMPARE(t->PageControl1->currentIndex(), 0);
        // The failure ends the connect, not the sequence's last steps: no object is listed, so
        // the commands are off, and the content types dialog has its list.
        QVERIFY(!t->bbopen->isEnabled() && !t->bbSave->isEnabled() && !t->bbDelete->isEnabled());
        QVERIFY(!t->mOpen->isEnabled() && !t->mSave->isEnabled() && !t->mDelete->isEnabled());
        QCOMPARE(t.contypes().ItemCount(), 13);

        t->FltContType->setText(QStringLiteral("TI"));
        // The hook takes the place of the modal loop: it ticks the boxes and returns the result a
        // user would give. Without it the click below would wait for input.
        viewer::TFConTypes::setShowModalHook([](viewer::TFConTypes &d) {
            d.SetChecked(1, true);
            return viewer::mrOk;
        });
        t->BitBtn3->click();
        // The hook is static, so it is removed here to keep it from acting in later tests.
        viewer::TFConTypes::setShowModalHook({});
        // Still the one error from the failed logon; opening the dialog added none.
        QCOMPARE(t.errors.size(), 1);
        // Entry 1 stands for "D". The dialog's answer replaces the old "TI" and is not appended to
        // it.
        QCOMPARE(t->FltContType->text(), QStringLiteral("D"));
    }

    // A settings error ends the show sequence too; its last two steps run all the same.
    void showSequenceEndsWellAfterASettingsError()
    {
        // Path is expected to be a string, so a number in its place makes the load fail.
        writeHive(QStringLiteral("\"Path\"=dword:00000001\n"));
        TestWindow t;
        showWindow(t);
        QCOMPARE(t.errors, QStringList{QStringLiteral("Invalid data type for 'Path'")});
        QVERIFY(!t->bbopen->isEnabled() && !t->mDelete->isEnabled());
        QCOMPARE(t.contypes().ItemCount(), 13);
    }

    void passwordKeepsItsBlanks_data()
    {
        QTest::addColumn<QString>("typed");
        // The other settings are trimmed at load, but blanks can be part of a password, so this
        // one must come back exactly as typed.
        QTest::newRow("blanks around") << QStringLiteral("  pa ss ");
        QTest::newRow("tab at the end") << QStringLiteral("secret\t");
        QTest::newRow("plain") << QStringLiteral("secret");
    }

    void passwordKeepsItsBlanks()
    {
        QFETCH(QString, typed);
        {
            TestWindow t;
            showWindow(t);
            t->APIPass->setText(typed);
            t->close();
        }
        // A second window, shown after the first one is closed and destroyed, so the text can come
        // only from the hive.
        TestWindow t;
        showWindow(t);
        QCOMPARE(t->APIPass->text(), typed);
    }

    // The password of the hive made under one key, in the cases where that key cannot be used
    // at the next start: the password loads as none, without a message, the other values load,
    // and the close keeps the stored password as it was.
    void unusableKeyKeepsTheStoredPassword_data()
    {
        // The value picks a branch in the test below. "missing" has no branch of its own, since
        // moving the key aside already produces that case.
        QTest::addColumn<QString>("keyCase");
        QTest::newRow("key of the wrong size") << QStringLiteral("short");
        QTest::newRow("key missing") << QStringLiteral("missing");
        QTest::newRow("another key in its place") << QStringLiteral("other");
        QTest::newRow("another data folder for one run") << QStringLiteral("elsewhere");
        QTest::newRow("key is a link") << QStringLiteral("link");
    }

    void unusableKeyKeepsTheStoredPassword()
    {
        QFETCH(QString, keyCase);
        FakeAdminRegistration fake;
        {
            TestWindow t;
            showWindow(t);
            // Typed after the show sequence, so this window never connects and the count of
            // created objects stays 0 for the check further down.
            t->APIPass->setText(QStringLiteral("secret"));
            t->TempDir->setText(QStringLiteral("/p/"));
            t->Request->setText(QStringLiteral("a.*"));
            t->FltContType->setText(QStringLiteral("TI"));
            t->close();
        }
        // The stored bytes are remembered so that they can be compared after a run that cannot
        // read them.
        const std::vector<std::uint8_t> sealed = openSettings().readBinaryData("APIpass");
        QVERIFY(!sealed.empty());
        // Taken before XDG_DATA_HOME changes, so it names the original key in all the cases.
        const QString key = QString::fromStdString(platform::protectKeyPath());
        const QString aside = key + QStringLiteral(".aside");
        QVERIFY(QFile::rename(key, aside));
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        if (keyCase == QStringLiteral("short")) {
            QFile f(key);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("short");
        } else if (keyCase == QStringLiteral("other")) {
            QFile f(key);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Thirty-two bytes with owner-only permissions, as against the five of "short": here
            // it is the content of the key that does not match, not its size.
            f.write(QByteArray(32, 'k'));
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        } else if (keyCase == QStringLiteral("elsewhere")) {
            // The right key goes back to its place, but the data folder now points elsewhere, so
            // the window does not find it there.
            QVERIFY(QFile::rename(aside, key));
            qputenv("XDG_DATA_HOME", m_home->path().toUtf8() + "/elsewhere");
        } else if (keyCase == QStringLiteral("link")) {
            // The link leads to the right key, so its content would fit; the key is refused
            // because it is a link.
            QVERIFY(QFile::link(aside, key));
        }
        {
            TestWindow t;
            showWindow(t);
            QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
            QVERIFY(t->APIPass->text().isEmpty());
            QCOMPARE(t->TempDir->text(), QStringLiteral("/p/"));
            QCOMPARE(t->FltContType->text(), QStringLiteral("TI"));
            QCOMPARE(fake.created(), 0);
            // Gives the close a changed value to write, which shows that keeping the password does
            // not stop the others from being stored.
            t->TempDir->setText(QStringLiteral("/q/"));
            t->close();
            QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        }
        platform::Registry reg = openSettings();
        // Byte for byte the same: the empty password edit was not taken as a wish to clear the
        // stored password.
        QCOMPARE(reg.readBinaryData("APIpass"), sealed);
        QCOMPARE(reg.readString("Path"), std::string("/q/"));
        QCOMPARE(reg.readString("Request"), std::string("a.*"));

        // With the right key back, the password is there again.
        qputenv("XDG_DATA_HOME", dataHome);
        // In the "elsewhere" case nothing is left aside, and restoring the variable is enough.
        // Otherwise the substitute is removed first, as rename does not overwrite; for a link this
        // removes the link and not the key behind it. The result of remove is not checked, since
        // there may be no file there.
        if (QFile::exists(aside)) {
            QFile::remove(key);
            QVERIFY(QFile::rename(aside, key));
        }
        TestWindow t;
        showWindow(t);
        QCOMPARE(t->APIPass->text(), QStringLiteral("secret"));
    }

    // A new password that cannot be protected: the stored one stays, the failure is reported as
    // the store failure it is, and the other values are still written.
    void passwordThatCannotBeProtected()
    {
        {
            TestWindow t;
            showWindow(t);
            t->APIPass->setText(QStringLiteral("old"));
            t->close();
        }
        const std::vector<std::uint8_t> sealed = openSettings().readBinaryData("APIpass");
        const QString key = QString::fromStdString(platform::protectKeyPath());
        QVERIFY(QFile::remove(key));
        QFile f(key);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a key");
        // Closed now so that the nine bytes are on disk before the window reads the key.
        f.close();

        TestWindow t;
        showWindow(t);
        // Unlike the test above, the password is edited here, so the close has to protect it and
        // cannot just leave the stored one alone.
        t->APIPass->setText(QStringLiteral("new"));
        t->TempDir->setText(QStringLiteral("/n/"));
        t->close();
        QVERIFY(!t->isVisible());
        QCOMPARE(t.errors.size(), 1);
        QVERIFY2(t.errors[0].startsWith(QStringLiteral("Настройки не сохранены: Failed to set data for 'APIpass': ")),
                 qPrintable(t.errors[0]));
        // The message must name the key file, so that the user can see which file is at fault.
        QVERIFY2(t.errors[0].contains(key), qPrintable(t.errors[0]));
        platform::Registry reg = openSettings();
        QCOMPARE(reg.readBinaryData("APIpass"), sealed);
        QCOMPARE(reg.readString("Path"), std::string("/n/"));
        // The file is closed, so the size is read from disk: still the nine bytes of "not a key",
        // which means that no new key was written over it.
        QCOMPARE(f.size(), 9);
    }

    // The five values of a close replace the hive once, also at the first close, when the key
    // is created with them.
    void closeWritesTheHiveOnce_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("first close") << false;
        QTest::newRow("later close") << true;
    }

    void closeWritesTheHiveOnce()
    {
        QFETCH(bool, existing);
        if (existing)
            writeHive(QStringLiteral("\"Path\"=\"/p/\"\n"));
        TestWindow t;
        showWindow(t);
        t->APIPass->setText(QStringLiteral("secret"));
        int replacements = 0;
        // Counts the replacements of the hive file; returning true lets each one go ahead. The
        // hook refers to a local variable, so it is cleared before the test ends.
        platform::registry_seams::setBeforeRenameHook([&] {
            ++replacements;
            return true;
        });
        t->close();
        platform::registry_seams::setBeforeRenameHook({});
        // Five values but one replacement: they are gathered and written together, so the file
        // never holds just some of them.
        QCOMPARE(replacements, 1);
        platform::Registry reg = openSettings();
        QCOMPARE(reg.getDataType("APIpass"), platform::ValueKind::Binary);
        for (const char *name : {"Path", "Request", "fltContent", "TIAdress"})
            QCOMPARE(reg.getDataType(name), platform::ValueKind::String);
    }

    // The edits hold what the hive holds, however long.
    void longValuesAreKeptWhole()
    {
        // The mask has 100002 characters and the folder 40002, both above the 32767 that a
        // QLineEdit accepts by default, so a control left at that limit would cut them and the
        // close would store the cut text.
        const QString mask = QStringLiteral("a").repeated(100000) + QStringLiteral(".*");
        const QString folder = QStringLiteral("/") + QStringLiteral("d").repeated(40000) + QStringLiteral("/");
        writeHive(QStringLiteral("\"Request\"=\"") + mask + QStringLiteral("\"\n\"Path\"=\"") + folder +
                  QStringLiteral("\"\n"));
        TestWindow t;
        showWindow(t);
        QCOMPARE(t->Request->text().size(), mask.size());
        QCOMPARE(t->TempDir->text(), folder);
        t->close();
        platform::Registry reg = openSettings();
        QCOMPARE(reg.readString("Request").size(), static_cast<size_t>(mask.size()));
        QCOMPARE(reg.readString("Path").size(), static_cast<size_t>(folder.size()));
    }

    void valueOfTheWrongKind()
    {
        FakeAdminRegistration reg;
        // The values load in the order password, Path, Request, fltContent, TIAdress. The number
        // in Request stops the load there: the first two are in their controls, Request keeps its
        // default, and the last two stay empty although the hive has them.
        writeHive(QStringLiteral("\"APIpass\"=\"secret\"\n\"Path\"=\"/p/\"\n\"Request\"=dword:00000005\n"
                                 "\"fltContent\"=\"T\"\n\"TIAdress\"=\"h\"\n"));
        TestWindow t;
        showWindow(t);
        QCOMPARE(t.errors, QStringList{QStringLiteral("Invalid data type for 'Request'")});
        QCOMPARE(t->APIPass->text(), QStringLiteral("secret"));
        QCOMPARE(t->TempDir->text(), QStringLiteral("/p/"));
        QCOMPARE(t->Request->text(), QStringLiteral(".*"));
        QVERIFY(t->FltContType->text().isEmpty() && t->TIAdr->text().isEmpty());
        // A password was loaded, but the error ends the sequence before the connect.
        QCOMPARE(reg.created(), 0);

        // The values that did not load are not overwritten at close, unless their control was
        // changed since; the ones that loaded are written as usual.
        t->TIAdr->setText(QStringLiteral("typed"));
        t->TempDir->setText(QStringLiteral("/q/"));
        t->close();
        platform::Registry r = openSettings();
        // Still the number: the default ".*" in the edit was not written over it.
        QCOMPARE(r.getDataType("Request"), platform::ValueKind::Integer);
        QCOMPARE(r.readString("fltContent"), std::string("T"));
        QCOMPARE(r.readString("TIAdress"), std::string("typed"));
        QCOMPARE(r.readString("Path"), std::string("/q/"));
    }

    void brokenHiveIsReportedAndKeptAside()
    {
        // The closing quote is missing, so the hive cannot be parsed.
        writeHive(QStringLiteral("\"Request\"=\"unterminated\n"));
        {
            TestWindow t;
            showWindow(t);
            QCOMPARE(t.errors.size(), 1);
            QVERIFY2(t.errors[0].contains(QStringLiteral("registry.reg")), qPrintable(t.errors[0]));
            t->close();
        }
        const QDir dir(QFileInfo(QString::fromStdString(platform::Registry::hivePath())).path());
        // The broken file is kept under a name that starts with "registry.reg.", and the close
        // writes a new hive in its place with the default mask.
        QVERIFY(!dir.entryList({QStringLiteral("registry.reg.*")}).isEmpty());
        QCOMPARE(openSettings().readString("Request"), std::string(".*"));
    }

    void closeEndsTheUseThatConnectsBegan_data()
    {
        QTest::addColumn<int>("connects");
        QTest::addColumn<int>("ended");
        QTest::newRow("none") << 0 << 0;
        // Two connects but one end: the second connect uses the start made by the first, so the
        // close undoes a single one.
        QTest::newRow("two") << 2 << 1;
    }

    void closeEndsTheUseThatConnectsBegan()
    {
        QFETCH(int, connects);
        QFETCH(int, ended);
        FakeAdminRegistration reg;
        TestWindow t;
        showWindow(t);
        t->APIPass->setText(QStringLiteral("secret"));
        for (int i = 0; i < connects; ++i)
            t->bbConnect->click();
        // A refresh leaves documents that the close releases too.
        if (connects)
            t->bbRefresh->click();
        const int before = automation::coInitCount();
        const int lastId = connects ? reg.last()->id : 0;
        t->close();
        QCOMPARE(automation::coInitCount(), before - ended);
        QVERIFY(t->session().admin().object().isEmpty() && t->session().ReplyVar.isEmpty());
        QVERIFY(!t->session().CacheDoc && !t->session().CacheRoot);
        if (connects)
            QCOMPARE(events().back(), "release " + std::to_string(lastId));
    }

    void storeFailureStillCloses()
    {
        // The configuration folder is a file: nothing can be stored.
        const QString blocker = m_home->path() + QStringLiteral("/blocked");
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        TestWindow t;
        showWindow(t);
        // Changed after the show, so the settings load normally and just the store at close meets
        // the blocked folder.
        qputenv("XDG_CONFIG_HOME", blocker.toUtf8());
        t->close();
        QVERIFY(!t->isVisible());
        QCOMPARE(t.errors.size(), 1);
        QVERIFY2(t.errors[0].startsWith(QStringLiteral("Настройки не сохранены: Failed to set data for '")),
                 qPrintable(t.errors[0]));
        // The first cause: the folder cannot be made where the file is.
        QVERIFY2(!t.errors[0].contains(QStringLiteral("No key is open")), qPrintable(t.errors[0]));
        QVERIFY2(t.errors[0].contains(blocker), qPrintable(t.errors[0]));
    }

    void contentTypesDialog_data()
    {
        QTest::addColumn<QList<int>>("ticks");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("filter");
        QTest::newRow("nothing") << QList<int>{} << viewer::mrOk << "";
        // Each entry adds its own letter, so entry 0 gives "T", entry 3 "I" and entry 12 "L".
        QTest::newRow("all") << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12} << viewer::mrOk << "TDSINAMZBEUVL";
        // Ticked in the order 3, 0 but written as "TI": the letters follow the order of the list,
        // not that of the ticks.
        QTest::newRow("image then text") << QList<int>{3, 0} << viewer::mrOk << "TI";
        // Cancel leaves the filter as it was, down to the order "IT", which the dialog itself
        // would write as "TI".
        QTest::newRow("cancel") << QList<int>{3} << viewer::mrCancel << "IT";
    }

    void contentTypesDialog()
    {
        QFETCH(QList<int>, ticks);
        QFETCH(int, result);
        QFETCH(QString, filter);
        TestWindow t;
        // Written after the window is built but before it is shown, which works because the
        // settings are read during the show sequence.
        writeHive(QStringLiteral("\"fltContent\"=\"IT\"\n"));
        showWindow(t);
        QCOMPARE(t->FltContType->text(), QStringLiteral("IT"));
        // The stored filter "IT" does not preset the dialog: nothing is ticked at first.
        for (int i = 0; i < 13; ++i)
            QVERIFY(!t.contypes().Checked(i));
        viewer::TFConTypes::setShowModalHook([&](viewer::TFConTypes &d) {
            for (int i : ticks)
                d.SetChecked(i, true);
            return result;
        });
        t->BitBtn3->click();
        viewer::TFConTypes::setShowModalHook({});
        QCOMPARE(t->FltContType->text(), filter);
        // Check marks stay for the next opening, Cancel included.
        for (int i : ticks)
            QVERIFY(t.contypes().Checked(i));
    }

    void contentTypesDialogItself()
    {
        TestWindow t;
        viewer::TFConTypes &d = t.contypes();
        QCOMPARE(d.windowTitle(), QStringLiteral("Типы контента"));
        QCOMPARE(d.size(), QSize(426, 223));
        // The right edges line up: the list ends at 8 + 410 = 418 and the Cancel button at 343 +
        // 75 = 418, which leaves a margin of 8 in the width of 426.
        QCOMPARE(d.CheckListBox1->geometry(), QRect(8, 8, 410, 177));
        QCOMPARE(d.BitBtn1->geometry(), QRect(262, 191, 75, 25));
        QCOMPARE(d.BitBtn2->geometry(), QRect(343, 191, 75, 25));
        QVERIFY(d.BitBtn1->isDefault());
        // The window is not shown in this test, so its sequence has not filled the list and it is
        // done here by hand.
        d.FillCategories();
        QCOMPARE(d.CheckListBox1->item(2)->text(), QStringLiteral("Скрипты (Java, VBS)(Script=S)"));
        QCOMPARE(d.CheckListBox1->item(12)->text(), QStringLiteral("Моделирование (VRML...) (Model=L)"));
        try {
            // Valid indexes run from 0 to 12, so 13 is the first one past the end.
            d.Checked(13);
            QFAIL("no failure");
        } catch (const std::exception &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("List index out of bounds (13)"));
        }
        // The buttons and the close box end the dialog with their results.
        d.show();
        d.BitBtn1->click();
        QCOMPARE(d.result(), viewer::mrOk);
        d.show();
        // The first four steps expect OK, Cancel, OK and Cancel in turn, so a step that did
        // nothing would leave the previous result and fail.
        d.BitBtn2->click();
        QCOMPARE(d.result(), viewer::mrCancel);
        // Enter is OK, except on a focused Cancel, which takes it itself.
        d.show();
        QTest::keyClick(d.CheckListBox1, Qt::Key_Return);
        QCOMPARE(d.result(), viewer::mrOk);
        d.show();
        d.BitBtn2->setFocus();
        QTest::keyClick(d.BitBtn2, Qt::Key_Return);
        QCOMPARE(d.result(), viewer::mrCancel);
        d.show();
        QTest::keyClick(&d, Qt::Key_Escape);
        QVERIFY(d.result() != viewer::mrOk);
        d.show();
        d.close();
        QCOMPARE(d.result(), viewer::mrCancel);
    }

private:
    // Owned here and replaced by init(), so it lives for the whole of a test, including its last
    // window. Tests use its path to place folders and files of their own.
    std::unique_ptr<ScratchHome> m_home;
};

// Supplies main() with an application object, which the widgets need. As the class is declared in
// a .cpp file, its moc output has to be included after it.
QTEST_MAIN(SettingsTest)
#include "test_settings.moc"
