/*
 * Gives marked widgets accessibility interfaces that replace the ones Qt would make. A public call
 * stores a kind in a dynamic property of the widget, and a factory installed at the first mark
 * reads it when Qt asks for an interface and builds the matching class. The check list's interface
 * in turn makes one child per row on demand, drops them all when rows change, and passes on check
 * box changes from the model. Value labels keep the text last announced in another property, so a
 * change can be reported with both its old and its new text.
 */
#include "accessibility.h"

#include <QAccessibleWidget>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QWindow>

#include <vector>

namespace ostrelo::widgets {
namespace {

// Dynamic properties that mark a widget for the factory below.
const char *const kKindProperty = "_ostrelo_accessible_kind";
// The QAccessible::Role as an int, read by the factory for Kind::Role.
const char *const kRoleProperty = "_ostrelo_accessible_role";
// The label text that listeners are taken to know; announceValueLabel compares against it and
// moves it on.
const char *const kAnnouncedProperty = "_ostrelo_accessible_announced";

// None has to stay first: a widget without the property reads as 0, which kindOf turns into None.
enum class Kind { None, Role, ValueLabel, CheckList };

// Every interface made here derives from this, so that one made by Qt before the mark can be
// told apart and replaced.
class Ours {
public:
    virtual ~Ours() = default;
};

class RoleAccessible final : public QAccessibleWidget, public Ours {
public:
    RoleAccessible(QWidget *w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
};

// Keeps name and value apart: the name comes from the base class, while the label's text is served
// as the value and through the text interface.
class ValueLabelAccessible final : public QAccessibleWidget, public QAccessibleTextInterface, public Ours {
public:
    explicit ValueLabelAccessible(QLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return value();
        return QAccessibleWidget::text(t);
    }

    // Read-only text without a caret or a selection.
    void selection(int, int *startOffset, int *endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    // Out-of-range offsets are clamped instead of refused, and a negative or too large end means
    // the end of the text. For "abcde", (1, -1) gives "bcde", and (3, 2) gives an empty string
    // because the length is held at 0 or more.
    QString text(int startOffset, int endOffset) const override
    {
        const QString v = value();
        startOffset = qBound(0, startOffset, int(v.size()));
        if (endOffset < 0 || endOffset > v.size())
            endOffset = int(v.size());
        return v.mid(startOffset, qMax(0, endOffset - startOffset));
    }
    int characterCount() const override { return int(value().size()); }
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    // Reports an empty run at the offset with no attributes, as the label offers no formatting.
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return QString();
    }

private:
    // The cast holds because the factory makes this class only after qobject_cast has found a
    // QLabel. The text is read from the label at each call, so no copy can go stale.
    QString value() const { return static_cast<QLabel *>(widget())->text(); }
};

class CheckListAccessible;

// Speaks for a row number, not for a particular item: each query looks up whatever item is in that
// row now. The owning list interface must therefore discard these objects when rows are added,
// removed or moved.
class CheckListItemAccessible final : public QAccessibleInterface, public QAccessibleActionInterface, public Ours {
public:
    CheckListItemAccessible(QListWidget *list, int row) : m_list(list), m_row(row) {}

    bool isValid() const override { return item() != nullptr; }
    // A list item is no QObject, so events about it have to be built from this interface, as
    // announceChecks does.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override
    {
        return m_list ? m_list->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(m_list.data()); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        const QListWidgetItem *it = item();
        if (!it)
            return QString();
        switch (t) {
        case QAccessible::Name: {
            const QString own = it->data(Qt::AccessibleTextRole).toString();
            // An accessible text set on the item takes precedence over its visible text.
            return own.isEmpty() ? it->text() : own;
        }
        case QAccessible::Description:
            return it->data(Qt::AccessibleDescriptionRole).toString();
        default:
            return QString();
        }
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        const QListWidgetItem *it = item();
        if (!it)
            return QRect();
        // visualItemRect answers in viewport coordinates, while accessibility clients expect
        // screen coordinates; childAt makes the opposite conversion.
        const QRect r = m_list->visualItemRect(it);
        return QRect(m_list->viewport()->mapToGlobal(r.topLeft()), r.size());
    }

    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QAccessible::State state() const override
    {
        QAccessible::State st;
        const QListWidgetItem *it = item();
        // The list is gone or has fewer rows now; the remaining flags cannot be read without an
        // item.
        if (!it) {
            st.invalid = true;
            return st;
        }
        const Qt::ItemFlags f = it->flags();
        st.focusable = true;
        st.selectable = f.testFlag(Qt::ItemIsSelectable);
        st.selected = it->isSelected();
        st.focused = m_list->hasFocus() && m_list->currentItem() == it;
        st.checkable = f.testFlag(Qt::ItemIsUserCheckable);
        // A partly checked box reads as not checked, since only Qt::Checked counts.
        st.checked = it->checkState() == Qt::Checked;
        st.disabled = !f.testFlag(Qt::ItemIsEnabled) || !m_list->isEnabled();
        st.invisible = !m_list->isVisible();
        // An item scrolled out of view has a rectangle that misses the viewport; a hidden list
        // makes all its items offscreen as well.
        st.offscreen = st.invisible || !m_list->viewport()->rect().intersects(m_list->visualItemRect(it));
        return st;
    }

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }

