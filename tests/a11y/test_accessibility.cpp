// What a screen reader finds in the window and its dialogs, read through Qt's accessibility
// interfaces (the same ones the AT-SPI bridge serves).

#include "automation/automation.h"
#include "contypes.h"
#include "errorbox.h"
#include "fakeadmin.h"
#include "messagebox.h"
#include "stringgrid.h"
#include "testwindow.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

using namespace ostrelo;
using testing::FakeAdminRegistration;
using testing::FakeObject;
using testing::TestWindow;

// The data tables carry the role through QVariant (addColumn in controlNames_data, QFETCH in
// controlNames), which needs the type declared as a metatype. The macro has to stand outside every
// namespace and before the first such use.
Q_DECLARE_METATYPE(QAccessible::Role)

namespace {

// The interface belongs to Qt's accessibility cache and lives as long as its object, so callers
// keep the pointer only while the widget exists and do not delete it. Null for a null object.
QAccessibleInterface *accessible(QObject *o)
{
    return QAccessible::queryAccessibleInterface(o);
}

// A missing interface gives a marker text instead of a null dereference, so a comparison fails
// with a readable value.
QString nameOf(QAccessibleInterface *i)
{
    return i ? i->text(QAccessible::Name) : QStringLiteral("<no interface>");
}

// The first descendant with this role (and this name, when one is given), depth first.
QAccessibleInterface *findAccessible(QAccessibleInterface *root, QAccessible::Role role, const QString &name = {})
{
    // A null root counts as nothing found, so a call can be nested around accessible() without a
    // check. The root itself is not matched, only what lies below it.
    if (!root)
        return nullptr;
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface *c = root->child(i);
        if (!c)
            continue;
        // isNull() rather than isEmpty(): the default argument matches any name, while an explicit
        // empty string matches only a child without a name.
        if (c->role() == role && (name.isNull() || c->text(QAccessible::Name) == name))
            return c;
        // Descends before looking at the next sibling, so a match deep under child 0 wins over a
        // direct match at child 1.
        if (QAccessibleInterface *found = findAccessible(c, role, name))
            return found;
    }
    return nullptr;
}

// Whole text by the text interface, offsets 0 to characterCount(). As in nameOf, a marker stands
// in when there is no interface to ask.
QString allText(QAccessibleInterface *i)
{
    QAccessibleTextInterface *t = i ? i->textInterface() : nullptr;
    return t ? t->text(0, t->characterCount()) : QStringLiteral("<no text interface>");
}

// Fills all ten columns that the detailed listing shows. Only the handle, path, type, tags and
// user vary; the rest are fixed values that no test tells objects apart by.
FakeObject object(const QString &handle, const QString &path, const QString &type, const QString &tags,
                  const QString &user)
{
    return {{"Handle", handle.toStdString()},   {"Path", path.toStdString()},
            {"Size", "10"},                     {"ContType", type.toStdString()},
            {"ContTypeTags", tags.toStdString()}, {"Host", "h"},
            {"LocPath", "/srv/c"},              {"User", user.toStdString()},
            {"CacheTime", "2026-12-01 10:00:00"}, {"LastModif", "2026-11-30 09:00:00"}};
}

// Object i of this list is data row i + 1 of the grid, since row 0 is the header band, and row i
// of the accessible table: logo.png is grid row 2 and table row 1. Tests refer to rows by these
// numbers, so a change of order or count here changes their expectations. Two paths are
// percent-encoded; a%20b.html is expected as "a b.html" in the detail panel.
const std::vector<FakeObject> &listing()
{
    static const std::vector<FakeObject> objects = {
        object("11", "http://example.org/a%20b.html", "text/html", "T", "alice"),
        object("12", "http://example.org/logo.png", "image/png", "I", "bob"),
        object("13", "http://example.org/%D0%BF.txt", "text/plain", "T", "carol"),
    };
    return objects;
}

