#pragma once

#include <QMessageBox>

#include <memory>

namespace ostrelo::widgets {

// The program's message boxes as they are shown: the application title as caption, the text, an
// OK button, and an icon that a screen reader names by the kind of the message (error,
// information). Tests inspect a box made here without running it.
std::unique_ptr<QMessageBox> makeMessageBox(QMessageBox::Icon icon, const QString &text, QWidget *parent);

}  // namespace ostrelo::widgets