    // Toggle is offered only while it would work, so the list of actions can change with the
    // enabled state.
    QStringList actionNames() const override
    {
        QStringList names;
        if (canToggle())
            names << toggleAction();
        if (item())
            names << setFocusAction();
        return names;
    }

    void doAction(const QString &actionName) override
    {
        QListWidgetItem *it = item();
        if (!it)
            return;
        // canToggle is asked again because the item or the list may have been disabled since the
        // client read the action names.
        if (actionName == toggleAction() && canToggle()) {
            // The model's dataChanged signal follows from this and leads to announceChecks, so no
            // event is sent here. A partly checked box becomes checked.
            it->setCheckState(it->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        } else if (actionName == setFocusAction()) {
            m_list->setFocus(Qt::OtherFocusReason);
            m_list->setCurrentItem(it);
        }
    }

    QStringList keyBindingsForAction(const QString &actionName) const override
    {
        if (actionName == toggleAction())
            return {QKeySequence(Qt::Key_Space).toString()};
        return {};
    }

    int row() const { return m_row; }
    const QListWidget *list() const { return m_list.data(); }

private:
    // The single way to the item: null when the list is destroyed or the row no longer exists.
    // Callers must test it before using m_list.
    QListWidgetItem *item() const { return m_list ? m_list->item(m_row) : nullptr; }

    bool canToggle() const
    {
        const QListWidgetItem *it = item();
        return it && it->flags().testFlag(Qt::ItemIsUserCheckable) && it->flags().testFlag(Qt::ItemIsEnabled) &&
               m_list->isEnabled();
    }

    // Turns null when the list is destroyed, so an interface still held by a client answers as
    // invalid instead of reaching a dead widget.
    QPointer<QListWidget> m_list;
    int m_row;
};

// The list with its items as its only children, in row order: the view's focus and selection
// events name an item by its row.
class CheckListAccessible final : public QAccessibleWidget, public Ours {
public:
    explicit CheckListAccessible(QListWidget *list) : QAccessibleWidget(list, QAccessible::List)
    {
        QAbstractItemModel *model = list->model();
        // Children know just their row, so any change of rows makes them wrong: after an insertion
        // at row 0, the child for row 2 would speak for the item that was in row 1.
        auto reset = [this] { dropChildren(); };
        m_connections = {
            QObject::connect(model, &QAbstractItemModel::rowsInserted, list, reset),
            QObject::connect(model, &QAbstractItemModel::rowsRemoved, list, reset),
            QObject::connect(model, &QAbstractItemModel::rowsMoved, list, reset),
            QObject::connect(model, &QAbstractItemModel::modelReset, list, reset),
            QObject::connect(model, &QAbstractItemModel::layoutChanged, list, reset),
            QObject::connect(model, &QAbstractItemModel::dataChanged, list,
                             [this](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                                 // An empty role list means, by Qt's convention, that any role may
                                 // have changed, so the check state has to be assumed changed too.
                                 if (roles.isEmpty() || roles.contains(Qt::CheckStateRole))
                                     announceChecks(from.row(), to.row());
                             }),
        };
    }

    ~CheckListAccessible() override
    {
        // The connections have the list as their context object and capture this interface, so
        // they would go on calling it after its end if the list lived longer.
        for (const QMetaObject::Connection &c : m_connections)
            QObject::disconnect(c);
        dropChildren();
    }

    int childCount() const override { return listWidget()->count(); }

    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        // Slots start at 0, meaning not made yet. With three rows and child(2) asked first, the
        // slots become 0, 0 and a new id; asking again finds that id and returns the same
        // interface.
        if (m_children.size() < static_cast<size_t>(childCount()))
            m_children.resize(static_cast<size_t>(childCount()), 0);
        QAccessible::Id &id = m_children[static_cast<size_t>(index)];
        // Registering hands the object to Qt's accessibility cache, so m_children holds ids, not
        // owning pointers, and dropChildren deletes through the cache.
        if (!id)
            id = QAccessible::registerAccessibleInterface(new CheckListItemAccessible(listWidget(), index));
        return QAccessible::accessibleInterface(id);
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // The cast also turns a null or foreign interface into null, and an item of another list
        // is refused by the next test.
        const auto *item = dynamic_cast<const CheckListItemAccessible *>(child);
        if (!item || item->list() != listWidget() || item->row() >= childCount())
            return -1;
        return item->row();
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QPoint local = listWidget()->viewport()->mapFromGlobal(QPoint(x, y));
        const QListWidgetItem *it = listWidget()->itemAt(local);
        return it ? child(listWidget()->row(it)) : nullptr;
    }

