/*
 * Shows a byte array as a scrollable hex dump. The vertical scroll bar's value is the index of the
 * top row, and painting formats rows one at a time from there. New data and every resize recompute
 * the scroll ranges.
 */
#include "hexview.h"

#include <QFontDatabase>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace ostrelo::widgets {

HexView::HexView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setFocusPolicy(Qt::StrongFocus);
    verticalScrollBar()->setSingleStep(1);
}

void HexView::setData(QByteArray data)
{
    m_data = std::move(data);
    verticalScrollBar()->setValue(0);
    updateScrollBars();
    viewport()->update();
}

int HexView::rowHeight() const
{
    // At least 1, because the scroll range and the painting both divide by it.
    return std::max(1, fontMetrics().height());
}

qint64 HexView::firstVisibleRow() const
{
    return verticalScrollBar()->value();
}

void HexView::updateScrollBars()
{
    const int visible = std::max(1, viewport()->height() / rowHeight());
    // The scroll bar counts rows: the pane shows at most 64 MiB, four million rows.
    verticalScrollBar()->setRange(0, static_cast<int>(std::max<qint64>(0, rowCount() - visible)));
    verticalScrollBar()->setPageStep(visible);
    // A full row takes 76 characters: 9 for the offset, 48 for the pairs, 1 for the middle gap, 2
    // before the ASCII and 16 of it. The other two leave slack for the left margin.
    horizontalScrollBar()->setRange(0, std::max(0, fontMetrics().horizontalAdvance(QString(78, u'0')) -
                                                       viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
}

QString HexView::rowText(qint64 row) const
{
    static constexpr char kHex[] = "0123456789abcdef";
    const qint64 start = row * kBytesPerRow;
    QString line = QStringLiteral("%1 ").arg(start, 8, 16, QLatin1Char('0'));
    QString ascii;
    for (int k = 0; k < kBytesPerRow; ++k) {
        if (k == 8)
            line += u' ';
        if (start + k < m_data.size()) {
            const auto b = static_cast<unsigned char>(m_data[start + k]);
            line += u' ';
            line += QLatin1Char(kHex[b >> 4]);
            line += QLatin1Char(kHex[b & 15]);
            ascii += (b >= 0x20 && b < 0x7F) ? QChar(b) : QChar(u'.');
        } else {
            // Blanks as wide as a pair keep the ASCII of a short last row in its column.
            line += QStringLiteral("   ");
        }
    }
    return line + QStringLiteral("  ") + ascii;
}

void HexView::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), palette().base());
    p.setPen(palette().text().color());
    const int h = rowHeight();
    const int ascent = fontMetrics().ascent();
    const int x = -horizontalScrollBar()->value() + 4;
    const qint64 first = firstVisibleRow();
    // The extra row covers one cut off at the bottom: 100 pixels at 15 a row give 6 + 1 rows.
    const qint64 last = std::min(rowCount(), first + viewport()->height() / h + 1);
    m_rowsPainted = 0;
    for (qint64 row = first; row < last; ++row, ++m_rowsPainted)
        p.drawText(x, static_cast<int>(row - first) * h + ascent, rowText(row));
}

void HexView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
}

}  // namespace ostrelo::widgets
