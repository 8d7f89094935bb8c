#include "gridmodel.h"
#include "stringgrid.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QMouseEvent>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using ostrelo::widgets::GridModel;
using ostrelo::widgets::StringGrid;

namespace {

struct Cell {
    int col;
    int row;
    bool operator==(const Cell &o) const { return col == o.col && row == o.row; }
};

// A grid on screen with a recorder of its select-cell events.
struct ShownGrid {
    StringGrid grid;
    std::vector<Cell> events;
    bool allow = true;

    ShownGrid(int cols, int rows)
    {
        grid.setColCount(cols);
        grid.setRowCount(rows);
        grid.resize(600, 300);
        grid.show();
        grid.onSelectCell = [this](int c, int r, bool &canSelect) {
            events.push_back({c, r});
            canSelect = allow;
        };
    }

    QPoint centreOf(int col, int row) const
    {
        return grid.visualRect(grid.model()->index(row - grid.fixedRows(), col)).center();
    }
    Cell cursor() const { return {grid.currentCol(), grid.currentRow()}; }
};

std::string rowText(int col, int row)
{
    return "c" + std::to_string(col) + "r" + std::to_string(row);
}

}  // namespace

Q_DECLARE_METATYPE(Cell)

class TestStringGrid final : public QObject {
    Q_OBJECT

private slots:
    void modelPassesTesterThroughCountChanges();
    void heldRowsReachTheViewsInOneGo_data();
    void heldRowsReachTheViewsInOneGo();
    void rowCountChanges_data();
    void rowCountChanges();
    void fixedRows_data();
    void fixedRows();
    void fixedRowsScrollToTop();
    void cellTexts_data();
    void cellTexts();
    void cellsOutsideTheGrid();
    void storageMatchesPlainCopy();
    void overwriteKeepsStorageBounded();
    void numberLikeTextsKeptExactly_data();
    void numberLikeTextsKeptExactly();
    void storageFitsWhatColumnsHold();
    void viewsOfNumbersLiveUntilChange();
    void tailsOfEarlierColumns();
    void tailsNamedByTheWriter();
    void ownTextWrittenAsTheColumnTurnsPlain();
    void numbersReadWithoutText();
    void droppingRowsReleasesStorage();
    void geometry();
    void selectCellRaised_data();
    void selectCellRaised();
    void keyIntoHeaderRaisesNothing();
    void rightClickMovesCursorThenShowsMenu();
    void rowChangesMoveTheCursorSilently();
    void removeRow_data();
    void removeRow();
    void doubleClickAnywhere();
    void onlyVisibleCellsAnnounced();
    void quietWritesAnnouncedByRows();
    void shownRowsMapTheViewNotTheCells();
    void headerClickIsNotAResize();
    void headerDoubleClickSortsOnceAndOpensNothing();
    void rowKeysKeptByEveryWrite_data();
    void rowKeysKeptByEveryWrite();
    void rowKeysStayWithTheirRows();
};

void TestStringGrid::modelPassesTesterThroughCountChanges()
{
    StringGrid grid;
    grid.resize(400, 300);
    grid.show();  // so that writes on screen send their signals through the tester too
    QAbstractItemModelTester tester(grid.gridModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    grid.setColCount(10);
    for (int c = 0; c < 10; ++c)
        grid.setCellBytes(c, 0, "head");
    for (int page = 0; page < 3; ++page) {
        grid.setRowCount(page * 1000 + 1001);
        for (int r = page * 1000 + 1; r <= page * 1000 + 1000; ++r)
            grid.setCellBytes(1, r, rowText(1, r));
    }
    grid.setRowCount(10);
    grid.setColCount(5);
    grid.setRowCount(1);  // the header row becomes an ordinary row
    grid.setRowCount(2);
    grid.setFixedRows(1);
    grid.setColCount(10);
    grid.setFixedRows(0);
    QCOMPARE(grid.gridModel()->rowCount(), 2);
    QCOMPARE(grid.gridModel()->data(grid.gridModel()->index(0, 0)).toString(), QStringLiteral("head"));
}

// Rows added while held are stored and readable at once, but the views hear of them in one
// insertion: when the hold ends, or just before any other change of the grid's shape, after which
// the hold goes on. Writes on screen meanwhile speak only of rows the views know of.
void TestStringGrid::heldRowsReachTheViewsInOneGo_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("viewRowsAfter");  // the model's row count after the change
    QTest::newRow("none") << QString() << 2999;
    QTest::newRow("fewer rows") << QStringLiteral("rows 1500") << 1499;
    QTest::newRow("no fixed row") << QStringLiteral("fixed 0") << 3000;
    QTest::newRow("fewer columns") << QStringLiteral("cols 3") << 2999;
    QTest::newRow("a row removed") << QStringLiteral("remove 5") << 2998;
    QTest::newRow("rows shown in another order") << QStringLiteral("shown") << 3;
}

void TestStringGrid::heldRowsReachTheViewsInOneGo()
{
    QFETCH(QString, change);
    QFETCH(int, viewRowsAfter);
    StringGrid grid;
    grid.resize(400, 300);
    grid.show();
    QAbstractItemModelTester tester(grid.gridModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    GridModel *model = grid.gridModel();
    grid.setColCount(5);
    grid.setRowCount(4);
    grid.setFixedRows(1);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);

    // The views know of three data rows; the rows written after them are on screen but held.
    grid.holdNewRows(true);
    grid.setRowCount(1000);
    for (int r = 1; r < 1000; ++r)
        grid.setCellBytesQuietly(1, r, rowText(1, r));
    grid.rowsWritten(1, 999);
    grid.setCellBytes(2, 10, "on screen");
    for (int page = 1; page <= 2; ++page) {
        grid.setRowCount(page * 1000 + 1000);
        for (int r = page * 1000; r < page * 1000 + 1000; ++r)
            grid.setCellBytes(1, r, rowText(1, r));
        grid.rowsWritten(page * 1000, page * 1000 + 999);
    }
    QCOMPARE(grid.rowCount(), 3000);
    QCOMPARE(grid.cell(1, 2999), QString::fromStdString(rowText(1, 2999)));
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(inserted.count(), 0);

    if (change.startsWith(QStringLiteral("rows ")))
        grid.setRowCount(change.mid(5).toInt());
    else if (change == QStringLiteral("fixed 0"))
        grid.setFixedRows(0);
    else if (change == QStringLiteral("cols 3"))
        grid.setColCount(3);
    else if (change == QStringLiteral("remove 5"))
        QVERIFY(grid.removeRow(5));
    else if (change == QStringLiteral("shown"))
        grid.setShownRows({2999, 7, 1500});
    int insertions = 1;
    if (!change.isEmpty()) {
        // The held rows were told of first, in one insertion.
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted[0].at(1).toInt(), 3);
        QCOMPARE(inserted[0].at(2).toInt(), 2998);
        QCOMPARE(model->rowCount(), viewRowsAfter);
        if (change != QStringLiteral("shown")) {
            // The hold goes on from the new shape.
            grid.setRowCount(grid.rowCount() + 10);
            QCOMPARE(model->rowCount(), viewRowsAfter);
            QCOMPARE(inserted.count(), 1);
            viewRowsAfter += 10;
            insertions = 2;
        }
    }
    grid.holdNewRows(false);
    QCOMPARE(model->rowCount(), viewRowsAfter);
    QCOMPARE(inserted.count(), insertions);
    if (change.isEmpty()) {
        QCOMPARE(inserted[0].at(1).toInt(), 3);
        QCOMPARE(inserted[0].at(2).toInt(), 2998);
        QCOMPARE(model->data(model->index(2998, 1)).toString(), QString::fromStdString(rowText(1, 2999)));
    }
}

