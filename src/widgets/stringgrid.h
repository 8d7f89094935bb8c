#pragma once

#include "cellbuffer.h"
#include "gridmodel.h"

#include <QTableView>

#include <cstddef>
#include <functional>
#include <string_view>
#include <cstdint>
#include <optional>
#include <vector>

class QMenu;

namespace ostrelo::widgets {

class GridModel;
class CursorSelectionModel;

// A grid of texts addressed as (col, row), row 0 first, on a table view. Rows include the fixed
// row: with one fixed row (the usual case) row 0 is the header band and the data rows start at 1;
// without fixed rows row 0 is an ordinary row and there is no header band. There is no fixed
// column. The cell cursor is a single cell, never in a fixed row, and it never moves without
// raising the select-cell event first.
class StringGrid final : public QTableView {
    Q_OBJECT

public:
    static constexpr int kRowHeight = 19;
    static constexpr int kDefaultColWidth = 100;

    explicit StringGrid(QWidget *parent = nullptr);
    ~StringGrid() override;

    // Empty for a cell never written or outside the grid.
    QString cell(int col, int row) const;
    // Writes outside the grid are dropped.
    void setCell(int col, int row, const QString &text);
    // The loader's path: bytes are kept as given and shown as UTF-8 when they are valid UTF-8,
    // else one character per byte of the Cyrillic code page (1251). The bytes read stay valid until the grid changes.
    std::string_view cellBytes(int col, int row) const;
    // For readers of whole columns: see GridModel::cellBytes.
    std::string_view cellBytes(int col, int row, CellBuffer &buffer) const;
    void setCellBytes(int col, int row, std::string_view utf8OrRaw);
    // The same for bytes made in place (a decoder writing its output): room for up to maxBytes
    // bytes, null outside the grid; commitCellBytes then makes the first `size` of them the
    // cell's text. Nothing else may change the grid in between.
    char *reserveCellBytes(int col, int row, std::size_t maxBytes)
    {
        return m_model->reserveCellBytes(col, row, maxBytes);
    }
    void commitCellBytes(int col, int row, std::size_t size);

    // A loader's writes of many rows: the same as the calls above, but no view hears of them
    // until rowsWritten() names the rows, at once (a page of a listing is a thousand rows).
    // Inlined into the loader's loop, where a call per cell would cost more than the write.
    [[gnu::always_inline]] void setCellBytesQuietly(int col, int row, std::string_view utf8OrRaw)
    {
        // The key column's cell, once a row, takes the longer way; the others stay this short.
        if (col == m_keyCol) [[unlikely]] {
            setKeyCellQuietly(row, utf8OrRaw);
            return;
        }
        m_model->setCellBytes(col, row, utf8OrRaw);
    }
    [[gnu::always_inline]] void commitCellBytesQuietly(int col, int row, std::size_t size)
    {
        if (col == m_keyCol) [[unlikely]] {
            commitKeyCellQuietly(row, size);
            return;
        }
        m_model->commitCellBytes(col, row, size);
    }
    // See GridModel::setCellTail.
    bool setCellTailQuietly(int col, int row, int sourceCol, std::size_t length);
    void rowsWritten(int first, int last);

    // Each row's key: the number its cell in the key column holds (a decimal of the signed
    // 32-bit range, the whole text), kept beside the cells when the cell is written, so that a
    // row's object is known without reading its text again. It stays with its row when rows are
    // removed or shown in another order. Column -1 (the default) keeps no keys.
    void setKeyColumn(int col);
    int keyColumn() const { return m_keyCol; }
    std::optional<std::int32_t> rowKey(int row) const
    {
        if (row < 0 || static_cast<std::size_t>(row) >= m_hasKey.size() || !m_hasKey[static_cast<std::size_t>(row)])
            return std::nullopt;
        return m_keys[static_cast<std::size_t>(row)];
    }
    // The data row holding this key: hint when it does, else the first; -1 when none does.
    int findRowKey(std::int32_t key, int hint) const;

    int rowCount() const;
    // Never below 1; lowering drops the rows beyond with their texts, and lowered to the fixed
    // row the grid keeps its header with no data row (the cursor is then placed at column 0 of
    // the row below the header, which holds nothing, and the grid scrolls to its top left, as a
    // new grid). A cursor left outside the grid moves to the nearest cell
    // without the select-cell event, as a string grid's row change does.
    void setRowCount(int rows);
    // Rows added while held are kept from the views until the hold ends (GridModel::holdNewRows).
    void holdNewRows(bool hold);
    // Removes a data row; the rows below move up and the cursor keeps its row number (moving
    // without the event when that row no longer exists). False for a row that is no data row.
    bool removeRow(int row);
    int colCount() const;
    // Never below 1.
    void setColCount(int cols);
    int fixedRows() const;
    // At most one fixed row is supported: larger values are taken as 1. A change puts the cursor at column 0 of the first row below the
    // fixed rows and scrolls the grid to its top left; setting the value it already has changes
    // nothing. The cursor is placed there as a string grid's reinitialisation does: the
    // select-cell event is not raised (the window's reset relies on that to leave the detail
    // panel's client name alone).
    void setFixedRows(int rows);

    // A column outside the grid reads as the default width; setting it does nothing.
    int colWidth(int col) const;
    void setColWidth(int col, int width);
    int defaultColWidth() const;
    // Gives every column this width, as new columns get it.
    void setDefaultColWidth(int width);