// Connects to a fake serving the listing and refreshes, in detailed mode when asked.
std::shared_ptr<testing::FakeAdmin> refreshed(TestWindow &t, FakeAdminRegistration &reg, bool detailed)
{
    // Set before the connect click below, so the fake has its objects by the time it is asked for
    // them. Only alice and bob get a display name; carol has none, which the "unknown client" row
    // of detailPanel_data depends on.
    reg.prepare = [](testing::FakeAdmin &a) {
        a.objects = listing();
        a.displayNames["alice"] = automation::Variant(std::u16string(u"Алиса Петрова"));
        a.displayNames["bob"] = automation::Variant(std::u16string(u"Борис"));
    };
    t->APIPass->setText(QStringLiteral("secret"));
    t->bbConnect->click();
    // The mode is chosen before the refresh, so that the listing is read with the columns the
    // caller wants: five in brief mode, ten in detailed mode.
    t->Detailed->setChecked(detailed);
    t->bbRefresh->click();
    return reg.last();
}

// Presses Tab from the first control until focus comes back to it; the designed controls must
// turn up in the designed order (the tab bar may come between them).
QStringList tabSequence(QWidget *first, const QSet<QString> &designed)
{
    // Works only in an active window with the control's page showing. Otherwise focusWidget() may
    // be null and the result comes back empty.
    first->setFocus(Qt::TabFocusReason);
    QStringList seen;
    // The bound ends the walk when focus gets trapped and does not return to the first control. It
    // leaves ample room: the longest designed order has 14 names, and steps over other widgets
    // count too.
    for (int i = 0; i < 40; ++i) {
        QWidget *f = QApplication::focusWidget();
        if (!f)
            break;
        // Widgets outside the designed set are stepped over without a trace, so an extra tab stop
        // does not fail the test; a designed control that is missing, repeated or out of place
        // does.
        if (designed.contains(f->objectName())) {
            // The first pass meets `first` with `seen` still empty and records it; meeting it
            // again closes the circle. The result therefore holds the first control once, at its
            // head.
            if (!seen.isEmpty() && f == first)
                break;
            seen << f->objectName();
        }
        // The key goes to whatever has the focus now, not to `first`, and is handled before
        // keyClick returns, so the next pass sees the new focus widget.
        QTest::keyClick(f, Qt::Key_Tab);
    }
    return seen;
}

}  // namespace

