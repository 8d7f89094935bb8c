#include "gridmodel.h"

#include <string>

#include "text/utf.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace ostrelo::widgets {
namespace {

constexpr std::size_t kFirstBlock = 1024;
constexpr std::size_t kOffsetLimit = std::size_t(std::numeric_limits<std::uint32_t>::max()) + 1;
// Below this a pool is not worth copying to win its garbage back.
constexpr std::size_t kCompactMinimum = 4096;

}  // namespace

void CellColumn::SpanTable::grow(std::size_t rows)
{
    if (rows <= m_size)
        return;
    const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
    m_chunks.reserve(chunks);
    while (m_chunks.size() < chunks)
        m_chunks.push_back(std::make_unique<Span[]>(kChunkRows));  // all empty
    m_size = rows;
}

void CellColumn::SpanTable::shrink(std::size_t rows)
{
    if (rows >= m_size)
        return;
    const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
    // The rows dropped from the last chunk kept must read as empty when the table grows again.
    if (rows % kChunkRows != 0) {
        Span *last = m_chunks[chunks - 1].get();
        std::fill(last + rows % kChunkRows, last + std::min(kChunkRows, m_size - (chunks - 1) * kChunkRows), Span{});
    }
    m_chunks.resize(chunks);
    if (m_chunks.capacity() > 2 * m_chunks.size() + 16)
        m_chunks.shrink_to_fit();
    m_size = rows;
}

std::size_t CellColumn::SpanTable::storageBytes() const
{
    return m_chunks.size() * kChunkRows * sizeof(Span) + m_chunks.capacity() * sizeof(std::unique_ptr<Span[]>);
}

std::string_view CellColumn::get(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_spans.size())
        return {};
    const Span s = m_spans[static_cast<std::size_t>(row)];
    if (s.length == 0)
        return {};
    return std::string_view(at(s.offset), s.length);
}

CellColumn::Span *CellColumn::spanFor(std::size_t r, bool empty, int rowCount)
{
    if (r >= m_spans.size()) {
        if (empty)
            return nullptr;
        m_spans.grow(std::max(r + 1, static_cast<std::size_t>(std::max(rowCount, 0))));
    }
    return &m_spans[r];
}

void CellColumn::setSlowly(int row, std::string_view bytes, int rowCount)
{
    if (row < 0)
        return;
    Span *span = spanFor(static_cast<std::size_t>(row), bytes.empty(), rowCount);
    if (!span)
        return;
    Span &s = *span;
    if (bytes.size() <= s.length) {
        // Rewriting a row with text no longer than before (the header row at every refresh,
        // the row two pages share) reuses its bytes instead of growing the pool.
        if (!bytes.empty())
            std::memmove(at(s.offset), bytes.data(), bytes.size());  // may be a part of itself
        m_garbage += s.length - bytes.size();
        s.length = static_cast<std::uint32_t>(bytes.size());
        if (s.length == 0)
            s.offset = 0;
        compactIfWasteful();
        return;
    }
    // The old text stays until the new one is in, so a failure leaves the cell as it was.
    const std::uint32_t offset = append(bytes, std::max(2 * m_blockSize, kFirstBlock));
    m_garbage += s.length;
    s = Span{offset, static_cast<std::uint32_t>(bytes.size())};
    compactIfWasteful();
}

char *CellColumn::reserve(std::size_t maxBytes)
{
    if (maxBytes == 0)
        return nullptr;
    makeRoom(maxBytes, std::max(2 * m_blockSize, kFirstBlock));
    return at(static_cast<std::uint32_t>(m_end));
}

void CellColumn::commit(int row, std::size_t size, int rowCount)
{
    if (row < 0)
        return;
    Span *span = spanFor(static_cast<std::size_t>(row), size == 0, rowCount);
    if (!span)
        return;
    // The bytes are in place already, at the end of the pool; the old text becomes garbage.
    m_garbage += span->length;
    if (size == 0) {
        *span = Span{};
    } else {
        *span = Span{static_cast<std::uint32_t>(m_end), static_cast<std::uint32_t>(size)};
        m_end += size;
        m_used += size;
    }
    compactIfWasteful();
}

