// The sort's ranks and the find's matches on texts shaped like real URLs (Cyrillic, decoded from
// percent-encoding or not, mixed with Latin, other alphabets, signs and bytes that are not UTF-8),
// checked against the plain definitions they stand for: Qt's collator for the window's language,
// and the shown text folded by Qt.

#include "gridmodel.h"
#include "listfind.h"
#include "listsort.h"
#include "stringgrid.h"

#include <QCollator>
#include <QUrl>
#include <QtTest>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace ostrelo;

namespace {

const char *const kWords[] = {
    "новости", "Новости", "НОВОСТИ", "ёлки", "елки", "Ёлки", "ЕЛКИ", "мёд", "мед", "йогурт", "иголка",
    "щётки", "объявления", "Санкт-Петербург", "каталог", "товары", "static", "img", "Index", "index",
    "v2", "about us", "C++", "a&b", "100%", "скидка 50%", "прайс+скидки", "-", "_", ".", "~", "(копия)",
    "Київ", "ї", "і", "Ѣ", "ѣ", "Ѐ"};
// What only the collator orders: other alphabets, signs, a decomposed ё, a tab, bytes that are
// not UTF-8 (shown in the Cyrillic code page), letters beyond ASCII that fold to ASCII.
const char *const kRare[] = {"«акция»", "№12", "—", "café", "naïve", "Straße", "ΑΒΓ", "日本",
                             "е\xcc\x88", "\t", "\xcf\xd0\xc8\xc2\xc5\xd2", "\xd0", "\xba",
                             "\xe2\x84\xaa" "elvin", "me\xc5\xbfs"};  // the Kelvin sign and the long s fold to ASCII

std::string realUrl(std::mt19937 &rnd, int rarePercent)
{
    static const char *const kHosts[] = {"http://www.example.ru", "https://www.example.ru", "https://xn--80aswg.xn--p1ai",
                                         "http://api.example.com:8443", ""};
    std::string url = kHosts[rnd() % 5];
    const int parts = 1 + int(rnd() % 4);
    for (int i = 0; i < parts; ++i) {
        url += '/';
        if (int(rnd() % 100) < rarePercent)
            url += kRare[rnd() % std::size(kRare)];
        else
            url += kWords[rnd() % std::size(kWords)];
        if (rnd() % 3 == 0)
            url += std::to_string(rnd() % 1000);
    }
    if (rnd() % 4 == 0) {
        // As the grid holds a URL decoded from its percent-encoding, and as one that was not.
        const QByteArray enc = QUrl::toPercentEncoding(QString::fromUtf8(url.c_str()), "/:");
        url = rnd() % 2 ? enc.toStdString() : QUrl::fromPercentEncoding(enc).toUtf8().toStdString();
    }
    return url;
}

// The texts, distinct ones repeated now and then.
std::vector<std::string> realTexts(int n, int rarePercent, unsigned seed)
{
    std::mt19937 rnd(seed);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        if (i > 10 && rnd() % 20 == 0)
            out.push_back(out[rnd() % out.size()]);
        else if (rnd() % 50 == 0)
            out.emplace_back();
        else
            out.push_back(realUrl(rnd, rarePercent));
    }
    return out;
}

int collatorCompare(const QCollator &coll, const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return int(b.isEmpty()) - int(a.isEmpty());
    const int c = coll.compare(a, b);
    return (c > 0) - (c < 0);
}

}  // namespace