    QAccessibleInterface *focusChild() const override
    {
        if (!listWidget()->hasFocus())
            return nullptr;
        // Without a current item the row is -1, which child answers with null.
        return child(listWidget()->currentRow());
    }

private:
    QListWidget *listWidget() const { return static_cast<QListWidget *>(widget()); }

    // Const because child fills the same mutable vector. Emptying it lets the next child call
    // build fresh interfaces for the new rows.
    void dropChildren() const
    {
        for (QAccessible::Id id : m_children)
            if (id)
                QAccessible::deleteAccessibleInterface(id);
        m_children.clear();
    }

    void announceChecks(int first, int last) const
    {
        if (!QAccessible::isActive())
            return;
        // This state names the flags that changed, not their new values. Clearing a box therefore
        // also sends checked = true here, and the listener learns the new value from the item's
        // state().
        QAccessible::State changed;
        changed.checked = true;
        for (int r = qMax(first, 0); r <= last && r < childCount(); ++r) {
            QAccessibleStateChangeEvent event(child(r), changed);
            QAccessible::updateAccessibility(&event);
        }
    }

    // Made on demand and kept until the rows change: a listener holds on to an item's identity.
    mutable std::vector<QAccessible::Id> m_children;
    std::vector<QMetaObject::Connection> m_connections;
};

Kind kindOf(const QObject *object)
{
    return static_cast<Kind>(object->property(kKindProperty).toInt());
}

// Returning null leaves the widget to Qt's own interfaces; that covers unmarked widgets and marks
// that do not fit the widget's class. The class name is ignored, as the mark decides.
QAccessibleInterface *factory(const QString &, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *w = static_cast<QWidget *>(object);
    switch (kindOf(object)) {
    case Kind::Role:
        return new RoleAccessible(w, static_cast<QAccessible::Role>(object->property(kRoleProperty).toInt()));
    case Kind::ValueLabel:
        if (auto *label = qobject_cast<QLabel *>(w))
            return new ValueLabelAccessible(label);
        break;
    case Kind::CheckList:
        if (auto *list = qobject_cast<QListWidget *>(w))
            return new CheckListAccessible(list);
        break;
    case Kind::None:
        break;
    }
    return nullptr;
}

void mark(QWidget *w, Kind kind)
{
    // The static makes the installation happen once, at the first mark, however many widgets
    // follow.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
    // The kind must be set before the query below: if nothing is cached yet, that query already
    // runs the factory and makes our interface.
    w->setProperty(kKindProperty, static_cast<int>(kind));
    // Qt makes and keeps a widget's interface at its first accessibility event (setting a name is
    // one), listener or not; one made before the mark goes, and the next query makes ours.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
    if (iface && !dynamic_cast<Ours *>(iface))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
}

}  // namespace

void setAccessibleRole(QWidget *widget, QAccessible::Role role)
{
    // Stored before the mark, because the query in mark may build the interface at once, and it
    // takes its role from this property.
    widget->setProperty(kRoleProperty, static_cast<int>(role));
    mark(widget, Kind::Role);
}

void setAccessibleValueLabel(QLabel *label, const QString &name)
{
    // Marked before the name is set, since setting the name can make the interface and it should
    // then be ours.
    mark(label, Kind::ValueLabel);
    label->setAccessibleName(name);
    // The present text counts as known, so announceValueLabel stays silent until the label really
    // differs from it.
    label->setProperty(kAnnouncedProperty, label->text());
}

void announceValueLabel(QLabel *label)
{
    const QString before = label->property(kAnnouncedProperty).toString();
    const QString now = label->text();
    if (before == now)
        return;
    // Recorded even when nobody listens. If the text goes from "A" to "B" unheard and a listener
    // then starts, a change to "C" is reported as "B" to "C".
    label->setProperty(kAnnouncedProperty, now);
    if (!QAccessible::isActive())
        return;
    // The whole text is reported as replaced from offset 0. The label must already show its new
    // text when this function is called.
    QAccessibleTextUpdateEvent event(label, 0, before, now);
    QAccessible::updateAccessibility(&event);
}

void setAccessibleCheckList(QListWidget *list)
{
    mark(list, Kind::CheckList);
}

}  // namespace ostrelo::widgets
