#pragma once
// The window's Open, Save as and Delete of the object in row 1 of a detailed listing, through
// whatever reaches the server (the local server here, another machine through ssh): the file
// opened and the file saved hold the object's body, and after the delete a refresh lists it no
// more. Failures are Qt Test failures of the calling test.

#include "desktop.h"
#include "stringgrid.h"
#include "testwindow.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrelo::testing {

// handles: the store's objects in the order bodyOf numbers them; opened: the files the desktop
// was handed (the test's hook fills it); rowsAfter: the grid's rows once the object is gone.
inline void openSaveAndDeleteTheFirstRow(TestWindow &t, const std::vector<std::int32_t> &handles,
                                         const std::function<std::string(int)> &bodyOf, const QString &temp,
                                         const QStringList &opened, int rowsAfter)
{
    const int handle = t->StringGrid1->cell(0, 1).toInt();
    const auto index = std::find(handles.begin(), handles.end(), handle) - handles.begin();
    QVERIFY(index < static_cast<std::ptrdiff_t>(handles.size()));
    QCOMPARE(t->DispName->text(), index % 2 ? QStringLiteral("Иван Петров") : QStringLiteral("Ольга Сидорова"));
    const QByteArray body = QByteArray::fromStdString(bodyOf(static_cast<int>(index)));

    t->bbopen->click();
    QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
    QCOMPARE(opened.size(), 1);
    QFile openedFile(opened[0]);
    QVERIFY(openedFile.open(QIODevice::ReadOnly));
    QCOMPARE(openedFile.readAll(), body);

    const QString saved = temp + QStringLiteral("/saved.bin");
    widgets::SaveDialog::setExecuteHook([&](widgets::SaveDialog &d) {
        d.FileName = saved;
        return true;
    });
    t->bbSave->click();
    widgets::SaveDialog::setExecuteHook({});
    QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
    QFile savedFile(saved);
    QVERIFY(savedFile.open(QIODevice::ReadOnly));
    QCOMPARE(savedFile.readAll(), body);

    t->bbDelete->click();
    QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
    t->bbRefresh->click();
    QCOMPARE(t->StringGrid1->rowCount(), rowsAfter);
    for (int r = 1; r < t->StringGrid1->rowCount(); ++r)
        QVERIFY(t->StringGrid1->cell(0, r) != QString::number(handle));
}

}  // namespace ostrelo::testing