void TestStringGrid::rowCountChanges_data()
{
    QTest::addColumn<int>("startRows");
    QTest::addColumn<int>("startFixed");
    QTest::addColumn<int>("newRows");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("fixed");

    QTest::newRow("lowered, header kept") << 10 << 1 << 5 << 5 << 1;
    QTest::newRow("raised") << 2 << 1 << 1000 << 1000 << 1;
    // Lowered to the header row, the header stays a header over no data row.
    QTest::newRow("lowered to the fixed rows") << 10 << 1 << 1 << 1 << 1;
    QTest::newRow("zero is one") << 10 << 1 << 0 << 1 << 1;
    QTest::newRow("negative is one") << 10 << 1 << -3 << 1 << 1;
    QTest::newRow("no fixed rows") << 5 << 0 << 3 << 3 << 0;
}

void TestStringGrid::rowCountChanges()
{
    QFETCH(int, startRows);
    QFETCH(int, startFixed);
    QFETCH(int, newRows);
    QFETCH(int, rows);
    QFETCH(int, fixed);

    StringGrid grid;
    grid.setRowCount(startRows);
    grid.setFixedRows(startFixed);
    for (int r = 0; r < startRows; ++r)
        grid.setCellBytes(2, r, rowText(2, r));

    grid.setRowCount(newRows);
    QCOMPARE(grid.rowCount(), rows);
    QCOMPARE(grid.fixedRows(), fixed);
    QCOMPARE(grid.gridModel()->rowCount(), rows - fixed);
    QCOMPARE(grid.horizontalHeader()->isHidden(), fixed == 0);

    // Rows that stayed keep their texts; rows dropped come back empty.
    grid.setRowCount(std::max(startRows, rows));
    for (int r = 0; r < grid.rowCount(); ++r) {
        const QString expected = r < std::min(rows, startRows) ? QString::fromStdString(rowText(2, r)) : QString();
        QCOMPARE(grid.cell(2, r), expected);
    }
}

void TestStringGrid::fixedRows_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("startFixed");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("fixed");
    QTest::addColumn<bool>("moved");

    QTest::newRow("header back after a refresh reset") << 2 << 0 << 1 << 1 << true;
    QTest::newRow("header dropped") << 5 << 1 << 0 << 0 << true;
    QTest::newRow("unchanged") << 5 << 1 << 1 << 1 << false;
    QTest::newRow("more than one is one") << 5 << 0 << 3 << 1 << true;
    QTest::newRow("a header over no data row") << 1 << 0 << 1 << 1 << true;
}

void TestStringGrid::fixedRows()
{
    QFETCH(int, rows);
    QFETCH(int, startFixed);
    QFETCH(int, value);
    QFETCH(int, fixed);
    QFETCH(bool, moved);

    StringGrid grid;
    grid.setRowCount(rows);
    grid.setFixedRows(startFixed);
    grid.moveCursorTo(3, rows - 1);
    const Cell before{grid.currentCol(), grid.currentRow()};
    std::vector<Cell> events;
    grid.onSelectCell = [&](int c, int r, bool &) { events.push_back({c, r}); };

    grid.setFixedRows(value);
    QCOMPARE(grid.fixedRows(), fixed);
    const Cell after{grid.currentCol(), grid.currentRow()};
    // The cursor is placed, not moved: no select-cell event either way.
    QVERIFY(events.empty());
    QVERIFY(after == (moved ? Cell{0, fixed} : before));
    QCOMPARE(grid.currentIndex(), grid.model()->index(after.row - fixed, after.col));
}

void TestStringGrid::fixedRowsScrollToTop()
{
    ShownGrid g(5, 1000);
    g.grid.setColCount(30);
    g.grid.moveCursorTo(29, 999);
    QVERIFY(g.grid.verticalScrollBar()->value() > 0);
    QVERIFY(g.grid.horizontalScrollBar()->value() > 0);
    g.grid.setFixedRows(0);
    QVERIFY(g.cursor() == (Cell{0, 0}));
    QCOMPARE(g.grid.verticalScrollBar()->value(), 0);
    QCOMPARE(g.grid.horizontalScrollBar()->value(), 0);
}

void TestStringGrid::cellTexts_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("ascii") << QByteArray() << QByteArray("text/html") << QStringLiteral("text/html");
    QTest::newRow("utf-8") << QByteArray() << QByteArray("\xD0\x9F\xD1\x83\xD1\x82\xD1\x8C")
                           << QStringLiteral("Путь");
    // Decoded %CF%F3 from the Cyrillic code page: shown one character per byte, nothing dropped.
    QTest::newRow("invalid utf-8") << QByteArray() << QByteArray("/a\xCF\xF3", 4) << QStringLiteral("/aПу");
    QTest::newRow("nul byte kept") << QByteArray() << QByteArray("a\0b", 3) << QString::fromLatin1("a\0b", 3);
    QTest::newRow("overwrite longer") << QByteArray("ab") << QByteArray("abcdef") << QStringLiteral("abcdef");
    QTest::newRow("overwrite shorter") << QByteArray("abcdef") << QByteArray("xy") << QStringLiteral("xy");
    QTest::newRow("overwrite empty") << QByteArray("abcdef") << QByteArray() << QString();
}

void TestStringGrid::cellTexts()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);

    StringGrid grid;
    grid.setCellBytes(1, 3, "neighbour");
    const auto view = [](const QByteArray &b) { return std::string_view(b.constData(), size_t(b.size())); };
    if (!first.isEmpty())
        grid.setCellBytes(1, 2, view(first));
    grid.setCellBytes(1, 2, view(bytes));

    QCOMPARE(grid.cell(1, 2), text);
    QCOMPARE(QByteArray(grid.cellBytes(1, 2).data(), qsizetype(grid.cellBytes(1, 2).size())), bytes);
    QCOMPARE(grid.gridModel()->data(grid.model()->index(1, 1)).toString(), text);
    QCOMPARE(grid.cell(1, 3), QStringLiteral("neighbour"));

    // setCell keeps any text it is given.
    grid.setCell(1, 2, text);
    QCOMPARE(grid.cell(1, 2), text);
}

void TestStringGrid::cellsOutsideTheGrid()
{
    StringGrid grid;
    grid.setColCount(5);
    grid.setRowCount(3);
    grid.setCell(4, 2, QStringLiteral("corner"));
    grid.setCell(7, 1, QStringLiteral("beyond the columns"));
    grid.setCell(1, 3, QStringLiteral("beyond the rows"));

    const std::vector<Cell> outside = {{-1, 0}, {0, -1}, {5, 0}, {0, 3}, {7, 1}, {1, 3}, {1000, 1000}};
    for (const Cell &c : outside) {
        QVERIFY2(grid.cell(c.col, c.row).isEmpty(), qPrintable(QStringLiteral("%1,%2").arg(c.col).arg(c.row)));
        QVERIFY(grid.cellBytes(c.col, c.row).empty());
        QVERIFY(!grid.reserveCellBytes(c.col, c.row, 10));
        grid.commitCellBytes(c.col, c.row, 0);
    }
    // Inside the grid there is room even for nothing.
    QVERIFY(grid.reserveCellBytes(4, 2, 0));
    // Writes outside the grid were dropped, not kept for later.
    grid.setColCount(10);
    grid.setRowCount(10);
    QVERIFY(grid.cell(7, 1).isEmpty());
    QVERIFY(grid.cell(1, 3).isEmpty());
    QCOMPARE(grid.cell(4, 2), QStringLiteral("corner"));
}

