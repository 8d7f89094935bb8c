#include "stringgrid.h"

#include "gridmodel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QStyle>
#include <QHeaderView>
#include <QKeyEvent>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QScrollBar>

#include <algorithm>
#include <limits>
#include <utility>

namespace ostrelo::widgets {

// The view asks its selection model to move the current index from many places (keys, clicks,
// drags, focus, public setters). Routing every such request through the grid gives the
// select-cell event one door and lets a handler refuse the move; the view's own selection
// changes are ignored, so the selection is always just the cursor's cell.
class CursorSelectionModel final : public QItemSelectionModel {
public:
    CursorSelectionModel(GridModel *model, StringGrid *grid) : QItemSelectionModel(model, grid), m_grid(grid) {}

    void setCurrentIndex(const QModelIndex &index, QItemSelectionModel::SelectionFlags command) override
    {
        if (m_syncing) {
            QItemSelectionModel::setCurrentIndex(index, command);
            return;
        }
        // While the grid changes its own row or column count, the view tries to keep a current
        // cell of its choosing; the grid places its cursor itself once the change is done.
        if (m_grid->m_resizing)
            return;
        if (index.isValid() && index.model() == model())
            m_grid->moveCursorTo(index.column(), m_grid->m_model->gridRowAt(index.row()));
    }

    void select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command) override
    {
        if (m_syncing) {
            QItemSelectionModel::select(index, command);
            return;
        }
        // A screen reader selects a cell (its Toggle action) with a plain Select of that one
        // index; the view's own requests in single selection always clear first. That request
        // moves the cursor, so the cell can be chosen without the keyboard; one for the cursor's
        // own cell (Space asks for it) changes nothing.
        // Its cells are selected with their whole row, so a toggle of another cell of the
        // cursor's row asks to deselect it: that chooses the cell too.
        if ((command == QItemSelectionModel::Select || command == QItemSelectionModel::Deselect) && index.isValid() &&
            index.model() == model() && !m_grid->m_resizing) {
            const int row = m_grid->m_model->gridRowAt(index.row());
            if (index.column() != m_grid->m_col || row != m_grid->m_row)
                m_grid->moveCursorTo(index.column(), row);
        }
    }

    void select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command) override
    {
        if (m_syncing)
            QItemSelectionModel::select(selection, command);
    }

    // The cursor's cell is the current one; what is selected is whole rows: the cursor's, or
    // the rows marked.
    void syncTo(const QModelIndex &index, const QItemSelection &rows)
    {
        const QScopedValueRollback<bool> syncing(m_syncing, true);
        QItemSelectionModel::setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        QItemSelectionModel::select(rows, QItemSelectionModel::ClearAndSelect);
    }

private:
    StringGrid *m_grid;
    bool m_syncing = false;
};

StringGrid::StringGrid(QWidget *parent)
    : QTableView(parent), m_model(new GridModel(5, 5, 1, this))
{
    setModel(m_model);
    QItemSelectionModel *viewDefault = selectionModel();
    m_selection = new CursorSelectionModel(m_model, this);
    setSelectionModel(m_selection);
    delete viewDefault;

    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::StrongFocus);
    // Tab leaves the grid for the next control, as the window's focus order expects.
    setTabKeyNavigation(false);
    setShowGrid(true);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setCornerButtonEnabled(false);
    setSortingEnabled(false);
    setDragEnabled(false);

    QHeaderView *rows = verticalHeader();
    rows->hide();
    rows->setMinimumSectionSize(kRowHeight);
    rows->setDefaultSectionSize(kRowHeight);
    rows->setSectionResizeMode(QHeaderView::Fixed);

    QHeaderView *cols = horizontalHeader();
    cols->setSectionResizeMode(QHeaderView::Interactive);
    cols->setMinimumSectionSize(8);
    cols->setDefaultSectionSize(kDefaultColWidth);
    cols->setStretchLastSection(false);
    cols->setSectionsMovable(false);
    // A click on the header band selects nothing; only the column dividers react, for resizing.
    cols->setSectionsClickable(false);
    cols->setHighlightSections(false);
    cols->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    cols->setTextElideMode(Qt::ElideNone);
    cols->setFixedHeight(kRowHeight);
    cols->viewport()->installEventFilter(this);
    connect(cols, &QHeaderView::sectionResized, this, [this](int col, int, int width) {
        if (!m_settingWidth && !m_resizing)
            emit columnResizedByUser(col, width);
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { m_shownStale = true; });

    syncViewCursor();
}

