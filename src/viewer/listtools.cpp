/*
 * Adds sorting, finding, status totals, copying, exporting and bulk deletion to the object grid of
 * the main window. The sort column and the find text are the state; applyView turns them into the
 * row order the grid shows, and export and delete act on that order. Sort ranks, find index and
 * totals are kept between calls and dropped when the model's rows or columns change. A listing
 * calls listingStarts, listingAnnounced, pageListed after its pages and at last listingEnds; until
 * then the grid's change signals are ignored.
 */
#include "listtools.h"

#include "accessibility.h"
#include "adminprotocol.h"
#include "automation/automation.h"
#include "desktop.h"
#include "dzurl.h"
#include "errorbox.h"
#include "files/wholefile.h"
#include "gridmodel.h"
#include "listing.h"
#include "listtotals.h"
#include "progressdialog.h"
#include "stringgrid.h"
#include "text/rowtext.h"
#include "text/utf.h"
#include "tfmain.h"
#include "xml/xmldocument.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include <unistd.h>

namespace ostrelo::viewer {
namespace {

using text::appendCsvField;
using text::appendJsonString;

// Until a listing has run this long, it shows no progress.
int g_progressDelayMs = 500;
// How often a shown listing progress is updated: each update lets the event loop run, which lays
// out and paints the growing grid, so it is done a few times a second rather than every page.
int g_progressIntervalMs = 100;

// The names of the listing's attributes, one a column: the keys of an exported JSON line.
constexpr const auto &kAttributeNames = protocol::kAttributeNames;

// A page holds up to kPageSpan + 1 objects and the next one begins on its last: a listing of n
// objects takes n / kPageSpan + 1 pages.
int pagesFor(std::int64_t objects)
{
    // The cap of 2^30 keeps the cast to int in range for a huge count. No objects still make one
    // page, and an exact multiple of the span takes one more page than the plain quotient.
    return static_cast<int>(std::min<std::int64_t>(objects / listing::kPageSpan + 1, 1 << 30));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rows and files

int removeGridRows(widgets::StringGrid &grid, const std::vector<int> &rows)
{
    // With nothing to remove, the order shown and the cursor stay as they are; the code below
    // would drop that order through showAllRows.
    if (rows.empty())
        return 0;
    grid.showAllRows();
    const int first = grid.fixedRows();
    const int count = grid.rowCount();
    const int cols = grid.colCount();
    // One mark per grid row: the given rows may come in any order, a duplicate is counted once,
    // and a fixed row or a number past the end is ignored.
    std::vector<char> drop(static_cast<std::size_t>(count), 0);
    for (const int r : rows)
        if (r >= first && r < count)
            drop[static_cast<std::size_t>(r)] = 1;
    const int cursorRow = grid.currentRow(), cursorCol = grid.currentCol();
    int cursorTo = -1;
    // The kept rows are moved up in place. As to never passes from, a row is read before anything
    // overwrites it. With rows 1 to 5 and 2 and 4 dropped, row 3 goes to 2 and row 5 to 3, and to
    // ends at 4.
    int to = first;
    std::string cell;
    for (int from = first; from < count; ++from) {
        if (drop[static_cast<std::size_t>(from)])
            continue;
        // The cursor's new row number is noted as its row is passed; it stays -1 when that row is
        // among the dropped ones.
        if (from == cursorRow)
            cursorTo = to;
        if (to != from)
            for (int c = 0; c < cols; ++c) {
                // A copy: the write may move the bytes it reads.
                cell.assign(grid.cellBytes(c, from));
                grid.setCellBytes(c, to, cell);
            }
        ++to;
    }
    // Since to began at the first data row, it now counts the fixed rows too and is the new row
    // count as it stands: 6 rows less 4 makes 2 removed.
    const int removed = count - to;
    // No data row left: the header stays, over no row.
    grid.setRowCount(to);
    // The cursor follows its object when it stays, else keeps its row number; the select-cell
    // event lets the detail panel show what the cursor is on now.
    if (grid.rowCount() == grid.fixedRows())
        return removed;
    // The clamp needs at least one data row, which the return above ensures. If the cursor was on
    // row 5 and rows 4 and 5 of 1 to 5 went, the row count is 4 and the cursor lands on row 3.
    const int row = cursorTo >= 0 ? cursorTo : std::clamp(cursorRow, grid.fixedRows(), grid.rowCount() - 1);
    grid.moveCursorTo(cursorCol, row);
    return removed;
}

// The part after the last dot decides, in either case of letters: "cache.JSONL" gives JSON lines.
// Any other suffix, or none, gives CSV.
ExportFormat exportFormatFor(const QString &fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("jsonl") || suffix == QLatin1String("json") || suffix == QLatin1String("ndjson"))
        return ExportFormat::JsonLines;
    return ExportFormat::Csv;
}

// Writes the rows in the order given, so a sorted or narrowed view is exported as it is seen. It
// returns false only when the user stopped it; a failed write is thrown as a runtime_error that
// names the file.
bool exportRows(const widgets::StringGrid &grid, const std::vector<int> &rows, const QString &fileName,
                ExportFormat format, widgets::Progress *progress)
{
    // Holding the columns to ten also bounds the index into kAttributeNames at 9.
    const int cols = std::min(grid.colCount(), 10);
    bool stopped = false;
    // The file is written whole or not at all, as every file the window writes; the writer may
    // start the content again on a fresh descriptor.
    auto produce = [&](int fd) {
        // The buffers belong to one run of produce, so a second run on a fresh descriptor does not
        // begin with leftovers of the first.
        std::string out, scratch;
        out.reserve(1 << 20);
        auto flush = [&] {
            const char *p = out.data();
            std::size_t left = out.size();
            while (left > 0) {
                // write may take fewer bytes than asked for, so the loop goes on from where it
                // stopped. A call interrupted by a signal is repeated; any other error ends the
                // content with errno still set by write.
                const ssize_t n = ::write(fd, p, left);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return false;
                }
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            out.clear();
            return true;
        };
        if (format == ExportFormat::Csv) {
            for (int c = 0; c < cols; ++c) {
                if (c)
                    out.push_back(',');
                // The heading line takes the texts of grid row 0, or the attribute names when the
                // grid has no fixed row. JSON lines need no heading, as each line carries the
                // names as its keys.
                appendCsvField(out, grid.fixedRows() > 0 ? grid.cellBytes(c, 0) : std::string_view(kAttributeNames[c]),
                               scratch);
            }
            out += "\r\n";
        }
        if (progress)
            progress->setMaximum(static_cast<std::int64_t>(rows.size()));
        widgets::CellBuffer cellBuffer;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const int r = rows[i];
            if (format == ExportFormat::Csv) {
                for (int c = 0; c < cols; ++c) {
                    if (c)
                        out.push_back(',');
                    appendCsvField(out, grid.cellBytes(c, r, cellBuffer), scratch);
                }
                out += "\r\n";
            } else {
                out.push_back('{');
                for (int c = 0; c < cols; ++c) {
                    if (c)
                        out.push_back(',');
                    out.push_back('"');
                    // The names go in without escaping, unlike the cells, so they must hold no
                    // quote, backslash or control character.
                    out += kAttributeNames[c];
                    out += "\":";
                    appendJsonString(out, grid.cellBytes(c, r, cellBuffer), scratch);
                }
                out += "}\n";
            }
            // The text goes out in pieces of about 1 MiB. The test comes after a whole row, so a
            // piece can be longer than that by up to one row.
            if (out.size() >= (1 << 20) && !flush())
                return false;
            // Progress and the stop request are looked at once in 8192 rows, so a shorter export
            // runs through without either.
            if (progress && (i + 1) % 8192 == 0) {
                progress->setValue(static_cast<std::int64_t>(i + 1),
                                   QStringLiteral("Записано строк: %1 из %2")
                                       .arg(groupedNumber(static_cast<std::int64_t>(i + 1)),
                                            groupedNumber(static_cast<std::int64_t>(rows.size()))));
                if (progress->stopRequested()) {
                    // Returning false makes the write fail like an error would; this flag is how
                    // the catch below tells the user's stop from a real failure.
                    stopped = true;
                    errno = ECANCELED;
                    return false;
                }
            }
        }
        return flush();
    };
    try {
        platform::writeWholeFile(fileName.toStdString(), platform::FileAccess::Shared, platform::IfExists::Replace,
                                 produce);
    } catch (const platform::WriteFailure &e) {
        if (stopped)
            return false;
        throw std::runtime_error("Не удалось записать файл " + fileName.toStdString() + ": " + e.what());
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The window's additions

ListTools::ListTools(TFMain &w) : QObject(&w), m_w(w), m_grid(*w.StringGrid1)
{
    setObjectName(QStringLiteral("ListTools"));

    // The find bar: under the grid, above the detail panel, hidden until Ctrl+F.
    FindBar = new QFrame(w.TabSheet1);
    FindBar->setObjectName(QStringLiteral("FindBar"));
    FindBar->setFrameShape(QFrame::Panel);
    FindBar->setFrameShadow(QFrame::Raised);
    auto *bar = new QHBoxLayout(FindBar);
    bar->setContentsMargins(6, 2, 6, 2);
    FindLabel = new QLabel(QStringLiteral("Найти:"), FindBar);
    FindLabel->setObjectName(QStringLiteral("FindLabel"));
    FindText = new QLineEdit(FindBar);
    FindText->setObjectName(QStringLiteral("FindText"));
    FindText->setAccessibleName(QStringLiteral("Найти в списке"));
    FindText->setClearButtonEnabled(true);
    FindLabel->setBuddy(FindText);
    // What was found is what one exports or deletes: the bar carries those commands too.
    FindExport = new QPushButton(QStringLiteral("Экспорт..."), FindBar);
    FindExport->setObjectName(QStringLiteral("FindExport"));
    FindExport->setAccessibleName(QStringLiteral("Экспорт списка"));
    // In a dialog, Enter pressed in the edit would otherwise click an auto-default button; the
    // delete and close buttons are set the same way.
    FindExport->setAutoDefault(false);
    FindDelete = new QPushButton(QStringLiteral("Удалить показанные..."), FindBar);
    FindDelete->setObjectName(QStringLiteral("FindDelete"));
    FindDelete->setAccessibleName(QStringLiteral("Удалить все показанные"));
    FindDelete->setAutoDefault(false);
    FindClose = new QPushButton(QStringLiteral("Закрыть"), FindBar);
    FindClose->setObjectName(QStringLiteral("FindClose"));
    FindClose->setAccessibleName(QStringLiteral("Закрыть поиск"));
    FindClose->setAutoDefault(false);
    bar->addWidget(FindLabel);
    bar->addWidget(FindText, 1);
    bar->addWidget(FindExport);
    bar->addWidget(FindDelete);
    bar->addWidget(FindClose);
    // The edit gives way first: every caption is shown whole.
    for (QPushButton *b : {FindExport, FindDelete, FindClose})
        b->setMinimumWidth(b->sizeHint().width());
    FindBar->setVisible(false);
    // The index after the grid's own puts the bar directly beneath it: with the grid at 2, the bar
    // goes in at 3.
    if (auto *tab = qobject_cast<QBoxLayout *>(w.TabSheet1->layout()))
        tab->insertWidget(tab->indexOf(w.StringGrid1) + 1, FindBar);
    FindText->installEventFilter(this);

    // The status line: the window's bottom, under the tabs.
    StatusLine = new QLabel(&w);
    StatusLine->setObjectName(QStringLiteral("StatusLine"));
    StatusLine->setFrameShape(QFrame::StyledPanel);
    StatusLine->setFrameShadow(QFrame::Sunken);
    StatusLine->setContentsMargins(4, 0, 4, 0);
    StatusLine->setFixedHeight(19);
    widgets::setAccessibleValueLabel(StatusLine, QStringLiteral("Итоги списка"));
    if (auto *main = qobject_cast<QBoxLayout *>(w.layout()))
        main->addWidget(StatusLine);

    mFind = new QAction(QStringLiteral("Найти в списке"), w.TabSheet1);
    mFind->setObjectName(QStringLiteral("mFind"));
    mFind->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    // The shortcut works while the focus is on the tab sheet or anything inside it, the grid and
    // the find edit included, but not on another tab.
    mFind->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    w.TabSheet1->addAction(mFind);

    QMenu *menu = w.PopupMenu1;
    N7 = menu->addSeparator();
    N7->setObjectName(QStringLiteral("N7"));
    mCopyUrl = menu->addAction(QStringLiteral("Копировать адрес"));
    mCopyUrl->setObjectName(QStringLiteral("mCopyUrl"));
    mCopyUrl->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    // This shortcut fires only for a widget that has the focus and carries the action, hence the
    // addAction on the grid below. Ctrl+C in the find edit goes on copying the edit's own text.
    mCopyUrl->setShortcutContext(Qt::WidgetShortcut);
    m_grid.addAction(mCopyUrl);
    mExport = menu->addAction(QStringLiteral("Экспорт списка..."));
    mExport->setObjectName(QStringLiteral("mExport"));
    mDeleteShown = menu->addAction(QStringLiteral("Удалить все показанные..."));
    mDeleteShown->setObjectName(QStringLiteral("mDeleteShown"));

    // Qt does not support exceptions that leave a slot, so the user's commands are run through
    // widgets::guarded.
    auto guard = [](auto f) { return [f] { widgets::guarded(f); }; };
    connect(mFind, &QAction::triggered, this, guard([this] { openFind(); }));
    connect(mCopyUrl, &QAction::triggered, this, guard([this] { copyUrl(); }));
    connect(mExport, &QAction::triggered, this, guard([this] { exportList(); }));
    connect(mDeleteShown, &QAction::triggered, this, guard([this] { deleteShown(); }));
    connect(FindClose, &QPushButton::clicked, this, guard([this] { closeFind(); }));
    connect(FindExport, &QPushButton::clicked, this, guard([this] { exportList(); }));
    connect(FindDelete, &QPushButton::clicked, this, guard([this] { deleteShown(); }));
    connect(FindText, &QLineEdit::textChanged, this, [this](const QString &t) { widgets::guarded([&] { setFindText(t); }); });
    connect(&m_grid, &widgets::StringGrid::headerClicked, this, [this](int col) { widgets::guarded([&] { sortBy(col); }); });
    QAbstractItemModel *model = m_grid.gridModel();
    // These signals tell that rows or columns came or went, after which row numbers kept here no
    // longer fit. A rewrite of cell texts alone is not among them, so code that does just that has
    // to drop the kept ranks, index and totals itself. modelReset has another signature and is
    // connected apart.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved,
                        &QAbstractItemModel::columnsInserted, &QAbstractItemModel::columnsRemoved})
        connect(model, signal, this, [this] { gridChangedElsewhere(); });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { gridChangedElsewhere(); });
    updateStatus();
}