void TestStringGrid::storageMatchesPlainCopy()
{
    // Random writes, overwrites, cuts and growths, checked against a plain copy of every cell;
    // a few texts are larger than a pool block. Half the writes make their bytes in place, in
    // room that may be larger than what is kept.
    GridModel model(3, 1, 0);
    std::map<std::pair<int, int>, std::string> plain;
    std::mt19937 random(20240517);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    for (int step = 0; step < 20000; ++step) {
        const int what = pick(100);
        if (what == 0 && model.gridRowCount() > 1) {
            // A row removed: the rows below move up one.
            const int row = pick(model.gridRowCount());
            QVERIFY(model.removeGridRow(row));
            std::map<std::pair<int, int>, std::string> shifted;
            for (auto &[cell, text] : plain)
                if (cell.second != row)
                    shifted[{cell.first, cell.second > row ? cell.second - 1 : cell.second}] = std::move(text);
            plain = std::move(shifted);
        } else if (what < 2) {
            const int rows = 1 + pick(model.gridRowCount());
            model.setGridRowCount(rows);
            std::erase_if(plain, [&](const auto &cell) { return cell.first.second >= rows; });
        } else if (what < 6) {
            model.setGridRowCount(model.gridRowCount() + pick(500));
        } else {
            const int col = pick(3);
            const int row = pick(model.gridRowCount());
            size_t length = pick(1000) == 0 ? 300000 + size_t(pick(1000)) : size_t(pick(40));
            std::string text(length, char('A' + pick(26)));
            // Texts that a column may keep as numbers, canonical or nearly so.
            if (const int kind = pick(8); kind == 0) {
                text = (pick(5) == 0 ? "0" : "") + std::to_string(random() % (pick(2) ? 100u : 4294967295u));
            } else if (kind == 1) {
                char t[32];
                std::snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", 1995 + pick(80), pick(14), pick(32),
                              pick(25), pick(61), pick(61));
                text = t;
            }
            // Or the end of what an earlier column holds in the row, as a local path ends its URL.
            const bool tail = col > 0 && pick(3) == 0;
            if (tail) {
                const auto it = plain.find({pick(col), row});
                if (it != plain.end() && it->second.size() >= 8 && it->second.size() < 1000)
                    text = it->second.substr(it->second.size() - 8 - size_t(pick(int(it->second.size()) - 7)));
            }
            length = text.size();
            if (pick(2) == 0 && !tail) {
                model.setCellBytes(col, row, text);
            } else {
                const size_t room = length + size_t(pick(3) == 0 ? pick(400000) : pick(20));
                char *p = model.reserveCellBytes(col, row, room);
                QVERIFY(p);
                std::fill_n(p, room, '#');  // all of the room may be written
                std::copy(text.begin(), text.end(), p);
                model.commitCellBytes(col, row, length);
            }
            plain[{col, row}] = text;
        }
        if (step % 1000 == 999) {
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < model.gridRowCount(); ++r) {
                    const auto it = plain.find({c, r});
                    const std::string_view expected = it == plain.end() ? std::string_view() : it->second;
                    if (model.cellBytes(c, r) != expected)
                        QFAIL(qPrintable(QStringLiteral("cell %1,%2 at step %3").arg(c).arg(r).arg(step)));
                }
        }
    }
}

void TestStringGrid::overwriteKeepsStorageBounded()
{
    StringGrid grid;
    constexpr int rows = 2000;
    grid.setRowCount(rows + 1);
    std::string text;
    for (int round = 1; round <= 20; ++round) {
        text.assign(size_t(round) * 10, char('a' + round));  // longer each round: never fits in place
        for (int r = 1; r <= rows; ++r)
            grid.setCellBytes(0, r, text);
    }
    const size_t live = size_t(rows) * text.size();
    QVERIFY2(grid.gridModel()->storageBytes() < 3 * live, qPrintable(QString::number(grid.gridModel()->storageBytes())));
    for (int r = 1; r <= rows; r += 97)
        QCOMPARE(grid.cellBytes(0, r), std::string_view(text));
}

void TestStringGrid::numberLikeTextsKeptExactly_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("decimals") << QStringList{"12", "0", "007", "00", "2147483646", "2147483647", "4294967296",
                                             "-1", "+5", " 5", "5 ", "1e3", "99999999999", "", "12"};
    QTest::newRow("times") << QStringList{"2026-11-25 23:00:20", "2024-02-29 12:00:00", "2026-02-29 00:00:00",
                                          "2000-01-01 00:00:00", "1999-12-31 23:59:59", "2067-12-31 23:59:59",
                                          "2068-01-01 00:00:00", "2026-13-01 00:00:00", "2026-00-10 00:00:00",
                                          "2026-04-31 10:00:00", "2026-1-01 00:00:00", "2026-01-01 24:00:00",
                                          "2026-01-01 00:60:00", "2026-01-01T00:00:00", "2026-01-01 00:00:00Z",
                                          "2100-02-28 23:59:59"};
    QTest::newRow("times at the edges")
        << QStringList{"2000-02-29 00:00:00", "2001-02-29 00:00:00", "2026-12-31 23:59:59", "2026-11-31 00:00:00",
                       "2026-01-01 00:00:5:", "2026-01-01 00:00:/0", "2026/01/01 00:00:00", "2026-01-01 00:00:\xB9\xB9",
                       "20:6-01-01 00:00:00", "2026-01-01\x0000:00:00", "2026-01-01 00-00:00", "2064-02-29 23:59:59"};
    QStringList days;
    // Every day from 2000 to 2067 and the days past each month's end; each must read back as written.
    for (int y = 2000; y <= 2067; ++y)
        for (int m = 1; m <= 12; ++m)
            for (int d = 1; d <= 31; ++d)
                days << QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", y, m, d, (y + d) % 24, (m * d) % 60, y % 60);
    QTest::newRow("every day") << days;
    QTest::newRow("times then decimals") << QStringList{"2026-11-25 23:00:20", "613", "0", "2026-11-25 23:00:20"};
    QTest::newRow("decimals then times") << QStringList{"613", "2026-11-25 23:00:20", "1999-01-01 00:00:00"};
    QTest::newRow("header first") << QStringList{"Size", "613", "227", "Size", "2026-11-25 23:00:20"};
}

void TestStringGrid::numberLikeTextsKeptExactly()
{
    // Whatever form a column settles on, every text reads back as written, through the bytes and
    // through the view's text; also after the grid is cut to its header and listed again.
    QFETCH(QStringList, texts);
    GridModel model(1, 1, 0);
    for (int pass = 0; pass < 2; ++pass) {
        model.setGridRowCount(texts.size());
        for (int r = 0; r < texts.size(); ++r)
            model.setCellBytes(0, r, texts[r].toStdString());
        for (int r = 0; r < texts.size(); ++r) {
            QCOMPARE(model.cellBytes(0, r), std::string_view(texts[r].toStdString()));
            QCOMPARE(model.cellText(0, r), texts[r]);
        }
        model.setGridRowCount(1);
        QCOMPARE(model.cellText(0, 0), texts[0]);
    }
}

void TestStringGrid::storageFitsWhatColumnsHold()
{
    // Numbers, times and texts of a few distinct values cost a few bytes a row; texts that hardly
    // repeat a span and their bytes.
    constexpr int rows = 100000;
    GridModel model(4, rows, 0);
    const size_t empty = model.storageBytes();
    std::string text;
    for (int r = 0; r < rows; ++r) {
        model.setCellBytes(0, r, std::to_string(r * 7 + 1));
        char t[32];
        std::snprintf(t, sizeof t, "2026-%02d-%02d %02d:%02d:%02d", 1 + r % 12, 1 + r % 28, r % 24, r % 60, r / 60 % 60);
        model.setCellBytes(1, r, t);
        model.setCellBytes(2, r, r % 3 ? "text/html; charset=utf-8" : "image/png");
        text = "https://host.example/some/path/" + std::to_string(r);
        model.setCellBytes(3, r, text);
    }
    const double perRow = double(model.storageBytes() - empty) / rows;
    QVERIFY2(perRow < 3 * 4.5 + 8 + text.size() + 2, qPrintable(QString::number(perRow)));
    QCOMPARE(model.cellBytes(0, 12345), std::string_view("86416"));
    QCOMPARE(model.cellText(1, 13), QStringLiteral("2026-02-14 13:13:00"));
    QCOMPARE(model.cellBytes(2, 3), std::string_view("image/png"));
    QCOMPARE(model.cellBytes(3, rows - 1), std::string_view(text));
}

