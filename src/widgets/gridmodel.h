#pragma once

#include "cellbuffer.h"

#include <QAbstractTableModel>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelo::widgets {


// A table of values by row in chunks of a fixed number of rows: it grows page by page without
// copying what it holds, and holds no more room than one chunk beyond its rows.
template <typename T>
class RowTable final {
public:
    RowTable() = default;
    RowTable(RowTable &&o) noexcept : m_chunks(std::move(o.m_chunks)), m_size(std::exchange(o.m_size, 0)) {}
    RowTable &operator=(RowTable &&o) noexcept
    {
        m_chunks = std::move(o.m_chunks);
        m_size = std::exchange(o.m_size, 0);
        return *this;
    }
    std::size_t size() const { return m_size; }
    T &operator[](std::size_t r) { return m_chunks[r >> kChunkShift][r & (kChunkRows - 1)]; }
    const T &operator[](std::size_t r) const { return m_chunks[r >> kChunkShift][r & (kChunkRows - 1)]; }
    // New rows hold T{}.
    void grow(std::size_t rows);
    void shrink(std::size_t rows);
    void clear()
    {
        std::vector<std::unique_ptr<T[]>>().swap(m_chunks);
        m_size = 0;
    }
    std::size_t storageBytes() const
    {
        return m_chunks.size() * kChunkRows * sizeof(T) + m_chunks.capacity() * sizeof(std::unique_ptr<T[]>);
    }

private:
    static constexpr unsigned kChunkShift = 10;
    static constexpr std::size_t kChunkRows = std::size_t(1) << kChunkShift;
    std::vector<std::unique_ptr<T[]>> m_chunks;
    std::size_t m_size = 0;
};

// Texts by row in a byte pool. Each row keeps an offset and a length into the pool,
// so a listing of a million rows costs no allocation per cell. The pool is a run of blocks, each
// behind its own window of offsets, so it grows without moving what it holds (a growing string
// would copy every byte again at each doubling and fault its pages in twice).
class TextColumn final {
public:
    TextColumn() = default;
    TextColumn(TextColumn &&) noexcept = default;
    TextColumn &operator=(TextColumn &&) noexcept = default;

    std::string_view get(int row) const;
    // rowCount is the grid's: the span table grows to it in one step rather than row by row.
    void set(int row, std::string_view bytes, int rowCount)
    {
        // A listing's case, inline: a row written for the first time, its text fitting in the
        // room left in the last block.
        const auto r = static_cast<std::size_t>(row);
        if (row >= 0 && r < m_spans.size() && m_spans[r].length == 0 && !bytes.empty() &&
            bytes.size() <= m_blockEnd - m_end) {
            const auto offset = static_cast<std::uint32_t>(m_end);
            std::memcpy(at(offset), bytes.data(), bytes.size());
            m_spans[r] = Span{offset, static_cast<std::uint32_t>(bytes.size())};
            m_end += bytes.size();
            m_used += bytes.size();
            return;
        }
        setSlowly(row, bytes, rowCount);
    }
    // For bytes made in place: room for maxBytes at the end of the pool, valid until the next
    // change of the column; commit() then makes the first `size` of them the row's text.
    char *reserve(std::size_t maxBytes)
    {
        // A listing's case, inline: the room is left in the last block.
        if (maxBytes != 0 && maxBytes <= m_blockEnd - m_end)
            return at(static_cast<std::uint32_t>(m_end));
        return reserveSlowly(maxBytes);
    }
    void commit(int row, std::size_t size, int rowCount)
    {
        // A listing's case, inline: a row written for the first time.
        const auto r = static_cast<std::size_t>(row);
        if (row >= 0 && r < m_spans.size() && m_spans[r].length == 0 && size != 0) {
            m_spans[r] = Span{static_cast<std::uint32_t>(m_end), static_cast<std::uint32_t>(size)};
            m_end += size;
            m_used += size;
            return;
        }
        commitSlowly(row, size, rowCount);
    }
    // Drops the rows from `rows` on, with their bytes; releases the room when most of it is gone.
    void truncate(int rows);
    // The rows below `row` move up one; the last row of the table reads as empty.
    void removeRow(int row);

