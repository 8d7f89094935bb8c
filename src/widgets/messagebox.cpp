#include "messagebox.h"

#include "errorbox.h"

#include <QLabel>

namespace ostrelo::widgets {

std::unique_ptr<QMessageBox> makeMessageBox(QMessageBox::Icon icon, const QString &text, QWidget *parent)
{
    auto box = std::make_unique<QMessageBox>(icon, applicationTitle(), text, QMessageBox::Ok, parent);
    const bool error = icon == QMessageBox::Critical || icon == QMessageBox::Warning;
    box->setObjectName(error ? QStringLiteral("ErrorBox") : QStringLiteral("InformationBox"));
    // What the icon tells a sighted user, a screen reader hears as its name.
    if (auto *picture = box->findChild<QLabel *>(QStringLiteral("qt_msgboxex_icon_label")))
        picture->setAccessibleName(error ? QStringLiteral("Ошибка") : QStringLiteral("Информация"));
    return box;
}

}  // namespace ostrelo::widgets