ListTools::~ListTools() = default;

void ListTools::setListingProgressDelay(int ms)
{
    // The value is shared by all windows and read at each page until the progress is open. With 0,
    // the progress opens at the first page that is not the last.
    g_progressDelayMs = ms;
}

void ListTools::setListingProgressInterval(int ms)
{
    // Also shared by all windows. With 0, every page updates the progress and so lets events run.
    g_progressIntervalMs = ms;
}

bool ListTools::eventFilter(QObject *watched, QEvent *event)
{
    // Escape is taken before the edit sees it, and true ends its handling, so it closes the bar
    // and does nothing more, such as closing a dialog around it.
    if (watched == FindText && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        widgets::guarded([this] { closeFind(); });
        return true;
    }
    return QObject::eventFilter(watched, event);
}

std::vector<int> ListTools::allRows() const
{
    std::vector<int> rows;
    const int first = m_grid.fixedRows();
    // Row numbers here count the fixed rows: one header and three objects give 1, 2, 3. The max
    // keeps the size from going negative before its cast to unsigned.
    rows.reserve(static_cast<std::size_t>(std::max(m_grid.rowCount() - first, 0)));
    for (int r = first; r < m_grid.rowCount(); ++r)
        rows.push_back(r);
    return rows;
}

std::vector<int> ListTools::shownRows() const
{
    // Without a reordering, positions and grid rows run alike. Otherwise shownRowAt maps each
    // position to its grid row, so the result is in the order seen on screen.
    if (!m_grid.rowsReordered())
        return allRows();
    std::vector<int> rows(static_cast<std::size_t>(m_grid.shownRowCount()));
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = m_grid.shownRowAt(static_cast<int>(i));
    return rows;
}