    // Bytes allocated for the pool and the span table.
    std::size_t storageBytes() const;
    // Rows the span table holds (rows beyond read as empty).
    std::size_t tableRows() const { return m_spans.size(); }

private:
    static constexpr unsigned kWindowShift = 18;
    static constexpr std::size_t kWindowSize = std::size_t(1) << kWindowShift;  // 256 KiB, the largest block

    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };

    // The spans of the rows: grows page by page without copying what it holds.
    using SpanTable = RowTable<Span>;

    char *at(std::uint32_t offset) const { return m_windows[offset >> kWindowShift] + (offset & (kWindowSize - 1)); }
    void setSlowly(int row, std::string_view bytes, int rowCount);
    char *reserveSlowly(std::size_t maxBytes);
    void commitSlowly(int row, std::size_t size, int rowCount);
    // Copies the bytes to the end of the pool and returns their offset.
    std::uint32_t append(std::string_view bytes, std::size_t nextBlockHint);
    // Makes sure the last block has room for `need` more bytes.
    void makeRoom(std::size_t need, std::size_t nextBlockHint);
    // The span of row r, the table grown to rowCount first; null when r is beyond the table and
    // the text to go there is empty (the row reads as empty already).
    Span *spanFor(std::size_t r, bool empty, int rowCount);
    void startBlock(std::size_t need, std::size_t size);
    void releasePool();
    void compactIfWasteful();
    void compact();

    std::vector<std::unique_ptr<char[]>> m_blocks;
    // The block memory behind each window of offsets; a block larger than a window fills
    // consecutive windows, so a cell's bytes are always contiguous.
    std::vector<char *> m_windows;
    std::size_t m_end = 0;        // offset where the next bytes go
    std::size_t m_blockEnd = 0;   // end of the room in the last block
    std::size_t m_blockSize = 0;  // size of the last block
    std::size_t m_allocated = 0;
    // Bytes taken from the pool, and those of them that no span refers to any more (overwritten
    // or dropped cells, block tails left unused).
    std::size_t m_used = 0;
    std::size_t m_garbage = 0;
    SpanTable m_spans;
};

// The distinct texts of a column, each kept once and never moved, found by their bytes.
class TextDictionary final {
public:
    // The id of the text, added when new (ids count from 0).
    std::uint32_t intern(std::string_view text);
    std::string_view text(std::uint32_t id) const { return {m_entries[id].data, m_entries[id].length}; }
    std::size_t size() const { return m_entries.size(); }
    void clear();
    std::size_t storageBytes() const;

private:
    struct Entry {
        const char *data;
        std::uint32_t length;
        std::uint32_t hash;
    };
    std::uint32_t internSlowly(std::string_view text);
    void rehash(std::size_t slotCount);

    // The texts met last, by a hash of their length and ends that is cheap to make: a column of
    // few distinct texts finds nearly every one here with one compare. A slot holds id + 1, 0
    // when free; a miss (or a text that only shares its ends) goes to the table below.
    static constexpr unsigned kRecentShift = 8;
    std::uint32_t m_recent[std::size_t(1) << kRecentShift] = {};
    std::vector<Entry> m_entries;
    std::vector<std::uint32_t> m_slots;  // id + 1, 0 for a free slot; a power of two long
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char *m_next = nullptr;
    std::size_t m_room = 0;
    std::size_t m_allocated = 0;
};

// The texts of one grid column, stored in the form that fits what the column holds. A column
// starts coded: each row is one 32-bit code, either a number that stands for its text exactly
// (canonical decimals, or times written as "YYYY-MM-DD hh:mm:ss", whichever the column shows
// first) or the id of its text in the column's dictionary of distinct texts. A column whose
// texts hardly repeat (paths) turns into a plain byte pool with a span a row; one cut down to a
// few rows starts coded again. Every form gives back exactly the bytes written.
class CellColumn final {
public:
    CellColumn() = default;
    CellColumn(CellColumn &&) noexcept = default;
    CellColumn &operator=(CellColumn &&) noexcept = default;