StringGrid::~StringGrid() = default;

QString StringGrid::cell(int col, int row) const
{
    return m_model->cellText(col, row);
}

void StringGrid::setCell(int col, int row, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    setCellBytes(col, row, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

std::string_view StringGrid::cellBytes(int col, int row, CellBuffer &buffer) const
{
    return m_model->cellBytes(col, row, buffer);
}

std::string_view StringGrid::cellBytes(int col, int row) const
{
    return m_model->cellBytes(col, row);
}

void StringGrid::setCellBytes(int col, int row, std::string_view utf8OrRaw)
{
    if (!m_model->setCellBytes(col, row, utf8OrRaw))
        return;
    if (col == m_keyCol)
        noteKey(row, utf8OrRaw);
    // A listing writes millions of cells, nearly all off screen; the view reads those afresh
    // when it scrolls to them, so only cells that may be on screen are announced.
    announceCell(col, row);
}

void StringGrid::commitCellBytes(int col, int row, std::size_t size)
{
    m_model->commitCellBytes(col, row, size);
    if (col == m_keyCol)
        noteKey(row, m_model->cellBytes(col, row));
    announceCell(col, row);
}

bool StringGrid::setCellTailQuietly(int col, int row, int sourceCol, std::size_t length)
{
    if (!m_model->setCellTail(col, row, sourceCol, length))
        return false;
    if (col == m_keyCol)
        noteKey(row, m_model->cellBytes(col, row));
    return true;
}

void StringGrid::setKeyColumn(int col)
{
    m_keyCol = col;
    m_keys.clear();
    m_hasKey.clear();
    if (col < 0)
        return;
    CellBuffer buffer;
    for (int r = 0; r < rowCount(); ++r)
        noteKey(r, m_model->cellBytes(col, r, buffer));
}

void StringGrid::setKeyCellQuietly(int row, std::string_view bytes)
{
    if (m_model->setCellBytes(m_keyCol, row, bytes))
        noteKey(row, bytes);
}

void StringGrid::commitKeyCellQuietly(int row, std::size_t size)
{
    m_model->commitCellBytes(m_keyCol, row, size);
    noteKey(row, m_model->cellBytes(m_keyCol, row));
}

namespace {

// A decimal of the signed 32-bit range, the whole text: an optional minus sign, then digits
// (leading zeros allowed), as from_chars reads it. A listing's every row passes here once.
bool parseKey(std::string_view text, std::int32_t &key)
{
    const bool negative = !text.empty() && text[0] == '-';
    std::size_t i = negative ? 1 : 0;
    if (i == text.size())
        return false;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned('0');
        if (digit > 9)
            return false;
        value = value * 10 + digit;
        if (value > std::int64_t{1} << 31)
            return false;
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<std::int32_t>::max())
        return false;
    key = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

void StringGrid::noteKey(int row, std::string_view text)
{
    // A handle as the server writes it the model keeps as a number already; any other text is
    // read here.
    std::int32_t key = 0;
    const std::int64_t kept = m_model->cellDecimal(m_keyCol, row);
    const bool has = kept >= 0 && kept <= std::numeric_limits<std::int32_t>::max()
                         ? (key = static_cast<std::int32_t>(kept), true)
                         : parseKey(text, key);
    const auto r = static_cast<std::size_t>(row);
    if (r >= m_hasKey.size()) {
        if (!has)
            return;
        // A listing writes its rows in order: room for every row the grid has, at once.
        const std::size_t rows = std::max(r + 1, static_cast<std::size_t>(rowCount()));
        m_keys.resize(rows);
        m_hasKey.resize(rows);
    }
    m_keys[r] = has ? key : 0;
    m_hasKey[r] = has;
}

void StringGrid::keysFollowRowCount()
{
    // Rows dropped take their keys along; rows added hold none until written.
    const auto rows = static_cast<std::size_t>(rowCount());
    if (m_hasKey.size() > rows) {
        m_keys.resize(rows);
        m_hasKey.resize(rows);
    }
}

int StringGrid::findRowKey(std::int32_t key, int hint) const
{
    if (hint >= fixedRows() && rowKey(hint) == key)
        return hint;
    for (int r = fixedRows(); r < rowCount(); ++r)
        if (rowKey(r) == key)
            return r;
    return -1;
}

void StringGrid::rowsWritten(int first, int last)
{
    const int fixed = m_model->fixedRows();
    if (first < fixed)
        m_model->rowsChanged(first, std::min(last, fixed - 1), 0, -1);
    // Data rows by announceCell's rule: only those that may be on screen.
    if (last >= fixed && isVisible()) {
        updateShownRows();
        m_model->rowsChanged(std::max(first, fixed), last, m_shownFirst, m_shownLast);
    }
}

void StringGrid::announceCell(int col, int row)
{
    if (row < m_model->fixedRows()) {
        m_model->cellChanged(col, row);
        return;
    }
    const int shown = m_model->modelRowOf(row);
    if (shown >= 0 && rowMayBeVisible(shown))
        m_model->cellChanged(col, row);
}

void StringGrid::setShownRows(std::vector<int> gridRows)
{
    clearMarks();
    {
        const QScopedValueRollback<bool> resizing(m_resizing, true);
        m_model->setShownRows(std::move(gridRows));
    }
    m_shownStale = true;
    syncViewCursor();
    if (currentIndex().isValid())
        scrollTo(currentIndex());
    else
        scrollToTop();
}

void StringGrid::showAllRows()
{
    if (!m_model->rowsReordered())
        return;
    clearMarks();
    {
        const QScopedValueRollback<bool> resizing(m_resizing, true);
        m_model->showAllRows();
    }
    m_shownStale = true;
    syncViewCursor();
    if (currentIndex().isValid())
        scrollTo(currentIndex());
}

bool StringGrid::rowsReordered() const
{
    return m_model->rowsReordered();
}

int StringGrid::shownRowCount() const
{
    return m_model->shownRowCount();
}

int StringGrid::shownRowAt(int i) const
{
    return m_model->gridRowAt(i);
}

bool StringGrid::isRowShown(int row) const
{
    return m_model->modelRowOf(row) >= 0;
}

void StringGrid::setSortIndicator(int col, Qt::SortOrder order)
{
    QHeaderView *h = horizontalHeader();
    if (col < 0) {
        h->setSortIndicatorShown(false);
        h->setSortIndicator(-1, Qt::AscendingOrder);
        return;
    }
    h->setSortIndicator(col, order);
    h->setSortIndicatorShown(true);
}

int StringGrid::rowCount() const
{
    return m_model->gridRowCount();
}

void StringGrid::setRowCount(int rows)
{
    clearMarks();
    {
        const QScopedValueRollback<bool> resizing(m_resizing, true);
        m_model->setGridRowCount(rows);
    }
    keysFollowRowCount();
    updateHeaderBand();
    if (rowCount() == fixedRows() && fixedRows() > 0) {
        // Nothing is left below the header: the grid starts afresh, at its top left.
        placeCursor(0, fixedRows());
        scrollToTop();
        horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
        return;
    }
    keepCursorValidSilently();
}

void StringGrid::holdNewRows(bool hold)
{
    if (hold == m_model->holdsNewRows())
        return;
    {
        const QScopedValueRollback<bool> resizing(m_resizing, true);
        m_model->holdNewRows(hold);
    }
    if (!hold) {
        updateHeaderBand();
        keepCursorValidSilently();
    }
}

bool StringGrid::removeRow(int row)
{
    clearMarks();
    {
        const QScopedValueRollback<bool> resizing(m_resizing, true);
        if (!m_model->removeGridRow(row))
            return false;
    }
    if (static_cast<std::size_t>(row) < m_hasKey.size()) {
        m_keys.erase(m_keys.begin() + row);
        m_hasKey.erase(m_hasKey.begin() + row);
    }
    updateHeaderBand();
    keepCursorValidSilently();
    return true;
}

int StringGrid::colCount() const
{
    return m_model->gridColCount();
}

void StringGrid::setColCount(int cols)
{
    {
        const QScopedValueRollback<bool> resizing(m_resizing, true);
        m_model->setGridColCount(cols);
    }
    // The key column's cells went with the columns dropped.
    if (m_keyCol >= colCount()) {
        m_keys.clear();
        m_hasKey.clear();
    }
    keepCursorValid();
}

int StringGrid::fixedRows() const
{
    return m_model->fixedRows();
}

void StringGrid::setFixedRows(int rows)
{
    clearMarks();
    {
        const QScopedValueRollback<bool> resizing(m_resizing, true);
        if (!m_model->setFixedRows(rows))
            return;
    }
    updateHeaderBand();
    int col = 0, row = m_model->fixedRows();
    clampToSelectable(col, row);
    placeCursor(col, row);
    scrollToTop();
    horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
}

int StringGrid::colWidth(int col) const
{
    if (col < 0 || col >= colCount())
        return defaultColWidth();
    return horizontalHeader()->sectionSize(col);
}

void StringGrid::setColWidth(int col, int width)
{
    if (col < 0 || col >= colCount())
        return;
    const QScopedValueRollback<bool> setting(m_settingWidth, true);
    horizontalHeader()->resizeSection(col, std::max(width, 0));
}

int StringGrid::defaultColWidth() const
{
    return horizontalHeader()->defaultSectionSize();
}

void StringGrid::setDefaultColWidth(int width)
{
    horizontalHeader()->setDefaultSectionSize(std::max(width, 0));
}

bool StringGrid::moveCursorTo(int col, int row)
{
    if (!isSelectable(col, row))
        return false;
    bool canSelect = true;
    raiseSelectCell(col, row, canSelect);
    // The handler may have changed the grid; the target is checked again.
    if (!canSelect || !isSelectable(col, row)) {
        keepCursorValid();
        return false;
    }
    placeCursor(col, row);
    return true;
}

void StringGrid::setPopupMenu(QMenu *menu)
{
    m_popup = menu;
}

void StringGrid::mousePressEvent(QMouseEvent *event)
{
    // The right button moves the cursor to the cell under it before the popup menu opens, so
    // that the menu's commands act on that row; other buttons do nothing.
    if (event->button() == Qt::RightButton) {
        const QModelIndex at = indexAt(event->position().toPoint());
        if (at.isValid()) {
            const int row = m_model->gridRowAt(at.row());
            // On a row outside the rows selected, the menu acts on that row alone.
            if (!isMarked(row))
                clearMarks();
            moveCursorTo(at.column(), row);
        }
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    m_leftPressedOnCell = indexAt(event->position().toPoint()).isValid();
    // The view asks the selection model for the pressed cell even when it already is the
    // current one, so a click on the cursor's cell raises the event too.
    const int from = m_row;
    QTableView::mousePressEvent(event);
    if (m_leftPressedOnCell && cursorValid())
        extendSelection(from, m_row, event->modifiers(), true);
}

void StringGrid::keyPressEvent(QKeyEvent *event)
{
    const int from = m_row;
    QTableView::keyPressEvent(event);
    if (m_row != from && cursorValid())
        extendSelection(from, m_row, event->modifiers(), false);
}

void StringGrid::mouseMoveEvent(QMouseEvent *event)
{
    // Dragging moves the cursor along only when the press was on a cell.
    if ((event->buttons() & Qt::LeftButton) && !m_leftPressedOnCell) {
        event->accept();
        return;
    }
    QTableView::mouseMoveEvent(event);
}

void StringGrid::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    m_leftPressedOnCell = false;
    QTableView::mouseReleaseEvent(event);
}

void StringGrid::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second press of a double click neither moves the cursor nor raises the event.
    event->accept();
    if (event->button() == Qt::LeftButton)
        emit gridDoubleClicked();
}

void StringGrid::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_popup) {
        QTableView::contextMenuEvent(event);
        return;
    }
    QPoint at = event->globalPos();
    if (event->reason() != QContextMenuEvent::Mouse) {
        const QRect r = visualRect(currentIndex());
        if (r.isValid())
            at = viewport()->mapToGlobal(r.bottomLeft());
    }
    m_popup->popup(at);
    event->accept();
}