void TestStringGrid::tailsOfEarlierColumns()
{
    // Texts made in place that end the same row of an earlier column cost no bytes of their own,
    // and keep their texts whatever happens to that column afterwards.
    constexpr int rows = 20000;
    GridModel model(3, rows, 0);
    auto commit = [&](int col, int row, const std::string &text) {
        char *p = model.reserveCellBytes(col, row, text.size() + 5);
        std::copy(text.begin(), text.end(), p);
        model.commitCellBytes(col, row, text.size());
    };
    auto url = [](int r) { return "http://host" + std::to_string(r % 7) + ".example/path/" + std::to_string(r) + ".html"; };
    auto local = [](int r) { return "/path/" + std::to_string(r) + ".html"; };
    for (int r = 0; r < rows; ++r) {
        commit(1, r, url(r));
        commit(2, r, local(r));
    }
    const size_t withTails = model.storageBytes();
    QVERIFY2(withTails < size_t(rows) * (url(rows).size() + 8 + 4 + 8), qPrintable(QString::number(withTails)));
    QCOMPARE(model.cellBytes(2, 123), std::string_view(local(123)));
    QCOMPARE(model.cellText(2, 124), QString::fromStdString(local(124)));

    // The source changes: by a write, by one made in place, by a copy of the tail itself.
    model.setCellBytes(1, 5, "x");
    commit(1, 6, "y");
    model.setCellBytes(1, 7, model.cellBytes(2, 7));
    model.setCellBytes(1, 8, model.cellBytes(1, 8).substr(0, 4));
    for (int r : {5, 6, 7, 8, 9})
        QCOMPARE(model.cellBytes(2, r), std::string_view(local(r)));
    QCOMPARE(model.cellBytes(1, 7), std::string_view(local(7)));
    QCOMPARE(model.cellBytes(1, 8), std::string_view("http"));

    // Columns around them come and go; the grid is cut and grows again.
    model.setGridColCount(5);
    model.setGridColCount(3);
    QCOMPARE(model.cellBytes(2, 19999), std::string_view(local(19999)));
    model.setGridRowCount(100);
    QCOMPARE(model.cellBytes(2, 99), std::string_view(local(99)));
    model.setCellBytes(1, 99, "z");
    QCOMPARE(model.cellBytes(2, 99), std::string_view(local(99)));
    model.setGridRowCount(1000);
    QVERIFY(model.cellBytes(2, 100).empty());
    model.setGridColCount(2);
    QCOMPARE(model.cellBytes(1, 50), std::string_view(url(50)));
}

void TestStringGrid::tailsNamedByTheWriter()
{
    // A writer that knows a text ends an earlier cell of its row says so; the cell reads as that
    // text however the source changes later, and a tail it cannot keep is refused, unchanged.
    GridModel model(4, 6, 0);
    model.setCellBytes(1, 1, "http://host/a/b");
    model.setCellBytes(1, 2, "http://host/c/d");
    model.setCellBytes(0, 3, "12345");
    QVERIFY(model.setCellTail(2, 1, 1, 4));
    QVERIFY(model.setCellTail(2, 2, 1, 15));  // the whole
    QCOMPARE(model.cellBytes(2, 1), std::string_view("/a/b"));
    QCOMPARE(model.cellBytes(2, 2), std::string_view("http://host/c/d"));
    QVERIFY(!model.setCellTail(2, 1, 1, 16));  // longer than the source
    QVERIFY(!model.setCellTail(2, 3, 0, 2));   // another source than the column's
    QVERIFY(!model.setCellTail(3, 3, 0, 2));   // a number, not kept as bytes
    QVERIFY(!model.setCellTail(3, 1, 2, 2));   // a source that is itself kept as tails
    QVERIFY(!model.setCellTail(1, 1, 1, 2));   // not an earlier column
    QVERIFY(!model.setCellTail(2, 6, 1, 2));   // outside the grid
    QCOMPARE(model.cellBytes(2, 1), std::string_view("/a/b"));
    QVERIFY(model.cellBytes(3, 3).empty() && model.cellBytes(3, 1).empty());
    model.setCellBytes(1, 1, "x");
    char *p = model.reserveCellBytes(1, 2, 3);
    std::copy_n("yz", 2, p);
    model.commitCellBytes(1, 2, 2);
    QCOMPARE(model.cellBytes(2, 1), std::string_view("/a/b"));
    QCOMPARE(model.cellBytes(2, 2), std::string_view("http://host/c/d"));
    QVERIFY(model.setCellTail(2, 1, 1, 1));
    QCOMPARE(model.cellBytes(2, 1), std::string_view("x"));
}

void TestStringGrid::ownTextWrittenAsTheColumnTurnsPlain()
{
    // A part of a cell written into the same column is a new text; the one that makes the column
    // give up its dictionary lies in that dictionary until it is copied (ASan shows the fault).
    GridModel model(1, 4000, 0);
    for (int r = 0; r < 1024; ++r)
        model.setCellBytes(0, r, "text-" + std::to_string(r));
    QVERIFY(!model.isPlainColumn(0));
    model.setCellBytes(0, 1024, model.cellBytes(0, 3).substr(1));
    QVERIFY(model.isPlainColumn(0));
    QCOMPARE(model.cellBytes(0, 1024), std::string_view("ext-3"));
    QCOMPARE(model.cellBytes(0, 1023), std::string_view("text-1023"));
}

void TestStringGrid::numbersReadWithoutText()
{
    // A reader of sizes gets a number kept as one without its text, -1 for any other cell;
    // emptiness as the bytes tell it.
    const std::vector<std::string> texts{"613", "0", "007", "-1", "", "2147483646", "2147483647", "12a", "Size", "5"};
    GridModel model(2, static_cast<int>(texts.size()), 0);
    for (std::size_t r = 0; r < texts.size(); ++r) {
        model.setCellBytes(0, static_cast<int>(r), texts[r]);
        model.setCellBytes(1, static_cast<int>(r), texts[texts.size() - 1 - r]);  // not numbers first
    }
    for (int col = 0; col < 2; ++col)
        for (int r = 0; r < static_cast<int>(texts.size()); ++r) {
            const std::string_view bytes = model.cellBytes(col, r);
            const std::int64_t kept = model.cellDecimal(col, r);
            if (kept >= 0)
                QCOMPARE(std::to_string(kept), std::string(bytes));
            QCOMPARE(model.isCellEmpty(col, r), bytes.empty());
        }
    QCOMPARE(model.cellDecimal(0, 0), std::int64_t(613));
    QCOMPARE(model.cellDecimal(0, 1), std::int64_t(0));
    QCOMPARE(model.cellDecimal(0, 2), std::int64_t(-1));
    QCOMPARE(model.cellDecimal(0, 6), std::int64_t(-1));
    QCOMPARE(model.cellDecimal(0, 10), std::int64_t(-1));
    QVERIFY(model.isCellEmpty(0, 10));
}