std::int64_t ListTools::sizeOf(const std::vector<int> &rows) const
{
    std::int64_t total = 0;
    widgets::CellBuffer buffer;
    const widgets::GridModel &model = *m_grid.gridModel();
    // The sizes are the server's texts: their sum stops at the largest number rather than wrap.
    auto add = [&](std::int64_t v) {
        // The comparison subtracts because the sum itself could overflow. With total 5 below the
        // maximum, adding 10 gives the maximum and adding 3 stops 2 below it. This relies on v not
        // being negative, which both callers below check.
        total = v > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                      : total + v;
    };
    for (const int r : rows) {
        // A size the grid keeps as a number is read as one; any other text is parsed.
        if (const std::int64_t kept = model.cellDecimal(2, r); kept >= 0)
            add(kept);
        else if (const auto v = numberKey(m_grid.cellBytes(2, r, buffer)); v && *v > 0)
            add(*v);
    }
    return total;
}

void ListTools::applyView()
{
    // While this is set, gridChangedElsewhere and selectionChanged return at once, so the changes
    // made here do not drop the kept data or queue another applyView. The former value comes back
    // at the end, which keeps it true within deleteRows.
    const QScopedValueRollback<bool> reshaping(m_reshaping, true);
    std::vector<int> rows;
    const bool finding = m_findOpen && !m_findText.isEmpty();
    if (finding) {
        // closeFind and a changed grid clear the index, so a find may have to build it anew.
        if (!m_index.built())
            m_index.build(m_grid);
        // Typing on only narrows: a row with the longer text holds the shorter one.
        const bool narrows = !m_foundFor.isEmpty() &&
                             FindIndex::fold(m_findText).find(FindIndex::fold(m_foundFor)) != std::string::npos;
        // Going from "ab" to "abc" searches just the rows already found; going back to "ab"
        // searches them all. That holds only while m_found and m_foundFor belong together and to
        // the present grid, so they are cleared as a pair wherever the grid changes.
        m_found = narrows ? m_index.match(m_findText, &m_found) : m_index.match(m_findText);
        m_foundFor = m_findText;
        rows = m_found;
    } else {
        m_found.clear();
        m_foundFor.clear();
    }
    // The sorted column may have gone with a change of the columns; the rows then return to the
    // grid's own order.
    if (m_sortCol >= m_grid.colCount())
        m_sortCol = -1;
    if (m_sortCol >= 0) {
        // A find has already filled rows; without one, the sort needs every data row as its input.
        if (!finding)
            rows = allRows();
        rows = m_keys.sortedRows(m_grid, m_sortCol, rows, m_descending);
    }
    if (!finding && m_sortCol < 0)
        m_grid.showAllRows();
    else
        m_grid.setShownRows(std::move(rows));
    m_grid.setSortIndicator(m_sortCol, m_descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    // The cursor stays on its object; when the find hides it, it goes to the first row shown.
    // When the find hides every row, nothing is there to act on until rows are shown again.
    const bool noneShown = finding && m_grid.shownRowCount() == 0;
    if (noneShown) {
        m_w.ShowNoObject();
    } else if (!m_grid.isRowShown(m_grid.currentRow()) && m_grid.shownRowCount() > 0) {
        m_grid.moveCursorTo(m_grid.currentCol(), m_grid.shownRowAt(0));
    } else if (m_noneShown && m_grid.isRowShown(m_grid.currentRow())) {
        // The cursor stays in place: the call is made for its select-cell event, so that the
        // detail panel shows the object again after an earlier ShowNoObject.
        m_grid.moveCursorTo(m_grid.currentCol(), m_grid.currentRow());
    }
    // m_noneShown still tells of the previous view here. The buttons are set again only on the way
    // from no row to some, not at each change of view.
    if (m_noneShown && !noneShown)
        m_w.EnabledBtn(m_w.hasObjectRow());
    m_noneShown = noneShown;
    updateStatus();
}

void ListTools::gridChangedElsewhere()
{
    // The code that sets either flag brings the status up to date itself when its work is done.
    if (m_reshaping || m_listing)
        return;
    // This is done at every signal, even with a redo pending, since something run in between may
    // have filled the kept data from a half-changed grid.
    m_keys.clear();
    m_totalsKnown = false;
    m_index.clear();
    m_found.clear();
    m_foundFor.clear();
    // A command that inserts 50 rows one by one sends 50 signals but leads to one applyView.
    if (m_redoPending)
        return;
    // Once the command that changed the grid has ended: the grid is whole again by then.
    m_redoPending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the view is applied, so that a change from then on can queue the next
        // redo.
        m_redoPending = false;
        widgets::guarded([this] { applyView(); });
    });
}