    // Valid until the next change of the column.
    std::string_view get(int row) const;
    // The same for a text kept as bytes (a span, a dictionary entry, a tail); empty for a number.
    std::string_view storedText(int row) const;
    // The same, made in `buffer` when the text is kept as a number; valid while both are.
    std::string_view peek(int row, char (&buffer)[kNumberTextMax]) const;
    void set(int row, std::string_view bytes, int rowCount)
    {
        if (m_plain) {
            m_text.set(row, bytes, rowCount);
            return;
        }
        setCoded(row, bytes, rowCount);
    }
    char *reserve(std::size_t maxBytes) { return m_plain ? m_text.reserve(maxBytes) : reserveCoded(maxBytes); }
    void commit(int row, std::size_t size, int rowCount)
    {
        if (m_plain)
            m_text.commit(row, size, rowCount);
        else
            commitCoded(row, size, rowCount);
    }
    void truncate(int rows);
    // The rows below `row` move up one. Every column of a grid moves at once, so a row kept as a
    // tail still ends the same row of its source.
    void removeRow(int row);
    std::size_t storageBytes() const;
    // Whether the rows are kept as one span each (for tests and benches).
    bool isPlain() const { return m_plain; }
    // See GridModel::cellDecimal.
    std::int64_t decimal(int row) const;
    bool isEmpty(int row) const;

    // A row may be kept as the last `length` bytes of the same row of an earlier column, its
    // source (a local path that ends the full one). The grid model gives the column its source
    // and has such rows take texts of their own before the source's row changes.
    void setSource(const CellColumn *source) { m_source = source; }
    // False when the column keeps spans (the caller commits the text instead).
    bool setTail(int row, std::size_t length, int rowCount);
    void ownTail(int row);
    bool isTailAt(int row) const
    {
        return !m_plain && row >= 0 && static_cast<std::size_t>(row) < m_codes.size() &&
               isTailCode(m_codes[static_cast<std::size_t>(row)]);
    }
    // The room reserve() gave while the column is coded.
    const char *codedRoom() const { return m_room.data(); }

private:
    enum class Numbers : std::uint8_t { Undecided, Decimal, Time, None };
    static constexpr std::uint32_t kDictionaryCode = 0x80000000u;
    static constexpr std::uint32_t kTailCode = 0xC0000000u;  // with the tail's length
    static bool isTailCode(std::uint32_t code) { return (code & kTailCode) == kTailCode; }

    void setCoded(int row, std::string_view bytes, int rowCount);
    char *reserveCoded(std::size_t maxBytes);
    void commitCoded(int row, std::size_t size, int rowCount);
    std::uint32_t codeFor(std::string_view bytes);
    std::uint32_t internCode(std::string_view bytes);
    std::string_view decode(std::uint32_t code, int row, char *buffer) const;
    // What internCode gives when the text makes the column turn plain: never a code kept (a tail
    // this long is refused).
    static constexpr std::uint32_t kTurnPlain = 0xFFFFFFFFu;
    // Returns the dictionary the rows used, which the caller keeps while it still reads bytes
    // that may lie in it.
    TextDictionary makePlain();
    void recode();
    void forgetMade() const
    {
        if (m_madeCount != 0)
            forgetMadeTexts();
    }
    void forgetMadeTexts() const;