void CellColumn::truncate(int rows)
{
    const auto keep = static_cast<std::size_t>(std::max(rows, 0));
    if (keep >= m_spans.size())
        return;
    // Whichever side is shorter is counted: a refresh keeps one row of a million.
    std::size_t dropped = 0;
    if (keep < m_spans.size() - keep) {
        std::size_t kept = 0;
        for (std::size_t r = 0; r < keep; ++r)
            kept += m_spans[r].length;
        dropped = m_used - m_garbage - kept;
    } else {
        for (std::size_t r = keep; r < m_spans.size(); ++r)
            dropped += m_spans[r].length;
    }
    m_garbage += dropped;
    // A refresh starts by dropping every data row; their part of the table goes with them.
    m_spans.shrink(keep);
    // Nothing left alive (the kept rows are all empty): the pool goes whole.
    if (m_garbage == m_used) {
        releasePool();
        return;
    }
    compactIfWasteful();
}

std::size_t CellColumn::storageBytes() const
{
    return m_allocated + m_spans.storageBytes() + m_windows.capacity() * sizeof(char *) +
           m_blocks.capacity() * sizeof(std::unique_ptr<char[]>);
}

void CellColumn::makeRoom(std::size_t need, std::size_t nextBlockHint)
{
    if (m_end + need <= m_blockEnd)
        return;
    std::size_t size = need > kWindowSize ? need : std::clamp<std::size_t>(nextBlockHint, 64, kWindowSize);
    size = std::max(size, need);
    startBlock(need, size);
}

std::uint32_t CellColumn::append(std::string_view bytes, std::size_t nextBlockHint)
{
    makeRoom(bytes.size(), nextBlockHint);
    const auto offset = static_cast<std::uint32_t>(m_end);
    if (!bytes.empty())
        std::memcpy(at(offset), bytes.data(), bytes.size());
    m_end += bytes.size();
    m_used += bytes.size();
    return offset;
}

void CellColumn::startBlock(std::size_t need, std::size_t size)
{
    const std::size_t start = m_windows.size() * kWindowSize;
    if (start + need > kOffsetLimit) {
        // Win back the garbage first; a column that still does not fit holds gigabytes of text.
        if (m_garbage > 0) {
            compact();
            if (m_end + need <= m_blockEnd)
                return;
            if (m_windows.size() * kWindowSize + need <= kOffsetLimit)
                return startBlock(need, size);
        }
        throw std::length_error("The grid column holds too much text");
    }
    const std::size_t windows = (size + kWindowSize - 1) / kWindowSize;
    if (m_windows.capacity() < m_windows.size() + windows)
        m_windows.reserve(std::max(m_windows.size() + windows, 2 * m_windows.capacity()));
    // Left uninitialised: its pages are touched only when written.
    m_blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
    for (std::size_t i = 0; i < windows; ++i)
        m_windows.push_back(m_blocks.back().get() + i * kWindowSize);
    // The unused tail of the last block is given up.
    m_garbage += m_blockEnd - m_end;
    m_used += m_blockEnd - m_end;
    m_end = start;
    m_blockEnd = start + size;
    m_blockSize = size;
    m_allocated += size;
}

void CellColumn::releasePool()
{
    std::vector<std::unique_ptr<char[]>>().swap(m_blocks);
    std::vector<char *>().swap(m_windows);
    m_end = m_blockEnd = m_blockSize = m_allocated = m_used = m_garbage = 0;
}

void CellColumn::compactIfWasteful()
{
    if (m_garbage > m_used / 2 && m_used >= kCompactMinimum)
        compact();
}

