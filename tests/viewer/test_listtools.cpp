// Sorting, finding, totals, copy, export, bulk delete and the stop of a long listing, through the
// window and its grid, against the fake administration object.

#include "automation/automation.h"
#include "desktop.h"
#include "fakeadmin.h"
#include "gridmodel.h"
#include "listfind.h"
#include "listsort.h"
#include "listtools.h"
#include "listtotals.h"
#include "stringgrid.h"
#include "testwindow.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QClipboard>
#include <QCollator>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <limits>
#include <numeric>
#include <random>

using namespace ostrelo;
using testing::FakeAdminRegistration;
using testing::FakeObject;
using testing::TestWindow;

namespace {

const char *const kNames[10] = {"Handle", "Path", "Size", "ContType", "ContTypeTags",
                                "Host",   "LocPath", "User", "CacheTime", "LastModif"};

// Objects 0..n-1 as makeObjects gives them, with the given column's value replaced per object.
std::vector<FakeObject> objectsWith(int col, const QStringList &values)
{
    std::vector<FakeObject> objects = testing::makeObjects(int(values.size()), "T", true);
    for (int i = 0; i < values.size(); ++i) {
        std::string v = values[i].toStdString();
        if (col == 1 || col == 6)
            v = QUrl::toPercentEncoding(values[i], "/").toStdString();
        objects[static_cast<size_t>(i)][static_cast<size_t>(col)].second = v;
    }
    return objects;
}

// Connects to a fake serving the objects and lists them in detailed mode.
std::shared_ptr<testing::FakeAdmin> list(TestWindow &t, FakeAdminRegistration &reg, std::vector<FakeObject> objects)
{
    reg.prepare = [objects = std::move(objects)](testing::FakeAdmin &a) { a.objects = objects; };
    t->APIPass->setText(QStringLiteral("secret"));
    t->bbConnect->click();
    t->Detailed->setChecked(true);
    t->bbRefresh->click();
    return reg.last();
}

// The cells of one column in the order the grid shows its rows.
QStringList shownColumn(TestWindow &t, int col)
{
    QStringList out;
    QAbstractItemModel *m = t->StringGrid1->model();
    for (int i = 0; i < m->rowCount(); ++i)
        out << m->index(i, col).data().toString();
    return out;
}

// Types a text a character at a time, Cyrillic too.
void typeText(QWidget *w, const QString &text)
{
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

void clickHeader(TestWindow &t, int col)
{
    QHeaderView *h = t->StringGrid1->horizontalHeader();
    const QPoint at(h->sectionViewportPosition(col) + h->sectionSize(col) / 2, h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, at);
}

// Reads a CSV file with Python's csv module, the rows as lists of cells.
QList<QStringList> readCsv(const QString &file)
{
    QProcess p;
    p.start(QStringLiteral("python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import csv,json,sys\n"
                            "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                            "    print(json.dumps(list(csv.reader(f, strict=True))))\n"),
             file});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        qWarning() << p.readAllStandardError();
        return {};
    }
    QList<QStringList> rows;
    for (const QVariant &r : QJsonDocument::fromJson(p.readAllStandardOutput()).toVariant().toList())
        rows << r.toStringList();
    return rows;
}

// Reads a JSON lines file with Python's json module (strict: no raw control characters in a
// string), each line an object, the values of the given keys in that order.
QList<QStringList> readJsonLines(const QString &file, const QStringList &keys)
{
    QProcess p;
    p.start(QStringLiteral("python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import json,sys\n"
                            "keys = sys.argv[2].split(',')\n"
                            "with open(sys.argv[1], 'rb') as f:\n"
                            "    data = f.read().decode('utf-8')\n"
                            "assert data.endswith('\\n')\n"
                            "rows = []\n"
                            "for line in data[:-1].split('\\n'):\n"
                            "    o = json.loads(line)\n"
                            "    assert isinstance(o, dict) and all(isinstance(o[k], str) for k in keys)\n"
                            "    rows.append([o[k] for k in keys])\n"
                            "print(json.dumps(rows))\n"),
             file, keys.join(',')});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        qWarning() << p.readAllStandardError();
        return {};
    }
    QList<QStringList> rows;
    for (const QVariant &r : QJsonDocument::fromJson(p.readAllStandardOutput()).toVariant().toList())
        rows << r.toStringList();
    return rows;
}

QStringList attributeNames()
{
    QStringList keys;
    for (const char *k : kNames)
        keys << QLatin1String(k);
    return keys;
}

// Exports the rows shown through the window's command into dir, under name, and reads the file
// back as written: CSV with its header line, or JSON lines by the attribute names.
QList<QStringList> exportAndRead(TestWindow &t, const QTemporaryDir &dir, const QString &name)
{
    const QString file = dir.filePath(name);
    widgets::SaveDialog::setExecuteHook([&](widgets::SaveDialog &d) {
        d.FileName = file;
        return true;
    });
    t->Tools->exportList();
    widgets::SaveDialog::setExecuteHook({});
    if (!t.errors.isEmpty())
        return {};
    return name.endsWith(QLatin1String(".csv")) ? readCsv(file) : readJsonLines(file, attributeNames());
}

}  // namespace

class ListToolsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { automation::coInitialize(); }

    void sortEachKindOfColumn_data()
    {
        QTest::addColumn<int>("col");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QStringList>("ascending");
        QTest::newRow("Handle: numbers of different lengths, empty first")
            << 0 << QStringList{"10", "9", "100", "", "-7", "2147483647"}
            << QStringList{"", "-7", "9", "10", "100", "2147483647"};
        QTest::newRow("Size: beyond 32 bits, text after numbers")
            << 2 << QStringList{"2048", "512", "", "10000000000", "7", "n/a"}
            << QStringList{"", "7", "512", "2048", "10000000000", "n/a"};
        QTest::newRow("Path: Cyrillic collation, not byte order")
            << 1 << QStringList{"/я", "/ё", "/Б", "/е", "/б", "/ж", ""}
            << QStringList{"", "/б", "/Б", "/е", "/ё", "/ж", "/я"};
        // Text is text: "10" sorts before "9", as the collation orders its characters.
        QTest::newRow("User: letters and digits") << 7 << QStringList{"b", "A", "a", "9", "10"}
                                                  << QStringList{"10", "9", "a", "A", "b"};
        QTest::newRow("CacheTime: times of two forms, then text")
            << 8 << QStringList{"2026-12-01 10:00:00", "2025-01-31 23:59:59", "", "Sun, 01 Mar 2026 10:00:00 GMT", "soon",
                                "2026-12-01T09:59:59"}
            << QStringList{"", "2025-01-31 23:59:59", "Sun, 01 Mar 2026 10:00:00 GMT", "2026-12-01T09:59:59",
                           "2026-12-01 10:00:00", "soon"};
        QTest::newRow("LastModif: across years and months")
            << 9 << QStringList{"2026-02-01 00:00:00", "2026-01-31 23:59:59", "2025-12-31 23:59:59"}
            << QStringList{"2025-12-31 23:59:59", "2026-01-31 23:59:59", "2026-02-01 00:00:00"};
    }

    void sortEachKindOfColumn()
    {
        QFETCH(int, col);
        QFETCH(QStringList, values);
        QFETCH(QStringList, ascending);
        FakeAdminRegistration reg;
        TestWindow t;
        list(t, reg, objectsWith(col, values));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(shownColumn(t, col), values);
        QAbstractItemModelTester tester(t->StringGrid1->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);

        clickHeader(t, col);
        QCOMPARE(shownColumn(t, col), ascending);
        QHeaderView *h = t->StringGrid1->horizontalHeader();
        QVERIFY(h->isSortIndicatorShown());
        QCOMPARE(h->sortIndicatorSection(), col);
        QCOMPARE(h->sortIndicatorOrder(), Qt::AscendingOrder);

        clickHeader(t, col);
        QStringList descending = ascending;
        std::reverse(descending.begin(), descending.end());
        QCOMPARE(shownColumn(t, col), descending);
        QCOMPARE(h->sortIndicatorOrder(), Qt::DescendingOrder);

        // A refresh lists in the server's order again, with no arrow on the header.
        t->bbRefresh->click();
        QCOMPARE(shownColumn(t, col), values);
        QVERIFY(!h->isSortIndicatorShown());
    }

    // Printable ASCII has a fast path of its own: the ranks must order texts exactly as Qt's
    // collator for the window's language does, ASCII and not, equal texts alike.
    void textRanksFollowQtsCollator()
    {
        const QString alphabet = QStringLiteral("aAbBzZ09-_ .,/:?&=%+~'\"()[]{}!@#$^*<>|`;ёЁжЖяЯé\t");
        std::mt19937 rnd(7);
        std::vector<std::string> owned;
        for (int i = 0; i < 400; ++i) {
            QString s;
            const int len = int(rnd() % 7);
            for (int k = 0; k < len; ++k)
                s += alphabet[int(rnd() % alphabet.size())];
            // Half of them printable ASCII only.
            if (i % 2 == 0)
                s.removeIf([](QChar c) { return c.unicode() >= 0x7F || c.unicode() < 0x20; });
            owned.push_back(s.toStdString());
        }
        owned.push_back(owned[3]);
        owned.push_back("");
        std::vector<std::string_view> texts(owned.begin(), owned.end());
        const std::vector<std::uint32_t> ranks = viewer::collationRanks(texts);
        QCollator coll{QLocale(QLocale::Russian, QLocale::Russia)};
        for (size_t i = 0; i < texts.size(); ++i)
            for (size_t j = 0; j < texts.size(); ++j) {
                const QString a = QString::fromStdString(owned[i]), b = QString::fromStdString(owned[j]);
                int want = a.isEmpty() || b.isEmpty() ? int(b.isEmpty()) - int(a.isEmpty()) : coll.compare(a, b);
                want = (want > 0) - (want < 0);
                const int got = (ranks[i] > ranks[j]) - (ranks[i] < ranks[j]);
                if (got != want)
                    QFAIL(qPrintable(QStringLiteral("\"%1\" vs \"%2\": ranks say %3, the collator %4").arg(a, b).arg(got).arg(want)));
            }
    }

    // A listing's size: URLs sharing their start, ranked on several threads; neighbours in rank
    // order must be in the collator's order, equal ranks for equal texts only.
    void manyTextsSharingAPrefix_data()
    {
        QTest::addColumn<bool>("someCyrillic");
        QTest::addColumn<bool>("someEmpty");
        QTest::newRow("ASCII and a few Cyrillic") << true << false;
        QTest::newRow("ASCII only") << false << false;
        QTest::newRow("ASCII and empty") << false << true;
        QTest::newRow("all kinds") << true << true;
    }

    void manyTextsSharingAPrefix()
    {
        QFETCH(bool, someCyrillic);
        QFETCH(bool, someEmpty);
        std::mt19937 rnd(11);
        const std::string chars = "aAbBzZ09-_./?&=%~";
        std::vector<std::string> owned;
        for (int i = 0; i < 60000; ++i) {
            std::string s = "http://www.example" + std::to_string(rnd() % 13) + ".com/";
            const int len = int(rnd() % 9);
            for (int k = 0; k < len; ++k)
                s += chars[rnd() % chars.size()];
            if (someCyrillic && i % 1000 == 0)
                s += "ё";
            if (someEmpty && i % 777 == 5)
                s.clear();
            owned.push_back(s);
        }
        std::vector<std::string_view> texts(owned.begin(), owned.end());
        const std::vector<std::uint32_t> ranks = viewer::collationRanks(texts);
        std::vector<size_t> order(texts.size());
        std::iota(order.begin(), order.end(), size_t(0));
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
        // Dense ranks from 0.
        QCOMPARE(ranks[order[0]], 0u);
        QCollator coll{QLocale(QLocale::Russian, QLocale::Russia)};
        for (size_t i = 1; i < order.size(); ++i) {
            const QString a = QString::fromStdString(owned[order[i - 1]]), b = QString::fromStdString(owned[order[i]]);
            const int c = coll.compare(a, b);
            if (ranks[order[i - 1]] == ranks[order[i]] ? c != 0 : c >= 0)
                QFAIL(qPrintable(QStringLiteral("\"%1\" then \"%2\": the collator says %3").arg(a, b).arg(c)));
            QVERIFY(ranks[order[i]] - ranks[order[i - 1]] <= 1);
        }
    }

    void sortIsStableAndTheCursorFollowsItsObject()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        // Sizes 5, 3, 5, 3, 5: equal sizes keep the server's order both ways.
        list(t, reg, objectsWith(2, {"5", "3", "5", "3", "5"}));
        widgets::StringGrid &g = *t->StringGrid1;
        QVERIFY(g.moveCursorTo(1, 3));  // handle 102
        QCOMPARE(t->session().SelHandle, 102);
        t->Tools->sortBy(2);
        QCOMPARE(shownColumn(t, 0), (QStringList{"101", "103", "100", "102", "104"}));
        t->Tools->sortBy(2);
        QCOMPARE(shownColumn(t, 0), (QStringList{"100", "102", "104", "101", "103"}));
        // The cursor is still on handle 102, now shown second, and the panel still shows it.
        QCOMPARE(g.currentRow(), 3);
        QCOMPARE(g.currentIndex().row(), 1);
        QCOMPARE(t->session().SelHandle, 102);
        QCOMPARE(t->TEPach->text(), QStringLiteral("/o/2"));

        // The keys move the cursor in the order shown, and the selection follows.
        QTest::keyClick(&g, Qt::Key_Down);
        QCOMPARE(t->session().SelHandle, 104);
        QCOMPARE(g.currentRow(), 5);
        QTest::keyClick(&g, Qt::Key_Down);
        QCOMPARE(t->session().SelHandle, 101);

        // Another command takes a row out of the grid: once it is done, the rows left are
        // sorted again, with fresh ranks.
        g.setRowCount(5);
        QCoreApplication::processEvents();
        QCOMPARE(shownColumn(t, 0), (QStringList{"100", "102", "101", "103"}));
        g.setCell(2, 4, QStringLiteral("9"));
        g.setRowCount(6);
        g.setCell(0, 5, QStringLiteral("200"));
        g.setCell(2, 5, QStringLiteral("4"));
        QCoreApplication::processEvents();
        QCOMPARE(shownColumn(t, 0), (QStringList{"103", "100", "102", "200", "101"}));
        QVERIFY(g.horizontalHeader()->isSortIndicatorShown());
    }

    void findShowsMatchingRowsAndCombinesWithSort()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        t->show();
        QApplication::setActiveWindow(&t.w());
        QVERIFY(QTest::qWaitForWindowActive(&t.w()));
        std::vector<FakeObject> objects = objectsWith(1, {"/Привет/мир", "/other", "/ПРИВЕТСТВИЕ", "/x/привет", "/none"});
        objects[1][5].second = "privet.example";  // Host
        list(t, reg, objects);
        widgets::StringGrid &g = *t->StringGrid1;
        viewer::ListTools &tools = *t->Tools;
        QVERIFY(!tools.FindBar->isVisible());
        QCOMPARE(tools.StatusLine->text(), viewer::totalsText(5, 100));

        g.setFocus();
        QTest::keyClick(&g, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(tools.FindBar->isVisible());
        QVERIFY(tools.FindText->hasFocus());
        // Typed a letter at a time; any column, case aside.
        typeText(tools.FindText, QStringLiteral("приВ"));
        QCOMPARE(shownColumn(t, 0), (QStringList{"100", "102", "103"}));
        typeText(tools.FindText, QStringLiteral("етс"));
        QCOMPARE(shownColumn(t, 0), (QStringList{"102"}));
        tools.FindText->setText(QStringLiteral("PRIVET"));
        QCOMPARE(shownColumn(t, 0), (QStringList{"101"}));
        // The cursor was on a row the find hid: it is on the first row shown, the panel with it.
        QCOMPARE(t->session().SelHandle, 101);
        QCOMPARE(tools.StatusLine->text(),
                 viewer::totalsText(5, 100) + QStringLiteral("; показано: ") + viewer::totalsText(1, 10));

        tools.FindText->setText(QStringLiteral("привет"));
        QCOMPARE(shownColumn(t, 0), (QStringList{"100", "102", "103"}));
        tools.sortBy(2);
        tools.sortBy(2);
        QCOMPARE(shownColumn(t, 0), (QStringList{"103", "102", "100"}));
        tools.FindText->setText(QStringLiteral("привет "));
        QCOMPARE(shownColumn(t, 0), QStringList{});

        // Esc closes the bar and shows every row again, still sorted.
        tools.FindText->setText(QStringLiteral("прив"));
        QTest::keyClick(tools.FindText, Qt::Key_Escape);
        QVERIFY(!tools.FindBar->isVisible());
        QCOMPARE(shownColumn(t, 0), (QStringList{"104", "103", "102", "101", "100"}));
        QCOMPARE(tools.StatusLine->text(), viewer::totalsText(5, 100));
    }

    // Sizes are the server's texts: sums that pass the largest 64-bit number stay there, in the
    // totals and in those of the rows shown.
    void totalsOfHugeSizesStopAtTheLargestNumber()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        const QString most = QString::number(std::numeric_limits<qint64>::max());
        list(t, reg, objectsWith(2, {"9223372036854775805", "3", most, "1"}));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        viewer::ListTools &tools = *t->Tools;
        const QString all = viewer::totalsText(4, std::numeric_limits<qint64>::max());
        QCOMPARE(tools.StatusLine->text(), all);
        tools.setFindText(QStringLiteral("9223372036854775805"));
        tools.setFindText(QString());
        tools.sortBy(2);
        QCOMPARE(tools.StatusLine->text(), all);
    }

    // A find that hides every row leaves nothing to act on; the rows coming back bring the
    // commands and the panel back.
    void aFindShowingNothingDisablesTheCommands()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = list(t, reg, objectsWith(1, {"/a/one", "/b/two", "/a/three"}));
        viewer::ListTools &tools = *t->Tools;
        t->StringGrid1->moveCursorTo(1, 2);
        QCOMPARE(t->session().SelHandle, 101);
        tools.openFind();
        tools.setFindText(QStringLiteral("nowhere"));
        QCOMPARE(shownColumn(t, 0), QStringList{});
        QVERIFY(!t->bbopen->isEnabled() && !t->bbDelete->isEnabled() && !t->mDelete->isEnabled());
        QCOMPARE(t->session().SelHandle, 0);
        QVERIFY(t->TEPach->text().isEmpty() && t->TEContext->text().isEmpty());
        t->bbDelete->click();
        QTest::keyClick(t->StringGrid1, Qt::Key_S, Qt::ControlModifier);
        QVERIFY(admin->deleted.empty());
        QVERIFY(admin->readHandles.empty());
        QCOMPARE(tools.StatusLine->text(),
                 viewer::totalsText(3, 30) + QStringLiteral("; показано: ") + viewer::totalsText(0, 0));

        // The cursor's object shows again: it is selected again.
        tools.setFindText(QStringLiteral("/b/"));
        QCOMPARE(shownColumn(t, 0), QStringList{"101"});
        QVERIFY(t->bbopen->isEnabled() && t->bbDelete->isEnabled());
        QCOMPARE(t->session().SelHandle, 101);
        QCOMPARE(t->TEPach->text(), QStringLiteral("/b/two"));
        // Hidden again, then another row shows: the cursor goes there.
        tools.setFindText(QStringLiteral("nowhere"));
        tools.setFindText(QStringLiteral("three"));
        QCOMPARE(t->session().SelHandle, 102);
        QVERIFY(t->bbDelete->isEnabled());
        t->bbDelete->click();
        QCOMPARE(admin->deleted, std::vector<std::int64_t>{102});
    }

    // The totals of the rows shown are those of the rows found, however they are sorted, and
    // they follow a delete of one of them.
    void totalsOfTheRowsShownFollowTheFindSortedOrNot()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        std::vector<FakeObject> objects = objectsWith(1, {"/a/one", "/b/two", "/a/three", "/b/four", "/a/five"});
        const char *sizes[] = {"1", "2", "4", "8", "16"};
        for (size_t i = 0; i < objects.size(); ++i)
            objects[i][2].second = sizes[i];
        auto admin = list(t, reg, objects);
        viewer::ListTools &tools = *t->Tools;
        const QString shown = QStringLiteral("; показано: ");
        QCOMPARE(tools.StatusLine->text(), viewer::totalsText(5, 31));
        tools.openFind();
        tools.setFindText(QStringLiteral("/a/"));
        QCOMPARE(shownColumn(t, 0), (QStringList{"100", "102", "104"}));
        QCOMPARE(tools.StatusLine->text(), viewer::totalsText(5, 31) + shown + viewer::totalsText(3, 21));
        tools.sortBy(2);
        tools.sortBy(2);
        QCOMPARE(shownColumn(t, 0), (QStringList{"104", "102", "100"}));
        QCOMPARE(tools.StatusLine->text(), viewer::totalsText(5, 31) + shown + viewer::totalsText(3, 21));
        tools.setFindText(QStringLiteral("/b/"));
        QCOMPARE(shownColumn(t, 0), (QStringList{"103", "101"}));
        QCOMPARE(tools.StatusLine->text(), viewer::totalsText(5, 31) + shown + viewer::totalsText(2, 10));

        QVERIFY(t->StringGrid1->moveCursorTo(1, 4));  // handle 103
        QCOMPARE(t->session().SelHandle, 103);
        t.questionAnswer = 0;
        t->bbDelete->click();
        QCOMPARE(admin->deleted, std::vector<std::int64_t>{103});
        QTRY_COMPARE(shownColumn(t, 0), QStringList{"101"});
        QCOMPARE(tools.StatusLine->text(), viewer::totalsText(4, 23) + shown + viewer::totalsText(1, 2));
    }

    void totals_data()
    {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("objects");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("size");
        const QString nb = QString(QChar(0x00A0));
        QTest::newRow("1") << qint64(1) << "1 объект" << qint64(0) << "0 Б";
        QTest::newRow("2") << qint64(2) << "2 объекта" << qint64(1023) << "1" + nb + "023 Б";
        QTest::newRow("5") << qint64(5) << "5 объектов" << qint64(1024) << "1,0 КБ";
        QTest::newRow("11") << qint64(11) << "11 объектов" << qint64(1536) << "1,5 КБ";
        QTest::newRow("21") << qint64(21) << "21 объект" << qint64(1048575) << "1,0 МБ";
        QTest::newRow("104") << qint64(104) << "104 объекта" << qint64(13207024435) << "12,3 ГБ";
        QTest::newRow("112") << qint64(112) << "112 объектов" << qint64(5) * 1024 * 1024 * 1024 * 1024
                             << "5,0 ТБ";
        QTest::newRow("1234567") << qint64(1234567) << "1" + nb + "234" + nb + "567 объектов" << qint64(1048576 * 3 / 2)
                                 << "1,5 МБ";
    }

    void totals()
    {
        QFETCH(qint64, n);
        QFETCH(QString, objects);
        QFETCH(qint64, bytes);
        QFETCH(QString, size);
        QCOMPARE(viewer::objectCount(n), objects);
        QCOMPARE(viewer::sizeText(bytes), size);
        QCOMPARE(viewer::totalsText(n, bytes), objects + ", " + size);
    }

    void ctrlCCopiesTheDecodedUrl()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        t->show();
        QApplication::setActiveWindow(&t.w());
        QVERIFY(QTest::qWaitForWindowActive(&t.w()));
        list(t, reg, objectsWith(1, {"http://пример.рф/a b?x=1&y=\"2\"", "/second"}));
        t->StringGrid1->setFocus();
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(t->StringGrid1, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://пример.рф/a b?x=1&y=\"2\""));
    }

    void exportRoundTrip_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("CSV") << "list.csv";
        QTest::newRow("JSON lines") << "list.jsonl";
    }

    void exportRoundTrip()
    {
        QFETCH(QString, name);
        FakeAdminRegistration reg;
        TestWindow t;
        const QStringList urls = {"http://a.ru/a,b", "http://a.ru/\"q\"", "http://a.ru/line\nbreak\r\nx",
                                  "http://пример.рф/путь", "http://a.ru/plain", "http://a.ru/ending,\""};
        std::vector<FakeObject> objects = objectsWith(1, urls);
        objects[2][7].second = "user, \"quoted\"";
        list(t, reg, objects);
        viewer::ListTools &tools = *t->Tools;
        // What is shown goes, in the order shown: "a.ru" hides the Cyrillic URL, sorted by Path down.
        tools.setFindText(QStringLiteral("a.ru"));
        tools.sortBy(1);
        tools.sortBy(1);
        const std::vector<int> rows = tools.shownRows();
        QCOMPARE(rows.size(), size_t(5));

        QTemporaryDir dir;
        const QString file = dir.filePath(name);
        widgets::SaveDialog::setExecuteHook([&](widgets::SaveDialog &d) {
            d.FileName = file;
            return true;
        });
        t->PopupMenu1->actions()[6]->trigger();
        widgets::SaveDialog::setExecuteHook({});
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));

        QList<QStringList> read;
        if (name.endsWith(".csv")) {
            read = readCsv(file);
            QCOMPARE(read.size(), int(rows.size()) + 1);
            QStringList header;
            for (int c = 0; c < 10; ++c)
                header << t->StringGrid1->cell(c, 0);
            QCOMPARE(read.takeFirst(), header);
        } else {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QList<QByteArray> lines = f.readAll().split('\n');
            QCOMPARE(lines.size(), int(rows.size()) + 1);
            QVERIFY(lines.last().isEmpty());
            for (int i = 0; i + 1 < lines.size(); ++i) {
                QJsonParseError err;
                const QJsonObject o = QJsonDocument::fromJson(lines[i], &err).object();
                QVERIFY2(err.error == QJsonParseError::NoError, qPrintable(err.errorString()));
                QStringList cells;
                for (const char *k : kNames)
                    cells << o.value(QLatin1String(k)).toString();
                read << cells;
            }
        }
        for (size_t i = 0; i < rows.size(); ++i)
            QCOMPARE(read[int(i)], testing::gridRow(t.w(), rows[i], 10));
        QCOMPARE(read[0][1], urls[4]);  // "plain" is last in the collation
        QCOMPARE(read[4][1], urls[1]);  // the quote sorts before letters
        for (const QStringList &r : read)
            QVERIFY(!r.join("").contains(QStringLiteral("пример")));
    }

    void exportCarriesCyrillicUrlsWithCommasQuotesAndLineBreaks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("CSV") << "list.csv";
        QTest::newRow("JSON lines") << "list.jsonl";
    }

    void exportCarriesCyrillicUrlsWithCommasQuotesAndLineBreaks()
    {
        QFETCH(QString, name);
        FakeAdminRegistration reg;
        TestWindow t;
        const QStringList urls = {"http://пример.рф/путь", "http://пример.рф/а,б", "http://пример.рф/\"цитата\"",
                                  "http://пример.рф/строка\nдругая\r\nтретья", "http://пример.рф/всё, \"вместе\"\n",
                                  "http://a.ru/plain"};
        std::vector<FakeObject> objects = objectsWith(1, urls);
        objects[1][7].second = "Пользователь, \"главный\"";
        list(t, reg, objects);
        // No find: every row goes, in the server's order.
        const std::vector<int> rows = t->Tools->shownRows();
        QCOMPARE(rows.size(), size_t(urls.size()));

        QTemporaryDir dir;
        QList<QStringList> read = exportAndRead(t, dir, name);
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        if (name.endsWith(".csv")) {
            QCOMPARE(read.size(), int(rows.size()) + 1);
            read.removeFirst();
        }
        QCOMPARE(read.size(), int(rows.size()));
        for (size_t i = 0; i < rows.size(); ++i) {
            QCOMPARE(read[int(i)], testing::gridRow(t.w(), rows[i], 10));
            QCOMPARE(read[int(i)][1], urls[int(i)]);
        }
        QCOMPARE(read[1][7], QStringLiteral("Пользователь, \"главный\""));
    }

    // A cell that a spreadsheet would take for a formula goes into the CSV file behind a quote
    // mark; the JSON lines keep every text exactly.
    void exportGuardsCellsThatASpreadsheetRuns_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("CSV") << "list.csv";
        QTest::newRow("JSON lines") << "list.jsonl";
    }

    void exportGuardsCellsThatASpreadsheetRuns()
    {
        QFETCH(QString, name);
        FakeAdminRegistration reg;
        TestWindow t;
        const QStringList types = {"=HYPERLINK(\"http://evil.example/\",\"x\")", "+1+1", "-2+3", "@SUM(A1)",
                                   "\tcmd", "\rcmd", "text/html", "a=b", " =1", "'quoted"};
        list(t, reg, objectsWith(3, types));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        const std::vector<int> rows = t->Tools->shownRows();
        QCOMPARE(rows.size(), size_t(types.size()));

        QTemporaryDir dir;
        QList<QStringList> read = exportAndRead(t, dir, name);
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        const bool csv = name.endsWith(".csv");
        if (csv)
            read.removeFirst();
        QCOMPARE(read.size(), int(rows.size()));
        for (int i = 0; i < types.size(); ++i) {
            // The listing shows a TAB or CR of a content type as a space (the grid of its own
            // below keeps them).
            const QString shown = testing::gridRow(t.w(), rows[size_t(i)], 10)[3];
            const bool runs = i < 4;
            QCOMPARE(read[i][3], csv && runs ? QLatin1Char('\'') + shown : shown);
            QCOMPARE(read[i][1], testing::gridRow(t.w(), rows[size_t(i)], 10)[1]);
        }
        QCOMPARE(read[0][3], csv ? QLatin1Char('\'') + types[0] : types[0]);

        // Cells as the grid may hold them whatever the listing makes of a server's texts.
        widgets::StringGrid grid;
        grid.setColCount(10);
        grid.setRowCount(int(types.size()) + 1);
        grid.setFixedRows(1);
        for (int i = 0; i < types.size(); ++i)
            for (int c = 0; c < 10; ++c)
                grid.setCellBytes(c, i + 1, types[i].toStdString());
        std::vector<int> all;
        for (int r = 1; r <= types.size(); ++r)
            all.push_back(r);
        const QString own = dir.filePath(QStringLiteral("own.") + name.section('.', -1));
        QVERIFY(viewer::exportRows(grid, all, own, viewer::exportFormatFor(own), nullptr));
        read = csv ? readCsv(own) : readJsonLines(own, attributeNames());
        if (csv)
            read.removeFirst();
        QCOMPARE(read.size(), int(types.size()));
        for (int i = 0; i < types.size(); ++i)
            for (int c = 0; c < 10; ++c)
                QCOMPARE(read[i][c], csv && i < 6 ? QLatin1Char('\'') + types[i] : types[i]);
    }

    void exportStoppedLeavesTheFileAsItWas()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        list(t, reg, testing::makeObjects(20000, "T", false));
        QTemporaryDir dir;
        const QString file = dir.filePath("old.csv");
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("before");
        old.close();
        widgets::SaveDialog::setExecuteHook([&](widgets::SaveDialog &d) {
            d.FileName = file;
            return true;
        });
        t.stopAt = 8192;
        t->Tools->exportList();
        widgets::SaveDialog::setExecuteHook({});
        // (A slow machine may have shown the listing's progress before.)
        QCOMPARE(t.progress.back().title, QStringLiteral("Экспорт списка"));
        QVERIFY(t.progress.back().shown);
        QCOMPARE(t.progress.back().maximum, 20000);
        QCOMPARE(t.infos.size(), 1);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("before"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"old.csv"});

        // A folder that is not there: the error box says so, and nothing is written.
        widgets::SaveDialog::setExecuteHook([&](widgets::SaveDialog &d) {
            d.FileName = dir.filePath("missing/list.csv");
            return true;
        });
        t.stopAt = -1;
        t->Tools->FindExport->click();
        widgets::SaveDialog::setExecuteHook({});
        QCOMPARE(t.errors.size(), 1);
        QVERIFY2(t.errors[0].startsWith(QStringLiteral("Не удалось записать файл ")), qPrintable(t.errors[0]));
        QVERIFY(!QFile::exists(dir.filePath("missing")));
    }

    void deleteShownAsksFirstThenDeletesUntilStopped()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = list(t, reg, testing::makeObjects(30, "T", true));
        viewer::ListTools &tools = *t->Tools;
        // "/o/1" finds /o/1 and /o/10../o/19: 11 objects, sizes 10 + 100..190.
        tools.setFindText(QStringLiteral("/o/1"));
        QCOMPARE(tools.shownRows().size(), size_t(11));

        t.questionAnswer = 1;
        t->PopupMenu1->actions()[7]->trigger();
        QCOMPARE(t.questions.size(), 1);
        QCOMPARE(t.questionCaptions[0], QStringLiteral("Qorvan Gate cache viewer"));
        QCOMPARE(t.questionButtons[0], (QStringList{"Удалить", "Отмена"}));
        QCOMPARE(t.questionDefaults[0], 1);
        const QString q = t.questions[0];
        QVERIFY2(q.contains(viewer::objectCount(11)) && q.contains(viewer::sizeText(10 + 1450)), qPrintable(q));
        for (int i : {1, 10, 11, 12, 13, 14, 15, 16, 17, 18})
            QVERIFY2(q.contains(QStringLiteral("\n/o/%1").arg(i)), qPrintable(q));
        QVERIFY2(!q.contains(QStringLiteral("/o/19")) && q.contains(QStringLiteral("ещё 1 объект")), qPrintable(q));
        // "Отмена" deletes nothing.
        QVERIFY(admin->deleted.empty());
        QCOMPARE(t->StringGrid1->rowCount(), 31);

        // "Удалить", then "Стоп" after the fourth.
        t.questionAnswer = 0;
        t.stopAt = 4;
        tools.deleteShown();
        QCOMPARE(admin->deleted, (std::vector<std::int64_t>{101, 110, 111, 112}));
        QCOMPARE(t.progress.back().title, QStringLiteral("Удаление объектов"));
        QVERIFY(t.progress.back().shown);
        QCOMPARE(t.infos.size(), 1);
        QVERIFY2(t.infos[0].startsWith(QStringLiteral("Удалено объектов: 4. Не удалось удалить: 0.")), qPrintable(t.infos[0]));
        QVERIFY2(t.infos[0].contains(QStringLiteral("остановлено")), qPrintable(t.infos[0]));
        // The deleted rows left the grid; the find still shows what is left of its matches.
        QCOMPARE(t->StringGrid1->rowCount(), 27);
        QCOMPARE(shownColumn(t, 0), (QStringList{"113", "114", "115", "116", "117", "118", "119"}));
        for (int r = 1; r < t->StringGrid1->rowCount(); ++r)
            QVERIFY(!QStringList({"101", "110", "111", "112"}).contains(t->StringGrid1->cell(0, r)));
        QCOMPARE(t->session().SelHandle, std::int64_t(t->StringGrid1->cell(0, t->StringGrid1->currentRow()).toLongLong()));
        QVERIFY(t->StringGrid1->isRowShown(t->StringGrid1->currentRow()));
        QVERIFY(t->bbDelete->isEnabled());

        // Deleting every row shown; Esc then shows the rest.
        t.stopAt = -1;
        tools.deleteShown();
        QCOMPARE(admin->deleted.size(), size_t(11));
        QCOMPARE(shownColumn(t, 0), QStringList{});
        QTest::keyClick(tools.FindText, Qt::Key_Escape);
        QCOMPARE(t->StringGrid1->rowCount(), 20);
        QCOMPARE(shownColumn(t, 0).size(), 19);
    }

    // The connection is lost in the delete of the third object: whether the server did it
    // before, the listing through a new connection tells; the objects after it are not touched.
    void deleteShownChecksADeleteCutOffByALostConnection_data()
    {
        QTest::addColumn<bool>("serverDidIt");
        QTest::addColumn<bool>("handleGivenAnew");
        QTest::newRow("done before the loss") << true << false;
        QTest::newRow("not done") << false << false;
        QTest::newRow("done, its handle given to a new object") << true << true;
    }

    void deleteShownChecksADeleteCutOffByALostConnection()
    {
        QFETCH(bool, serverDidIt);
        QFETCH(bool, handleGivenAnew);
        FakeAdminRegistration reg;
        TestWindow t;
        // What the server holds, whichever object serves it.
        std::vector<FakeObject> held = testing::makeObjects(6, "T", true);
        auto remove = [&](std::int64_t handle) {
            std::erase_if(held, [&](const FakeObject &o) { return o[0].second == std::to_string(handle); });
        };
        reg.prepare = [&](testing::FakeAdmin &a) {
            a.objects = held;
            a.inDelete = [&](std::int64_t handle) {
                if (handle != 102) {
                    remove(handle);
                    return;
                }
                if (serverDidIt)
                    remove(handle);
                if (handleGivenAnew) {
                    FakeObject other = testing::makeObjects(1, "T", true)[0];
                    other[0].second = "102";
                    other[1].second = "/another/object";
                    held.push_back(other);
                }
                throw automation::AutomationFailure(automation::RpcE_Disconnected);
            };
        };
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        t->Detailed->setChecked(true);
        t->bbRefresh->click();
        QCOMPARE(t->StringGrid1->rowCount(), 7);

        t.questionAnswer = 0;
        t->Tools->deleteShown();
        QCOMPARE(reg.created(), 2);  // the check's new connection
        QCOMPARE(t.infos.size(), 1);
        const QString expected = serverDidIt ? QStringLiteral("Удалено объектов: 3. Не удалось удалить: 0.")
                                             : QStringLiteral("Удалено объектов: 2. Не удалось удалить: 1.");
        QVERIFY2(t.infos[0].startsWith(expected), qPrintable(t.infos[0]));
        QVERIFY2(t.infos[0].contains(QStringLiteral("Соединение с сервером потеряно; остальные объекты не тронуты.")),
                 qPrintable(t.infos[0]));
        QVERIFY2(serverDidIt || t.infos[0].contains(QStringLiteral("The object invoked has disconnected")),
                 qPrintable(t.infos[0]));
        QStringList left;
        for (int r = 1; r < t->StringGrid1->rowCount(); ++r)
            left << t->StringGrid1->cell(0, r);
        QCOMPARE(left, serverDidIt ? (QStringList{"103", "104", "105"}) : (QStringList{"102", "103", "104", "105"}));
        QCOMPARE(held.size(), size_t(serverDidIt && !handleGivenAnew ? 3 : 4));
    }

    void deletingEveryRowLeavesTheHeaderAndNoCommands()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        auto admin = list(t, reg, testing::makeObjects(3, "T", false));
        t.questionAnswer = 0;
        t->Tools->deleteShown();
        QCOMPARE(admin->deleted.size(), size_t(3));
        QCOMPARE(t->StringGrid1->rowCount(), 1);
        QCOMPARE(t->StringGrid1->fixedRows(), 1);
        QCOMPARE(t->StringGrid1->gridModel()->rowCount(), 0);
        QCOMPARE(t->session().SelHandle, 0);
        QCOMPARE(t->TEPach->text(), QString());
        QVERIFY(!t->bbopen->isEnabled() && !t->mDelete->isEnabled());
        QCOMPARE(t->Tools->StatusLine->text(), viewer::totalsText(0, 0));
    }

    void stopDuringALongListing()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        viewer::ListTools::setListingProgressDelay(0);
        viewer::ListTools::setListingProgressInterval(0);
        t.stopAt = 2;
        auto admin = list(t, reg, testing::makeObjects(5000, "T", false));
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // 5000 objects take 6 pages; the stop came after the second.
        QCOMPARE(t.progress.size(), size_t(1));
        QCOMPARE(t.progress[0].title, QStringLiteral("Загрузка списка"));
        QVERIFY(t.progress[0].shown);
        QCOMPARE(t.progress[0].maximum, 6);
        QCOMPARE(t.progress[0].values, (std::vector<std::int64_t>{1, 2}));
        QVERIFY2(t.progress[0].texts[1].startsWith(QStringLiteral("Страниц: 2 из 6; объектов в секунду: ")),
                 qPrintable(t.progress[0].texts[1]));
        QCOMPARE(admin->viewCalls.size(), size_t(3));
        // What was listed is kept; the commands and the selection as after a full listing.
        QCOMPARE(t->StringGrid1->rowCount(), 1999 + 1);
        QCOMPARE(t->StringGrid1->cell(0, 1999), QStringLiteral("2098"));
        QVERIFY(t->bbopen->isEnabled() && t->mSave->isEnabled());
        QCOMPARE(t->session().SelHandle, 100);
        QVERIFY(t->Tools->listingStopped());
        QCOMPARE(t->Tools->StatusLine->text(),
                 viewer::totalsText(1999, 10 * 1999 * 1998 / 2) + QStringLiteral("; загрузка списка остановлена"));

        // A listing that is not stopped shows no stop; a short one shows no progress at all.
        t.stopAt = -1;
        t->bbRefresh->click();
        QCOMPARE(t->StringGrid1->rowCount(), 5001);
        QVERIFY(!t->Tools->listingStopped());
        QCOMPARE(t.progress.size(), size_t(2));
        QCOMPARE(t.progress[1].values, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
        admin->objects.resize(500);
        t->bbRefresh->click();
        QCOMPARE(t.progress.size(), size_t(2));
    }

    // From the second page on, a long listing's rows reach the views in one go when it ends:
    // every progress update (where events run and the view is laid out) sees the first page
    // only. The model stays sound for its views throughout, when the listing is stopped and when
    // a page fails too.
    void aLongListingTellsTheViewsOfItsRowsWhenItEnds()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        viewer::ListTools::setListingProgressDelay(0);
        viewer::ListTools::setListingProgressInterval(0);
        auto admin = list(t, reg, testing::makeObjects(5000, "T", false));
        QAbstractItemModel *model = t->StringGrid1->model();
        QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);

        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t.progress.back().viewRows, (std::vector<int>{1000, 1000, 1000, 1000, 1000}));
        QCOMPARE(model->rowCount(), 5000);
        QCOMPARE(inserted.last().at(1).toInt(), 1000);
        QCOMPARE(inserted.last().at(2).toInt(), 4999);
        QCOMPARE(model->index(4999, 0).data().toString(), QStringLiteral("5099"));
        QCOMPARE(t->StringGrid1->currentRow(), 1);

        t.stopAt = 2;
        t->bbRefresh->click();
        QCOMPARE(t.progress.back().viewRows, (std::vector<int>{1000, 1000}));
        QCOMPARE(model->rowCount(), 1999);
        QCOMPARE(t->StringGrid1->rowCount(), 1999 + 1);

        // The fourth page fails: the views know of every row the grid holds.
        t.stopAt = -1;
        admin->replyOverride[static_cast<int>(admin->viewCalls.size()) + 4] = u"";
        t->bbRefresh->click();
        QCOMPARE(t.errors.size(), 1);
        QCOMPARE(model->rowCount(), t->StringGrid1->rowCount() - 1);
        QVERIFY(model->rowCount() > 1000);

        // A filter that keeps few objects shows its matches as they come; one that keeps many,
        // as many as a window shows.
        t.errors.clear();
        admin->replyOverride.clear();
        std::string sparse(50, 'I');
        sparse[0] = 'T';
        admin->objects = testing::makeObjects(5000, sparse, false);
        t->FltContType->setText(QStringLiteral("T"));
        t->bbRefresh->click();
        QCOMPARE(t.progress.back().viewRows, (std::vector<int>{20, 40, 60, 80, 100}));
        QCOMPARE(model->rowCount(), 100);
        admin->objects = testing::makeObjects(5000, "TI", false);
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t.progress.back().viewRows, (std::vector<int>{500, 500, 500, 500, 500}));
        QCOMPARE(model->rowCount(), 2500);
    }

    // The find looks at the grid's own cells; what it finds must be what a search of the shown
    // texts, both case-folded, finds: ASCII, Russian (Ё, Ѐ..Џ, А..Я), other scripts, bytes that
    // are not UTF-8 (shown in the 8-bit code page), NULs, numbers kept as numbers, repeats.
    void findMatchesTheFoldedShownTexts()
    {
        const std::vector<std::string> cells = {
            "", "http://Example.COM/Item_9.png", "ПРИВЕТ мир", "привет МИР", "Ёлка", "ёлка", "ЁЛКА",
            "Ѐ Ђ Џ ѐ ђ џ", "ѢѣѤ Ґґ", "Straße STRASSE", "ÀÉÎ àéî", "ΑΒΓ αβγ", "\xcf\xd0\xc8\xc2\xc5\xd2 \xe0\xe1",
            std::string("a\0b", 3), "12345", "007", "2026-03-01 10:00:00", "KELVIN \xe2\x84\xaa", "image/png", "image/png",
            "text/html; charset=utf-8", "x", "Ω ω", "日本語",
        };
        widgets::StringGrid g;
        const int rows = 400;
        g.setColCount(3);
        g.setRowCount(rows + 1);
        g.setFixedRows(1);
        std::mt19937 rnd(5);
        for (int r = 1; r <= rows; ++r)
            for (int c = 0; c < 3; ++c) {
                const std::string &t = cells[rnd() % cells.size()];
                g.setCellBytes(c, r, t);
            }
        viewer::FindIndex index;
        index.build(g);
        const QStringList needles = {QStringLiteral("item"),   QStringLiteral("ITEM_9"), QStringLiteral("привет"),
                                     QStringLiteral("МИР"),    QStringLiteral("ё"),      QStringLiteral("ЁЛ"),
                                     QStringLiteral("ѐ"),      QStringLiteral("Ђ"),      QStringLiteral("ѣ"),
                                     QStringLiteral("ґ"),      QStringLiteral("ß"),      QStringLiteral("àé"),
                                     QStringLiteral("γ"),      QStringLiteral("ПР"),     QStringLiteral("аб"),
                                     QStringLiteral("ab"),     QStringLiteral("234"),    QStringLiteral("07"),
                                     QStringLiteral("03-01"),  QStringLiteral("k"),      QStringLiteral("IMAGE/"),
                                     QStringLiteral("; c"),    QStringLiteral("ω"),      QStringLiteral("本"),
                                     QStringLiteral("q7z9"),   QStringLiteral("x")};
        for (const QString &needle : needles) {
            std::vector<int> want;
            for (int r = 1; r <= rows; ++r)
                for (int c = 0; c < 3; ++c)
                    if (viewer::FindIndex::fold(widgets::GridModel::displayText(g.cellBytes(c, r)))
                            .find(viewer::FindIndex::fold(needle)) != std::string::npos) {
                        want.push_back(r);
                        break;
                    }
            QVERIFY2(!want.empty() || needle == QStringLiteral("q7z9"), qPrintable(needle));
            QCOMPARE(index.match(needle), want);
            // Narrowing within every other row.
            std::vector<int> half, wantHalf;
            for (int r = 1; r <= rows; r += 2)
                half.push_back(r);
            for (const int r : want)
                if (r % 2 == 1)
                    wantHalf.push_back(r);
            QCOMPARE(index.match(needle, &half), wantHalf);
        }
        // A cell's folding is fold() of its shown text.
        for (const std::string &t : cells) {
            std::string folded;
            viewer::FindIndex::foldCell(t, folded);
            QCOMPARE(folded, viewer::FindIndex::fold(widgets::GridModel::displayText(t)));
        }
        // The grid changed: the find sees the change at once.
        g.setCellBytes(0, 1, "NEWTEXT");
        QCOMPARE(index.match(QStringLiteral("newtext")), std::vector<int>{1});
        index.clear();
        QVERIFY(!index.built());
    }

    // A double click on a header is its first click (a sort, ascending) and then the grid's
    // double click (Open, when it is enabled); the second press sorts nothing again.
    // A double click on a header sorts once and opens nothing.
    void aHeaderDoubleClickSortsOnceAndOpensNothing()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        list(t, reg, objectsWith(2, {"5", "30", "4"}));
        QHeaderView *h = t->StringGrid1->horizontalHeader();
        const QPoint at(h->sectionViewportPosition(2) + h->sectionSize(2) / 2, h->height() / 2);
        QSignalSpy doubled(t->StringGrid1, &widgets::StringGrid::gridDoubleClicked);
        // What the window system delivers: press, release, press with the double click, release.
        QWidget *port = h->viewport();
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonPress,
                                        QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, QPointF(at), port->mapToGlobal(QPointF(at)), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(port, &e);
        }
        QCOMPARE(t->Tools->sortColumn(), 2);
        QVERIFY(!t->Tools->sortDescending());
        QCOMPARE(shownColumn(t, 2), (QStringList{"4", "5", "30"}));
        QCOMPARE(doubled.size(), 0);
        QVERIFY(reg.last()->readHandles.empty());
    }

    void theStatusLineTakesItsHeightFromThePageControlAndNoMore()
    {
        TestWindow t;
        t->show();
        // The window keeps its size; the status line sits at its bottom, the tabs right above it,
        // with no strip between them.
        QCOMPARE(t->size(), QSize(747, 471));
        QCOMPARE(t->Tools->StatusLine->geometry(), QRect(0, 471 - 19, 747, 19));
        QCOMPARE(t->PageControl1->geometry(), QRect(0, 0, 747, 471 - 19));
        QVERIFY(!t->Tools->StatusLine->isHidden());
    }

    void aShownListingProgressIsUpdatedOnlyNowAndThen()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        viewer::ListTools::setListingProgressDelay(0);
        // Updates (and the event loop with them) come no more often than this: here once.
        viewer::ListTools::setListingProgressInterval(3600 * 1000);
        auto admin = list(t, reg, testing::makeObjects(5000, "T", false));
        QCOMPARE(t.progress.size(), size_t(1));
        QVERIFY(t.progress[0].shown);
        QCOMPARE(t.progress[0].values, (std::vector<std::int64_t>{1}));
        QCOMPARE(t->StringGrid1->rowCount(), 5001);
        QVERIFY(!t->Tools->listingStopped());

        // A stop asked for at the one update still ends the listing after that page.
        t.stopAt = 1;
        t->bbRefresh->click();
        QCOMPARE(t.progress.size(), size_t(2));
        QCOMPARE(t.progress[1].values, (std::vector<std::int64_t>{1}));
        QCOMPARE(t->StringGrid1->rowCount(), 1000 + 1);
        QVERIFY(t->Tools->listingStopped());
    }
};

QTEST_MAIN(ListToolsTest)
#include "test_listtools.moc"
