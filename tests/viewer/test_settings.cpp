#include "automation/automation.h"
#include "fakeadmin.h"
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

using namespace ostrelo;
using testing::events;
using testing::FakeAdminRegistration;
using testing::ScratchHome;
using testing::TestWindow;

namespace {

// Writes the settings hive by hand, as an administrator or an earlier version would leave it.
void writeHive(const QString &values)
{
    const QString path = QString::fromStdString(platform::Registry::hivePath());
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Velmora\\Ostrelo]\n");
    f.write(values.toUtf8());
}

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
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

}  // namespace

class SettingsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { automation::coInitialize(); }
    void init()
    {
        m_home = std::make_unique<ScratchHome>();
        events().clear();
    }

    void firstRun()
    {
        TestWindow t;
        showWindow(t);
        QCOMPARE(t->Request->text(), QStringLiteral(".*"));
        QVERIFY(t->APIPass->text().isEmpty() && t->TempDir->text().isEmpty() && t->FltContType->text().isEmpty() &&
                t->TIAdr->text().isEmpty());
        QCOMPARE(t->PageControl1->currentIndex(), 1);
        QVERIFY(!t->bbopen->isEnabled() && !t->bbSave->isEnabled() && !t->bbDelete->isEnabled());
        QVERIFY(!t->mOpen->isEnabled() && !t->mSave->isEnabled() && !t->mDelete->isEnabled());
        QCOMPARE(t.contypes().ItemCount(), 13);
        QVERIFY(t.errors.isEmpty());

        t->Request->clear();
        t->close();
        platform::Registry reg = openSettings();
        QVERIFY(reg.hasCurrentKey());
        QCOMPARE(reg.getDataType("APIpass"), platform::ValueKind::String);
        QCOMPARE(reg.readString("APIpass"), std::string());
        for (const char *name : {"Path", "Request", "fltContent", "TIAdress"})
            QCOMPARE(reg.getDataType(name), platform::ValueKind::String);
        QCOMPARE(reg.readString("Request"), std::string());
        QFile hive(QString::fromStdString(platform::Registry::hivePath()));
        QCOMPARE(hive.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());

        // A mask that the user cleared comes back as ".*".
        TestWindow again;
        showWindow(again);
        QCOMPARE(again->Request->text(), QStringLiteral(".*"));
    }

    void clearPasswordIsUsedThenProtected()
    {
        FakeAdminRegistration reg;
        writeHive(QStringLiteral("\"APIpass\"=\" secret \"\n\"Path\"=\"  /tmp/x/ \"\n\"Request\"=\" a.* \"\n"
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
        QCOMPARE(r.getDataType("APIpass"), platform::ValueKind::Binary);
        const auto sealed = r.readBinaryData("APIpass");
        QVERIFY(std::search(sealed.begin(), sealed.end(), "secret", "secret" + 6) == sealed.end());
        QCOMPARE(r.readString("TIAdress"), std::string("host:1"));
        QFile hive(QString::fromStdString(platform::Registry::hivePath()));
        QVERIFY(hive.open(QIODevice::ReadOnly));
        QVERIFY(!hive.readAll().contains("secret"));

        // And the protected form logs on at the next start.
        TestWindow t;
        showWindow(t);
        QCOMPARE(t->APIPass->text(), QStringLiteral("secret"));
        QVERIFY(reg.last()->loggedOn);
    }

    void protectedBytesThatDoNotUnprotect()
    {
        FakeAdminRegistration reg;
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
        QCOMPARE(t->PageControl1->currentIndex(), 0);
        QVERIFY(t->bbopen->isEnabled() && t->mSave->isEnabled());
        QCOMPARE(t.contypes().ItemCount(), 0);

        // The empty list: OK empties the filter and then fails at index 0.
        t->FltContType->setText(QStringLiteral("TI"));
        viewer::TFConTypes::setShowModalHook([](viewer::TFConTypes &) { return viewer::mrOk; });
        t->BitBtn3->click();
        viewer::TFConTypes::setShowModalHook({});
        QCOMPARE(t.errors.last(), QStringLiteral("List index out of bounds (0)"));
        QVERIFY(t->FltContType->text().isEmpty());
    }

    void valueOfTheWrongKind()
    {
        FakeAdminRegistration reg;
        writeHive(QStringLiteral("\"APIpass\"=\"secret\"\n\"Path\"=\"/p/\"\n\"Request\"=dword:00000005\n"
                                 "\"fltContent\"=\"T\"\n\"TIAdress\"=\"h\"\n"));
        TestWindow t;
        showWindow(t);
        QCOMPARE(t.errors, QStringList{QStringLiteral("Invalid data type for 'Request'")});
        QCOMPARE(t->APIPass->text(), QStringLiteral("secret"));
        QCOMPARE(t->TempDir->text(), QStringLiteral("/p/"));
        QCOMPARE(t->Request->text(), QStringLiteral(".*"));
        QVERIFY(t->FltContType->text().isEmpty() && t->TIAdr->text().isEmpty());
        QCOMPARE(reg.created(), 0);
    }

    void brokenHiveIsReportedAndKeptAside()
    {
        writeHive(QStringLiteral("\"Request\"=\"unterminated\n"));
        {
            TestWindow t;
            showWindow(t);
            QCOMPARE(t.errors.size(), 1);
            QVERIFY2(t.errors[0].contains(QStringLiteral("registry.reg")), qPrintable(t.errors[0]));
            t->close();
        }
        const QDir dir(QFileInfo(QString::fromStdString(platform::Registry::hivePath())).path());
        QVERIFY(!dir.entryList({QStringLiteral("registry.reg.*")}).isEmpty());
        QCOMPARE(openSettings().readString("Request"), std::string(".*"));
    }

    void closeEndsTheUseThatConnectsBegan_data()
    {
        QTest::addColumn<int>("connects");
        QTest::addColumn<int>("ended");
        QTest::newRow("none") << 0 << 0;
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
        QVERIFY(viewer::AdminObj.isEmpty() && viewer::ReplyVar.isEmpty());
        QVERIFY(!viewer::CacheDoc && !viewer::CacheRoot);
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
        qputenv("XDG_CONFIG_HOME", blocker.toUtf8());
        t->close();
        QVERIFY(!t->isVisible());
        QCOMPARE(t.errors.size(), 1);
        QVERIFY2(t.errors[0].startsWith(QStringLiteral("Настройки не сохранены: Failed to set data for '")),
                 qPrintable(t.errors[0]));
    }

    void contentTypesDialog_data()
    {
        QTest::addColumn<QList<int>>("ticks");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("filter");
        QTest::newRow("nothing") << QList<int>{} << viewer::mrOk << "";
        QTest::newRow("all") << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12} << viewer::mrOk << "TDSINAMZBEUVL";
        QTest::newRow("image then text") << QList<int>{3, 0} << viewer::mrOk << "TI";
        QTest::newRow("cancel") << QList<int>{3} << viewer::mrCancel << "IT";
    }

    void contentTypesDialog()
    {
        QFETCH(QList<int>, ticks);
        QFETCH(int, result);
        QFETCH(QString, filter);
        TestWindow t;
        writeHive(QStringLiteral("\"fltContent\"=\"IT\"\n"));
        showWindow(t);
        QCOMPARE(t->FltContType->text(), QStringLiteral("IT"));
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
        QCOMPARE(d.CheckListBox1->geometry(), QRect(8, 8, 410, 177));
        QCOMPARE(d.BitBtn1->geometry(), QRect(262, 191, 75, 25));
        QCOMPARE(d.BitBtn2->geometry(), QRect(343, 191, 75, 25));
        QVERIFY(d.BitBtn1->isDefault());
        d.FillCategories();
        QCOMPARE(d.CheckListBox1->item(2)->text(), QStringLiteral("Скрипты (Java, VBS)(Script=S)"));
        QCOMPARE(d.CheckListBox1->item(12)->text(), QStringLiteral("Моделирование (VRML...) (Model=L)"));
        try {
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
        d.BitBtn2->click();
        QCOMPARE(d.result(), viewer::mrCancel);
        d.show();
        QTest::keyClick(&d, Qt::Key_Escape);
        QVERIFY(d.result() != viewer::mrOk);
        d.show();
        d.close();
        QCOMPARE(d.result(), viewer::mrCancel);
    }

private:
    std::unique_ptr<ScratchHome> m_home;
};

QTEST_MAIN(SettingsTest)
#include "test_settings.moc"