void CellColumn::compact()
{
    const std::size_t live = m_used - m_garbage;
    if (live == 0) {
        releasePool();
        return;
    }
    // One block exactly the size of what survives (a grid cut down to its header row keeps a
    // few bytes per column). Everything that can fail happens before the first span changes.
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.push_back(std::make_unique_for_overwrite<char[]>(live));
    const std::size_t windowCount = (live + kWindowSize - 1) / kWindowSize;
    std::vector<char *> windows;
    windows.reserve(windowCount);
    for (std::size_t w = 0; w < windowCount; ++w)
        windows.push_back(blocks.back().get() + w * kWindowSize);

    char *to = blocks.back().get();
    std::size_t end = 0;
    for (std::size_t r = 0; r < m_spans.size(); ++r) {
        Span &s = m_spans[r];
        if (s.length == 0)
            continue;
        std::memcpy(to + end, at(s.offset), s.length);
        s.offset = static_cast<std::uint32_t>(end);
        end += s.length;
    }
    m_blocks.swap(blocks);
    m_windows.swap(windows);
    m_end = m_blockEnd = m_blockSize = m_allocated = m_used = live;
    m_garbage = 0;
}

GridModel::GridModel(int colCount, int rowCount, int fixedRows, QObject *parent)
    : QAbstractTableModel(parent),
      m_columns(static_cast<std::size_t>(std::max(colCount, 1))),
      m_rowCount(std::max(rowCount, 1)),
      m_fixedRows(std::clamp(fixedRows, 0, std::min(1, m_rowCount - 1)))
{
}

void GridModel::setShownRows(std::vector<int> gridRows)
{
    beginResetModel();
    std::vector<int> at(static_cast<std::size_t>(m_rowCount), -1);
    std::size_t kept = 0;
    for (const int r : gridRows) {
        if (r < m_fixedRows || r >= m_rowCount || at[static_cast<std::size_t>(r)] >= 0)
            continue;
        at[static_cast<std::size_t>(r)] = static_cast<int>(kept);
        gridRows[kept++] = r;
    }
    gridRows.resize(kept);
    m_shown = std::move(gridRows);
    m_shownAt = std::move(at);
    m_reordered = true;
    endResetModel();
}

void GridModel::showAllRows()
{
    if (!m_reordered)
        return;
    beginResetModel();
    dropShownRows();
    endResetModel();
}

void GridModel::dropShownRows()
{
    m_reordered = false;
    m_shown = {};
    m_shownAt = {};
}

int GridModel::modelRowOf(int gridRow) const
{
    if (gridRow < m_fixedRows || gridRow >= m_rowCount)
        return -1;
    if (!m_reordered)
        return gridRow - m_fixedRows;
    return m_shownAt[static_cast<std::size_t>(gridRow)];
}

void GridModel::setGridRowCount(int rows)
{
    rows = std::max(rows, 1);
    if (rows == m_rowCount)
        return;
    if (m_reordered) {
        beginResetModel();
        dropShownRows();
        endResetModel();
    }
    const int fixed = rows <= m_fixedRows ? rows - 1 : m_fixedRows;
    auto dropRows = [&] {
        for (CellColumn &c : m_columns)
            c.truncate(rows);
    };
    if (fixed != m_fixedRows) {
        // The header row turns into an ordinary row while the data rows go: the model's rows
        // change meaning altogether.
        beginResetModel();
        if (rows < m_rowCount)
            dropRows();
        m_rowCount = rows;
        m_fixedRows = fixed;
        endResetModel();
    } else if (rows > m_rowCount) {
        beginInsertRows(QModelIndex(), modelRows(), rows - m_fixedRows - 1);
        m_rowCount = rows;
        endInsertRows();
    } else {
        beginRemoveRows(QModelIndex(), rows - m_fixedRows, modelRows() - 1);
        dropRows();
        m_rowCount = rows;
        endRemoveRows();
    }
}

