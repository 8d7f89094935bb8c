/*
 * Checks the viewer's main window as built and shown: the place, caption and look of its controls,
 * the tab order, the shortcuts, and what closing a dialog leaves open. The application is set up
 * once; each window test then makes its own TestWindow, shows it and reads the controls through
 * it. Showing can change the current tab, so tests that depend on a tab select it after show().
 * The save dialog's hook is the one thing set outside the window, and the test that sets it takes
 * it off again. The error box text is tested without a window.
 */
#include "automation/classregistry.h"
#include "desktop.h"
#include "errorbox.h"
#include "fakeadmin.h"
#include "stringgrid.h"
#include "testwindow.h"
#include "application.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QtTest>

using namespace ostrelo;
using testing::TestWindow;

// Qt Test runs the private slots in the order they are declared, initTestCase first. A slot named
// with _data at its end fills the table for the slot of the same name, which then runs once for
// each row.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the other slots. QTEST_MAIN has already made the application object, so
    // qApp is valid here.
    void initTestCase()
    {
        automation::coInitialize();
        viewer::setupApplication(*qApp);
    }

    // One row for each control: its object name, which is also the row's name in a failure report,
    // its caption, and its bounds as x, y, width and height inside its parent. Since positions are
    // relative to the parent, controls of different panels can have overlapping numbers.
    void controls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("bounds");
        QTest::addColumn<bool>("visible");
        auto row = [](const char *name, const char *caption, QRect r, bool visible = true) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromUtf8(caption) << r << visible;
        };
        row("Label4", "Запрос", {15, 13, 35, 13});
        row("Request", ".*", {56, 5, 374, 21});
        row("UseRegExpr", "Искать по полному совпадению", {3, 32, 190, 17});
        row("Privates", "Выводить объекты с HTTP атрибутом private", {3, 55, 254, 17});
        // The one control expected to be hidden; enumAllStaysCheckedAndOutOfReach covers the rest
        // of its behaviour.
        row("EnumAll", "EnumAll", {483, 34, 97, 17}, false);
        row("Detailed", "Детальная информация", {284, 32, 146, 17});
        row("bbRefresh", "Обновить", {436, 3, 89, 25});
        row("Label8", "Тип контента", {284, 58, 69, 13});
        row("FltContType", "", {359, 50, 154, 21});
        row("BitBtn3", "...", {512, 50, 24, 21});
        row("Label6", "Путь", {24, 16, 26, 14});
        row("TEPach", "", {59, 9, 401, 21});
        row("Label7", "Контент", {6, 42, 47, 14});
        row("TEContext", "", {59, 36, 241, 21});
        row("Label5", "User", {29, 68, 24, 14});
        row("TEUser", "", {59, 63, 241, 21});
        row("bbopen", "Открыть", {483, 6, 75, 25});
        row("bbSave", "Сохранить", {564, 6, 85, 25});
        row("bbDelete", "Удалить", {655, 6, 75, 25});
        row("GroupBox1", "Настройки подключения", {3, 3, 382, 154});
        row("Label2", "API пароль", {16, 22, 56, 13});
        row("APIPass", "", {78, 17, 121, 21});
        row("bbConnect", "Подключиться", {216, 15, 121, 25});
        row("Label3", "Временный каталог для распаковки", {15, 52, 184, 13});
        row("TempDir", "", {15, 66, 320, 21});
        row("BitBtn4", "...", {336, 66, 25, 21});
        row("ddClearTemDir", "Очистить", {274, 93, 100, 25});
        row("Label1", "Адрес сервера (пустой - локальный)", {15, 121, 127, 26});
        row("TIAdr", "", {148, 121, 196, 21});
    }

    void controls()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QRect, bounds);
        QFETCH(bool, visible);
        TestWindow t;
        t->show();
        QWidget *w = t->findChild<QWidget *>(name);
        // Leaves the test when the name is not found, so the null pointer is not used below.
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->geometry(), bounds);
        // isHidden() tells whether the control itself was hidden. isVisible() would also be false
        // for every control on the tab that is not current, and one of the two tabs never is.
        QCOMPARE(!w->isHidden(), visible);
        // What counts as the caption depends on the type: for a line edit it is the content, such
        // as ".*" in Request, and QAbstractButton covers both push buttons and check boxes. A
        // control of another type leaves the text empty.
        QString text;
        if (auto *l = qobject_cast<QLabel *>(w))
            text = l->text();
        else if (auto *b = qobject_cast<QAbstractButton *>(w))
            text = b->text();
        else if (auto *e = qobject_cast<QLineEdit *>(w))
            text = e->text();
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            text = g->title();
        QCOMPARE(text, caption);
    }

    void window()
    {
        TestWindow t;
        // The window opens on the cache tab; the show sequence moves to the settings tab when no
        // password is stored.
        QCOMPARE(t->PageControl1->currentIndex(), 0);
        t->show();
        QCOMPARE(t->windowTitle(), QStringLiteral("Cache viewer"));
        // The task bar and the window list show the application title.
        QCOMPARE(t->windowIconText(), QStringLiteral("Qorvan Gate cache viewer"));
        QCOMPARE(t->size(), QSize(747, 471));
        // pixelSize() gives -1 for a font set in points, so this also proves that the size was set
        // in pixels.
        QCOMPARE(QApplication::font().pixelSize(), 11);
        QCOMPARE(t->PageControl1->count(), 2);
        QCOMPARE(t->PageControl1->tabText(0), QStringLiteral("Кеш"));
        QCOMPARE(t->PageControl1->tabText(1), QStringLiteral("Настройки"));
        QCOMPARE(t->PageControl1->currentIndex(), 1);
        QCOMPARE(t->Panel1->height(), 81);
        QCOMPARE(t->Panel2->height(), 91);
        QCOMPARE(t->DispName->font().pixelSize(), 13);
        QVERIFY(t->DispName->font().bold());
        QCOMPARE(t->DispName->palette().color(QPalette::WindowText), QColor(0, 0, 128));
        QCOMPARE(t->Label6->font().pixelSize(), 12);
        QCOMPARE(t->APIPass->echoMode(), QLineEdit::Password);
        // The style gives the mask character as its character code, hence the int. The edit itself
        // is passed because the answer may depend on the widget.
        QCOMPARE(t->APIPass->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, t->APIPass), int('*'));
        QVERIFY(t->TEPach->isReadOnly() && t->TEContext->isReadOnly() && t->TEUser->isReadOnly());
        QCOMPARE(t->UseRegExpr->toolTip(),
                 QStringLiteral("Искать по полному совпадению, иначе шаблон поиска в формате регулярных выражений"));

        // The designed grid: 5 columns, 2 rows, a fixed header row.
        QCOMPARE(t->StringGrid1->colCount(), 5);
        QCOMPARE(t->StringGrid1->rowCount(), 2);
        QCOMPARE(t->StringGrid1->fixedRows(), 1);
        const int widths[] = {87, 326, 100, 100, 100};
        for (int c = 0; c < 5; ++c)
            QCOMPARE(t->StringGrid1->colWidth(c), widths[c]);

        // The popup menu: Open (bold, default), Save (Ctrl+S), a separator, Delete; the list's
        // own commands follow below a separator of their own.
        const QList<QAction *> items = t->PopupMenu1->actions();
        // Four designed items at 0 to 3 and four of the list at 4 to 7. The count comes first, as
        // a shorter list would be indexed past its end below.
        QCOMPARE(items.size(), 8);
        QVERIFY(items[4]->isSeparator());
        QCOMPARE(items[5]->text(), QStringLiteral("Копировать адрес"));
        QCOMPARE(items[5]->shortcut(), QKeySequence(QStringLiteral("Ctrl+C")));
        QCOMPARE(items[6]->text(), QStringLiteral("Экспорт списка..."));
        QCOMPARE(items[7]->text(), QStringLiteral("Удалить все показанные..."));
        QCOMPARE(items[0]->text(), QStringLiteral("Открыть"));
        QVERIFY(items[0]->font().bold());
        QCOMPARE(t->PopupMenu1->defaultAction(), items[0]);
        QCOMPARE(items[1]->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
        QVERIFY(items[2]->isSeparator());
        QCOMPARE(items[3]->text(), QStringLiteral("Удалить"));

        // The button pictures and their sizes.
        QCOMPARE(t->bbRefresh->iconSize(), QSize(19, 21));
        QCOMPARE(t->bbConnect->iconSize(), QSize(19, 19));
        for (QPushButton *b : {t->bbopen, t->bbSave, t->bbDelete, t->ddClearTemDir})
            QVERIFY(!b->icon().isNull());
        QVERIFY(t->BitBtn3->icon().isNull() && t->BitBtn4->icon().isNull());
    }

    // The settings group box is drawn as designed: its frame on its own bounds, the caption on
    // the frame's top line near its left end, and no control across the frame.
    void groupBoxIsDrawnAsDesigned()
    {
        // Reads the drawn pixels, since geometry and palette alone would not show where the style
        // puts the frame.
        TestWindow t;
        t->show();
        t->PageControl1->setCurrentIndex(1);
        QGroupBox *box = t->GroupBox1;
        // RGB32 makes every pixel opaque, so pixel() can be compared directly with the palette's
        // rgb() values.
        const QImage img = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QFontMetrics fm(box->font());
        // The frame's top line runs through the middle of the caption: a font height of 13 puts it
        // at y = 6.
        const int top = fm.height() / 2;
        const QRgb frame = box->palette().color(QPalette::Mid).rgb();
        const QRgb face = box->palette().color(QPalette::Button).rgb();
        // The frame's left and top lines, right of the caption and below it.
        QCOMPARE(img.pixel(0, top + 10), frame);
        QCOMPARE(img.pixel(box->width() - 40, top), frame);
        // The bottom line lies one row above the last: in a box 154 high that is y = 152, not 153.
        QCOMPARE(img.pixel(10, box->height() - 2), frame);
        // The caption stands on the top line, a few pixels in, on the button face: its band holds
        // text pixels and no frame line runs through it.
        const int captionLeft = 8;
        const int captionWidth = fm.horizontalAdvance(box->title());
        // The spot where the caption begins must show the face colour. Without this check a frame
        // line running through the caption would be counted as ink below and could reach the limit
        // by itself.
        QCOMPARE(img.pixel(captionLeft, top), face);
        int ink = 0;
        for (int x = captionLeft; x < captionLeft + captionWidth; ++x)
            for (int y = 0; y < fm.height(); ++y)
                ink += img.pixel(x, y) != face ? 1 : 0;
        QVERIFY(ink > 20);
        QCOMPARE(img.pixel(4, top - 3), img.pixel(box->width() - 10, top - 3));  // nothing drawn above the line
        // Direct children only, because geometry() is relative to the parent and would mean
        // something else for deeper ones. isVisibleTo(box) leaves out the controls hidden on
        // purpose.
        for (QWidget *child : box->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!child->isVisibleTo(box))
                continue;
            // right() and bottom() are the last pixel inside, not one past it: bounds {15, 121,
            // 127, 26} end at y = 121 + 26 - 1 = 146, which is above the line at 152.
            const QRect g = child->geometry();
            QVERIFY2(g.top() > top && g.left() > 0 && g.right() < box->width() - 2 && g.bottom() < box->height() - 2,
                     qPrintable(child->objectName()));
        }
    }

    // The client's name is drawn as designed: bold, navy.
    void dispNameIsDrawnNavyAndBold()
    {
        TestWindow t;
        t->show();
        t->PageControl1->setCurrentIndex(0);
        t->DispName->setText(QStringLiteral("Иванов Иван"));
        // The label takes the size of the new text, so the grab below holds all of it.
        t->DispName->adjustSize();
        const QImage img = t->DispName->grab().toImage();
        int navy = 0, dark = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                // Navy is (0, 0, 128), so its full-strength pixels pass. The smoothed edges blend
                // towards a light background, which raises red and green, and most of them drop
                // out.
                if (c.blue() > 90 && c.red() < 40 && c.green() < 40)
                    ++navy;
                // Looks for black text: black has lightness 0 and blue 0. Navy does not count,
                // with lightness 64 and blue 128.
                if (c.lightness() < 60 && c.blue() < 60)
                    ++dark;
            }
        QVERIFY2(navy > 20, qPrintable(QStringLiteral("navy %1, black %2").arg(navy).arg(dark)));
        QCOMPARE(dark, 0);
        // The same font without bold, to prove that the text really comes out wider and that bold
        // is not merely a flag.
        QFont plain = t->DispName->font();
        plain.setBold(false);
        QVERIFY(QFontMetrics(t->DispName->font()).horizontalAdvance(t->DispName->text()) >
                QFontMetrics(plain).horizontalAdvance(t->DispName->text()));
    }

    void enumAllStaysCheckedAndOutOfReach()
    {
        TestWindow t;
        t->show();
        QVERIFY(t->EnumAll->isChecked());
        QVERIFY(!t->EnumAll->isVisible());
        // Walking the whole focus chain never lands on it.
        QWidget *start = t->Request;
        // The focus chain is a ring, so there is always a next widget and the walk needs a fixed
        // number of steps. It also links widgets that cannot take focus; meeting EnumAll is
        // therefore allowed as long as it is invisible.
        QWidget *w = start;
        for (int i = 0; i < 40; ++i) {
            w = w->nextInFocusChain();
            QVERIFY(w != t->EnumAll || !w->isVisible());
        }
    }

    void focusOrder()
    {
        TestWindow t;
        t->show();
        QApplication::setActiveWindow(&t.w());
        // Keyboard focus exists only in an active window; without one focusWidget() would be null
        // and the key clicks below would have no target.
        QVERIFY(QTest::qWaitForWindowActive(&t.w()));
        t->PageControl1->setCurrentIndex(0);
        // Tab passes over disabled controls, and the expected order includes the open, save and
        // delete buttons.
        t->EnabledBtn(true);
        // The order is not that of the screen: TEUser comes before TEPach although it stands
        // lower.
        const QList<QWidget *> expected = {t->Request,     t->UseRegExpr, t->Privates, t->Detailed,
                                           t->bbRefresh,   t->FltContType, t->BitBtn3, t->bbopen,
                                           t->TEUser,      t->TEPach,     t->TEContext, t->bbSave, t->bbDelete};
        t->Request->setFocus();
        for (int i = 1; i < expected.size(); ++i) {
            // Each Tab goes to the control that has the focus at that moment, and the test stops
            // at the first wrong one, so the report names the place where the order breaks.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), expected[i]->objectName());
        }
        // The controls of a page that is not shown cannot take the focus, so the tab changes
        // before setFocus().
        t->PageControl1->setCurrentIndex(1);
        t->APIPass->setFocus();
        // TIAdr takes its designed place 1 now that it is shown.
        const QList<QWidget *> settings = {t->APIPass, t->TIAdr, t->ddClearTemDir, t->bbConnect, t->TempDir, t->BitBtn4};
        for (int i = 1; i < settings.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), settings[i]->objectName());
        }
    }

    // Every caption fits its control in the font the window ends up with.
    void captionsFit()
    {
        TestWindow t;
        t->show();
        for (QWidget *w : t->findChildren<QWidget *>()) {
            QString text;
            // Starts as the whole width; each branch takes off what the control needs beside its
            // text.
            int room = w->width();
            if (auto *l = qobject_cast<QLabel *>(w)) {
                // Wrapped labels are measured by height after this loop. DispName is left out
                // because its text is set while the program runs.
                if (l->wordWrap() || l->objectName() == QLatin1String("DispName"))
                    continue;
                text = l->text();
            } else if (auto *c = qobject_cast<QCheckBox *>(w)) {
                text = c->text();
                QStyleOptionButton opt;
                opt.initFrom(c);
                // The box and the gap after it are asked from the style, as both differ between
                // styles.
                room -= c->style()->pixelMetric(QStyle::PM_IndicatorWidth, &opt, c) +
                        c->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &opt, c);
            } else if (auto *b = qobject_cast<QPushButton *>(w)) {
                text = b->text();
                // The icon takes its width plus a 4 px gap, and every button loses 4 px more for
                // its edges: an 89 px button with a 19 px icon keeps 89 - 23 - 4 = 62 px, a 24 px
                // one without an icon keeps 20.
                if (!b->icon().isNull())
                    room -= b->iconSize().width() + 4;
                room -= 4;
            } else {
                continue;
            }
            if (text.isEmpty())
                continue;
            const int need = QFontMetrics(w->font()).horizontalAdvance(text);
            QVERIFY2(need <= room, qPrintable(QStringLiteral("%1: %2 px text in %3 px").arg(w->objectName()).arg(need).arg(room)));
        }
        // Word-wrapped labels fit in their height.
        for (QLabel *l : {t->Label3, t->Label1}) {
            // The height of 1000 is only there to be large enough: the text wraps at the label's
            // width and the result tells how high it becomes.
            const QRect need = QFontMetrics(l->font()).boundingRect(QRect(0, 0, l->width(), 1000), Qt::TextWordWrap, l->text());
            // Two pixels of tolerance: Label3, 13 high, may need 15, which is still too little for
            // a second line.
            QVERIFY2(need.height() <= l->height() + 2, qPrintable(l->objectName()));
        }
    }

    void ctrlSOnlyInTheGridAndOnlyWhileEnabled()
    {
        TestWindow t;
        t->show();
        QApplication::setActiveWindow(&t.w());
        QVERIFY(QTest::qWaitForWindowActive(&t.w()));
        int asked = 0;
        // Takes the place of running the dialog, so no dialog waits for a user. The count goes 0,
        // 1, 1: nothing from the edit, one from the grid, no more once the commands are disabled.
        widgets::SaveDialog::setExecuteHook([&](widgets::SaveDialog &) {
            ++asked;
            return false;
        });

        t->PageControl1->setCurrentIndex(0);
        t->EnabledBtn(true);
        t->Request->setFocus();
        QTest::keyClick(t->Request, Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(asked, 0);

        t->StringGrid1->setFocus();
        QTest::keyClick(t->StringGrid1, Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(asked, 1);

        // The grid keeps the focus, so only the disabling can stop the shortcut here.
        t->EnabledBtn(false);
        QTest::keyClick(t->StringGrid1, Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(asked, 1);
        // An empty function takes the hook off; it refers to asked, which ends with this test.
        widgets::SaveDialog::setExecuteHook({});
    }

    // A text ending in a letter, in 0 or in a slash gains a full stop; one ending in a full stop,
    // a quote or a closing bracket stays as it is. An empty text stays empty and does not become a
    // lone full stop.
    void errorBoxText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "Wrong password" << "Wrong password.";
        QTest::newRow("full stop") << "Done." << "Done.";
        QTest::newRow("closing quote") << "ProgID: \"X\"" << "ProgID: \"X\"";
        QTest::newRow("digit") << "bounds (0)" << "bounds (0)";
        QTest::newRow("zero digit") << "code 0" << "code 0.";
        QTest::newRow("slash") << "a/" << "a/.";
        QTest::newRow("empty") << "" << "";
    }

    void errorBoxText()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(widgets::errorBoxText(message), shown);
    }

    // Qt can end the program when the last window closes, so the main window is shown first and
    // has to be still visible after the dialog has gone.
    void closingTheDialogDoesNotEndTheProgram()
    {
        TestWindow t;
        t->show();
        t.contypes().show();
        t.contypes().close();
        QVERIFY(t->isVisible());
        // Closed without a choice, the dialog reports mrCancel.
        QCOMPARE(t.contypes().result(), viewer::mrCancel);
    }
};

// Supplies main() and the application object. The moc output is included after it because a
// Q_OBJECT class defined in a source file needs its generated code in the same unit.
QTEST_MAIN(WindowTest)
#include "test_window.moc"
