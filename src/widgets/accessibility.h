#pragma once

#include <QAccessible>
#include <QString>

class QLabel;
class QListWidget;
class QWidget;

namespace ostrelo::widgets {

// What assistive technology (a screen reader over AT-SPI) reads where Qt's own interfaces fall
// short. Each call marks a widget; the interface that replaces Qt's is made on demand, so the
// calls cost nothing while no assistive technology listens. Call them before the widget is shown.

// A widget of a plain class that Qt reports as a generic client area: a top-level QWidget that is
// in truth the application's window, say.
void setAccessibleRole(QWidget *widget, QAccessible::Role role);

// A label that shows a value (a name looked up, for instance): its accessible name says what it
// shows, and the value is its text, read through the text interface. Qt would otherwise let the
// name hide the value.
void setAccessibleValueLabel(QLabel *label, const QString &name);
// Tells listeners that a value label's text changed; QLabel is silent about it once it has an
// accessible name.
void announceValueLabel(QLabel *label);

// A list widget whose items carry check boxes. Its items read as checkable list items, and their
// Toggle action ticks or clears the box, as the space bar does; Qt's own Toggle would only
// select the item, leaving a screen reader no way to tick one.
void setAccessibleCheckList(QListWidget *list);

}  // namespace ostrelo::widgets