void TestStringGrid::viewsOfNumbersLiveUntilChange()
{
    // A view of a text kept as a number lives as long as one of stored bytes: two at once of
    // one column, and a copy of one into another row.
    GridModel model(1, 4, 0);
    model.setCellBytes(0, 1, "111");
    model.setCellBytes(0, 2, "2222");
    const std::string_view a = model.cellBytes(0, 1);
    const std::string_view b = model.cellBytes(0, 2);
    QCOMPARE(model.cellBytes(0, 1), std::string_view("111"));
    QCOMPARE(a, std::string_view("111"));
    QCOMPARE(b, std::string_view("2222"));
    model.setCellBytes(0, 3, model.cellBytes(0, 2));
    QCOMPARE(model.cellBytes(0, 3), std::string_view("2222"));
    model.setCellBytes(0, 1, model.cellBytes(0, 1).substr(1));
    QCOMPARE(model.cellBytes(0, 1), std::string_view("11"));

    // Every row read and its view kept, as a sort does: all stay valid together.
    GridModel many(1, 1000, 0);
    for (int r = 0; r < 1000; ++r)
        many.setCellBytes(0, r, std::to_string(r * 13));
    std::vector<std::string_view> views;
    for (int r = 999; r >= 0; --r)
        views.push_back(many.cellBytes(0, r));
    for (int r = 0; r < 1000; r += 7)
        QCOMPARE(many.cellBytes(0, r), std::string_view(std::to_string(r * 13)));
    for (int i = 0; i < 1000; ++i)
        QCOMPARE(views[size_t(i)], std::string_view(std::to_string((999 - i) * 13)));

    // A reader of whole columns with a buffer of its own: the same bytes, nothing kept.
    GridModel other(2, 1000, 0);
    for (int r = 0; r < 1000; ++r) {
        other.setCellBytes(0, r, std::to_string(r));
        other.setCellBytes(1, r, r % 2 ? "text/css" : "2026-11-25 23:00:20");
    }
    const size_t before = other.storageBytes();
    ostrelo::widgets::CellBuffer buffer;
    for (int r = 0; r < 1000; ++r) {
        QCOMPARE(other.cellBytes(0, r, buffer), std::string_view(std::to_string(r)));
        QCOMPARE(other.cellBytes(1, r, buffer), std::string_view(r % 2 ? "text/css" : "2026-11-25 23:00:20"));
    }
    QCOMPARE(other.storageBytes(), before);
    QVERIFY(other.cellBytes(5, 0, buffer).empty());
}

void TestStringGrid::droppingRowsReleasesStorage()
{
    StringGrid grid;
    grid.setColCount(10);
    for (int c = 0; c < 10; ++c)
        grid.setCellBytes(c, 0, rowText(c, 0));
    const size_t empty = grid.gridModel()->storageBytes();
    grid.setRowCount(50001);
    for (int r = 1; r <= 50000; ++r)
        for (int c = 0; c < 10; ++c)
            grid.setCellBytes(c, r, rowText(c, r));
    const size_t full = grid.gridModel()->storageBytes();
    QVERIFY(full > 50000 * 10 * 8);

    grid.setRowCount(1);
    QVERIFY2(grid.gridModel()->storageBytes() < empty + 10 * 1024,
             qPrintable(QStringLiteral("%1 -> %2").arg(full).arg(grid.gridModel()->storageBytes())));
    for (int c = 0; c < 10; ++c)
        QCOMPARE(grid.cellBytes(c, 0), std::string_view(rowText(c, 0)));
}

