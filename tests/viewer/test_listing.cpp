/*
 * Checks how a refresh turns the server's XML pages into grid rows, and how a selected row fills
 * the detail fields. Most tests connect a window to a fake that serves prepared objects, click
 * refresh, then compare the calls the fake recorded with the grid, the session and the buttons.
 * Others skip the server: they hand one page straight to LoadToGrid or call the selection handler
 * on cells they filled themselves. The fake numbers its replies from 0 over its whole life, so an
 * override must count the calls of earlier refreshes; a refresh starts with a short call for 0 to
 * 1 and then asks for pages.
 */
#include "automation/automation.h"
#include "fakeadmin.h"
#include "stringgrid.h"
#include "testwindow.h"
#include "listtools.h"
#include "listtotals.h"
#include "text/utf.h"
#include "xml/xmldocument.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <set>

using namespace ostrelo;
using testing::FakeAdminRegistration;
using testing::FakeObject;
using testing::makeObjects;
using testing::TestWindow;

namespace {

// Connects the window to a fake serving `objects`.
std::shared_ptr<testing::FakeAdmin> connectTo(TestWindow &t, FakeAdminRegistration &reg, std::vector<FakeObject> objects)
{
    // The list is captured by value because the registration keeps this function after connectTo
    // has returned. It runs when the click below creates the fake, so it must be set before the
    // connect.
    reg.prepare = [objects = std::move(objects)](testing::FakeAdmin &a) { a.objects = objects; };
    t->APIPass->setText(QStringLiteral("secret"));
    t->bbConnect->click();
    return reg.last();
}

// Loads one page from XML text as the refresh does, with the columns of the current mode.
void loadPage(TestWindow &t, const std::string &xml, int pageStart = 0)
{
    t->session().CacheDoc = std::make_shared<platform::XmlDocument>();
    // A failed QVERIFY returns from this helper alone: the test is marked as failed, but its
    // caller carries on with a grid that was not loaded.
    QVERIFY(t->session().CacheDoc->loadXML(text::toUtf16(xml)));
    t->session().CacheRoot = std::make_unique<platform::XmlNode>(t->session().CacheDoc->documentElement());
    t->StringGrid1->setColCount(t->Detailed->isChecked() ? 10 : 5);
    // Without a filter each child node has a fixed row, so the grid needs its full height first: a
    // page of 3 nodes starting at 0 takes 4 rows with the header. With a filter the number of
    // matches is not known yet, and LoadToGrid adds the rows itself.
    if (t->FltContType->text().trimmed().isEmpty())
        t->StringGrid1->setRowCount(pageStart + t->session().CacheRoot->childNodes().length() + 1);
    t->LoadToGrid(pageStart);
}

QStringList row(TestWindow &t, int r, int count = 5)
{
    return testing::gridRow(t.w(), r, count);
}

}  // namespace