// Qt Test runs each private slot as a test, once per row when a slot of the same name with _data
// fills a table. Except for messageBoxes, which needs only a box, each test builds its own
// TestWindow, so cursor, ticks and texts do not carry over from one test or row to the next.
class AccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test and is balanced by cleanupTestCase after the last, so
    // automation stays initialised for every fake the tests connect to.
    void initTestCase() { automation::coInitialize(); }
    void cleanupTestCase() { automation::coUninitialize(); }

    void controlNames_data()
    {
        // The control column is an object name, looked up with findChild; the name column is what
        // a reader must hear, in the language of the interface.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QAccessible::Role>("role");
        QTest::addColumn<QString>("name");
        const QAccessible::Role edit = QAccessible::EditableText;
        const QAccessible::Role button = QAccessible::Button;
        const QAccessible::Role check = QAccessible::CheckBox;
        // Edits by the labels that stand for them.
        QTest::newRow("Request") << "Request" << edit << "Запрос";
        QTest::newRow("FltContType") << "FltContType" << edit << "Тип контента";
        QTest::newRow("APIPass") << "APIPass" << edit << "API пароль";
        QTest::newRow("TempDir") << "TempDir" << edit << "Временный каталог для распаковки";
        QTest::newRow("TEPach") << "TEPach" << edit << "Путь";
        QTest::newRow("TEContext") << "TEContext" << edit << "Контент";
        QTest::newRow("TEUser") << "TEUser" << edit << "User";
        QTest::newRow("TIAdr") << "TIAdr" << edit << "Адрес сервера (пустой - локальный)";
        // Buttons and check boxes by their captions, or by what they do when the caption is "...".
        QTest::newRow("bbRefresh") << "bbRefresh" << button << "Обновить";
        QTest::newRow("BitBtn3") << "BitBtn3" << button << "Выбрать типы контента";
        QTest::newRow("bbopen") << "bbopen" << button << "Открыть";
        QTest::newRow("bbSave") << "bbSave" << button << "Сохранить";
        QTest::newRow("bbDelete") << "bbDelete" << button << "Удалить";
        QTest::newRow("bbConnect") << "bbConnect" << button << "Подключиться";
        QTest::newRow("BitBtn4") << "BitBtn4" << button << "Выбрать временный каталог";
        QTest::newRow("ddClearTemDir") << "ddClearTemDir" << button << "Очистить";
        QTest::newRow("UseRegExpr") << "UseRegExpr" << check << "Искать по полному совпадению";
        QTest::newRow("Privates") << "Privates" << check << "Выводить объекты с HTTP атрибутом private";
        QTest::newRow("Detailed") << "Detailed" << check << "Детальная информация";
        // Controls without a caption of their own.
        QTest::newRow("StringGrid1") << "StringGrid1" << QAccessible::Table << "Список объектов кеша";
        QTest::newRow("DispName") << "DispName" << QAccessible::StaticText << "Имя клиента";
        // Containers.
        QTest::newRow("FMain") << "FMain" << QAccessible::Window << "Cache viewer";
        QTest::newRow("TabSheet1") << "TabSheet1" << QAccessible::Client << "Кеш";
        QTest::newRow("TabSheet2") << "TabSheet2" << QAccessible::Client << "Настройки";
        QTest::newRow("GroupBox1") << "GroupBox1" << QAccessible::Grouping << "Настройки подключения";
    }

    void controlNames()
    {
        QFETCH(QString, control);
        QFETCH(QAccessible::Role, role);
        QFETCH(QString, name);
        TestWindow t;
        // findChild searches descendants only, so the main window has to be taken directly.
        QObject *o = control == QLatin1String("FMain") ? &t.w() : t->findChild<QObject *>(control);
        QVERIFY2(o, qPrintable(control));
        QAccessibleInterface *i = accessible(o);
        QVERIFY(i);
        QCOMPARE(i->role(), role);
        QCOMPARE(nameOf(i), name);
    }

    void pageTabs()
    {
        TestWindow t;
        QAccessibleInterface *bar = accessible(t->PageControl1->tabBar());
        QStringList names;
        // Qt's tab bar interface also lists its scroll buttons as children, so the tabs are picked
        // by role instead of being taken from the child count.
        for (int i = 0; i < bar->childCount(); ++i)
            if (bar->child(i)->role() == QAccessible::PageTab)
                names << nameOf(bar->child(i));
        QCOMPARE(names, (QStringList{QStringLiteral("Кеш"), QStringLiteral("Настройки")}));
    }

    // The typed password never reaches a listener, whatever it asks for.
    void passwordHidden()
    {
        TestWindow t;
        t->APIPass->setText(QStringLiteral("s3cret-pass"));
        QAccessibleInterface *i = accessible(t->APIPass);
        // The state flag tells a reader to treat the field as a password. The checks after it
        // cover the three ways a text can be asked for: the text interface, the value and the
        // name. They look for a fragment, so a partly masked password would fail too.
        QVERIFY(i->state().passwordEdit);
        QVERIFY(!allText(i).contains(QStringLiteral("s3cret")));
        QVERIFY(!i->text(QAccessible::Value).contains(QStringLiteral("s3cret")));
        QVERIFY(!nameOf(i).contains(QStringLiteral("s3cret")));
    }

    void gridHeadersAndCells_data()
    {
        QTest::addColumn<bool>("detailed");
        QTest::addColumn<QStringList>("headers");
        // Detailed mode keeps the five brief columns in place and appends five more, so a column
        // number below 5 means the same in both modes.
        const QStringList brief = {"Handle", "Путь", "Размер", "Контент", "ContTypeTags"};
        QTest::newRow("brief") << false << brief;
        QTest::newRow("detailed") << true
                                  << brief + QStringList{"Host", "LocPath", "User", "CacheTime", "LastModif"};
    }

    void gridHeadersAndCells()
    {
        QFETCH(bool, detailed);
        QFETCH(QStringList, headers);
        FakeAdminRegistration reg;
        TestWindow t;
        refreshed(t, reg, detailed);
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // A cell whose bytes are not UTF-8 reads as the grid shows it.
        t->StringGrid1->setCellBytes(6 % t->StringGrid1->colCount(), 3, "\xC0\xFF raw");

        // The write above goes to column 6 % 5 = 1 in brief mode and 6 % 10 = 6 in detailed mode,
        // in the last data row (table row 2). Its bytes are not valid UTF-8, so the grid shows
        // them by the 1251 code page as "Ая raw", and the cell loop below must read the same.
        QAccessibleInterface *grid = accessible(t->StringGrid1);
        QAccessibleTableInterface *table = grid->tableInterface();
        QVERIFY(table);
        QCOMPARE(table->columnCount(), headers.size());
        // The header band is no table row: three objects make three rows, and table row r is grid
        // row r + 1.
        QCOMPARE(table->rowCount(), int(listing().size()));
        // The header cells as a reader walking the tree meets them, and as the table describes
        // its columns. (A cell's columnHeaderCells() would make an interface that Qt never frees.)
        QStringList headerCells;
        QStringList descriptions;
        // The grid's children mix header cells with data cells, so the headers are filtered out by
        // role; their order among the children is the order compared.
        for (int i = 0; i < grid->childCount(); ++i)
            if (grid->child(i)->role() == QAccessible::ColumnHeader)
                headerCells << nameOf(grid->child(i));
        for (int c = 0; c < table->columnCount(); ++c)
            descriptions << table->columnDescription(c);
        QCOMPARE(headerCells, headers);
        QCOMPARE(descriptions, headers);
        for (int r = 0; r < table->rowCount(); ++r)
            for (int c = 0; c < table->columnCount(); ++c) {
                // The model's display text is what the view paints, which makes it the measure for
                // what the reader is told in each cell.
                const QString shown = t->StringGrid1->model()->index(r, c).data().toString();
                QCOMPARE(nameOf(table->cellAt(r, c)), shown);
            }
        // A literal anchor beside the loop, which would also pass if model and interface were
        // wrong in the same way. Table row 1 is the second object and column 1 its path.
        QCOMPARE(nameOf(table->cellAt(1, 1)), QStringLiteral("http://example.org/logo.png"));
    }

    // A screen reader picks a cell with its Toggle action: the cursor moves there and the object
    // of that row fills the detail panel. The cursor's own cell (column -1 below) stays as it is.
    void gridCellChosenByAction_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("col");
        QTest::addColumn<int>("events");
        QTest::addColumn<QString>("path");
        // The columns are grid row, column, expected select-cell events and the path then shown. A
        // move within row 1 still raises one event, since the cursor is a cell and not a row; only
        // the cursor's own cell raises none.
        QTest::newRow("another row") << 2 << 2 << 1 << "http://example.org/logo.png";
        QTest::newRow("same row, another column") << 1 << 3 << 1 << "http://example.org/a b.html";
        QTest::newRow("the cursor's cell") << 1 << -1 << 0 << "http://example.org/a b.html";
    }

    void gridCellChosenByAction()
    {
        QFETCH(int, row);
        QFETCH(int, col);
        QFETCH(int, events);
        QFETCH(QString, path);
        FakeAdminRegistration reg;
        TestWindow t;
        refreshed(t, reg, false);
        QCOMPARE(t->StringGrid1->currentRow(), 1);
        // The cursor's column is read at run time, so the "cursor's cell" row does not assume
        // where a refresh leaves it.
        if (col < 0)
            col = t->StringGrid1->currentCol();
        // Guards the data: a row that expects an event must aim at a cell other than the cursor's,
        // or the toggle would have nothing to move.
        QVERIFY(events == 0 || col != t->StringGrid1->currentCol() || row != 1);
        int raised = 0;
        // Connected after the refresh, so only events caused by the action are counted. The
        // connection is direct because the signal hands over a pointer to a bool that the grid
        // reads once the handlers return.
        connect(t->StringGrid1, &widgets::StringGrid::selectCell, this, [&] { ++raised; }, Qt::DirectConnection);

        QAccessibleTableInterface *table = accessible(t->StringGrid1)->tableInterface();
        // From grid row to table row, which leaves out the header band: grid row 2 is table row 1.
        QAccessibleInterface *cell = table->cellAt(row - 1, col);
        QVERIFY(cell->actionInterface());
        cell->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());

        QCOMPARE(raised, events);
        QCOMPARE(t->StringGrid1->currentRow(), row);
        QCOMPARE(t->StringGrid1->currentCol(), col);
        QCOMPARE(allText(accessible(t->TEPach)), path);
        // The cell is asked for afresh after the move. For the cursor's own cell this shows that
        // Toggle did not deselect it.
        QVERIFY(table->cellAt(row - 1, col)->tableCellInterface()->isSelected());
    }

    // The client's name is the label's text; its accessible name says what it is.
    void detailPanel_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("client");
        QTest::newRow("known client") << 1 << "alice" << "Алиса Петрова";
        QTest::newRow("unknown client") << 3 << "carol" << "Клиент не найден";
    }

    void detailPanel()
    {
        QFETCH(int, row);
        QFETCH(QString, user);
        QFETCH(QString, client);
        FakeAdminRegistration reg;
        TestWindow t;
        // Detailed mode, because the User column is absent from a brief listing.
        refreshed(t, reg, true);
        // For row 1 the cursor may already be there, so a false result is accepted; for another
        // row the move has to succeed.
        QVERIFY(t->StringGrid1->moveCursorTo(0, row) || row == 1);
        QAccessibleInterface *name = accessible(t->DispName);
        QCOMPARE(nameOf(name), QStringLiteral("Имя клиента"));
        QCOMPARE(allText(name), client);
        QCOMPARE(name->text(QAccessible::Value), client);
        QCOMPARE(allText(accessible(t->TEUser)), user);
        // Column 3 is the content type in both modes, so the panel is checked against the grid's
        // own text for that row.
        QCOMPARE(allText(accessible(t->TEContext)), t->StringGrid1->cell(3, row));
    }

    void checkListItems()
    {
        TestWindow t;
        // The list is filled here because the dialog is examined without being opened.
        t.contypes().FillCategories();
        QAccessibleInterface *dialog = accessible(&t.contypes());
        QCOMPARE(dialog->role(), QAccessible::Dialog);
        QCOMPARE(nameOf(dialog), QStringLiteral("Типы контента"));
        QAccessibleInterface *list = accessible(t.contypes().CheckListBox1);
        QCOMPARE(list->role(), QAccessible::List);
        QCOMPARE(list->childCount(), viewer::CategoryCount);
        for (int i = 0; i < viewer::CategoryCount; ++i) {
            QAccessibleInterface *item = list->child(i);
            QCOMPARE(item->role(), QAccessible::ListItem);
            QCOMPARE(nameOf(item), QString::fromUtf8(viewer::CategoryNames[static_cast<size_t>(i)]));
            QVERIFY(item->state().checkable);
            QVERIFY(!item->state().checked);
            // Index and parent are checked against the walk down, so a reader can go from an item
            // back to its list and on to a sibling. The parent is compared by pointer: it must be
            // the very interface obtained for the list.
            QCOMPARE(list->indexOfChild(item), i);
            QCOMPARE(item->parent(), list);
        }
        // Refilling the list leaves no stale item behind.
        t.contypes().CheckListBox1->clear();
        QCOMPARE(list->childCount(), 0);
        // An index past the end has to give null, not an interface for an item that was deleted.
        // Item pointers taken before clear() are not used again.
        QVERIFY(!list->child(0));
        t.contypes().FillCategories();
        QCOMPARE(nameOf(list->child(12)), QString::fromUtf8(viewer::CategoryNames[12]));
    }

    // Toggle ticks and clears the box, and SetFocus makes the item the current one.
    void checkListActions_data()
    {
        // Each row gives the actions in order, then the tick and the current row they must leave.
        // -1 means still no current row, so the toggle rows also prove that ticking does not move
        // the current item.
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<int>("current");
        const QString toggle = QAccessibleActionInterface::toggleAction();
        QTest::newRow("toggle once") << QStringList{toggle} << true << -1;
        QTest::newRow("toggle twice") << QStringList{toggle, toggle} << false << -1;
        QTest::newRow("focus") << QStringList{QAccessibleActionInterface::setFocusAction()} << false << 3;
    }

    void checkListActions()
    {
        QFETCH(QStringList, actions);
        QFETCH(bool, checked);
        QFETCH(int, current);
        TestWindow t;
        t.contypes().FillCategories();
        // Starts with no current item; otherwise an item already current could hide what SetFocus
        // does, or be mistaken for an effect of Toggle.
        t.contypes().CheckListBox1->setCurrentRow(-1);
        QAccessibleInterface *item = accessible(t.contypes().CheckListBox1)->child(3);
        QVERIFY(item->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        for (const QString &a : actions)
            item->actionInterface()->doAction(a);
        QCOMPARE(t.contypes().Checked(3), checked);
        // The same item answers before and after the actions, so its state has to be read live
        // from the list. The dialog's Checked() is compared as well, which ties the interface to
        // the real tick.
        QCOMPARE(item->state().checked, checked);
        QCOMPARE(t.contypes().CheckListBox1->currentRow(), current);
        // Item 3 must match the expected tick and every other item must be clear, so an action
        // that lands on the wrong index fails.
        for (int i = 0; i < viewer::CategoryCount; ++i)
            QCOMPARE(t.contypes().Checked(i), i == 3 && checked);
    }

    // Ticking through the accessible interface reaches the filter as a click would.
    void filterFromAccessibleTicks()
    {
        TestWindow t;
        t.contypes().FillCategories();
        // The hook stands in for the user at the dialog: it ticks items 3 and 0 through the
        // accessible interface and returns OK, so the button handler below runs to its end without
        // waiting for input.
        viewer::TFConTypes::setShowModalHook([](viewer::TFConTypes &d) {
            QAccessibleInterface *list = accessible(d.CheckListBox1);
            for (int i : {3, 0})
                list->child(i)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            return viewer::mrOk;
        });
        t->FltContTypeButtonClick(t->BitBtn3);
        // The hook is set on the class, not on this window's dialog, so it would outlive the test.
        // It is cleared before the comparison, because a failing QCOMPARE leaves the function at
        // once.
        viewer::TFConTypes::setShowModalHook({});
        QCOMPARE(t->FltContType->text(), QStringLiteral("TI"));
    }

    void dialogButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("result");
        QTest::newRow("OK") << "OK" << viewer::mrOk;
        QTest::newRow("Cancel") << "Cancel" << viewer::mrCancel;
    }

    void dialogButtons()
    {
        QFETCH(QString, button);
        QFETCH(int, result);
        TestWindow t;
        // Clears the result, so that one left from earlier cannot satisfy the check.
        t.contypes().setResult(0);
        QAccessibleInterface *b = findAccessible(accessible(&t.contypes()), QAccessible::Button, button);
        QVERIFY2(b, qPrintable(button));
        QVERIFY(b->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        b->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // Qt carries out the press action as an animated click, which releases the button on a
        // short timer. The result is therefore polled while events run, not read at once.
        QTRY_COMPARE(t.contypes().result(), result);
    }

    void messageBoxes_data()
    {
        // The icon travels as an int and is cast back in messageBoxes, so its type needs no
        // metatype declaration here.
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("iconName");
        QTest::newRow("error") << int(QMessageBox::Critical) << "ErrorBox" << "Ошибка";
        QTest::newRow("information") << int(QMessageBox::Information) << "InformationBox" << "Информация";
    }

    // Caption, text, icon and the OK button, as the box shows them; OK pressed through its action.
    void messageBoxes()
    {
        QFETCH(int, icon);
        QFETCH(QString, objectName);
        QFETCH(QString, iconName);
        // The same string is given to the box and searched for in its label, so the information
        // row uses the error wording too; only the icon, its name and the object name differ
        // between rows.
        const QString text = widgets::errorBoxText(QStringLiteral("Wrong API password"));
        auto box = widgets::makeMessageBox(static_cast<QMessageBox::Icon>(icon), text, nullptr);
        QCOMPARE(box->objectName(), objectName);
        QAccessibleInterface *i = accessible(box.get());
        QCOMPARE(i->role(), QAccessible::AlertMessage);
        QCOMPARE(nameOf(i), widgets::applicationTitle());
        QVERIFY2(findAccessible(i, QAccessible::StaticText, text), "the message text");
        QVERIFY2(findAccessible(i, QAccessible::Graphic, iconName), "the icon's name");
        QAccessibleInterface *ok = findAccessible(i, QAccessible::Button, QStringLiteral("OK"));
        QVERIFY2(ok, "the OK button");
        ok->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // clickedButton() is null until the animated click has finished, hence the wait. The box
        // is neither shown nor run modally; the press reaches it all the same.
        QTRY_COMPARE(box->clickedButton(), box->button(QMessageBox::Ok));
    }

    void focusOrder_data()
    {
        // The tab column is the page to open. The order starts with the control that gets the
        // focus first and lists each control once, up to where Tab returns to the start.
        QTest::addColumn<int>("tab");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("cache") << 0
                               << QStringList{"StringGrid1", "Request", "UseRegExpr", "Privates", "Detailed",
                                              "bbRefresh", "FltContType", "BitBtn3", "bbopen", "TEUser",
                                              "TEPach", "TEContext", "bbSave", "bbDelete"};
        QTest::newRow("settings") << 1
                                  << QStringList{"APIPass", "ddClearTemDir", "bbConnect", "TempDir", "BitBtn4"};
    }

    void focusOrder()
    {
        QFETCH(int, tab);
        QFETCH(QStringList, order);
        TestWindow t;
        t->show();
        t->activateWindow();
        // Without an active window setFocus() does not make a focus widget, and the walk would end
        // at its first step.
        QVERIFY(QTest::qWaitForWindowActive(&t.w()));
        // Tab passes over disabled widgets, so the buttons are enabled first to have them take
        // part in the order.
        t->EnabledBtn(true);
        // The page has to be current before the walk: a control on a hidden page cannot take the
        // focus.
        t->PageControl1->setCurrentIndex(tab);
        QWidget *first = t->findChild<QWidget *>(order.first());
        const QSet<QString> designed(order.begin(), order.end());
        QCOMPARE(tabSequence(first, designed), order);
    }

    // Commands that are not a button of their own: the tabs and the grid's menu.
    void keyboardReach()
    {
        TestWindow t;
        t->show();
        t->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&t.w()));
        t->PageControl1->setCurrentIndex(1);
        t->APIPass->setFocus();
        // Ctrl+Tab is sent to the edit, which leaves it to the tab widget around it. From page 1,
        // the last of two, it wraps to page 0.
        QTest::keyClick(t->APIPass, Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(t->PageControl1->currentIndex(), 0);

        t->StringGrid1->setFocus();
        QTRY_VERIFY(t->StringGrid1->hasFocus());
        // What the menu key (or Shift+F10) gives the focused widget.
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(), QPoint());
        // Sent to the grid itself and not to its viewport, because a keyboard menu event goes to
        // the widget with the focus. The event carries no useful position.
        QApplication::sendEvent(t->StringGrid1, &menuKey);
        QTRY_VERIFY(t->PopupMenu1->isVisible());
        // An open popup holds the mouse and keyboard, so it is closed before the window goes away.
        t->PopupMenu1->close();
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in this source file rather than in a header.
QTEST_MAIN(AccessibilityTest)
#include "test_accessibility.moc"