bool StringGrid::eventFilter(QObject *watched, QEvent *event)
{
    QHeaderView *header = horizontalHeader();
    if (watched == header->viewport() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
        // The header takes no clicks itself (a clickable header would move the cursor to the
        // column); a press and release on one section, away from its dividers and without a
        // change of its width, is a click on that column's header.
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            const QPoint at = mouse->position().toPoint();
            const int section = header->logicalIndexAt(at);
            if (event->type() == QEvent::MouseButtonPress) {
                m_headerPressed = -1;
                if (section >= 0) {
                    const int left = header->sectionViewportPosition(section);
                    const int right = left + header->sectionSize(section);
                    const int grip = style()->pixelMetric(QStyle::PM_HeaderGripMargin, nullptr, header) + 1;
                    if (at.x() > left + grip && at.x() < right - grip) {
                        m_headerPressed = section;
                        m_headerPressAt = at;
                        m_headerPressWidth = header->sectionSize(section);
                    }
                }
            } else {
                const int pressed = std::exchange(m_headerPressed, -1);
                if (pressed >= 0 && pressed == section && header->sectionSize(section) == m_headerPressWidth &&
                    (at - m_headerPressAt).manhattanLength() <= QApplication::startDragDistance())
                    emit headerClicked(section);
            }
        }
        return QTableView::eventFilter(watched, event);
    }
    if (watched == header->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        // The first click of it sorted; the double click is no command of its own (it opens no
        // object). Swallowed: on a column divider the header would otherwise size the column to
        // its contents, and the grid sizes nothing to contents.
        m_headerPressed = -1;
        return true;
    }
    return QTableView::eventFilter(watched, event);
}