class ListRankTest : public QObject {
    Q_OBJECT

private slots:
    // Ranks in order must be the collator's order, equal ranks for texts it finds equal only:
    // every neighbour in rank order checked, over enough texts for the sort to run on several
    // threads, with few texts for the collator alone, with many (then every text takes its
    // keys), and with none.
    void ranksFollowTheCollatorOnRealUrls_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("rarePercent");
        QTest::newRow("Cyrillic and Latin only, 80000") << 80000 << 0;
        QTest::newRow("a few rare texts, 80000") << 80000 << 1;
        QTest::newRow("many rare texts, 60000") << 60000 << 30;
        QTest::newRow("a few rare texts, 3000 (one thread)") << 3000 << 2;
    }

    void ranksFollowTheCollatorOnRealUrls()
    {
        QFETCH(int, count);
        QFETCH(int, rarePercent);
        const std::vector<std::string> owned = realTexts(count, rarePercent, 17u + unsigned(rarePercent));
        const std::vector<std::string_view> texts(owned.begin(), owned.end());
        const std::vector<std::uint32_t> ranks = viewer::collationRanks(texts);
        QCOMPARE(ranks.size(), texts.size());
        std::vector<std::size_t> order(texts.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
        QCOMPARE(ranks[order[0]], 0u);
        const QCollator coll{QLocale(QLocale::Russian, QLocale::Russia)};
        for (std::size_t i = 1; i < order.size(); ++i) {
            const std::size_t a = order[i - 1], b = order[i];
            const QString x = widgets::GridModel::displayText(owned[a]), y = widgets::GridModel::displayText(owned[b]);
            const int want = collatorCompare(coll, x, y);
            const int got = ranks[a] == ranks[b] ? 0 : -1;
            if (got != want)
                QFAIL(qPrintable(QStringLiteral("\"%1\" then \"%2\": ranks %3 and %4, the collator says %5")
                                     .arg(x, y)
                                     .arg(ranks[a])
                                     .arg(ranks[b])
                                     .arg(want)));
            QVERIFY(ranks[b] - ranks[a] <= 1);
        }
    }

    // Every pair of a few hundred such texts, so that an order that is right between neighbours
    // but not across (a text of the collator's kind placed between the wrong groups) shows.
    void everyPairOfRealUrlsCompareAsTheCollatorSays()
    {
        std::vector<std::string> owned = realTexts(500, 10, 3);
        for (const char *w : kRare)
            owned.push_back(std::string("https://www.example.ru/") + w);
        owned.push_back("https://www.example.ru/ёлки");
        owned.push_back("https://www.example.ru/е\xcc\x88лки");  // the same, decomposed
        const std::vector<std::string_view> texts(owned.begin(), owned.end());
        const std::vector<std::uint32_t> ranks = viewer::collationRanks(texts);
        const QCollator coll{QLocale(QLocale::Russian, QLocale::Russia)};
        std::vector<QString> shown;
        for (const std::string &t : owned)
            shown.push_back(widgets::GridModel::displayText(t));
        for (std::size_t i = 0; i < owned.size(); ++i)
            for (std::size_t j = 0; j < owned.size(); ++j) {
                const int want = collatorCompare(coll, shown[i], shown[j]);
                const int got = (ranks[i] > ranks[j]) - (ranks[i] < ranks[j]);
                if (got != want)
                    QFAIL(qPrintable(QStringLiteral("\"%1\" vs \"%2\": ranks say %3, the collator %4")
                                         .arg(shown[i], shown[j])
                                         .arg(got)
                                         .arg(want)));
            }
    }

    // A column of few distinct texts (kept once each in the grid) ranks as the same texts do.
    void aColumnOfFewTextsRanksAsItsTexts()
    {
        const std::vector<std::string> words(std::begin(kWords), std::end(kWords));
        widgets::StringGrid g;
        const int rows = 5000;
        g.setColCount(8);
        g.setRowCount(rows + 1);
        g.setFixedRows(1);
        std::mt19937 rnd(9);
        std::vector<std::string> cells;
        for (int r = 1; r <= rows; ++r) {
            cells.push_back(r % 97 == 0 ? std::string() : words[rnd() % words.size()]);
            g.setCellBytes(7, r, cells.back());
        }
        const std::vector<std::uint32_t> ranks = viewer::rankColumn(g, 7, viewer::ColumnKind::Text);
        const std::vector<std::string_view> texts(cells.begin(), cells.end());
        const std::vector<std::uint32_t> want = viewer::collationRanks(texts);
        for (int r = 1; r <= rows; ++r)
            QCOMPARE(ranks[std::size_t(r)], want[std::size_t(r - 1)]);
    }

    // Number and time columns: empty cells first, then by value (a number written with leading
    // zeros equals the one without), then other texts by their bytes; equal cells alike. Cells
    // kept as numbers by the grid and cells kept as text, over enough rows for several threads.
    void numberAndTimeRanksOrderByValue_data()
    {
        QTest::addColumn<int>("col");
        QTest::addColumn<int>("rows");
        QTest::newRow("Size, 70000") << 2 << 70000;
        QTest::newRow("Size, 500") << 2 << 500;
        QTest::newRow("CacheTime, 70000") << 8 << 70000;
    }

    void numberAndTimeRanksOrderByValue()
    {
        QFETCH(int, col);
        QFETCH(int, rows);
        const viewer::ColumnKind kind = viewer::columnKind(col);
        widgets::StringGrid g;
        g.setColCount(10);
        g.setRowCount(rows + 1);
        g.setFixedRows(1);
        std::mt19937 rnd(31);
        std::vector<std::string> cells(std::size_t(rows) + 1);
        for (int r = 1; r <= rows; ++r) {
            std::string t;
            const unsigned pick = rnd() % 100;
            if (kind == viewer::ColumnKind::Number) {
                if (pick < 80)
                    t = std::to_string(rnd() % 5000);
                else if (pick < 85)
                    t = "00" + std::to_string(rnd() % 50);
                else if (pick < 88)
                    t = "-" + std::to_string(rnd() % 50);
                else if (pick < 91)
                    t = "10000000000";
                else if (pick < 95)
                    t = pick % 2 ? "n/a" : "—";
            } else {
                char b[40];
                std::snprintf(b, sizeof b, "2026-%02u-%02u %02u:%02u:%02u", unsigned(1 + rnd() % 12), unsigned(1 + rnd() % 28),
                              unsigned(rnd() % 24), unsigned(rnd() % 60), unsigned(rnd() % 2));
                t = b;
                if (pick >= 80 && pick < 88)
                    t = "Sun, 01 Mar 2026 10:00:0" + std::to_string(rnd() % 2) + " GMT";
                else if (pick >= 88 && pick < 92)
                    t = "soon";
                else if (pick >= 92 && pick < 95)
                    t = "2026-03-01T10:00:00";
            }
            cells[std::size_t(r)] = t;
            g.setCellBytes(col, r, t);
        }
        const std::vector<std::uint32_t> ranks = viewer::rankColumn(g, col, kind);
        // The definition: (class, value or bytes), dense.
        auto keyOf = [&](int r) {
            const std::string &t = cells[std::size_t(r)];
            const std::optional<std::int64_t> v = kind == viewer::ColumnKind::Number ? viewer::numberKey(t) : viewer::timeKey(t);
            const int cls = t.empty() ? 0 : v ? 1 : 2;
            return std::tuple<int, std::int64_t, std::string>(cls, cls == 1 ? *v : 0, cls == 2 ? t : std::string());
        };
        std::vector<int> order(static_cast<std::size_t>(rows));
        std::iota(order.begin(), order.end(), 1);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keyOf(a) < keyOf(b); });
        std::uint32_t rank = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i > 0 && keyOf(order[i - 1]) != keyOf(order[i]))
                ++rank;
            if (ranks[std::size_t(order[i])] != rank)
                QFAIL(qPrintable(QStringLiteral("row %1 (\"%2\"): rank %3, wanted %4")
                                     .arg(order[i])
                                     .arg(QString::fromStdString(cells[std::size_t(order[i])]))
                                     .arg(ranks[std::size_t(order[i])])
                                     .arg(rank)));
        }
    }

    // The order of a find's rows picked out of every row's kept order is the stable sort of those
    // rows, in both directions, with ties (a column of few texts, repeated texts, empty cells),
    // for the rows of a find (in grid order), every row, few rows, rows out of grid order and a
    // row given twice, and again after the column or the direction changed in between.
    void sortedRowsAreTheStableSortOfTheRowsGiven_data()
    {
        QTest::addColumn<int>("col");
        QTest::addColumn<QString>("rows");
        for (const int col : {1, 3}) {
            const QString name = col == 1 ? QStringLiteral("URLs, ") : QStringLiteral("few texts, ");
            QTest::newRow(qPrintable(name + "a find's rows")) << col << "found";
            QTest::newRow(qPrintable(name + "every row")) << col << "all";
            QTest::newRow(qPrintable(name + "few rows")) << col << "few";
            QTest::newRow(qPrintable(name + "out of grid order")) << col << "shuffled";
            QTest::newRow(qPrintable(name + "a row twice")) << col << "twice";
        }
    }

    void sortedRowsAreTheStableSortOfTheRowsGiven()
    {
        QFETCH(int, col);
        QFETCH(QString, rows);
        widgets::StringGrid g;
        const int n = 4000;
        g.setColCount(4);
        g.setRowCount(n + 1);
        g.setFixedRows(1);
        const std::vector<std::string> urls = realTexts(n, 2, 31u);
        for (int r = 1; r <= n; ++r) {
            g.setCellBytes(1, r, urls[static_cast<std::size_t>(r - 1)]);
            g.setCellBytes(3, r, r % 7 == 0 ? std::string() : r % 3 ? "image/png" : "text/html");
        }
        std::mt19937 rnd(5);
        std::vector<int> given;
        for (int r = 1; r <= n; ++r)
            if (rows == "all" || (rows == "few" ? rnd() % 40 == 0 : rnd() % 3 != 0))
                given.push_back(r);
        if (rows == "shuffled")
            std::shuffle(given.begin(), given.end(), rnd);
        if (rows == "twice")
            given.insert(given.begin() + 5, given[5]);
        viewer::SortKeys keys;
        for (const int other : {0, col}) {
            for (const bool descending : {false, true, false}) {
                // The kept order of another column, or of the other direction, is not reused.
                const std::vector<int> got = keys.sortedRows(g, other, given, descending);
                QCOMPARE(got, viewer::sortRows(given, keys.ranks(g, other), descending));
            }
        }
        const std::vector<std::uint32_t> &ranks = keys.ranks(g, col);
        const std::vector<int> got = keys.sortedRows(g, col, given, true);
        QCOMPARE(got.size(), given.size());
        for (std::size_t i = 1; i < got.size(); ++i) {
            const auto a = ranks[static_cast<std::size_t>(got[i - 1])], b = ranks[static_cast<std::size_t>(got[i])];
            QVERIFY(a >= b);
            // Ties in the order the rows were given.
            if (a == b)
                QVERIFY(std::find(given.begin(), given.end(), got[i - 1]) <= std::find(given.begin(), given.end(), got[i]));
        }
    }

    // The grid's reading of many rows of a column at once, which the find scans with, gives what
    // reading each cell gives, in every form the grid keeps a column in (a span a row, a
    // dictionary, numbers, times, a local path kept as the end of the full one), rows beyond
    // the grid included.
    void manyRowsOfAColumnReadAsEachCell()
    {
        widgets::StringGrid g;
        const int rows = 3000;
        g.setColCount(7);
        g.setRowCount(rows + 1);
        g.setFixedRows(1);
        std::mt19937 rnd(12);
        for (int r = 1; r <= rows; ++r) {
            const std::string url = realUrl(rnd, 3);
            g.setCellBytes(0, r, std::to_string(r * 7));
            g.setCellBytes(1, r, url);
            g.setCellBytes(2, r, r % 50 == 0 ? std::string("n/a") : std::to_string(rnd() % 100000));
            g.setCellBytes(3, r, r % 3 ? "image/png" : "text/html; charset=utf-8");
            g.setCellBytes(4, r, r % 11 == 0 ? std::string() : std::string("2026-01-0") + char('1' + r % 9) + " 10:00:00");
            const std::size_t slash = url.rfind('/');
            if (slash == std::string::npos || !g.gridModel()->setCellTail(6, r, 1, url.size() - slash))
                g.setCellBytes(6, r, slash == std::string::npos ? url : url.substr(slash));
        }
        std::vector<int> ask;
        for (int r = 0; r <= rows + 2; r += 1 + int(rnd() % 3))
            ask.push_back(r);
        ask.push_back(-1);
        const widgets::GridModel &m = *g.gridModel();
        std::vector<std::string_view> views(ask.size());
        std::vector<std::uint8_t> numbers(ask.size());
        int kept = 0;
        for (int c = 0; c < 7; ++c) {
            m.cellBytesOfRows(c, ask.data(), ask.size(), views.data(), numbers.data());
            for (std::size_t i = 0; i < ask.size(); ++i) {
                widgets::CellBuffer buffer;
                const std::string_view want = m.cellBytes(c, ask[i], buffer);
                if (numbers[i]) {
                    ++kept;
                    QVERIFY(views[i].empty());
                    QVERIFY(want.find_first_not_of("0123456789-: ") == std::string_view::npos);
                } else {
                    QCOMPARE(views[i], want);
                }
            }
        }
        QVERIFY(kept > 0);
    }

    // The find against its definition: a row holds the text when the shown text of one of its
    // cells, folded, holds the folded text. Cells of real URLs, in upper and lower case, with
    // the rare texts among them; a local path kept as the end of the full URL (the find passes
    // over a cell within one found clean), also where the full URL is not UTF-8 and its end is.
    void findMatchesTheFoldedShownTextsOnRealUrls()
    {
        std::vector<std::string> owned = realTexts(30000, 5, 23);
        std::mt19937 rnd(4);
        for (std::string &t : owned)
            if (rnd() % 5 == 0)
                t = QString::fromUtf8(t.c_str()).toUpper().toUtf8().toStdString();
        widgets::StringGrid g;
        const int rows = int(owned.size());
        g.setColCount(7);
        g.setRowCount(rows + 1);
        g.setFixedRows(1);
        for (int r = 1; r <= rows; ++r) {
            std::string path = owned[std::size_t(r - 1)];
            if (r % 101 == 0)
                path = "\xe0\xe1\xe2/новости";  // not UTF-8 as a whole, its end is
            g.setCellBytes(1, r, path);
            g.setCellBytes(0, r, std::to_string(r));
            g.setCellBytes(3, r, r % 2 ? "text/html; charset=utf-8" : "image/png");
            const std::size_t slash = path.rfind('/');
            if (slash != std::string::npos && slash > 0 &&
                !g.gridModel()->setCellTail(6, r, 1, path.size() - slash))
                g.setCellBytes(6, r, path.substr(slash));
        }
        viewer::FindIndex index;
        index.build(g);
        const QStringList needles = {QStringLiteral("новости"), QStringLiteral("НОВ"), QStringLiteral("ёлки"),
                                     QStringLiteral("Е"),       QStringLiteral("й"),   QStringLiteral("ї"),
                                     QStringLiteral("ѣ"),       QStringLiteral("index"), QStringLiteral("D0"),
                                     QStringLiteral("%d0%b"),   QStringLiteral("ß"),   QStringLiteral("«"),
                                     QStringLiteral("аб"),      QStringLiteral("/новости"), QStringLiteral("html;"),
                                     QStringLiteral("12"),      QStringLiteral("kelvin"),
                                     QStringLiteral("mes"),     QStringLiteral("q7z9")};
        for (const QString &needle : needles) {
            const std::string folded = viewer::FindIndex::fold(needle);
            std::vector<int> want;
            for (int r = 1; r <= rows; ++r)
                for (int c = 0; c < g.colCount(); ++c)
                    if (viewer::FindIndex::fold(widgets::GridModel::displayText(g.cellBytes(c, r))).find(folded) !=
                        std::string::npos) {
                        want.push_back(r);
                        break;
                    }
            QVERIFY2(!want.empty() || needle == QStringLiteral("q7z9"), qPrintable(needle));
            QCOMPARE(index.match(needle), want);
            std::vector<int> third, wantThird;
            for (int r = 1; r <= rows; r += 3)
                third.push_back(r);
            for (const int r : want)
                if (r % 3 == 1)
                    wantThird.push_back(r);
            QCOMPARE(index.match(needle, &third), wantThird);
        }
    }
};

QTEST_MAIN(ListRankTest)
#include "test_listrank.moc"