void ListTools::updateStatus()
{
    // The totals of the whole list are kept, so a change of selection or view does not read every
    // row again. Whoever changes the rows must set m_totalsKnown to false.
    if (!m_totalsKnown) {
        m_totalObjects = 0;
        const widgets::GridModel &model = *m_grid.gridModel();
        // A row counts as an object when its first cell has text. A grid with one blank data row
        // thus has 0 objects, and the commands below are disabled.
        for (int r = m_grid.fixedRows(); r < m_grid.rowCount(); ++r)
            if (!model.isCellEmpty(0, r))
                ++m_totalObjects;
        m_totalBytes = sizeOf(allRows());
        m_totalsKnown = true;
    }
    const std::int64_t objects = m_totalObjects;
    // A sort alone also reorders the rows but hides none, so the counts are compared: 12 rows
    // shown of 5000 add the "показано" part, 5000 of 5000 do not.
    const bool hidden = m_grid.rowsReordered() && m_grid.shownRowCount() != m_grid.rowCount() - m_grid.fixedRows();
    QString text = totalsText(objects, m_totalBytes);
    if (!m_source.isEmpty())
        text = m_source + QStringLiteral(": ") + text;
    if (hidden) {
        const std::vector<int> shown = shownRows();
        text += QStringLiteral("; показано: ") + totalsText(static_cast<std::int64_t>(shown.size()), sizeOf(shown));
    }
    // A single selected row is no more than the cursor's place, so the selection is totalled from
    // two rows on.
    if (const std::vector<int> selected = m_grid.selectedRows(); selected.size() > 1)
        text += QStringLiteral("; выделено: ") + totalsText(static_cast<std::int64_t>(selected.size()), sizeOf(selected));
    if (m_stopped)
        text += QStringLiteral("; загрузка списка остановлена");
    StatusLine->setText(text);
    widgets::announceValueLabel(StatusLine);
    const bool any = m_grid.shownRowCount() > 0 && objects > 0;
    mExport->setEnabled(any);
    mDeleteShown->setEnabled(any);
    FindExport->setEnabled(any);
    FindDelete->setEnabled(any);
}