bool GridModel::removeGridRow(int row)
{
    if (row < m_fixedRows || row >= m_rowCount)
        return false;
    // The rows below move up one by copying their texts, then the last row goes: the views hear
    // of the last row's removal and of the changed rows.
    std::string moved;
    for (std::size_t c = 0; c < m_columns.size(); ++c) {
        CellColumn &column = m_columns[c];
        for (int r = row; r + 1 < m_rowCount; ++r) {
            moved.assign(cellBytes(static_cast<int>(c), r + 1));
            column.set(r, moved, m_rowCount);
        }
    }
    const int lastChanged = m_rowCount - 2;
    const int fixedBefore = m_fixedRows;
    setGridRowCount(m_rowCount - 1);
    const int firstModelRow = row - m_fixedRows;
    const int lastModelRow = lastChanged - m_fixedRows;
    // Unless the model was reset, having lost its fixed row with its last data row.
    if (m_fixedRows == fixedBefore && firstModelRow <= lastModelRow && lastModelRow < modelRows())
        emit dataChanged(index(firstModelRow, 0), index(lastModelRow, gridColCount() - 1));
    return true;
}

void GridModel::setGridColCount(int cols)
{
    cols = std::max(cols, 1);
    const int old = gridColCount();
    if (cols == old)
        return;
    if (m_reordered) {
        beginResetModel();
        dropShownRows();
        endResetModel();
    }
    if (cols > old) {
        beginInsertColumns(QModelIndex(), old, cols - 1);
        m_columns.resize(static_cast<std::size_t>(cols));
        endInsertColumns();
    } else {
        beginRemoveColumns(QModelIndex(), cols, old - 1);
        m_columns.erase(m_columns.begin() + cols, m_columns.end());
        endRemoveColumns();
    }
}

bool GridModel::setFixedRows(int rows)
{
    rows = std::clamp(rows, 0, std::min(1, m_rowCount - 1));
    if (rows == m_fixedRows)
        return false;
    beginResetModel();
    dropShownRows();
    m_fixedRows = rows;
    endResetModel();
    return true;
}

std::string_view GridModel::cellBytes(int col, int row) const
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
        return {};
    return m_columns[static_cast<std::size_t>(col)].get(row);
}

QString GridModel::cellText(int col, int row) const
{
    return displayText(cellBytes(col, row));
}

char *GridModel::reserveCellBytes(int col, int row, std::size_t maxBytes)
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
        return nullptr;
    // Never null inside the grid, also for no room at all: the caller tells null from failure.
    static char none;
    char *room = m_columns[static_cast<std::size_t>(col)].reserve(maxBytes);
    return room ? room : &none;
}

void GridModel::commitCellBytes(int col, int row, std::size_t size)
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
        return;
    m_columns[static_cast<std::size_t>(col)].commit(row, size, m_rowCount);
}

void GridModel::cellChanged(int col, int row)
{
    if (col < 0 || col >= gridColCount() || row < 0 || row >= m_rowCount)
        return;
    if (row < m_fixedRows) {
        emit headerDataChanged(Qt::Horizontal, col, col);
    } else {
        const int shown = modelRowOf(row);
        if (shown < 0)
            return;
        const QModelIndex i = index(shown, col);
        emit dataChanged(i, i, {Qt::DisplayRole});
    }
}

QString GridModel::displayText(std::string_view bytes)
{
    if (bytes.empty())
        return QString();
    const auto size = static_cast<qsizetype>(bytes.size());
    if (text::isValidUtf8(bytes))
        return QString::fromUtf8(bytes.data(), size);
    // Any other bytes are the 8-bit code page's: one character each, none dropped.
    QString out(size, Qt::Uninitialized);
    QChar *to = out.data();
    for (const char b : bytes)
        *to++ = QChar(text::cp1251ToUnicode(static_cast<unsigned char>(b)));
    return out;
}

std::size_t GridModel::storageBytes() const
{
    std::size_t total = m_columns.capacity() * sizeof(CellColumn);
    for (const CellColumn &c : m_columns)
        total += c.storageBytes();
    return total;
}

int GridModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : shownRowCount();
}

int GridModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : gridColCount();
}

QVariant GridModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !checkIndex(index, CheckIndexOption::IndexIsValid))
        return QVariant();
    return cellText(index.column(), gridRowAt(index.row()));
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || m_fixedRows == 0)
        return QVariant();
    if (section < 0 || section >= gridColCount())
        return QVariant();
    return cellText(section, 0);
}

Qt::ItemFlags GridModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

}  // namespace ostrelo::widgets