void TestStringGrid::geometry()
{
    StringGrid grid;
    grid.setColCount(3);
    QCOMPARE(grid.colWidth(0), StringGrid::kDefaultColWidth);
    grid.setColWidth(1, 326);
    grid.setColWidth(2, 60);
    grid.setColWidth(7, 500);  // no such column
    QCOMPARE(grid.colWidth(1), 326);
    QCOMPARE(grid.colWidth(2), 60);
    QCOMPARE(grid.colWidth(7), StringGrid::kDefaultColWidth);
    QCOMPARE(grid.horizontalHeader()->sectionResizeMode(1), QHeaderView::Interactive);

    grid.setColCount(5);  // new columns get the default width, the others keep theirs
    QCOMPARE(grid.colWidth(4), StringGrid::kDefaultColWidth);
    QCOMPARE(grid.colWidth(1), 326);
    grid.setRowCount(1);  // the header band goes, the widths stay
    grid.setRowCount(2);
    grid.setFixedRows(1);
    QCOMPARE(grid.colWidth(1), 326);

    grid.setDefaultColWidth(64);
    for (int c = 0; c < 5; ++c)
        QCOMPARE(grid.colWidth(c), 64);

    grid.setRowCount(100);
    QCOMPARE(grid.rowHeight(0), StringGrid::kRowHeight);
    QCOMPARE(grid.rowHeight(98), StringGrid::kRowHeight);
    QCOMPARE(grid.verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    QVERIFY(grid.verticalHeader()->isHidden());
    QCOMPARE(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(grid.selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(!(grid.gridModel()->flags(grid.model()->index(0, 0)) & Qt::ItemIsEditable));
}

enum class Action { KeyDown, KeyRight, ClickOther, ClickCurrent, ColsShrink, Drag };
Q_DECLARE_METATYPE(Action)

void TestStringGrid::selectCellRaised_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<bool>("allow");
    QTest::addColumn<Cell>("event");
    QTest::addColumn<Cell>("cursor");

    // The cursor starts at (2, 5) of a 5 x 20 grid with its header row.
    const Cell start{2, 5};
    struct Case {
        const char *name;
        Action action;
        Cell event;
        bool forced;  // the cursor's cell is gone: a veto cannot keep it there
    };
    const Case cases[] = {
        {"key down", Action::KeyDown, {2, 6}, false},
        {"key right", Action::KeyRight, {3, 5}, false},
        {"click on another cell", Action::ClickOther, {4, 10}, false},
        {"click on the current cell", Action::ClickCurrent, {2, 5}, false},
        {"drag from the current cell", Action::Drag, {2, 8}, false},
        {"column count left of the cursor", Action::ColsShrink, {1, 5}, true},
    };
    for (const Case &c : cases) {
        QTest::addRow("%s", c.name) << c.action << true << c.event << c.event;
        QTest::addRow("%s, refused", c.name) << c.action << false << c.event << (c.forced ? c.event : start);
    }
}

void TestStringGrid::selectCellRaised()
{
    QFETCH(Action, action);
    QFETCH(bool, allow);
    QFETCH(Cell, event);
    QFETCH(Cell, cursor);

    ShownGrid g(5, 20);
    QVERIFY(QTest::qWaitForWindowExposed(&g.grid));
    QVERIFY(g.grid.moveCursorTo(2, 5));
    g.events.clear();
    g.allow = allow;
    bool *signalled = nullptr;
    connect(&g.grid, &StringGrid::selectCell, this, [&](int, int, bool *canSelect) { signalled = canSelect; });

    QWidget *cells = g.grid.viewport();
    switch (action) {
    case Action::KeyDown: QTest::keyClick(&g.grid, Qt::Key_Down); break;
    case Action::KeyRight: QTest::keyClick(&g.grid, Qt::Key_Right); break;
    case Action::ClickOther: QTest::mouseClick(cells, Qt::LeftButton, {}, g.centreOf(4, 10)); break;
    case Action::ClickCurrent: QTest::mouseClick(cells, Qt::LeftButton, {}, g.centreOf(2, 5)); break;
    case Action::Drag:
        QTest::mousePress(cells, Qt::LeftButton, {}, g.centreOf(2, 5));
        QTest::mouseMove(cells, g.centreOf(2, 8));
        QTest::mouseRelease(cells, Qt::LeftButton, {}, g.centreOf(2, 8));
        // The press on the cursor's cell raises the event too.
        QVERIFY(!g.events.empty() && g.events.front() == (Cell{2, 5}));
        g.events.erase(g.events.begin());
        break;
    case Action::ColsShrink: g.grid.setColCount(2); break;
    }

    QCOMPARE(g.events.size(), size_t(1));
    QVERIFY(g.events[0] == event);
    QVERIFY(signalled != nullptr);
    QVERIFY2(g.cursor() == cursor, qPrintable(QStringLiteral("%1,%2").arg(g.cursor().col).arg(g.cursor().row)));
    // The view shows the cursor's cell as its current cell, and its row as the one selected.
    const QModelIndex current = g.grid.model()->index(cursor.row - g.grid.fixedRows(), cursor.col);
    QCOMPARE(g.grid.currentIndex(), current);
    QModelIndexList row;
    for (int c = 0; c < g.grid.colCount(); ++c)
        row << g.grid.model()->index(current.row(), c);
    QModelIndexList selected = g.grid.selectionModel()->selectedIndexes();
    std::sort(selected.begin(), selected.end());
    QCOMPARE(selected, row);
}

void TestStringGrid::keyIntoHeaderRaisesNothing()
{
    ShownGrid g(5, 20);
    QVERIFY(QTest::qWaitForWindowExposed(&g.grid));
    g.events.clear();
    QTest::keyClick(&g.grid, Qt::Key_Up);
    QTest::keyClick(&g.grid, Qt::Key_Left);
    QVERIFY(g.events.empty());
    QVERIFY(g.cursor() == (Cell{0, 1}));
}

void TestStringGrid::rightClickMovesCursorThenShowsMenu()
{
    ShownGrid g(5, 20);
    QVERIFY(QTest::qWaitForWindowExposed(&g.grid));
    QMenu menu;
    menu.addAction(QStringLiteral("Открыть"));
    g.grid.setPopupMenu(&menu);
    QVERIFY(g.grid.moveCursorTo(1, 2));
    g.events.clear();

    // The press selects the cell under it, with the event, before the menu opens.
    QTest::mouseClick(g.grid.viewport(), Qt::RightButton, {}, g.centreOf(3, 7));
    QCOMPARE(g.events.size(), size_t(1));
    QVERIFY(g.events[0] == (Cell{3, 7}));
    QVERIFY(g.cursor() == (Cell{3, 7}));

    QContextMenuEvent request(QContextMenuEvent::Mouse, g.centreOf(3, 7), g.grid.viewport()->mapToGlobal(g.centreOf(3, 7)));
    QCoreApplication::sendEvent(g.grid.viewport(), &request);
    QVERIFY(menu.isVisible());
    menu.hide();
    QVERIFY(g.cursor() == (Cell{3, 7}));

    // Below the last row there is no cell: the cursor stays.
    g.events.clear();
    g.grid.setRowCount(4);
    QTest::mouseClick(g.grid.viewport(), Qt::RightButton, {}, QPoint(20, g.grid.viewport()->height() - 5));
    QVERIFY(g.events.empty());
    QVERIFY(g.cursor() == (Cell{3, 3}));

    // Rows shown in another order (sorted, or narrowed by the find): the press picks the grid
    // row shown under it, which the menu's commands then act on.
    g.grid.setRowCount(20);
    g.grid.setShownRows({15, 4, 9});
    g.events.clear();
    const QPoint second = g.grid.visualRect(g.grid.model()->index(1, 2)).center();
    QTest::mouseClick(g.grid.viewport(), Qt::RightButton, {}, second);
    QCOMPARE(g.events.size(), size_t(1));
    QVERIFY(g.events[0] == (Cell{2, 4}));
    QVERIFY(g.cursor() == (Cell{2, 4}));
}

// A lower row count moves a cursor it leaves outside the grid to the nearest cell without the
// event, as a string grid's row change does; so does removing rows.
void TestStringGrid::rowChangesMoveTheCursorSilently()
{
    ShownGrid g(5, 20);
    QVERIFY(QTest::qWaitForWindowExposed(&g.grid));
    QVERIFY(g.grid.moveCursorTo(2, 5));
    g.events.clear();
    g.grid.setRowCount(4);
    QVERIFY(g.events.empty());
    QVERIFY(g.cursor() == (Cell{2, 3}));
    // Down to the header row alone: the header stays a header, nothing is shown or selected
    // below it, and the cursor rests at the first place a row would take.
    g.grid.setRowCount(1);
    QVERIFY(g.events.empty());
    QCOMPARE(g.grid.fixedRows(), 1);
    QCOMPARE(g.grid.model()->rowCount(), 0);
    QVERIFY(!g.grid.horizontalHeader()->isHidden());
    QVERIFY(g.cursor() == (Cell{0, 1}));
    QVERIFY(!g.grid.currentIndex().isValid());
    QVERIFY(!g.grid.moveCursorTo(0, 1));
    QVERIFY(g.events.empty());
    // Rows coming back are selectable again.
    g.grid.setRowCount(3);
    QVERIFY(g.grid.moveCursorTo(1, 2));
}

void TestStringGrid::removeRow_data()
{
    QTest::addColumn<int>("rows");    // with the header row
    QTest::addColumn<int>("cursor");  // the cursor's row before
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("cursorAfter");
    QTest::newRow("a middle row under the cursor") << 6 << 3 << 3 << 3;
    QTest::newRow("the last row under the cursor") << 6 << 5 << 5 << 4;
    QTest::newRow("a row above the cursor") << 6 << 4 << 1 << 4;
    QTest::newRow("the only data row") << 2 << 1 << 1 << 1;
}

void TestStringGrid::removeRow()
{
    QFETCH(int, rows);
    QFETCH(int, cursor);
    QFETCH(int, removed);
    QFETCH(int, cursorAfter);
    ShownGrid g(3, rows);
    QAbstractItemModelTester tester(g.grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QVERIFY(QTest::qWaitForWindowExposed(&g.grid));
    std::vector<QString> expected;
    for (int r = 1; r < rows; ++r) {
        g.grid.setCell(0, r, QStringLiteral("h%1").arg(r));
        g.grid.setCell(2, r, QStringLiteral("c%1").arg(r));
        if (r != removed)
            expected.push_back(QStringLiteral("h%1").arg(r));
    }
    QVERIFY(g.grid.moveCursorTo(1, cursor));
    g.events.clear();

    QVERIFY(!g.grid.removeRow(0));  // the header row is no data row
    QVERIFY(!g.grid.removeRow(rows));
    QVERIFY(g.grid.removeRow(removed));
    QVERIFY(g.events.empty());
    QCOMPARE(g.grid.rowCount(), rows - 1);
    const int first = g.grid.fixedRows();
    for (int i = 0; i < static_cast<int>(expected.size()); ++i) {
        QCOMPARE(g.grid.cell(0, first + i), expected[static_cast<size_t>(i)]);
        QCOMPARE(g.grid.cell(2, first + i), QString(expected[static_cast<size_t>(i)]).replace('h', 'c'));
        // What the view shows agrees with the cells.
        if (first == 1)
            QCOMPARE(g.grid.model()->index(i, 0).data().toString(), expected[static_cast<size_t>(i)]);
    }
    QCOMPARE(g.grid.currentRow(), cursorAfter);
    QCOMPARE(g.grid.currentCol(), 1);
}

void TestStringGrid::doubleClickAnywhere()
{
    ShownGrid g(3, 3);
    QVERIFY(QTest::qWaitForWindowExposed(&g.grid));
    QSignalSpy spy(&g.grid, &StringGrid::gridDoubleClicked);
    const int headerWidth = g.grid.colWidth(0);

    // Below the last row and on a cell; not on the header band (here over a column divider).
    QTest::mouseDClick(g.grid.viewport(), Qt::LeftButton, {}, QPoint(20, g.grid.viewport()->height() - 5));
    QTest::mouseDClick(g.grid.viewport(), Qt::LeftButton, {}, g.centreOf(1, 2));
    QTest::mouseDClick(g.grid.horizontalHeader()->viewport(), Qt::LeftButton, {}, QPoint(headerWidth - 1, 5));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(g.grid.colWidth(0), headerWidth);  // not sized to its contents
}

void TestStringGrid::onlyVisibleCellsAnnounced()
{
    ShownGrid g(5, 1000);
    QVERIFY(QTest::qWaitForWindowExposed(&g.grid));
    QSignalSpy data(g.grid.gridModel(), &GridModel::dataChanged);
    QSignalSpy header(g.grid.gridModel(), &GridModel::headerDataChanged);

    g.grid.setCellBytes(3, 2, "on screen");
    g.grid.setCellBytes(3, 900, "off screen");
    g.grid.setCellBytes(4, 0, "ContTypeTags");

    QCOMPARE(data.count(), 1);
    QCOMPARE(data[0][0].toModelIndex(), g.grid.model()->index(1, 3));
    QCOMPARE(data[0][1].toModelIndex(), g.grid.model()->index(1, 3));
    QCOMPARE(header.count(), 1);
    QCOMPARE(header[0][1].toInt(), 4);
    QCOMPARE(g.grid.model()->headerData(4, Qt::Horizontal).toString(), QStringLiteral("ContTypeTags"));

    // What counts as on screen follows the scrolling.
    g.grid.moveCursorTo(3, 900);
    g.grid.setCellBytes(3, 901, "now on screen");
    QCOMPARE(data.count(), 2);

    // Bytes made in place are announced by the same rule.
    for (const int row : {902, 5}) {
        char *p = g.grid.reserveCellBytes(2, row, 8);
        QVERIFY(p);
        std::copy_n("in place", 8, p);
        g.grid.commitCellBytes(2, row, 8);
        QCOMPARE(g.grid.cellBytes(2, row), std::string_view("in place"));
    }
    QCOMPARE(data.count(), 3);
    QCOMPARE(data[2][0].toModelIndex(), g.grid.model()->index(901, 2));
}

void TestStringGrid::quietWritesAnnouncedByRows()
{
    // A loader's quiet writes send nothing; naming the rows sends the header's change and one
    // change for the rows written that may be on screen.
    ShownGrid g(5, 1000);
    QVERIFY(QTest::qWaitForWindowExposed(&g.grid));
    QSignalSpy data(g.grid.gridModel(), &GridModel::dataChanged);
    QSignalSpy header(g.grid.gridModel(), &GridModel::headerDataChanged);
    for (int r = 0; r < 1000; ++r)
        g.grid.setCellBytesQuietly(1, r, "text " + std::to_string(r));
    g.grid.commitCellBytesQuietly(2, 3, 0);
    QVERIFY(g.grid.setCellTailQuietly(3, 4, 1, 1));
    QCOMPARE(g.grid.cellBytes(3, 4), std::string_view("4"));
    QCOMPARE(data.count(), 0);
    QCOMPARE(header.count(), 0);

    g.grid.rowsWritten(0, 999);
    QCOMPARE(header.count(), 1);
    QCOMPARE(data.count(), 1);
    const QModelIndex from = data[0][0].toModelIndex(), to = data[0][1].toModelIndex();
    QCOMPARE(from, g.grid.model()->index(0, 0));
    QCOMPARE(to.column(), 4);
    const int shown = g.grid.viewport()->height() / StringGrid::kRowHeight;
    QVERIFY2(to.row() >= shown - 1 && to.row() <= shown + 2, qPrintable(QString::number(to.row())));
    QCOMPARE(g.grid.model()->index(2, 1).data().toString(), QStringLiteral("text 3"));

    // Rows off screen are not announced; those scrolled to are.
    g.grid.rowsWritten(500, 600);
    QCOMPARE(data.count(), 1);
    g.grid.moveCursorTo(1, 550);
    g.grid.rowsWritten(500, 600);
    QCOMPARE(data.count(), 2);
    QVERIFY(data[1][0].toModelIndex().row() <= 549 && data[1][1].toModelIndex().row() >= 549);
    QVERIFY(data[1][0].toModelIndex().row() >= 499 && data[1][1].toModelIndex().row() <= 599);
}

// A permutation or subset of the rows changes what the view shows and where, never what a cell
// address holds; the cursor keeps its cell; a change of the grid's shape shows every row again.
void TestStringGrid::shownRowsMapTheViewNotTheCells()
{
    ShownGrid g(2, 6);
    for (int r = 1; r < 6; ++r)
        g.grid.setCell(0, r, QString::number(r));
    QAbstractItemModelTester tester(g.grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QVERIFY(g.grid.moveCursorTo(0, 4));
    g.events.clear();
    g.grid.setShownRows({5, 4, 2, 4, 0, 9});  // duplicates, the fixed row and rows beyond are left out
    QVERIFY(g.events.empty());
    QCOMPARE(g.grid.shownRowCount(), 3);
    QCOMPARE(g.grid.model()->index(0, 0).data().toString(), QStringLiteral("5"));
    QCOMPARE(g.grid.model()->index(2, 0).data().toString(), QStringLiteral("2"));
    QCOMPARE(g.grid.cell(0, 2), QStringLiteral("2"));
    QVERIFY(!g.grid.isRowShown(1) && !g.grid.isRowShown(3) && g.grid.isRowShown(4));
    // The cursor is on grid row 4, shown second.
    QCOMPARE(g.cursor(), (Cell{0, 4}));
    QCOMPARE(g.grid.currentIndex().row(), 1);
    // Keys move in the order shown and raise the event with grid rows.
    QTest::keyClick(&g.grid, Qt::Key_Down);
    QCOMPARE(g.cursor(), (Cell{0, 2}));
    QCOMPARE(g.events.back(), (Cell{0, 2}));
    QTest::keyClick(&g.grid, Qt::Key_Up);
    QTest::keyClick(&g.grid, Qt::Key_Up);
    QCOMPARE(g.cursor(), (Cell{0, 5}));
    // A click lands on the row shown there.
    QTest::mouseClick(g.grid.viewport(), Qt::LeftButton, {}, g.grid.visualRect(g.grid.model()->index(2, 1)).center());
    QCOMPARE(g.cursor(), (Cell{1, 2}));
    // A write to a shown row is announced at its place in the view; a hidden row's is not.
    QSignalSpy changed(g.grid.gridModel(), &GridModel::dataChanged);
    g.grid.setCell(0, 5, QStringLiteral("five"));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0][0].toModelIndex().row(), 0);
    g.grid.setCell(0, 3, QStringLiteral("hidden"));
    QCOMPARE(changed.size(), 1);
    // A new row count shows every row in grid order again; the cursor keeps its cell.
    g.grid.setRowCount(7);
    QVERIFY(!g.grid.rowsReordered());
    QCOMPARE(g.grid.shownRowCount(), 6);
    QCOMPARE(g.grid.model()->index(2, 0).data().toString(), QStringLiteral("hidden"));
    QCOMPARE(g.cursor(), (Cell{1, 2}));
    QCOMPARE(g.grid.currentIndex().row(), 1);
    // Nothing shown: no cursor cell in the view, the cursor stays where it was.
    g.grid.setShownRows({});
    QCOMPARE(g.grid.model()->rowCount(), 0);
    QVERIFY(!g.grid.currentIndex().isValid());
    QCOMPARE(g.cursor(), (Cell{1, 2}));
    g.grid.showAllRows();
    QCOMPARE(g.grid.currentIndex().row(), 1);
}

void TestStringGrid::headerDoubleClickSortsOnceAndOpensNothing()
{
    ShownGrid g(3, 3);
    QSignalSpy clicked(&g.grid, &StringGrid::headerClicked);
    QSignalSpy doubled(&g.grid, &StringGrid::gridDoubleClicked);
    QHeaderView *h = g.grid.horizontalHeader();
    QWidget *port = h->viewport();
    const QPoint at(h->sectionViewportPosition(1) + h->sectionSize(1) / 2, h->height() / 2);
    // As the window system delivers it (press, release, press with the double click, release)...
    QWindow *window = g.grid.window()->windowHandle();
    QVERIFY(window);
    QTest::mouseDClick(window, Qt::LeftButton, {}, port->mapTo(g.grid.window(), at));
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(doubled.size(), 0);
    // ... and as widget events in either order of the second press and the double click.
    for (const bool pressFirst : {true, false}) {
        clicked.clear();
        doubled.clear();
        const ulong t0 = 100000 + (pressFirst ? 0 : 50000);
        auto send = [&](QEvent::Type type, ulong t) {
            QMouseEvent e(type, QPointF(at), port->mapToGlobal(QPointF(at)), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
            e.setTimestamp(t);
            QApplication::sendEvent(port, &e);
        };
        send(QEvent::MouseButtonPress, t0);
        send(QEvent::MouseButtonRelease, t0 + 50);
        if (pressFirst) {
            send(QEvent::MouseButtonPress, t0 + 150);
            send(QEvent::MouseButtonDblClick, t0 + 150);
        } else {
            send(QEvent::MouseButtonDblClick, t0 + 150);
        }
        send(QEvent::MouseButtonRelease, t0 + 200);
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(doubled.size(), 0);
    }
    // Two clicks apart are two clicks (the second one reverses the sort).
    clicked.clear();
    doubled.clear();
    QTest::mouseClick(port, Qt::LeftButton, {}, at);
    QTest::mouseClick(port, Qt::LeftButton, {}, at);
    QCOMPARE(clicked.size(), 2);
    QCOMPARE(doubled.size(), 0);
}

void TestStringGrid::headerClickIsNotAResize()
{
    ShownGrid g(3, 3);
    g.grid.setCell(0, 0, QStringLiteral("A"));
    QSignalSpy clicked(&g.grid, &StringGrid::headerClicked);
    QHeaderView *h = g.grid.horizontalHeader();
    QWidget *port = h->viewport();
    const int y = h->height() / 2;
    g.events.clear();
    QTest::mouseClick(port, Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(1) + h->sectionSize(1) / 2, y));
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(clicked[0][0].toInt(), 1);
    // The click moves no cursor and raises no event.
    QVERIFY(g.events.empty());
    QCOMPARE(g.cursor(), (Cell{0, 1}));
    // A drag of the divider resizes the column and is no click.
    const int edge = h->sectionViewportPosition(1) + h->sectionSize(1) - 1;
    const int width = h->sectionSize(1);
    QTest::mousePress(port, Qt::LeftButton, {}, QPoint(edge, y));
    QMouseEvent move(QEvent::MouseMove, QPointF(edge + 30, y), port->mapToGlobal(QPointF(edge + 30, y)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(port, &move);
    QTest::mouseRelease(port, Qt::LeftButton, {}, QPoint(edge + 30, y));
    QVERIFY2(h->sectionSize(1) > width, qPrintable(QString::number(h->sectionSize(1))));
    QCOMPARE(clicked.size(), 1);
    // The indicator is drawn for the column asked, and none for -1.
    g.grid.setSortIndicator(2, Qt::DescendingOrder);
    QVERIFY(h->isSortIndicatorShown());
    QCOMPARE(h->sortIndicatorSection(), 2);
    g.grid.setSortIndicator(-1, Qt::AscendingOrder);
    QVERIFY(!h->isSortIndicatorShown());
}

void TestStringGrid::rowKeysKeptByEveryWrite_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("hasKey");
    QTest::addColumn<int>("key");
    QTest::newRow("number") << QByteArray("100") << true << 100;
    QTest::newRow("negative") << QByteArray("-7") << true << -7;
    QTest::newRow("largest") << QByteArray("2147483647") << true << 2147483647;
    QTest::newRow("smallest") << QByteArray("-2147483648") << true << int(-2147483647 - 1);
    QTest::newRow("leading zeros") << QByteArray("007") << true << 7;
    QTest::newRow("beyond 32 bits") << QByteArray("2147483648") << false << 0;
    QTest::newRow("empty") << QByteArray("") << false << 0;
    QTest::newRow("letters after") << QByteArray("12a") << false << 0;
    QTest::newRow("space before") << QByteArray(" 5") << false << 0;
    QTest::newRow("plus sign") << QByteArray("+5") << false << 0;
    QTest::newRow("header text") << QByteArray("Handle") << false << 0;
}

void TestStringGrid::rowKeysKeptByEveryWrite()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, hasKey);
    QFETCH(int, key);
    const std::string_view bytes(text.constData(), static_cast<std::size_t>(text.size()));
    StringGrid grid;
    grid.setColCount(3);
    grid.setRowCount(8);
    grid.setKeyColumn(0);
    // Every row starts with a key, so that a write that should clear it is seen to.
    for (int r = 1; r < 8; ++r)
        grid.setCellBytes(0, r, "55");
    grid.setCell(0, 1, QString::fromUtf8(text));
    grid.setCellBytes(0, 2, bytes);
    grid.setCellBytesQuietly(0, 3, bytes);
    for (const bool quietly : {false, true}) {
        const int row = quietly ? 5 : 4;
        char *room = grid.reserveCellBytes(0, row, bytes.size() + 4);
        QVERIFY(room);
        std::copy(bytes.begin(), bytes.end(), room);
        if (quietly)
            grid.commitCellBytesQuietly(0, row, bytes.size());
        else
            grid.commitCellBytes(0, row, bytes.size());
    }
    // Writes into other columns leave the row's key alone.
    grid.setCellBytes(1, 6, bytes);
    grid.setCellBytes(2, 6, "ab");
    for (int r = 1; r <= 5; ++r) {
        QCOMPARE(QByteArray(grid.cellBytes(0, r).data(), int(grid.cellBytes(0, r).size())), text);
        QCOMPARE(grid.rowKey(r).has_value(), hasKey);
        if (hasKey)
            QCOMPARE(*grid.rowKey(r), key);
    }
    QCOMPARE(grid.rowKey(6), std::optional<std::int32_t>(55));
    // A key column set later reads what its cells hold already.
    grid.setKeyColumn(1);
    QCOMPARE(grid.rowKey(6).has_value(), hasKey);
    QVERIFY(!grid.rowKey(1));
}

void TestStringGrid::rowKeysStayWithTheirRows()
{
    StringGrid grid;
    grid.setColCount(3);
    grid.setRowCount(7);
    grid.setKeyColumn(0);
    grid.setCellBytes(0, 0, "Handle");
    for (int r = 1; r < 7; ++r) {
        grid.setCellBytes(0, r, std::to_string(100 + r));
        grid.setCellBytes(1, r, "/o/" + std::to_string(r));
    }
    auto keys = [&] {
        std::vector<int> out;
        for (int r = 0; r < grid.rowCount(); ++r)
            out.push_back(grid.rowKey(r).value_or(-1));
        return out;
    };
    QCOMPARE(keys(), (std::vector<int>{-1, 101, 102, 103, 104, 105, 106}));

    // Shown in another order, the rows keep their cells and their keys.
    grid.setShownRows({6, 5, 4, 3, 2, 1});
    QCOMPARE(keys(), (std::vector<int>{-1, 101, 102, 103, 104, 105, 106}));
    QCOMPARE(grid.findRowKey(104, 1), 4);
    QCOMPARE(grid.findRowKey(104, 4), 4);
    QCOMPARE(grid.findRowKey(999, 4), -1);
    grid.showAllRows();

    // The rows below a removed one move up with their keys.
    QVERIFY(grid.removeRow(3));
    QCOMPARE(keys(), (std::vector<int>{-1, 101, 102, 104, 105, 106}));
    QCOMPARE(grid.cell(1, 3), QStringLiteral("/o/4"));
    QCOMPARE(grid.findRowKey(103, 3), -1);

    // Rows dropped take their keys along: grown again, the new rows hold none.
    grid.setRowCount(3);
    grid.setRowCount(6);
    QCOMPARE(keys(), (std::vector<int>{-1, 101, 102, -1, -1, -1}));

    // A key cell written over with text that is no number holds no key any more.
    grid.setCellBytes(0, 2, "x");
    QVERIFY(!grid.rowKey(2));
    // The header row never counts, whatever it holds.
    grid.setCellBytes(0, 0, "1");
    QCOMPARE(grid.findRowKey(1, 0), -1);

    // Columns dropped with the key column's cells drop the keys too.
    grid.setKeyColumn(2);
    grid.setCellBytes(2, 1, "9");
    QCOMPARE(grid.rowKey(1), std::optional<std::int32_t>(9));
    grid.setColCount(2);
    grid.setColCount(3);
    QVERIFY(!grid.rowKey(1));
    QVERIFY(grid.cellBytes(2, 1).empty());
}

QTEST_MAIN(TestStringGrid)
#include "test_stringgrid.moc"