    int currentCol() const { return m_col; }
    int currentRow() const { return m_row; }

    // Raises the select-cell event for (col, row) and moves the cursor there unless a handler
    // clears canSelect. Cells outside the grid or in a fixed row are refused without an event.
    // Returns whether the cursor moved. Keys, clicks, drags and the view's own setters all come
    // through here; only the moves forced by a change of the grid's size or fixed rows do not.
    bool moveCursorTo(int col, int row);

    // Which data rows the grid shows, in which order (grid rows; see GridModel::setShownRows).
    // Cell addresses stay grid rows whatever is shown; the cursor keeps its cell, and the view
    // scrolls to it when it is shown. A change of the grid's shape shows every row again.
    void setShownRows(std::vector<int> gridRows);
    void showAllRows();
    bool rowsReordered() const;
    int shownRowCount() const;
    int shownRowAt(int i) const;
    bool isRowShown(int row) const;

    // The rows selected, ascending grid rows: the cursor's row, or the rows marked with Shift or
    // Ctrl and a click or the arrows (Shift extends from where the selection began, Ctrl and a
    // click adds or takes away one row). A change of the grid's rows or of the rows shown, and a
    // plain move of the cursor, leave the cursor's row alone selected.
    std::vector<int> selectedRows() const;
    // Marks these rows (data rows only); one row or none leaves the cursor's row selected.
    void markRows(const std::vector<int> &rows);
    void clearMarks();

    // The arrow on a column's header that tells the order shown; col -1 shows none.
    void setSortIndicator(int col, Qt::SortOrder order);

    // Shown on a right click anywhere in the grid. A right click on a cell first moves the cursor
    // there (raising the select-cell event), so the menu acts on the row it was opened on.
    void setPopupMenu(QMenu *menu);
    QMenu *popupMenu() const { return m_popup; }

    // Cell writes are announced only for cells this grid may have on screen; another view on
    // the model would not hear of the others.
    GridModel *gridModel() const { return m_model; }

    // The select-cell event: the cursor is about to move to (col, row); canSelect comes in true,
    // and clearing it keeps the cursor where it is (except when the cursor's cell no longer
    // exists: the cursor then moves all the same). The callback runs before the signal, which
    // needs a direct connection. Neither may let an exception escape into the event loop.
    std::function<void(int col, int row, bool &canSelect)> onSelectCell;

signals:
    void selectCell(int col, int row, bool *canSelect);
    // A left double click on a cell or in the grid's empty area; on the header a double click
    // is the one header click of its first press.
    void gridDoubleClicked();
    // A left click on a column's header that neither resized the column nor began a double click.
    void headerClicked(int col);
    // The rows selected changed (see selectedRows).
    void rowSelectionChanged();
    // The user dragged a column's divider (not a width set through setColWidth).
    void columnResizedByUser(int col, int width);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void keyboardSearch(const QString &search) override;

private:
    friend class CursorSelectionModel;

    bool isSelectable(int col, int row) const;
    bool isMarked(int row) const;
    // After a move of the cursor from one row to another by the user, with these keys held.
    void extendSelection(int fromRow, int toRow, Qt::KeyboardModifiers mods, bool click);
    bool cursorValid() const { return isSelectable(m_col, m_row); }
    // The selectable cell nearest to (col, row).
    void clampToSelectable(int &col, int &row) const;
    void raiseSelectCell(int col, int row, bool &canSelect);
    // Moves after the event unless vetoed; a veto cannot keep the cursor off the grid.
    void relocateCursor(int col, int row);
    void keepCursorValid();
    // The same without the event.
    void keepCursorValidSilently();
    void placeCursor(int col, int row);
    void syncViewCursor();
    void updateHeaderBand();
    // Tells the views of a written cell when it may be on screen.
    void announceCell(int col, int row);
    bool rowMayBeVisible(int modelRow) const;
    // Works out m_shownFirst and m_shownLast again when they are stale.
    void updateShownRows() const;
    void noteKey(int row, std::string_view text);
    void setKeyCellQuietly(int row, std::string_view bytes);
    void commitKeyCellQuietly(int row, std::size_t size);
    void keysFollowRowCount();

    GridModel *m_model;
    CursorSelectionModel *m_selection;
    QMenu *m_popup = nullptr;
    int m_col = 0;
    int m_row = 1;
    bool m_leftPressedOnCell = false;
    // A press on a header section away from its dividers, which a release there makes a click.
    int m_headerPressed = -1;
    QPoint m_headerPressAt;
    int m_headerPressWidth = 0;
    bool m_resizing = false;
    bool m_settingWidth = false;
    // Rows marked besides the cursor's, by grid row; empty when the cursor's row alone is.
    std::vector<char> m_marks;
    int m_markCount = 0;
    int m_anchor = -1;
    // The model rows on screen, worked out again only after scrolling or resizing: the loader
    // asks for every cell it writes.
    mutable int m_shownFirst = 0;
    mutable int m_shownLast = -1;
    mutable bool m_shownStale = true;
    int m_keyCol = -1;
    // By grid row; rows beyond their end hold no key.
    std::vector<std::int32_t> m_keys;
    std::vector<bool> m_hasKey;
};

}  // namespace ostrelo::widgets
