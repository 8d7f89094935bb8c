#pragma once

#include <QAbstractScrollArea>
#include <QByteArray>

namespace ostrelo::widgets {

// Bytes as offset, sixteen hexadecimal pairs and their printable ASCII, one row per sixteen
// bytes. Only the rows in sight are painted, so a view of 64 MiB costs no more than one of a
// kilobyte; nothing is laid out per row.
class HexView final : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit HexView(QWidget *parent = nullptr);

    void setData(QByteArray data);
    const QByteArray &data() const { return m_data; }
    // The text of one row, as it is painted ("00000010  41 42 ...  AB..").
    QString rowText(qint64 row) const;
    qint64 rowCount() const { return (m_data.size() + kBytesPerRow - 1) / kBytesPerRow; }
    // The first row in sight.
    qint64 firstVisibleRow() const;
    // How many rows the last paint drew (for tests: never more than fit).
    int rowsPaintedLast() const { return m_rowsPainted; }

    static constexpr int kBytesPerRow = 16;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateScrollBars();
    int rowHeight() const;

    QByteArray m_data;
    int m_rowsPainted = 0;
};

}  // namespace ostrelo::widgets
