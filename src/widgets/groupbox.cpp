#include "groupbox.h"

#include <QFontMetrics>
#include <QPainter>

namespace ostrelo::widgets {
namespace {

constexpr int kCaptionIndent = 8;  // from the frame's left end to the caption's background
constexpr int kCaptionPadding = 2; // background beyond the text on either side

}  // namespace

GroupBox::GroupBox(const QString &title, QWidget *parent) : QGroupBox(title, parent)
{
    // The style's own margins would move nothing (children are placed by hand), but keep the
    // contents rectangle honest for anything that asks.
    setContentsMargins(0, 0, 0, 0);
}

int GroupBox::frameTop() const
{
    return QFontMetrics(font()).height() / 2;
}

QRect GroupBox::captionRect() const
{
    const QFontMetrics fm(font());
    const int width = fm.horizontalAdvance(title()) + 2 * kCaptionPadding;
    return QRect(kCaptionIndent, 0, width, fm.height());
}

void GroupBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QPalette &pal = palette();
    const int top = frameTop();
    // Etched: a shadow line with a light line one pixel right and below it.
    const QRect frame(0, top, width() - 2, height() - top - 2);
    p.setPen(pal.color(QPalette::Light));
    p.drawRect(frame.translated(1, 1));
    p.setPen(pal.color(QPalette::Mid));
    p.drawRect(frame);

    if (title().isEmpty())
        return;
    const QRect caption = captionRect();
    p.fillRect(caption, pal.color(QPalette::Button));
    p.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    p.setFont(font());
    p.drawText(caption, Qt::AlignCenter | Qt::TextShowMnemonic, title());
}

}  // namespace ostrelo::widgets
