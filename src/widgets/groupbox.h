#pragma once

#include <QGroupBox>

namespace ostrelo::widgets {

// A group box drawn as the window was designed, whatever the style: the etched frame runs along
// the box's own bounds (its top line through the middle of the caption), and the caption sits on
// that line a few pixels from its left end, on the button-face colour. Children keep the
// positions they are given, relative to the box's top left corner.
class GroupBox final : public QGroupBox {
    Q_OBJECT

public:
    explicit GroupBox(const QString &title, QWidget *parent = nullptr);

    // Where the frame's top line and the caption are drawn, for the tests.
    int frameTop() const;
    QRect captionRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};

}  // namespace ostrelo::widgets