bool StringGrid::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Resize)
        m_shownStale = true;
    return QTableView::viewportEvent(event);
}

void StringGrid::keyboardSearch(const QString &)
{
    // Typing does not move the cursor (and would scan every row of a large listing).
}

bool StringGrid::isSelectable(int col, int row) const
{
    return col >= 0 && col < colCount() && row >= fixedRows() && row < rowCount();
}

void StringGrid::clampToSelectable(int &col, int &row) const
{
    // With no data row, the first row below the header, which does not exist: nothing is
    // selected there.
    col = std::clamp(col, 0, colCount() - 1);
    row = std::max(std::min(row, rowCount() - 1), fixedRows());
}

void StringGrid::raiseSelectCell(int col, int row, bool &canSelect)
{
    if (onSelectCell)
        onSelectCell(col, row, canSelect);
    emit selectCell(col, row, &canSelect);
}

void StringGrid::relocateCursor(int col, int row)
{
    clampToSelectable(col, row);
    bool canSelect = true;
    try {
        raiseSelectCell(col, row, canSelect);
    } catch (...) {
        if (!cursorValid()) {
            clampToSelectable(col, row);
            placeCursor(col, row);
        }
        throw;
    }
    if (canSelect || !cursorValid()) {
        clampToSelectable(col, row);
        placeCursor(col, row);
    } else {
        syncViewCursor();
    }
}