void ListTools::selectionChanged()
{
    // During a listing or a reshaping, selections can change many times; listingEnds and applyView
    // update the status once at their end.
    if (!m_listing && !m_reshaping)
        updateStatus();
}

// ---------------------------------------------------------------------------------------------
// Listing

void ListTools::listingStarts()
{
    const QScopedValueRollback<bool> reshaping(m_reshaping, true);
    // This outlasts the call and is cleared only by listingEnds. That call must follow also when a
    // listing fails, or later grid changes would go unnoticed.
    m_listing = true;
    m_stopped = false;
    m_noneShown = false;
    m_progress.reset();
    m_findOpen = false;
    FindBar->setVisible(false);
    {
        // Unblocked, the clear would reach setFindText while m_findText still holds the old text;
        // as m_findOpen is already false, that would open the bar again and apply a view in the
        // middle of the reset.
        const QSignalBlocker quiet(FindText);
        FindText->clear();
    }
    m_findText.clear();
    m_found.clear();
    m_foundFor.clear();
    m_sortCol = -1;
    m_descending = false;
    m_keys.clear();
    m_totalsKnown = false;
    m_index.clear();
    m_grid.showAllRows();
    m_grid.setSortIndicator(-1, Qt::AscendingOrder);
    m_announced = 0;
    m_pagesAnnounced = 0;
    m_listingTime.start();
}