    bool m_plain = false;
    Numbers m_numbers = Numbers::Undecided;
    std::uint8_t m_undecidedTexts = 0;  // dictionary texts written while undecided
    RowTable<std::uint32_t> m_codes;  // 0 for an empty cell
    TextDictionary m_dictionary;
    TextColumn m_text;                // the plain form
    const CellColumn *m_source = nullptr;
    std::string m_room;               // reserve() room while coded
    // Texts made from numbers for get(), kept until the column changes.
    mutable TextColumn m_made;
    // Which rows have theirs: a few looked up one by one, more (a sort reading every row) by a
    // table of index + 1 a row.
    mutable std::vector<std::pair<int, std::uint32_t>> m_madeFew;
    mutable RowTable<std::uint32_t> m_madeIndex;
    mutable std::uint32_t m_madeCount = 0;
};

// The cells of a string grid in grid coordinates (col, row), row 0 first, and the item model that
// a table view shows of them. The model's rows are the grid rows below the fixed rows; the fixed
// row (at most one) is served as horizontal header data. Text is made only when a view asks.
class GridModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    GridModel(int colCount, int rowCount, int fixedRows, QObject *parent = nullptr);

    int gridColCount() const { return static_cast<int>(m_columns.size()); }
    int gridRowCount() const { return m_rowCount; }
    int fixedRows() const { return m_fixedRows; }

    // Never below 1. Lowering drops the rows beyond with their texts; lowered to the fixed row,
    // the grid keeps its header with no data row under it.
    void setGridRowCount(int rows);
    // Removes one row below the fixed rows; the rows below it move up one. Removing the last data
    // row leaves the header alone. False for a row that is not a data row.
    bool removeGridRow(int row);
    // Never below 1; dropped columns lose their texts.
    void setGridColCount(int cols);
    // Clamped to 0..min(1, row count - 1). Returns whether the value changed.
    bool setFixedRows(int rows);

    // Empty for a cell never written or outside the grid; valid until the next change.
    std::string_view cellBytes(int col, int row) const;
    // The same, valid until the next change or until `buffer` is used again or goes: for a
    // reader of whole columns (totals, find, sort keys, export), which keeps nothing made.
    std::string_view cellBytes(int col, int row, CellBuffer &buffer) const;
    QString cellText(int col, int row) const;
    // Writes outside the grid are ignored (returns false): the grid has no cells there to show
    // them, and a later growth of the grid starts with empty cells. No signal is emitted; the
    // caller decides with cellChanged() whether a view needs to hear of it.
    bool setCellBytes(int col, int row, std::string_view bytes)
    {
        if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
            return false;
        if (m_hasTails[static_cast<std::size_t>(col)])
            ownTails(col, row);
        m_columns[static_cast<std::size_t>(col)].set(row, bytes, m_rowCount);
        return true;
    }
    // The same for a writer that makes the bytes in place (a decoder): room for up to maxBytes
    // for the cell, valid until the next change of the grid, null outside the grid; then
    // commitCellBytes makes the first `size` of them the cell's text. No signal either.
    char *reserveCellBytes(int col, int row, std::size_t maxBytes)
    {
        if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
            return nullptr;
        // Never null inside the grid, also for no room at all: the caller tells null from failure.
        char *room = m_columns[static_cast<std::size_t>(col)].reserve(maxBytes);
        return room ? room : noRoom();
    }
    void commitCellBytes(int col, int row, std::size_t size)
    {
        if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
            return;
        const auto c = static_cast<std::size_t>(col);
        CellColumn &column = m_columns[c];
        // A column of spans keeps no tails of its own: nothing to look for.
        if (column.isPlain()) {
            if (m_hasTails[c])
                ownTails(col, row);
            column.commit(row, size, m_rowCount);
            return;
        }
        commitCoded(col, row, size);
    }
    // Makes the cell's text the last `length` bytes of the same row's cell in an earlier column,
    // its source (a local path that ends the full one), kept as a reference to those bytes. False
    // when that cell holds fewer bytes or none kept as text, when this column keeps the tails of
    // another column or keeps spans, or when the source keeps tails itself: the caller then
    // writes the bytes. The cell is unchanged then. No signal either.
    bool setCellTail(int col, int row, int sourceCol, std::size_t length);
    // Tells the views that one cell changed: header data for a fixed row, else dataChanged.
    void cellChanged(int col, int row);
    // The same for every cell of the grid rows first to last: one signal for the header row if
    // it is among them, one for the data rows among them that model rows minShown to maxShown
    // show (the ones a view may have on screen).
    void rowsChanged(int first, int last, int minShown, int maxShown);

    // The value of a cell kept as a canonical decimal (as written: no sign, no leading zero);
    // -1 for any other cell, whose bytes tell what it holds.
    std::int64_t cellDecimal(int col, int row) const;
    bool isCellEmpty(int col, int row) const;

    // Valid UTF-8 as UTF-8; anything else byte for byte in the Cyrillic code page (1251), so no
    // byte is dropped.
    static QString displayText(std::string_view bytes);

    // Bytes held by the cell storage.
    std::size_t storageBytes() const;
    // Whether a column keeps a span a row rather than codes (for tests and benches).
    bool isPlainColumn(int col) const
    {
        return col >= 0 && col < gridColCount() && m_columns[static_cast<std::size_t>(col)].isPlain();
    }

    // The data rows the views show, in the order shown, as grid rows; with none set (the usual
    // case) every data row in grid order. A change of the grid's rows, columns or fixed rows
    // shows every row again. Rows outside the data rows are left out.
    void setShownRows(std::vector<int> gridRows);
    void showAllRows();
    bool rowsReordered() const { return m_reordered; }
    int shownRowCount() const { return m_reordered ? static_cast<int>(m_shown.size()) : modelRows(); }
    // The grid row shown as model row i, and the model row that shows a grid row (-1: hidden).
    int gridRowAt(int modelRow) const
    {
        return m_reordered ? m_shown[static_cast<std::size_t>(modelRow)] : modelRow + m_fixedRows;
    }
    int modelRowOf(int gridRow) const;

    // While new rows are held, rows added at the end of the grid are stored and can be read and
    // written as usual, but the views are not told of them: they go on with the rows they know
    // of, and hear of the new ones in one go when the hold ends. Any other change of the grid's
    // shape (fewer rows, the fixed row, the columns, the rows shown) tells them first. A long
    // listing holds its rows, so that a view laid out at a progress update does not lay out every
    // row listed so far, time after time.
    void holdNewRows(bool hold);
    bool holdsNewRows() const { return m_knownRows >= 0; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Numbers read best aligned to the right; the column keeps the setting whatever it holds.
    void setRightAligned(int col, bool right);
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    // The data rows the views know of.
    int modelRows() const { return (m_knownRows >= 0 ? m_knownRows : m_rowCount) - m_fixedRows; }
    // Tells the views of the held rows; the hold goes on from there.
    void announceHeldRows();
    // For a change that the views hear of as it happens: the held rows are announced, and the
    // hold goes on from the grid's new shape.
    class Unheld;

    // Shows every row again before a change of the grid's shape.
    void dropShownRows();
    static char *noRoom();
    void commitCoded(int col, int row, std::size_t size);
    // Before a row of a column changes, the rows of later columns kept as its tail take their
    // own texts.
    void ownTails(int col, int row);
    void pointSources();
    void lookForSourcesAgain();
    static constexpr int kNoSource = -2;

    std::vector<CellColumn> m_columns;
    std::vector<bool> m_rightAligned;
    std::vector<int> m_sourceOf;          // per column, the column its tails are of, -1, or kNoSource
    std::vector<std::uint32_t> m_tailMisses;  // per column, texts that ended no earlier one
    std::vector<std::uint32_t> m_hasTails;  // per column, how many later ones keep tails of it
    std::vector<int> m_onlyTailColumn;      // per column, the one that does when it is one, else -1
    int m_rowCount;
    int m_fixedRows;
    int m_knownRows = -1;  // while new rows are held: the grid rows the views know of
    bool m_reordered = false;
    std::vector<int> m_shown;     // model row -> grid row
    std::vector<int> m_shownAt;   // grid row -> model row, -1 when hidden
};

}  // namespace ostrelo::widgets
