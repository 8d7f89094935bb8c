/*
 * Clicks the connect button of a test window and checks what follows: the tab shown, the errors
 * reported and what the session holds. A registration makes a fake administration class creatable
 * during one test, and the creation, logon and release of the fakes go into one event log shared
 * by the tests. The tests read that log, the fake made last and the count of COM initializations
 * to prove both the effects and their order. Tests without a registration cover a failed creation
 * and a refresh with no object.
 */
#include "automation/automation.h"
#include "fakeadmin.h"
#include "testwindow.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

using namespace ostrelo;
using testing::events;
using testing::FakeAdminRegistration;
using testing::TestWindow;

class ConnectTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { automation::coInitialize(); }
    // The log outlives a single test, and connectTwice compares all of it, so entries left by an
    // earlier test would make it fail.
    void init() { events().clear(); }

    // No password to log on with: the settings tab, and nothing else happens.
    void noPassword_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("empty") << "";
        QTest::newRow("blanks and controls") << " \t \x01 ";
    }

    void noPassword()
    {
        QFETCH(QString, password);
        FakeAdminRegistration reg;
        TestWindow t;
        const int before = automation::coInitCount();
        t->APIPass->setText(password);
        t->bbConnect->click();
        QCOMPARE(t->PageControl1->currentIndex(), 1);
        QCOMPARE(reg.created(), 0);
        QVERIFY(t->session().admin().object().isEmpty());
        QCOMPARE(automation::coInitCount(), before);
        QVERIFY(!t->comStartedByConnect());
        QVERIFY(t.errors.isEmpty());
    }

    void passwordIsSentAsTyped()
    {
        FakeAdminRegistration reg;
        reg.prepare = [](testing::FakeAdmin &a) { a.password = "  pass word "; };
        TestWindow t;
        t->PageControl1->setCurrentIndex(1);
        t->APIPass->setText(QStringLiteral("  pass word "));
        t->bbConnect->click();
        QVERIFY(t.errors.isEmpty());
        // One blank separates the number from the password and the password brings two of its own,
        // hence three before "pass": nothing is trimmed.
        QCOMPARE(events().back(), "logon " + std::to_string(reg.last()->id) + "   pass word ");
        QCOMPARE(t->PageControl1->currentIndex(), 0);
        QVERIFY(reg.last()->loggedOn);
    }

    // The earlier object goes after the new one exists and before the logon.
    void connectTwice()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        const int before = automation::coInitCount();
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        const int first = reg.last()->id;
        t->PageControl1->setCurrentIndex(1);
        t->bbConnect->click();
        const int second = reg.last()->id;
        QVERIFY(t.errors.isEmpty());
        const std::vector<std::string> expected = {
            "create " + std::to_string(first),  "logon " + std::to_string(first) + " secret",
            "create " + std::to_string(second), "release " + std::to_string(first),
            "logon " + std::to_string(second) + " secret"};
        QCOMPARE(events(), expected);
        // Each connect starts COM again, so two clicks add two, although the first object is
        // already released.
        QCOMPARE(automation::coInitCount(), before + 2);
        QCOMPARE(t->PageControl1->currentIndex(), 0);
        QCOMPARE(t->session().admin().object().object().get(), static_cast<automation::Dispatch *>(reg.last().get()));
    }

    void notRegistered()
    {
        TestWindow t;
        t->PageControl1->setCurrentIndex(1);
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        // No registration is made in this test, so the ProgID finds no class and creation fails
        // before any logon.
        QCOMPARE(t.errors, QStringList{QStringLiteral("Invalid class string, ProgID: \"Qorvan.QorvanAdmin\"")});
        QCOMPARE(t.errorCaptions, QStringList{QStringLiteral("Qorvan Gate cache viewer")});
        QCOMPARE(t->PageControl1->currentIndex(), 1);
        QVERIFY(t->session().admin().object().isEmpty());
        // COM is started before the object is created, so the flag is set even when creation
        // fails.
        QVERIFY(t->comStartedByConnect());
    }

    void logonRefused()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        t->PageControl1->setCurrentIndex(1);
        t->APIPass->setText(QStringLiteral("wrong"));
        t->bbConnect->click();
        QCOMPARE(t.errors, QStringList{QStringLiteral("Wrong API password.")});
        QCOMPARE(t->PageControl1->currentIndex(), 1);
        // The session keeps the new object although its logon failed, so having an object does not
        // mean being logged on.
        QVERIFY(t->session().admin().object().isObject());
        QVERIFY(!reg.last()->loggedOn);
        // A refresh afterwards goes to the new object, which holds no logon.
        t->bbRefresh->click();
        QCOMPARE(reg.last()->viewCalls.size(), size_t(2));
    }

    void refreshWithoutAnObject()
    {
        TestWindow t;
        t->bbRefresh->click();
        QCOMPARE(t.errors, QStringList{QStringLiteral("Invalid variant operation.")});
    }
};

QTEST_MAIN(ConnectTest)
#include "test_connect.moc"
