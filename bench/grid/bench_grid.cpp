// Fills the grid as a listing of a million objects would (the row count raised once per page of
// 1,000, pages overlapping by one row, ten columns) and reports the grid's share of the time and
// memory, then the cost of painting at the end and back at the top, and of the next refresh's reset.
//   bench_grid [rows]
#include "../common/benchkit.h"
#include "gridmodel.h"
#include "stringgrid.h"

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using ostrelo::widgets::StringGrid;
using ostrelo::bench::Clock;
using ostrelo::bench::msSince;
using ostrelo::bench::residentBytes;

namespace {

// Texts shaped like a proxy cache listing: about 160 bytes per object over the ten columns.
void objectTexts(int i, std::vector<std::string> &f)
{
    const std::string n = std::to_string(i);
    // The caller must pass at least ten strings, as they are assigned by index. The path in column
    // 1 is built from the same host and file name as columns 5 and 6.
    f[0] = std::to_string(100000 + i);
    f[1] = "http://www.example" + std::to_string(i % 97) + ".com/static/img/item_" + n + ".png";
    f[2] = std::to_string(1000 + (i * 37) % 90000);
    f[3] = (i % 3) ? "image/png" : "text/html; charset=utf-8";
    f[4] = (i % 3) ? "I" : "T";
    f[5] = "www.example" + std::to_string(i % 97) + ".com";
    f[6] = "/static/img/item_" + n + ".png";
    f[7] = "user" + std::to_string(i % 50);
    f[8] = "2024-05-17 10:" + std::to_string(10 + i % 50) + ":00";
    // The minutes run from 10 to 59, so they have two digits without padding.
    f[9] = "Fri, 17 May 2024 08:00:00 GMT";
}

}  // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin when the application object is made, so the default must be set
    // before that; a value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int total = argc > 1 ? std::atoi(argv[1]) : 1000000;

    StringGrid grid;
    grid.resize(900, 600);
    grid.show();
    QApplication::processEvents();

    const char *headers[] = {"Handle", "Путь", "Размер", "Контент", "ContTypeTags",
                             "Host", "LocPath", "User", "CacheTime", "LastModif"};
    const int widths[] = {100, 300, 60, 100, 60, 150, 250, 250, 120, 120};
    // Leaves the heading in row 0 and one empty row below it, by the same three calls that are
    // timed as the reset at the end.
    grid.setRowCount(1);
    grid.setRowCount(2);
    grid.setFixedRows(1);
    grid.setColCount(10);
    for (int c = 0; c < 10; ++c) {
        grid.setCellBytes(c, 0, headers[c]);
        grid.setColWidth(c, widths[c]);
    }
    QApplication::processEvents();

    // Taken once the window is shown and the headings are set, so that starting Qt is not counted
    // as growth.
    const long rssBefore = residentBytes();
    // One buffer serves all pages, so the source texts add about a page's worth to the resident
    // growth, however many rows are filled.
    std::vector<std::vector<std::string>> page(1000, std::vector<std::string>(10));
    double fillMs = 0;
    double rowCountMs = 0;
    long textBytes = 0;
    int pageStart = 0;
    int objects = 0;
    while (objects < total) {
        // Later pages repeat one row, hence the extra one. For 2,500 objects the pages hold 1,000,
        // 1,000 and 502 rows, starting at objects 0, 999 and 1,998.
        const int n = std::min(1000, total - objects + (pageStart > 0 ? 1 : 0));
        for (int i = 0; i < n; ++i) {
            // The texts are made before the clock starts, so fillMs holds the grid's calls alone.
            objectTexts(pageStart + i, page[size_t(i)]);
            for (const std::string &s : page[size_t(i)])
                textBytes += long(s.size());
        }
        auto t = Clock::now();
        // The extra row is the heading. The time of this call goes into both sums, so the row
        // count is a part of the fill and not an addition to it.
        grid.setRowCount(n + pageStart + 1);
        rowCountMs += msSince(t);
        fillMs += msSince(t);
        t = Clock::now();
        // As the listing writes a page: quietly, then the page's rows named at once.
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 10; ++c)
                grid.setCellBytesQuietly(c, pageStart + i + 1, page[size_t(i)][size_t(c)]);
        // Object i sits in row i + 1, and both ends are included: the second page names rows 1,000
        // to 1,999, of which row 1,000 was also the last of the first page.
        grid.rowsWritten(pageStart + 1, pageStart + n);
        fillMs += msSince(t);
        objects = pageStart + n;
        pageStart += n - 1;
        if (n < 999)
            break;
    }
    const int rows = grid.rowCount() - 1;
    // Memory is read before any painting of the filled grid, so what painting allocates stays out
    // of the growth.
    const long rssAfter = residentBytes();
    const std::size_t storage = grid.gridModel()->storageBytes();

    auto t = Clock::now();
    // Events posted during the fill are handled here, so the first paint also bears the work the
    // view put off.
    QApplication::processEvents();
    // repaint() draws before it returns, where update() would only post a request and the clock
    // would miss the drawing.
    grid.viewport()->repaint();
    const double firstPaintMs = msSince(t);
    t = Clock::now();
    grid.scrollToBottom();
    grid.viewport()->repaint();
    const double endPaintMs = msSince(t);
    t = Clock::now();
    grid.scrollToTop();
    grid.viewport()->repaint();
    const double topPaintMs = msSince(t);

    t = Clock::now();
    grid.setRowCount(1);
    grid.setRowCount(2);
    grid.setFixedRows(1);
    // Stops before the events are processed, so the reset counts only the three calls and not the
    // work they leave for later.
    const double resetMs = msSince(t);
    QApplication::processEvents();

    std::printf("rows                       %d\n", rows);
    std::printf("fill                       %.1f ms, %.3f us/row\n", fillMs, fillMs * 1000.0 / rows);
    std::printf("  of which row count       %.1f ms (%d pages)\n", rowCountMs, (rows + 998) / 999);
    std::printf("cell text                  %.1f B/row\n", double(textBytes) / rows);
    std::printf("cell storage               %.1f B/row\n", double(storage) / rows);
    std::printf("resident growth            %.1f B/row (storage + view)\n", double(rssAfter - rssBefore) / rows);
    std::printf("first paint                %.2f ms\n", firstPaintMs);
    std::printf("scroll to end and paint    %.2f ms\n", endPaintMs);
    std::printf("scroll to top and paint    %.2f ms\n", topPaintMs);
    std::printf("refresh reset              %.2f ms\n", resetMs);
    std::printf("storage after reset        %zu B\n", grid.gridModel()->storageBytes());
    return 0;
}