// The tests declare the registration before the window, so the window is destroyed first, while
// the registration still exists.
class ListingTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { automation::coInitialize(); }

    void paging_data()
    {
        QTest::addColumn<int>("objects");
        QTest::addColumn<QList<QPoint>>("calls");
        QTest::addColumn<int>("rowCount");
        // Both ends of a range are included, so 0 to 999 brings 1000 objects, and the next page
        // starts on the last object received. For 2500 objects the pages bring 1000, 1000 and 502,
        // the objects 999 and 1998 come twice, and the grid still ends with 2500 data rows and the
        // header.
        QTest::newRow("2500") << 2500 << QList<QPoint>{{0, 1}, {0, 999}, {999, 1998}, {1998, 2997}} << 2501;
        // A page of 999 objects still counts as full, so another call follows from the last one
        // received, 0 + 999 - 1 = 998. It brings that object again and adds no row.
        QTest::newRow("999 continue") << 999 << QList<QPoint>{{0, 1}, {0, 999}, {998, 1997}} << 1000;
        // With 998 objects the page falls one short of the limit and the paging ends there.
        QTest::newRow("998 end") << 998 << QList<QPoint>{{0, 1}, {0, 999}} << 999;
        QTest::newRow("empty") << 0 << QList<QPoint>{{0, 1}, {0, 999}} << 1;
    }

    void paging()
    {
        QFETCH(int, objects);
        QFETCH(QList<QPoint>, calls);
        QFETCH(int, rowCount);
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = connectTo(t, reg, makeObjects(objects, "T", false));
        // Watches the model during the refresh: rows added or removed without the matching model
        // signals are reported as failures of this test.
        QAbstractItemModelTester tester(t->StringGrid1->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QList<QPoint> made;
        for (auto [s, e] : admin->viewCalls)
            made << QPoint(s, e);
        QCOMPARE(made, calls);
        QCOMPARE(admin->viewFlags.front(), 5);
        QCOMPARE(t->StringGrid1->rowCount(), rowCount);
        // Samples about eight rows instead of all: for 2500 objects the step is 357, giving 0, 357
        // and so on up to 2499. Handles start at 100 and row 0 is the header, so object i sits in
        // row i + 1 with handle 100 + i.
        for (int i = 0; i < objects; i += std::max(1, objects / 7))
            QCOMPARE(t->StringGrid1->cell(0, i + 1), QString::number(100 + i));
        if (objects > 0) {
            QCOMPARE(t->StringGrid1->cell(0, objects), QString::number(100 + objects - 1));
            QCOMPARE(t->StringGrid1->currentRow(), 1);
            QCOMPARE(t->StringGrid1->currentCol(), 0);
            QCOMPARE(t->session().SelHandle, 100);
            QCOMPARE(t->TEPach->text(), QStringLiteral("/o/0"));
            QVERIFY(t->bbopen->isEnabled() && t->mDelete->isEnabled());
        } else {
            // The header stays a header, with no data row under it.
            QCOMPARE(t->StringGrid1->fixedRows(), 1);
            // The grid's rowCount includes the header while the model's counts data rows alone, so
            // an empty listing gives 1 and 0.
            QCOMPARE(t->StringGrid1->gridModel()->rowCount(), 0);
            QVERIFY(!t->bbopen->isEnabled() && !t->mSave->isEnabled());
            QCOMPARE(t->session().SelHandle, 0);
        }
        QCOMPARE(t->StringGrid1->cell(0, 0), objects > 0 ? QStringLiteral("Handle") : QStringLiteral("Handle"));
    }

    void flagsAndMask_data()
    {
        QTest::addColumn<bool>("whole");
        QTest::addColumn<bool>("privates");
        QTest::addColumn<bool>("detailed");
        QTest::addColumn<int>("flags");
        // The value 4 is in every case, and 1 is added while UseRegExpr is not checked: 4 + 1 = 5.
        // Privates and Detailed together add 10, which gives 14 with UseRegExpr checked and 15
        // without.
        QTest::newRow("initial") << false << false << false << 5;
        QTest::newRow("whole match") << true << false << false << 4;
        QTest::newRow("all ticked") << true << true << true << 14;
        QTest::newRow("regex, private, detailed") << false << true << true << 15;
    }

    void flagsAndMask()
    {
        QFETCH(bool, whole);
        QFETCH(bool, privates);
        QFETCH(bool, detailed);
        QFETCH(int, flags);
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = connectTo(t, reg, makeObjects(3));
        t->UseRegExpr->setChecked(whole);
        t->Privates->setChecked(privates);
        t->Detailed->setChecked(detailed);
        // A mask of nothing but white space is replaced in the field itself by one that matches
        // everything, whatever the state of the boxes.
        t->Request->setText(QStringLiteral("  \t "));
        t->bbRefresh->click();
        QCOMPARE(t->Request->text(), QStringLiteral(".*"));
        // Three objects fit on one page, so there are two calls, the short first one and the page,
        // and both must carry the same flags.
        QCOMPARE(admin->viewFlags, std::vector<int>({flags, flags}));
        QCOMPARE(t->StringGrid1->colCount(), detailed ? 10 : 5);
        const QStringList headers = row(t, 0, t->StringGrid1->colCount());
        QCOMPARE(headers.mid(0, 5), (QStringList{"Handle", "Путь", "Размер", "Контент", "ContTypeTags"}));
        const int widths[] = {100, 300, 60, 100, 60, 150, 250, 250, 120, 120};
        for (int c = 0; c < t->StringGrid1->colCount(); ++c)
            QCOMPARE(t->StringGrid1->colWidth(c), widths[c]);
        if (detailed)
            QCOMPARE(headers.mid(5), (QStringList{"Host", "LocPath", "User", "CacheTime", "LastModif"}));
    }

    void detailedThenPlain()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        connectTo(t, reg, makeObjects(4));
        t->Detailed->setChecked(true);
        t->bbRefresh->click();
        // The second refresh has to drop the five extra columns together with their contents: the
        // same cell must then read as empty.
        QCOMPARE(t->StringGrid1->cell(5, 1), QStringLiteral("h0"));
        t->Detailed->setChecked(false);
        t->bbRefresh->click();
        QCOMPARE(t->StringGrid1->colCount(), 5);
        QCOMPARE(t->StringGrid1->cell(5, 1), QString());
    }

    void filteredRefresh_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("objects");
        QTest::addColumn<int>("found");
        QTest::newRow("no match") << "Z" << 10 << 0;
        // Every object matches: the object that two pages share is listed once.
        QTest::newRow("boundary object once") << "T" << 2500 << 2500;
        // The tags in "TDI" are dealt out over the objects in turn, so 1000 of the 3000 carry "I"
        // and the matches are spread over several pages.
        QTest::newRow("one in three") << "I" << 3000 << 1000;
    }

    void filteredRefresh()
    {
        QFETCH(QString, filter);
        QFETCH(int, objects);
        QFETCH(int, found);
        FakeAdminRegistration reg;
        TestWindow t;
        connectTo(t, reg, makeObjects(objects, "TDI", false));
        if (filter == QLatin1String("T"))
            reg.last()->objects = makeObjects(objects, "T", false);
        t->FltContType->setText(filter);
        t->bbRefresh->click();
        QVERIFY(t.errors.isEmpty());
        // The count runs on across the pages. Counting the shared objects 999 and 1998 twice would
        // give 2502 instead of 2500 in the case where every object matches.
        QCOMPARE(t->session().FoundCount, found);
        // Only the rows it filled: with no match the header row alone, and nothing to act on.
        QCOMPARE(t->StringGrid1->rowCount(), found + 1);
        QCOMPARE(t->StringGrid1->fixedRows(), 1);
        QCOMPARE(t->StringGrid1->gridModel()->rowCount(), found);
        if (found == 0) {
            QCOMPARE(t->session().SelHandle, 0);
            QCOMPARE(t->Tools->StatusLine->text(), viewer::totalsText(0, 0));
        }
        QCOMPARE(t->bbopen->isEnabled(), found > 0);
        QCOMPARE(t->mDelete->isEnabled(), found > 0);
        // A set drops repeated handles, so its size equals the count only if each listed row holds
        // a different object.
        std::set<QString> handles;
        for (int r = 1; r <= found; ++r)
            handles.insert(t->StringGrid1->cell(0, r));
        QCOMPARE(static_cast<int>(handles.size()), found);
    }

    void failureOnTheSecondPage()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = connectTo(t, reg, makeObjects(1500));
        // Reply 0 answers the short first call and reply 1 the first page, so 2 is the second
        // page.
        admin->replyOverride[2] = u"";
        // The buttons start disabled, so finding them enabled afterwards proves that the first
        // page switched them on before the failure.
        t->EnabledBtn(false);
        t->bbRefresh->click();
        QCOMPARE(t.errors, QStringList{QStringLiteral("Server is busy.")});
        // The first page, 0 to 999, stays in the grid: 1000 objects and the header, the last one
        // with handle 100 + 999 = 1099. The selection is made after the last page, so the failure
        // leaves the handle at 0.
        QCOMPARE(t->StringGrid1->rowCount(), 1001);
        QCOMPARE(t->StringGrid1->cell(0, 1000), QStringLiteral("1099"));
        // The commands keep what the first page decided; no selection was made.
        QVERIFY(t->bbopen->isEnabled());
        QCOMPARE(t->session().SelHandle, 0);
        QVERIFY(t->TEPach->text().isEmpty());
    }

    void replyThatIsNotADocument_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not XML") << "<CacheView><Object" << "not a valid cache view document: ";
        QTest::newRow("text only") << "hello" << "not a valid cache view document: ";
        QTest::newRow("empty") << " " << "not a valid cache view document: ";
    }

    void replyThatIsNotADocument()
    {
        QFETCH(QString, reply);
        QFETCH(QString, reason);
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = connectTo(t, reg, makeObjects(3));
        // The short first call is answered normally; the page after it is what cannot be read.
        // Only the start of the message is compared, since the detail behind it depends on the
        // reply.
        admin->replyOverride[1] = reply.toStdU16String();
        t->bbRefresh->click();
        QCOMPARE(t.errors.size(), 1);
        QVERIFY2(t.errors[0].contains(reason), qPrintable(t.errors[0]));
        QCOMPARE(t->StringGrid1->rowCount(), 2);
    }

    void loadToGrid_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("detailed");
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QList<QStringList>>("rows");
        QTest::addColumn<int>("found");
        const QString tdi = QStringLiteral(
            "<V><O Handle='1' Path='/a' Size='1' ContType='t' ContTypeTags='I'/>"
            "<O Handle='2' Path='/b' Size='2' ContType='t' ContTypeTags='TD'/>"
            "<O Handle='3' Path='/c' Size='3' ContType='t' ContTypeTags='TI'/>"
            "<O Handle='4' Path='/d' Size='4' ContType='t' ContTypeTags='i'/>"
            "<O Handle='5' Path='/e' Size='5' ContType='t' ContTypeTags=''/>"
            "<O Handle='6' Path='/f' Size='6' ContType='t'/></V>");
        // An object matches when its tags appear as one piece, in the same case, within the
        // filter. "I" and "TD" are found in "TDI", while "TI" and "i" are not, and empty or
        // missing tags do not match at all.
        QTest::newRow("filter TDI") << "TDI" << false << tdi
                                    << QList<QStringList>{{"1", "/a", "1", "t", "I"}, {"2", "/b", "2", "t", "TD"}} << 2;
        // Without a filter, missing tags show as "--" and FoundCount stays 0, because it counts
        // filtered matches alone.
        QTest::newRow("unfiltered, no tags")
            << "" << false << "<V><O Handle='6' Path='/f%20g' Size='6' ContType='t'/></V>"
            << QList<QStringList>{{"6", "/f g", "6", "t", "--"}} << 0;
        // A match without a size is given up halfway: its handle and path are already written, but
        // it is not counted. The "+" in the path is shown as a blank.
        QTest::newRow("filtered, no size: the row waits for the next match")
            << "T" << false
            << "<V><O Handle='7' Path='/p+q' ContType='t' ContTypeTags='T'/><O Handle='8' Path='/x' Size='1' ContType='t' ContTypeTags='D'/></V>"
            << QList<QStringList>{{"7", "/p q", "", "", ""}} << 0;
        // Since the abandoned match was not counted, the next one is written to the same row, and
        // handle 9 replaces 7 with no gap.
        QTest::newRow("filtered, no size, then a match overwrites")
            << "T" << false
            << "<V><O Handle='7' Path='/p' ContType='t' ContTypeTags='T'/><O Handle='9' Path='/y' Size='2' ContType='u' ContTypeTags='T'/></V>"
            << QList<QStringList>{{"9", "/y", "2", "u", "T"}} << 1;
        // User is missing, so CacheTime and LastModif stay empty although the page has them. The
        // escape %2B becomes a plus sign, unlike a bare "+", which becomes a blank.
        QTest::newRow("details stop at the first missing")
            << "" << true
            << "<V><O Handle='1' Path='/a' Size='1' ContType='t' ContTypeTags='T' Host='h' LocPath='/l%2Bm' CacheTime='c' LastModif='m'/></V>"
            << QList<QStringList>{{"1", "/a", "1", "t", "T", "h", "/l+m", "", "", ""}} << 0;
        // Without a filter the row follows from the node's position, so the comment node uses up
        // row 2 and leaves it empty. A missing handle leaves its own cell empty and the rest of
        // that row is still filled.
        QTest::newRow("unfiltered, missing handle and a comment")
            << "" << false
            << "<V><O Path='/a' Size='1' ContType='t' ContTypeTags='T'/><!-- note --><O Handle='3' Path='/c' Size='3' ContType='t' ContTypeTags='T'/></V>"
            << QList<QStringList>{{"", "/a", "1", "t", "T"}, {"", "", "", "", ""}, {"3", "/c", "3", "t", "T"}} << 0;
        // Bytes that are not UTF-8 read in the Cyrillic code page.
        QTest::newRow("Cyrillic and invalid UTF-8 paths")
            << "" << false << "<V><O Handle='1' Path='/%D0%9F+%FF' Size='1' ContType='t' ContTypeTags='T'/></V>"
            << QList<QStringList>{{"1", QStringLiteral("/Рџ я"), "1", "t", "T"}} << 0;
        // The bytes are not valid UTF-8, so the whole path is read in code page 1251: %CF becomes
        // "П" and %B9 becomes "№". Byte 98 has no character there and comes through as U+0098
        // instead of being dropped.
        QTest::newRow("code page 1251 path")
            << "" << false << "<V><O Handle='1' Path='/%CF%F0%E8%E2%E5%F2?%A8%B8%B9%88%98' Size='1' ContType='t' ContTypeTags='T'/></V>"
            << QList<QStringList>{{"1", QStringLiteral("/Привет?Ёё№€\u0098"), "1", "t", "T"}} << 0;
        // Here %D0%9F is one letter because the whole path is valid UTF-8. In the invalid path
        // above, the single %FF makes the same two bytes read as two letters.
        QTest::newRow("valid UTF-8 path")
            << "" << false << "<V><O Handle='1' Path='/%D0%9F%D1%80' Size='1' ContType='t' ContTypeTags='T'/></V>"
            << QList<QStringList>{{"1", "/Пр", "1", "t", "T"}} << 0;
        QTest::newRow("empty page") << "T" << false << "<V TotalItems='0'/>" << QList<QStringList>{} << 0;
    }

    void loadToGrid()
    {
        QFETCH(QString, filter);
        QFETCH(bool, detailed);
        QFETCH(QString, xml);
        QFETCH(QList<QStringList>, rows);
        QFETCH(int, found);
        TestWindow t;
        t->StringGrid1->setRowCount(1);
        t->StringGrid1->setRowCount(2);
        t->FltContType->setText(filter);
        t->Detailed->setChecked(detailed);
        // LoadToGrid adds to the count so that it can run over several pages, hence a page loaded
        // on its own needs it cleared first.
        t->session().FoundCount = 0;
        loadPage(t, xml.toStdString());
        QCOMPARE(t->session().FoundCount, found);
        // Compares just the rows listed in the data; for the empty page that is none, and the
        // count is its whole check.
        for (int r = 0; r < rows.size(); ++r)
            QCOMPARE(row(t, r + 1, detailed ? 10 : 5), rows[r]);
    }

    void selection_data()
    {
        QTest::addColumn<QString>("handle");
        QTest::addColumn<bool>("detailed");
        QTest::addColumn<int>("nameKind");  // 0 unknown user, 1 a name, 2 null, 3 empty text
        QTest::addColumn<qint64>("selHandle");
        QTest::addColumn<QString>("dispName");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<int>("queries");
        const QColor navy(0, 0, 128), red(255, 0, 0);
        QTest::newRow("empty handle") << "" << true << 1 << qint64(0) << "" << navy << 0;
        // Handles are limited to 32 signed bits: 2147483647 is taken, one more gives 0, which
        // means no selection. Negative numbers in range are kept.
        QTest::newRow("largest") << "2147483647" << false << 1 << qint64(2147483647) << "" << navy << 0;
        QTest::newRow("too large") << "2147483648" << true << 1 << qint64(0) << "" << navy << 0;
        QTest::newRow("negative") << "-7" << false << 1 << qint64(-7) << "" << navy << 0;
        QTest::newRow("name") << "5" << true << 1 << qint64(5) << "Иван Петров" << navy << 1;
        QTest::newRow("unknown user") << "5" << true << 0 << qint64(5) << "Клиент не найден" << red << 1;
        // A null name counts as an unknown client, while an empty text is a valid answer and shows
        // an empty name in navy. The colour column matters only where a query is expected.
        QTest::newRow("null name") << "5" << true << 2 << qint64(5) << "Клиент не найден" << red << 1;
        QTest::newRow("empty name") << "5" << true << 3 << qint64(5) << "" << navy << 1;
    }

    void selection()
    {
        QFETCH(QString, handle);
        QFETCH(bool, detailed);
        QFETCH(int, nameKind);
        QFETCH(qint64, selHandle);
        QFETCH(QString, dispName);
        QFETCH(QColor, colour);
        QFETCH(int, queries);
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = connectTo(t, reg, {});
        if (nameKind == 1)
            admin->displayNames["ivan"] = automation::Variant(u"Иван Петров");
        else if (nameKind == 2)
            admin->displayNames["ivan"] = automation::Variant::null();
        else if (nameKind == 3)
            admin->displayNames["ivan"] = automation::Variant(u"");
        t->Detailed->setChecked(detailed);
        // All ten columns are there and filled even in plain mode, so the check on the user field
        // shows that the mode decides, not whether the cell has a value.
        t->StringGrid1->setColCount(10);
        t->StringGrid1->setRowCount(3);
        const QStringList cells = {handle, "/path", "9", "image/png", "I", "host", "/loc", "ivan", "c", "m"};
        for (int c = 0; c < 10; ++c)
            t->StringGrid1->setCell(c, 2, cells[c]);
        // Start green: a query sets its own colour, anything else leaves the colour alone.
        QPalette green = t->DispName->palette();
        green.setColor(QPalette::WindowText, Qt::green);
        t->DispName->setPalette(green);
        bool can = true;
        t->StringGrid1SelectCell(t->StringGrid1, 0, 2, can);
        QVERIFY(can);
        QCOMPARE(t->session().SelHandle, selHandle);
        QCOMPARE(static_cast<int>(admin->getAttrUsers.size()), queries);
        QCOMPARE(t->DispName->text(), dispName);
        QCOMPARE(t->DispName->palette().color(QPalette::WindowText), queries ? colour : QColor(Qt::green));
        // A handle of 0 clears the detail fields although the row has a path, a type and a user,
        // and no name is asked for.
        const bool reset = selHandle == 0;
        QCOMPARE(t->TEPach->text(), reset ? QString() : QStringLiteral("/path"));
        QCOMPARE(t->TEContext->text(), reset ? QString() : QStringLiteral("image/png"));
        QCOMPARE(t->TEUser->text(), (detailed && !reset) ? QStringLiteral("ivan") : QString());
    }

    void anotherColumnRepeatsTheQuery()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = connectTo(t, reg, makeObjects(3));
        admin->displayNames["u0"] = automation::Variant(u"Ноль");
        t->Detailed->setChecked(true);
        t->bbRefresh->click();
        // The refresh selects the first row itself, which makes the first query. Moving right
        // stays on the same object but asks again, and moving down asks for u1, who has no name in
        // the fake.
        QCOMPARE(admin->getAttrUsers.size(), size_t(1));
        t->show();
        t->StringGrid1->setFocus();
        QTest::keyClick(t->StringGrid1, Qt::Key_Right);
        QCOMPARE(admin->getAttrUsers.size(), size_t(2));
        QCOMPARE(t->DispName->text(), QStringLiteral("Ноль"));
        QTest::keyClick(t->StringGrid1, Qt::Key_Down);
        QCOMPARE(admin->getAttrUsers.back(), std::string("u1"));
        QCOMPARE(t->DispName->text(), QStringLiteral("Клиент не найден"));
        QCOMPARE(t->session().SelHandle, 101);
    }

    void noObjectInDetailedMode()
    {
        TestWindow t;
        t->Detailed->setChecked(true);
        t->StringGrid1->setColCount(10);
        t->StringGrid1->setCell(0, 1, QStringLiteral("12"));
        t->StringGrid1->setCell(1, 1, QStringLiteral("/x"));
        bool can = true;
        // Nothing was connected, so the name cannot be looked up: the handler still selects the
        // object and shows the client as not found. It is also called without a sender here.
        t->StringGrid1SelectCell(nullptr, 1, 1, can);
        QCOMPARE(t->session().SelHandle, 12);
        QCOMPARE(t->TEPach->text(), QStringLiteral("/x"));
        QCOMPARE(t->DispName->text(), QStringLiteral("Клиент не найден"));
        QCOMPARE(t->DispName->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    }

    // The commands go on only when a data row holds an object's handle.
    void commandsNeedARowWithAHandle_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("page");
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("unfiltered, no object has a handle")
            << "" << "<V><O Path='/a' Size='1' ContType='t' ContTypeTags='T'/><!-- c --></V>" << 3 << false;
        // The abandoned match leaves values in row 1, but the refresh cuts the grid back to the
        // header, so no button can act on an object that was not counted.
        QTest::newRow("filtered, the only match abandoned")
            << "T" << "<V><O Handle='7' Path='/p' ContType='t' ContTypeTags='T'/></V>" << 1 << false;
        QTest::newRow("filtered, a match then one abandoned")
            << "T"
            << "<V><O Handle='1' Path='/a' Size='1' ContType='t' ContTypeTags='T'/>"
               "<O Handle='7' Path='/p' ContType='t' ContTypeTags='T'/></V>"
            << 2 << true;
        // The handle is in row 2, below the empty row of the comment node, so looking at the first
        // data row alone would wrongly leave the buttons off.
        QTest::newRow("unfiltered, a handle below an empty row")
            << "" << "<V><!-- c --><O Handle='3' Path='/c' Size='3' ContType='t' ContTypeTags='T'/></V>" << 3 << true;
    }

    void commandsNeedARowWithAHandle()
    {
        QFETCH(QString, filter);
        QFETCH(QString, page);
        QFETCH(int, rows);
        QFETCH(bool, enabled);
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = connectTo(t, reg, makeObjects(1));
        admin->replyOverride[1] = page.toStdU16String();
        t->FltContType->setText(filter);
        // Starts from the opposite of the expected state, so the refresh itself must have set the
        // buttons.
        t->EnabledBtn(!enabled);
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->StringGrid1->rowCount(), rows);
        QCOMPARE(t->bbopen->isEnabled(), enabled);
        QCOMPARE(t->bbDelete->isEnabled(), enabled);
        QCOMPARE(t->mSave->isEnabled(), enabled);
        // The row left is the complete match with handle 1; the abandoned 7 must not have
        // overwritten it.
        if (filter == QLatin1String("T") && enabled)
            QCOMPARE(t->StringGrid1->cell(0, 1), QStringLiteral("1"));
    }

    // The page's element keeps its document: releasing the document first, as the close does,
    // or a refresh that replaces it and fails, leaves no dangling node behind.
    void rootKeepsItsDocument()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = connectTo(t, reg, makeObjects(3));
        t->bbRefresh->click();
        // This copy is the last holder of the element once the session drops its document and then
        // its root. Reading children through it afterwards works only if the element itself keeps
        // the document alive.
        std::shared_ptr<platform::XmlNode> root = t->session().CacheRoot;
        t->session().CacheDoc.reset();
        t->session().CacheRoot.reset();
        QCOMPARE(root->childNodes().length(), 3);
        QCOMPARE(root->childNodes().item(2).attributes().getNamedItem("Handle").text(), std::string_view("102"));

        admin->replyOverride[2] = u"<V";  // the second refresh's first call
        t->bbRefresh->click();
        QCOMPARE(t.errors.size(), 1);
        QVERIFY(!t->session().CacheRoot);
        // The failed refresh has not touched the earlier page, which the copy can still read.
        QCOMPARE(root->childNodes().length(), 3);
    }

    // The reset of a refresh leaves the client's name alone: it is not a selection.
    void refreshLeavesTheClientNameAlone()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = connectTo(t, reg, makeObjects(3));
        // An empty first reply ends the refresh before any page or selection, so what is checked
        // below comes from the reset alone.
        admin->replyOverride[0] = u"";
        t->StringGrid1->moveCursorTo(1, 1);
        // Set after the cursor move, because selecting a row may write this label as well.
        t->DispName->setText(QStringLiteral("Иван Петров"));
        t->bbRefresh->click();
        QCOMPARE(t.errors.size(), 1);
        QCOMPARE(t->DispName->text(), QStringLiteral("Иван Петров"));
        QCOMPARE(t->StringGrid1->currentRow(), 1);
        // The cursor went from column 1 to column 0, which shows that the reset did run while the
        // name stayed.
        QCOMPARE(t->StringGrid1->currentCol(), 0);
    }
};

QTEST_MAIN(ListingTest)
#include "test_listing.moc"