void ListTools::listingAnnounced(std::int64_t totalItems)
{
    // A negative total is taken as none, which makes one page; the progress then has no further
    // page to wait for and does not open.
    m_announced = std::max<std::int64_t>(totalItems, 0);
    m_pagesAnnounced = pagesFor(m_announced);
}

bool ListTools::pageListed(int pagesDone, int rowsListed)
{
    // The progress opens only if pages remain: after page 3 of 3 it would merely flash. Before
    // listingAnnounced the page count is 0, so it stays closed then too.
    if (!m_progress && pagesDone < m_pagesAnnounced && m_listingTime.elapsed() >= g_progressDelayMs) {
        m_progress = widgets::makeProgress(&m_w, QStringLiteral("Загрузка списка"));
        m_progress->setMaximum(m_pagesAnnounced);
        m_progress->show();
        // An invalid timer makes the test below pass at once, so a newly opened progress gets its
        // text without waiting for the interval.
        m_progressUpdate.invalidate();
    }
    if (!m_progress)
        return true;
    // Between updates the page is only counted: no event runs, so the grid is neither laid out
    // nor painted; "Стоп" can only be pressed while events run, at an update.
    if (!m_progressUpdate.isValid() || m_progressUpdate.elapsed() >= g_progressIntervalMs) {
        // The floor of a millisecond avoids a division by zero. 3000 rows after 1500 ms show as
        // 2000 a second.
        const double seconds = std::max<double>(static_cast<double>(m_listingTime.elapsed()) / 1000.0, 0.001);
        m_progress->setValue(pagesDone, QStringLiteral("Страниц: %1 из %2; объектов в секунду: %3")
                                            .arg(groupedNumber(pagesDone), groupedNumber(m_pagesAnnounced),
                                                 groupedNumber(static_cast<std::int64_t>(rowsListed / seconds))));
        m_progressUpdate.start();
    }
    // Asked at every page, not just at an update. False tells the listing to end early, and
    // m_stopped keeps the notice in the status line until the next listing starts.
    if (m_progress->stopRequested()) {
        m_stopped = true;
        return false;
    }
    return true;
}

void ListTools::listingEnds()
{
    // The progress is closed first; updateStatus then counts the totals that listingStarts
    // dropped, over the finished list or the part that was loaded.
    m_progress.reset();
    m_listing = false;
    updateStatus();
}

// ---------------------------------------------------------------------------------------------
// Sort and find

void ListTools::sortBy(int col)
{
    if (col < 0 || col >= m_grid.colCount())
        return;
    // Clicks on A, A and B give A ascending, A descending, B ascending.
    if (col == m_sortCol) {
        m_descending = !m_descending;
    } else {
        m_sortCol = col;
        m_descending = false;
    }
    applyView();
}

