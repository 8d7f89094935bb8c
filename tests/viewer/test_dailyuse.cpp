// The window for daily use: keys, several rows at once, the layout that grows with the window,
// what it remembers between runs, and what an error box adds to a server error.

#include "automation/automation.h"
#include "desktop.h"
#include "errorbox.h"
#include "errorhints.h"
#include "fakeadmin.h"
#include "listtools.h"
#include "listtotals.h"
#include "registry/registry.h"
#include "stream/stream.h"
#include "stringgrid.h"
#include "testwindow.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace ostrelo;
using testing::FakeAdminRegistration;
using testing::FakeObject;
using testing::TestWindow;

namespace {

// Alt with a Russian letter, as the window system delivers it (so that shortcuts see it).
void altLetter(TestWindow &t, char16_t letter)
{
    QTest::sendKeyEvent(QTest::Click, t.w().windowHandle(), Qt::Key(letter), QString(QChar(letter)), Qt::AltModifier);
}

void activate(TestWindow &t)
{
    t->show();
    QApplication::setActiveWindow(&t.w());
    QVERIFY(QTest::qWaitForWindowActive(&t.w()));
}

std::shared_ptr<testing::FakeAdmin> connectAndList(TestWindow &t, FakeAdminRegistration &reg, int objects)
{
    reg.prepare = [objects](testing::FakeAdmin &a) {
        a.objects = testing::makeObjects(objects, "T", false);
        for (int i = 0; i < objects; ++i)
            a.contents[100 + i] = "body " + std::to_string(i);
    };
    t->APIPass->setText(QStringLiteral("secret"));
    t->bbConnect->click();
    t->bbRefresh->click();
    return reg.last();
}

}  // namespace

class DailyUseTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        automation::coInitialize();
        stream::registerStreamClass();
    }
    // Each test starts without remembered values.
    void init()
    {
        TestWindow t;  // sets up the scratch home
        QFile::remove(QString::fromStdString(platform::Registry::hivePath()));
    }

    void keysRunTheCommands()
    {
        FakeAdminRegistration reg;
        reg.prepare = [](testing::FakeAdmin &a) { a.objects = testing::makeObjects(3, "T", false); };
        TestWindow t;
        activate(t);
        t->PageControl1->setCurrentIndex(1);
        t->APIPass->setText(QStringLiteral("secret"));
        t->APIPass->setFocus();
        QTest::keyClick(t->APIPass, Qt::Key_Return);
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->PageControl1->currentIndex(), 0);  // connected
        auto admin = reg.last();
        QVERIFY(admin && admin->loggedOn);

        // Enter in the mask, F5 anywhere on the tab, Alt and the button's letter.
        t->Request->setFocus();
        QTest::keyClick(t->Request, Qt::Key_Return);
        QCOMPARE(admin->viewCalls.size(), size_t(2));
        t->StringGrid1->setFocus();
        QTest::keyClick(t->StringGrid1, Qt::Key_F5);
        QCOMPARE(admin->viewCalls.size(), size_t(4));
        altLetter(t, u'О');
        QCOMPARE(admin->viewCalls.size(), size_t(6));
        QCOMPARE(t->StringGrid1->rowCount(), 4);
        // Alt and a label's letter moves to its field.
        altLetter(t, u'П');
        QCOMPARE(QApplication::focusWidget(), t->TEPach);
        // The captions stay as designed; the tool tips tell the keys.
        QCOMPARE(t->bbRefresh->text(), QStringLiteral("Обновить"));
        QVERIFY2(t->bbRefresh->toolTip().contains(QStringLiteral("F5")), qPrintable(t->bbRefresh->toolTip()));
        for (QPushButton *b : t->findChildren<QPushButton *>())
            if (b->isVisible())
                QVERIFY2(!b->toolTip().isEmpty(), qPrintable(b->objectName()));
        QCOMPARE(t->mDelete->shortcut(), QKeySequence(Qt::Key_Delete));
    }

    void deleteKeyAsksNamingTheObject_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("yes") << 0 << true;
        QTest::newRow("no") << 1 << false;
    }

    void deleteKeyAsksNamingTheObject()
    {
        QFETCH(int, answer);
        QFETCH(bool, deleted);
        FakeAdminRegistration reg;
        TestWindow t;
        activate(t);
        auto admin = connectAndList(t, reg, 3);
        t->StringGrid1->setFocus();
        QTest::keyClick(t->StringGrid1, Qt::Key_Down);
        QCOMPARE(t->session().SelHandle, 101);
        t.questionAnswer = answer;
        QTest::keyClick(t->StringGrid1, Qt::Key_Delete);
        QCOMPARE(t.questions.size(), 1);
        QVERIFY2(t.questions[0].contains(QStringLiteral("/o/1")), qPrintable(t.questions[0]));
        QCOMPARE(admin->deleted, deleted ? std::vector<std::int64_t>{101} : std::vector<std::int64_t>{});
        QCOMPARE(t->StringGrid1->rowCount(), deleted ? 3 : 4);
    }

    void severalRowsSavedAndDeletedTogether()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        activate(t);
        auto admin = connectAndList(t, reg, 5);
        widgets::StringGrid &g = *t->StringGrid1;
        g.setFocus();
        QCOMPARE(g.selectedRows(), std::vector<int>{1});
        QTest::keyClick(&g, Qt::Key_Down, Qt::ShiftModifier);
        QTest::keyClick(&g, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(g.selectedRows(), (std::vector<int>{1, 2, 3}));
        // Ctrl and a click takes one away; the panel shows the cursor's object.
        QTest::mouseClick(g.viewport(), Qt::LeftButton, Qt::ControlModifier, g.visualRect(g.model()->index(1, 1)).center());
        QCOMPARE(g.selectedRows(), (std::vector<int>{1, 3}));
        QCOMPARE(t->session().SelHandle, 101);
        QVERIFY2(t->Tools->StatusLine->text().contains(QStringLiteral("выделено: ") + viewer::totalsText(2, 20)),
                 qPrintable(t->Tools->StatusLine->text()));
        QCOMPARE(g.selectionModel()->selectedRows().size(), 2);

        // Save asks for a folder and writes each under a name of its own.
        QTemporaryDir dir;
        widgets::setFolderBrowserHook([&] { return dir.path(); });
        t->bbSave->click();
        widgets::setFolderBrowserHook({});
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QDir folder(dir.path());
        QCOMPARE(folder.entryList(QDir::Files, QDir::Name), (QStringList{"0", "2"}));
        QFile f(dir.filePath(QStringLiteral("2")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("body 2"));
        QCOMPARE(t.infos.size(), 1);
        QVERIFY2(t.infos[0].contains(QStringLiteral("Сохранено объектов: 2")), qPrintable(t.infos[0]));

        // Open takes the cursor's object alone.
        widgets::setOpenWithDesktopHook([](const QString &) { return true; });
        t->TempDir->setText(dir.path() + QLatin1Char('/'));
        admin->readHandles.clear();
        t->bbopen->click();
        widgets::setOpenWithDesktopHook({});
        QCOMPARE(admin->readHandles, std::vector<std::int64_t>{101});

        // Delete goes through the question of a delete of several.
        g.markRows({1, 3});
        t.questionAnswer = 0;
        t->bbDelete->click();
        QCOMPARE(t.questions.size(), 1);
        QVERIFY2(t.questions[0].contains(QStringLiteral("/o/0")) && t.questions[0].contains(QStringLiteral("/o/2")),
                 qPrintable(t.questions[0]));
        QCOMPARE(admin->deleted, (std::vector<std::int64_t>{100, 102}));
        QCOMPARE(g.rowCount(), 4);
        QCOMPARE(g.selectedRows().size(), size_t(1));
    }

    // Taking rows away with Ctrl and a click, and a right click outside the rows selected,
    // always leave the panel and the commands on what is selected.
    void theCommandsActOnWhatIsSelected()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        activate(t);
        auto admin = connectAndList(t, reg, 5);
        widgets::StringGrid &g = *t->StringGrid1;
        g.setFocus();
        QTest::keyClick(&g, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(g.selectedRows(), (std::vector<int>{1, 2}));
        // Ctrl and a click on the cursor's row takes it away: row 1 alone is left, and the
        // cursor with the panel goes there.
        QTest::mouseClick(g.viewport(), Qt::LeftButton, Qt::ControlModifier, g.visualRect(g.model()->index(1, 1)).center());
        QCOMPARE(g.selectedRows(), std::vector<int>{1});
        QCOMPARE(g.currentRow(), 1);
        QCOMPARE(t->session().SelHandle, 100);
        t->bbDelete->click();
        QCOMPARE(admin->deleted, std::vector<std::int64_t>{100});

        // A right click on a row outside the rows selected: the menu acts on that row alone.
        g.markRows({1, 2});
        QCOMPARE(g.selectedRows().size(), size_t(2));
        const QPoint row4 = g.visualRect(g.model()->index(3, 1)).center();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(row4), g.viewport()->mapToGlobal(QPointF(row4)),
                          Qt::RightButton, Qt::RightButton, Qt::NoModifier);
        QApplication::sendEvent(g.viewport(), &press);
        QCOMPARE(g.selectedRows(), std::vector<int>{4});
        QCOMPARE(t->session().SelHandle, 104);
    }

    // Several objects saved into a folder never replace a file there, and a name the origin
    // chose is not taken when it would be a hidden file.
    void savingSeveralNeverReplacesAFile()
    {
        FakeAdminRegistration reg;
        reg.prepare = [](testing::FakeAdmin &a) {
            a.objects = testing::makeObjects(3, "T", false);
            a.objects[2][1].second = "/x/.bashrc";
            for (int i = 0; i < 3; ++i)
                a.contents[100 + i] = "body " + std::to_string(i);
        };
        TestWindow t;
        activate(t);
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        t->bbRefresh->click();
        QTemporaryDir dir;
        QFile mine(dir.filePath(QStringLiteral("0")));
        QVERIFY(mine.open(QIODevice::WriteOnly));
        mine.write("mine");
        mine.close();
        t->StringGrid1->markRows({1, 2, 3});
        widgets::setFolderBrowserHook([&] { return dir.path(); });
        t->bbSave->click();
        widgets::setFolderBrowserHook({});
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{"0", "0 (2)", "1", "102.html"}));
        QVERIFY(mine.open(QIODevice::ReadOnly));
        QCOMPARE(mine.readAll(), QByteArray("mine"));
        QFile moved(dir.filePath(QStringLiteral("0 (2)")));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), QByteArray("body 0"));
    }

    void theLayoutGrowsAndShrinks()
    {
        TestWindow t;
        activate(t);
        t->PageControl1->setCurrentIndex(0);
        const QRect pathAtDesign = t->TEPach->geometry();
        const QRect deleteAtDesign = t->bbDelete->geometry();
        t->resize(1600, 1000);
        QTRY_COMPARE(t->bbDelete->geometry().right(), deleteAtDesign.right() + 1600 - 747);
        QCOMPARE(t->TEPach->width(), pathAtDesign.width() + 1600 - 747);
        QVERIFY(t->StringGrid1->width() > 1500);
        // At the smallest size every control is whole inside the window.
        t->resize(100, 100);
        QCOMPARE(t->size(), t->minimumSize());
        for (int tab = 0; tab < 2; ++tab) {
            t->PageControl1->setCurrentIndex(tab);
            QApplication::processEvents();
            for (QWidget *w : t->PageControl1->widget(tab)->findChildren<QWidget *>()) {
                if (!w->isVisible() || w->objectName().isEmpty() || w->parentWidget() == t->StringGrid1 ||
                    w->objectName().startsWith(QLatin1String("qt_")))
                    continue;
                const QRect inWindow(w->mapTo(&t.w(), QPoint(0, 0)), w->size());
                QVERIFY2(t->rect().contains(inWindow), qPrintable(w->objectName()));
            }
        }
        // Back at the designed size (resized while the other tab is shown), every control is where
        // the design puts it.
        t->resize(747, 471);
        t->PageControl1->setCurrentIndex(0);
        QTRY_COMPARE(t->bbDelete->geometry(), deleteAtDesign);
        QCOMPARE(t->TEPach->geometry(), pathAtDesign);
    }

    void whatTheWindowRemembers()
    {
        {
            FakeAdminRegistration reg;
            TestWindow t;
            activate(t);
            t->Detailed->setChecked(true);
            t->Privates->setChecked(true);
            connectAndList(t, reg, 4);
            t->resize(900, 600);
            // A column's divider dragged by the user.
            QHeaderView *h = t->StringGrid1->horizontalHeader();
            const int x = h->sectionViewportPosition(1) + h->sectionSize(1) - 1;
            QTest::mousePress(h->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
            QTest::mouseMove(h->viewport(), QPoint(x + 40, 5));
            QTest::mouseRelease(h->viewport(), Qt::LeftButton, {}, QPoint(x + 40, 5));
            QCOMPARE(t->StringGrid1->colWidth(1), 340);
            t->Tools->sortBy(2);
            t->Tools->sortBy(2);
            t->close();
        }
        FakeAdminRegistration reg;
        TestWindow t;
        activate(t);
        QCOMPARE(t->size(), QSize(900, 600));
        QVERIFY(t->Detailed->isChecked() && t->Privates->isChecked() && !t->UseRegExpr->isChecked());
        connectAndList(t, reg, 4);
        QCOMPARE(t->StringGrid1->colWidth(1), 340);
        QCOMPARE(t->StringGrid1->colWidth(0), 100);  // the designed width where the user set none
        QCOMPARE(t->Tools->sortColumn(), 2);
        QVERIFY(t->Tools->sortDescending());
        // The sort is the first listing's only.
        t->bbRefresh->click();
        QCOMPARE(t->Tools->sortColumn(), -1);
    }

    // Values that do not load leave their defaults and the other values alone.
    void rememberedValuesThatDoNotLoad_data()
    {
        QTest::addColumn<QString>("values");
        QTest::addColumn<bool>("detailed");
        QTest::addColumn<int>("pathWidth");
        QTest::newRow("missing") << "" << false << 300;
        QTest::newRow("as stored") << "\"Detailed\"=dword:00000001\n\"ColumnWidths\"=\"0,250,0,0,0,0,0,0,0,0\"\n" << true << 250;
        QTest::newRow("wrong kind") << "\"Detailed\"=\"yes\"\n\"ColumnWidths\"=dword:00000010\n" << false << 300;
        QTest::newRow("out of range") << "\"Detailed\"=dword:00000002\n\"ColumnWidths\"=\"0,99999,0,0,0,0,0,0,0,0\"\n" << false << 300;
        QTest::newRow("too few widths") << "\"Detailed\"=dword:00000001\n\"ColumnWidths\"=\"0,250\"\n" << true << 300;
        QTest::newRow("damaged geometry") << "\"WindowGeometry\"=hex:01,02,03\n\"Detailed\"=dword:00000001\n" << true << 300;
    }

    void rememberedValuesThatDoNotLoad()
    {
        QFETCH(QString, values);
        QFETCH(bool, detailed);
        QFETCH(int, pathWidth);
        {
            TestWindow t;
            QFile hive(QString::fromStdString(platform::Registry::hivePath()));
            QDir().mkpath(QFileInfo(hive).path());
            QVERIFY(hive.open(QIODevice::WriteOnly));
            hive.write(("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Velmora\\Ostrelo]\n"
                        "\"Request\"=\"/kept\"\n" + values)
                           .toUtf8());
        }
        FakeAdminRegistration reg;
        TestWindow t;
        activate(t);
        QCOMPARE(t->Request->text(), QStringLiteral("/kept"));
        QCOMPARE(t->size(), QSize(747, 471));
        QCOMPARE(t->Detailed->isChecked(), detailed);
        connectAndList(t, reg, 2);
        QCOMPARE(t->StringGrid1->colWidth(1), pathWidth);
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
    }

    void serverErrorsSayWhatToDo_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("hint");
        QTest::newRow("no server") << "The RPC server is unavailable, ProgID: \"Qorvan.QorvanAdmin\"" << "не запущен";
        QTest::newRow("server busy") << "The RPC server is too busy to complete this operation, ProgID: \"Qorvan.QorvanAdmin\""
                                     << "Сервер занят";
        QTest::newRow("not in the group") << "Access is denied" << "qorvan-admin";
        QTest::newRow("connection lost") << "The object invoked has disconnected from its clients" << "Подключиться";
        QTest::newRow("anything else") << "Wrong API password" << "";
    }

    void serverErrorsSayWhatToDo()
    {
        QFETCH(QString, message);
        QFETCH(QString, hint);
        const QString said = viewer::errorHint(message);
        QCOMPARE(said.isEmpty(), hint.isEmpty());
        QVERIFY2(said.contains(hint), qPrintable(said));
        // The box's own text stays the message; the hint goes under it.
        widgets::setErrorHint(&viewer::errorHint);
        QCOMPARE(widgets::errorHintFor(message), said);
        widgets::setErrorHint({});
    }
};

QTEST_MAIN(DailyUseTest)
#include "test_dailyuse.moc"