void StringGrid::keepCursorValid()
{
    if (cursorValid()) {
        syncViewCursor();
        return;
    }
    relocateCursor(m_col, m_row);
}

void StringGrid::keepCursorValidSilently()
{
    if (!cursorValid()) {
        int col = m_col, row = m_row;
        clampToSelectable(col, row);
        m_col = col;
        m_row = row;
    }
    syncViewCursor();
}

void StringGrid::placeCursor(int col, int row)
{
    m_col = col;
    m_row = row;
    syncViewCursor();
}

void StringGrid::syncViewCursor()
{
    const int shown = m_model->modelRowOf(m_row);
    const QModelIndex index = shown >= 0 ? m_model->index(shown, m_col) : QModelIndex();
    const int lastCol = m_model->columnCount() - 1;
    QItemSelection rows;
    if (m_markCount > 0) {
        // Runs of marked rows in the order shown.
        const int count = m_model->rowCount();
        for (int i = 0; i < count;) {
            const int g = m_model->gridRowAt(i);
            if (!isMarked(g)) {
                ++i;
                continue;
            }
            int j = i + 1;
            while (j < count && isMarked(m_model->gridRowAt(j)))
                ++j;
            rows.select(m_model->index(i, 0), m_model->index(j - 1, lastCol));
            i = j;
        }
    } else if (index.isValid()) {
        rows.select(m_model->index(shown, 0), m_model->index(shown, lastCol));
    }
    if (m_selection->currentIndex() == index && m_selection->selection() == rows)
        return;
    m_selection->syncTo(index, rows);
}