void ListTools::openFind()
{
    if (!m_findOpen) {
        m_findOpen = true;
        FindBar->setVisible(true);
        // The find searches the grid's own cells: nothing to make beforehand.
        m_index.build(m_grid);
    }
    // With the bar already open, Ctrl+F just returns to the edit with its text selected, so that
    // typing replaces the old search.
    FindText->setFocus(Qt::ShortcutFocusReason);
    FindText->selectAll();
}

void ListTools::closeFind()
{
    // Read before the text is cleared: if nothing was searched for, no row is hidden and the view
    // needs no rebuilding.
    const bool wasFinding = !m_findText.isEmpty();
    m_findOpen = false;
    FindBar->setVisible(false);
    {
        // The signal would come back through setFindText and open the bar that is being closed.
        const QSignalBlocker quiet(FindText);
        FindText->clear();
    }
    m_findText.clear();
    m_index.clear();
    // The sort column is left alone, so the full list comes back in the order it was sorted in.
    if (wasFinding)
        applyView();
    m_grid.setFocus(Qt::OtherFocusReason);
}

void ListTools::setFindText(const QString &text)
{
    // The edit's textChanged and direct callers both come through here; a text that is already in
    // force changes nothing.
    if (text == m_findText)
        return;
    if (!m_findOpen)
        openFind();
    // True only for a direct caller, as the edit already holds what it has just signalled. The
    // block keeps setText from calling this method a second time.
    if (FindText->text() != text) {
        const QSignalBlocker quiet(FindText);
        FindText->setText(text);
    }
    m_findText = text;
    applyView();
}

// ---------------------------------------------------------------------------------------------
// Copy, export, delete

void ListTools::copyUrl()
{
    const int row = m_grid.currentRow();
    // When a find hides every row, the cursor still has a row number, but of an object that is not
    // on screen, so nothing is copied.
    if (!m_grid.isRowShown(row))
        return;
    const QString url = m_grid.cell(1, row);
    if (!url.isEmpty())
        QGuiApplication::clipboard()->setText(url);
}

void ListTools::exportList()
{
    const std::vector<int> rows = shownRows();
    widgets::SaveDialog dialog;
    dialog.DefaultExt = QStringLiteral(".csv");
    dialog.InitialDir = m_w.TempDir->text();
    dialog.Filter = QStringLiteral("CSV (*.csv)|*.csv|JSON lines (*.jsonl)|*.jsonl");
    dialog.FileName = QStringLiteral("cache.csv");
    if (!dialog.Execute(&m_w))
        return;
    std::unique_ptr<widgets::Progress> progress = widgets::makeProgress(&m_w, QStringLiteral("Экспорт списка"));
    // A short export opens no window, yet exportRows gets the progress object either way.
    if (rows.size() >= 20000)
        progress->show();
    if (!exportRows(m_grid, rows, dialog.FileName, exportFormatFor(dialog.FileName), progress.get()))
        widgets::showInformation(QStringLiteral("Экспорт остановлен: файл %1 не записан.").arg(dialog.FileName));
}

void ListTools::deleteShown()
{
    // The candidates are the rows the find leaves on screen, whatever is selected among them.
    deleteRows(shownRows());
}

