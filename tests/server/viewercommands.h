#pragma once
// The window's Open, Save as and Delete of the object in row 1 of a detailed listing, through
// whatever reaches the server (the local server here, another machine through ssh): the file
// opened and the file saved hold the object's body, and after the delete a refresh lists it no
// more. Failures are Qt Test failures of the calling test. Also a listing's progress that kills
// whatever carries the calls once the first page is in.

#include "desktop.h"
#include "progressdialog.h"
#include "stringgrid.h"
#include "testwindow.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ostrelo::testing {

// A listing's progress that kills a process when the first page is placed, with the pages after
// it asked for; the process is the one pidOf names then (a pid of 0 or less: none).
class KillAtFirstPage final : public widgets::Progress {
public:
    explicit KillAtFirstPage(std::function<pid_t()> pidOf) : m_pidOf(std::move(pidOf)) {}
    void show() override {}
    bool isShown() const override { return true; }
    void setMaximum(std::int64_t) override {}
    void setValue(std::int64_t, const QString &) override
    {
        if (m_done)
            return;
        m_done = true;
        if (const pid_t pid = m_pidOf(); pid > 0)
            ::kill(pid, SIGKILL);
    }
    bool stopRequested() const override { return false; }

private:
    std::function<pid_t()> m_pidOf;
    bool m_done = false;
};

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