bool StringGrid::isMarked(int row) const
{
    return row >= 0 && static_cast<std::size_t>(row) < m_marks.size() && m_marks[static_cast<std::size_t>(row)];
}

std::vector<int> StringGrid::selectedRows() const
{
    std::vector<int> out;
    if (m_markCount > 0) {
        out.reserve(static_cast<std::size_t>(m_markCount));
        for (int r = fixedRows(); r < rowCount(); ++r)
            if (isMarked(r))
                out.push_back(r);
    } else if (cursorValid() && m_model->modelRowOf(m_row) >= 0) {
        out.push_back(m_row);
    }
    return out;
}

void StringGrid::clearMarks()
{
    m_anchor = -1;
    if (m_markCount == 0)
        return;
    m_marks.clear();
    m_markCount = 0;
    syncViewCursor();
    emit rowSelectionChanged();
}

void StringGrid::markRows(const std::vector<int> &rows)
{
    m_marks.assign(static_cast<std::size_t>(rowCount()), 0);
    m_markCount = 0;
    for (const int r : rows)
        if (r >= fixedRows() && r < rowCount() && !m_marks[static_cast<std::size_t>(r)]) {
            m_marks[static_cast<std::size_t>(r)] = 1;
            ++m_markCount;
        }
    if (m_markCount <= 1) {
        // One row is the cursor's selection: nothing to keep beside it.
        m_marks.clear();
        m_markCount = 0;
    }
    syncViewCursor();
    emit rowSelectionChanged();
}

void StringGrid::extendSelection(int fromRow, int toRow, Qt::KeyboardModifiers mods, bool click)
{
    if (mods & Qt::ShiftModifier) {
        if (m_anchor < 0 || !isSelectable(0, m_anchor))
            m_anchor = fromRow;
        const int a = m_model->modelRowOf(m_anchor), b = m_model->modelRowOf(toRow);
        if (a < 0 || b < 0)
            return;
        std::vector<int> rows;
        for (int i = std::min(a, b); i <= std::max(a, b); ++i)
            rows.push_back(m_model->gridRowAt(i));
        markRows(rows);
        return;
    }
    if ((mods & Qt::ControlModifier) && click) {
        std::vector<int> rows = selectedRows();
        if (m_markCount == 0 && fromRow != toRow && isSelectable(0, fromRow))
            rows = {fromRow};
        const auto at = std::find(rows.begin(), rows.end(), toRow);
        if (at != rows.end() && rows.size() > 1)
            rows.erase(at);
        else if (at == rows.end())
            rows.push_back(toRow);
        m_anchor = toRow;
        markRows(rows);
        // One row left that is not the cursor's (the click took the cursor's row away): the
        // cursor goes to it, so that what the panel shows is what is selected.
        if (rows.size() == 1 && rows.front() != m_row)
            moveCursorTo(m_col, rows.front());
        return;
    }
    if (mods & Qt::ControlModifier)
        return;  // the cursor moves on; what is selected stays
    m_anchor = toRow;
    clearMarks();
    m_anchor = toRow;
}

void StringGrid::updateHeaderBand()
{
    // A grid without fixed rows has no header band: its row 0 is shown as an ordinary row.
    horizontalHeader()->setVisible(fixedRows() > 0);
}

bool StringGrid::rowMayBeVisible(int modelRow) const
{
    if (!isVisible())
        return false;
    updateShownRows();
    return modelRow >= m_shownFirst && modelRow <= m_shownLast;
}

void StringGrid::updateShownRows() const
{
    if (m_shownStale) {
        // Rows have one fixed height, so the scroll position alone says which rows are on
        // screen; asking the header would make it recompute every section position after
        // each page. A row of margin on either side covers a partly shown row.
        const int value = verticalScrollBar()->value();
        const int first = verticalScrollMode() == QAbstractItemView::ScrollPerItem ? value : value / kRowHeight;
        m_shownFirst = first - 1;
        m_shownLast = first + viewport()->height() / kRowHeight + 1;
        m_shownStale = false;
    }
}

}  // namespace ostrelo::widgets