void ListTools::deleteRows(const std::vector<int> &candidates)
{
    std::vector<int> rows;
    widgets::CellBuffer buffer;
    // Rows without a handle are no objects; they are left out before the count and size are put to
    // the user. This is the same test that updateStatus counts by.
    for (const int r : candidates)
        if (!m_grid.cellBytes(0, r, buffer).empty())
            rows.push_back(r);
    if (rows.empty())
        return;
    const auto count = static_cast<std::int64_t>(rows.size());
    QString text = QStringLiteral("Удалить с сервера %1 общим размером %2?\n")
                       .arg(objectCount(count), sizeText(sizeOf(rows)));
    // Of 12 rows, the question names the first 10 addresses and then says that 2 more follow.
    for (std::size_t i = 0; i < rows.size() && i < 10; ++i)
        text += QLatin1Char('\n') + m_grid.cell(1, rows[i]);
    if (rows.size() > 10)
        text += QStringLiteral("\n… и ещё %1").arg(objectCount(count - 10));
    // Any answer but the first button, "Удалить", ends here with nothing sent to the server.
    if (widgets::askQuestion(&m_w, text, {QStringLiteral("Удалить"), QStringLiteral("Отмена")}, 1, 1) != 0)
        return;

    std::unique_ptr<widgets::Progress> progress = widgets::makeProgress(&m_w, QStringLiteral("Удаление объектов"));
    progress->setMaximum(count);
    progress->show();
    std::vector<int> deleted;
    std::int64_t failed = 0;
    QString firstFailure;
    bool stopped = false;
    bool lost = false;
    for (std::size_t i = 0; i < rows.size() && !lost; ++i) {
        const std::optional<std::int32_t> key = m_grid.rowKey(rows[i]);
        std::int64_t handle = key.value_or(0);
        // A row whose handle is not a number counts as a failure without a request, and the loop
        // goes on to the next one.
        if (!key) {
            if (failed++ == 0)
                firstFailure = QStringLiteral("Не номер объекта: ") + m_grid.cell(0, rows[i]);
        } else {
            try {
                // A refusal arrives as an exception, which skips the next line, so a row is marked
                // for removal from the grid only after its delete went through.
                m_w.session().admin().remove(handle);
                deleted.push_back(rows[i]);
            } catch (const automation::OleError &e) {
                if (e.code() == automation::RpcE_Disconnected) {
                    // The server may have done this delete before the connection went: the
                    // object's presence in a new listing tells; the rest were never asked for.
                    const Presence presence = presenceAfterReconnect(handle, rows[i]);
                    // The row leaves the grid only if the object is known to be gone; present or
                    // unknown, it stays and counts as failed.
                    if (presence == Presence::Gone) {
                        deleted.push_back(rows[i]);
                    } else if (failed++ == 0) {
                        firstFailure = widgets::exceptionMessage(e);
                    }
                    // Lost is reported only if rows were left untried: on the last of 5, i is 4
                    // and 5 < 5 is false. The stop below follows the same rule.
                    lost = i + 1 < rows.size();
                    break;
                }
                // The increment counts every failure, while the comparison with the old value
                // keeps just the first message for the summary.
                if (failed++ == 0)
                    firstFailure = widgets::exceptionMessage(e);
            } catch (const std::exception &e) {
                if (failed++ == 0)
                    firstFailure = widgets::exceptionMessage(e);
            }
        }
        progress->setValue(static_cast<std::int64_t>(i + 1),
                           QStringLiteral("Обработано: %1 из %2").arg(groupedNumber(std::int64_t(i + 1)),
                                                                      groupedNumber(count)));
        if (progress->stopRequested()) {
            stopped = i + 1 < rows.size();
            break;
        }
    }
    progress.reset();

    std::sort(deleted.begin(), deleted.end());
    // With this set, the removal's own signals are ignored, so the data kept by row number is
    // dropped by hand and the view is applied at once instead of from a timer.
    const QScopedValueRollback<bool> reshaping(m_reshaping, true);
    m_keys.clear();
    m_totalsKnown = false;
    m_index.clear();
    m_found.clear();
    m_foundFor.clear();
    removeGridRows(m_grid, deleted);
    // removeGridRows left all rows shown in the grid's own order; this puts the find and the sort
    // back, with ranks and index worked out for the new row numbers.
    applyView();
    if (m_w.hasObjectRow())
        m_w.EnabledBtn(true);
    else
        m_w.ShowNoObject();

    // Rows not reached are in neither number: of 10 objects, a stop after 4 with one failure
    // reports 3 deleted and 1 failed.
    QString summary = QStringLiteral("Удалено объектов: %1. Не удалось удалить: %2.")
                          .arg(groupedNumber(static_cast<std::int64_t>(deleted.size())), groupedNumber(failed));
    if (failed > 0)
        summary += QStringLiteral("\nПервая ошибка: ") + firstFailure;
    if (stopped)
        summary += QStringLiteral("\nУдаление остановлено; остальные объекты не тронуты.");
    if (lost)
        summary += QStringLiteral("\nСоединение с сервером потеряно; остальные объекты не тронуты.");
    widgets::showInformation(summary);
}

ListTools::Presence ListTools::presenceAfterReconnect(std::int64_t handle, int row)
{
    widgets::CellBuffer buffer;
    // An own copy, made before the reconnect: the bytes may lie in the grid, and the comparison
    // needs the address as it was when the delete was asked for.
    const std::string path(m_grid.cellBytes(1, row, buffer));
    try {
        // Without a password no reconnect is tried. The answer is Unknown, which deleteRows counts
        // as a failure and which leaves the row in the grid.
        if (m_w.APIPass->text().trimmed().isEmpty())
            return Presence::Unknown;
        m_w.bbConnectClick(nullptr);
        // The query of the window, as the refresh asks it.
        return m_w.session().presence(handle, path, m_w.Request->text().toStdString(), m_w.queryOptions());
    } catch (const std::exception &) {
        // A failed reconnect or listing proves nothing about the object, so it must not be taken
        // for Gone.
        return Presence::Unknown;
    }
}

}  // namespace ostrelo::viewer
