// What the window offers for daily use beside its designed controls: keys, several rows at
// once, a layout that grows with the window, and what it remembers between runs.
#include "tfmain.h"

#include "desktop.h"
#include "errorbox.h"
#include "listtools.h"
#include "listtotals.h"
#include "objectpane.h"
#include "progressdialog.h"
#include "registry/registry.h"
#include "stringgrid.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>

#include <algorithm>
#include <unordered_map>

namespace ostrelo::viewer {
namespace {

// The designed client width: below it the controls on the right move left with the window's
// edge, above it they move right, and the fields between widen.
constexpr int kDesignedWidth = 747;
// Below this the query bar's fixed controls or the detail panel's buttons would be cut off.
constexpr QSize kMinimumSize(560, 300);

class ResizeWatcher final : public QObject {
public:
    ResizeWatcher(QWidget *watched, std::function<void()> onResize) : QObject(watched), m_onResize(std::move(onResize))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize)
            m_onResize();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onResize;
};

// A shortcut of the window that runs a button's command while the button is enabled, as its
// click would.
void clickOn(QWidget *context, const QKeySequence &keys, QPushButton *button,
             Qt::ShortcutContext where = Qt::WindowShortcut)
{
    auto *shortcut = new QShortcut(keys, context);
    shortcut->setContext(where);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
        if (button->isEnabled() && button->isVisible())
            button->click();
    });
}

// Alt with the letter puts the focus on the control a label names, as the label's mnemonic would.
void focusOn(QWidget *context, const QKeySequence &keys, QWidget *target)
{
    auto *shortcut = new QShortcut(keys, context);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, target, [target] {
        if (target->isEnabled() && target->isVisible())
            target->setFocus(Qt::ShortcutFocusReason);
    });
}

QString keysText(const QKeySequence &keys)
{
    return keys.toString(QKeySequence::NativeText);
}

}  // namespace

void TFMain::setUpDailyUse()
{
    // Enter in the password connects, Enter in the mask and F5 on the cache tab refresh.
    connect(APIPass, &QLineEdit::returnPressed, bbConnect, [this] {
        if (bbConnect->isEnabled())
            bbConnect->click();
    });
    connect(Request, &QLineEdit::returnPressed, bbRefresh, [this] {
        if (bbRefresh->isEnabled())
            bbRefresh->click();
    });
    clickOn(TabSheet1, QKeySequence(Qt::Key_F5), bbRefresh, Qt::WidgetWithChildrenShortcut);
    // The Delete key in the grid asks first; the button keeps its designed behaviour.
    auto *del = new QShortcut(QKeySequence(Qt::Key_Delete), StringGrid1);
    del->setContext(Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, [this] { widgets::guarded([this] { deleteAfterAsking(); }); });

    // Alt shortcuts: the captions stay as designed, so the letters are told in the tool tips.
    struct Key {
        QWidget *control;
        QWidget *context;
        QChar letter;
        QString what;
    };
    const Key keys[] = {
        {Request, TabSheet1, u'З', QStringLiteral("Маска запроса: регулярное выражение или адрес целиком")},
        {UseRegExpr, TabSheet1, u'И', UseRegExpr->toolTip()},
        {Privates, TabSheet1, u'В', QStringLiteral("Показывать и объекты с заголовком Cache-Control: private")},
        {Detailed, TabSheet1, u'Д', QStringLiteral("Показывать узел, файл в кеше, клиента и время объекта")},
        {bbRefresh, TabSheet1, u'О', QStringLiteral("Получить список объектов кеша по маске")},
        {FltContType, TabSheet1, u'Т', QStringLiteral("Буквы категорий контента, которые покажет список")},
        {BitBtn3, TabSheet1, u'К', QStringLiteral("Выбрать категории контента")},
        {TEPach, TabSheet1, u'П', QStringLiteral("Адрес выбранного объекта")},
        {bbopen, TabSheet1, u'Р', QStringLiteral("Открыть выбранный объект программой рабочего стола")},
        {bbSave, TabSheet1, u'С', QStringLiteral("Сохранить выбранные объекты в файлы")},
        {bbDelete, TabSheet1, u'У', QStringLiteral("Удалить выбранные объекты из кеша сервера")},
        {APIPass, TabSheet2, u'А', QStringLiteral("API пароль сервера администрирования")},
        {bbConnect, TabSheet2, u'Д', QStringLiteral("Подключиться к серверу с этим паролем")},
        {TempDir, TabSheet2, u'В', QStringLiteral("Каталог, куда «Открыть» пишет файлы объектов")},
        {BitBtn4, TabSheet2, u'К', QStringLiteral("Выбрать временный каталог")},
        {ddClearTemDir, TabSheet2, u'О', QStringLiteral("Удалить файлы Tmp_* из временного каталога")},
        {TIAdr, TabSheet2, u'С', QStringLiteral("Другая машина, где работает сервер (через ssh); пусто - эта")},
    };
    for (const Key &k : keys) {
        const QKeySequence seq(QKeyCombination(Qt::AltModifier, static_cast<Qt::Key>(k.letter.toUpper().unicode())));
        QString tip = k.what + QStringLiteral(" (") + keysText(seq);
        if (auto *button = qobject_cast<QPushButton *>(k.control)) {
            clickOn(k.context, seq, button, Qt::WidgetWithChildrenShortcut);
            if (button == bbRefresh)
                tip += QStringLiteral(", F5");
        } else if (auto *box = qobject_cast<QCheckBox *>(k.control)) {
            auto *shortcut = new QShortcut(seq, k.context);
            shortcut->setContext(Qt::WidgetWithChildrenShortcut);
            connect(shortcut, &QShortcut::activated, box, [box] {
                box->setFocus(Qt::ShortcutFocusReason);
                box->toggle();
            });
        } else {
            focusOn(k.context, seq, k.control);
        }
        k.control->setToolTip(tip + QLatin1Char(')'));
    }
    // The hint of the designed check box stays the designed one.
    UseRegExpr->setToolTip(
        QStringLiteral("Искать по полному совпадению, иначе шаблон поиска в формате регулярных выражений"));
    bbSave->setToolTip(bbSave->toolTip().replace(QLatin1Char(')'), QStringLiteral(", Ctrl+S в списке)")));
    bbDelete->setToolTip(bbDelete->toolTip().replace(QLatin1Char(')'), QStringLiteral(", Delete в списке)")));
    // The menu shows the keys of its commands; Delete asks first in the grid, so the item only
    // names it.
    mDelete->setShortcut(QKeySequence(Qt::Key_Delete));
    mDelete->setShortcutContext(Qt::WidgetShortcut);

    // Sizes and handles read as numbers.
    StringGrid1->gridModel()->setRightAligned(0, true);
    StringGrid1->gridModel()->setRightAligned(2, true);
    connect(StringGrid1, &widgets::StringGrid::rowSelectionChanged, Tools, [this] { Tools->selectionChanged(); });
    // Widths the user gives the columns are remembered, the designed ones are not.
    connect(StringGrid1, &widgets::StringGrid::columnResizedByUser, this, [this](int col, int width) {
        if (col >= 0 && col < WindowPrefs::kColumns)
            m_prefs.columnWidths[static_cast<std::size_t>(col)] = width;
    });

    // The grid and the path widen with the window; the detail panel's buttons keep to its right
    // edge. At the designed size every control has its designed bounds.
    setMinimumSize(kMinimumSize);
    struct Anchored {
        QWidget *w;
        QRect designed;
        bool widens;
    };
    const std::vector<Anchored> anchored = {
        {TEPach, TEPach->geometry(), true},
        {bbopen, bbopen->geometry(), false},
        {bbSave, bbSave->geometry(), false},
        {bbDelete, bbDelete->geometry(), false},
    };
    new ResizeWatcher(Panel2, [this, anchored] {
        const int delta = width() - kDesignedWidth;
        for (const Anchored &a : anchored) {
            QRect r = a.designed;
            if (a.widens)
                r.setWidth(std::max(a.designed.width() + delta, 120));
            else
                r.moveLeft(a.designed.left() + delta);
            a.w->setGeometry(r);
        }
    });
}

void TFMain::loadWindowPrefs()
{
    platform::Registry reg;
    m_prefs = WindowPrefs();
    m_prefs.load(reg);
    if (!m_prefs.geometry.empty())
        restoreGeometry(QByteArray(reinterpret_cast<const char *>(m_prefs.geometry.data()),
                                   static_cast<qsizetype>(m_prefs.geometry.size())));
    if (m_prefs.detailed)
        Detailed->setChecked(*m_prefs.detailed);
    if (m_prefs.wholeMatch)
        UseRegExpr->setChecked(*m_prefs.wholeMatch);
    if (m_prefs.privates)
        Privates->setChecked(*m_prefs.privates);
    m_sortToRestore = m_prefs.sortColumn >= 0;
    Pane->loadPlace(m_prefs);
}

void TFMain::collectWindowPrefs()
{
    const QByteArray g = saveGeometry();
    m_prefs.geometry.assign(g.begin(), g.end());
    m_prefs.detailed = Detailed->isChecked();
    m_prefs.wholeMatch = UseRegExpr->isChecked();
    m_prefs.privates = Privates->isChecked();
    if (!m_sortToRestore) {
        m_prefs.sortColumn = Tools->sortColumn();
        m_prefs.sortDescending = Tools->sortDescending();
    }
    Pane->storePlace(m_prefs);
}

int TFMain::columnWidth(int col, int designed) const
{
    const int remembered = col < WindowPrefs::kColumns ? m_prefs.columnWidths[static_cast<std::size_t>(col)] : 0;
    return remembered > 0 ? remembered : designed;
}

void TFMain::listingShown()
{
    // The order the user last looked at, once, on the first listing after the start.
    if (!m_sortToRestore)
        return;
    m_sortToRestore = false;
    if (m_prefs.sortColumn < StringGrid1->colCount() && StringGrid1->rowCount() > StringGrid1->fixedRows()) {
        Tools->sortBy(m_prefs.sortColumn);
        if (m_prefs.sortDescending != Tools->sortDescending())
            Tools->sortBy(m_prefs.sortColumn);
    }
}

void TFMain::deleteAfterAsking()
{
    if (!bbDelete->isEnabled())
        return;
    if (StringGrid1->selectedRows().size() > 1) {
        Tools->deleteRows(StringGrid1->selectedRows());
        return;
    }
    const QString what = TEPach->text().isEmpty() ? QString::number(m_session.SelHandle) : TEPach->text();
    if (widgets::askQuestion(this, QStringLiteral("Удалить с сервера объект\n%1?").arg(what),
                             {QStringLiteral("Удалить"), QStringLiteral("Отмена")}, 1, 1) != 0)
        return;
    bbDeleteClick(StringGrid1);
}

QString TFMain::saveFolderFor() const
{
    // The designed folder is the temporary folder's text; without one, the folder of the last save.
    if (!TempDir->text().isEmpty() || m_prefs.saveFolder.empty())
        return TempDir->text();
    return QString::fromStdString(m_prefs.saveFolder);
}

void TFMain::rememberSaveFolder(const std::string &file)
{
    const std::size_t slash = file.rfind('/');
    if (slash != std::string::npos)
        m_prefs.saveFolder = file.substr(0, slash + 1);
}

namespace {

// The last segment of a URL's path when it can stand as a file name, else empty.
std::string fileNameOfUrl(std::string_view url)
{
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const std::size_t path = url.find('/');
        url = path == std::string_view::npos ? std::string_view() : url.substr(path);
    }
    url = url.substr(0, url.find_first_of("?#"));
    const std::string_view name = url.substr(url.rfind('/') + 1);
    // A name the origin chose must not become a hidden file (".bashrc") or anything but a name.
    if (name.empty() || name.front() == '.' || name.front() == '-' || name.size() > 200)
        return {};
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\')
            return {};
    return std::string(name);
}

}  // namespace

void TFMain::saveSelectedRows(const std::vector<int> &rows)
{
    const QString chosen = widgets::browseForFolder(this);
    if (chosen.isEmpty())
        return;
    std::string folder = chosen.toStdString();
    if (folder.back() != '/')
        folder += '/';
    std::unique_ptr<widgets::Progress> progress = widgets::makeProgress(this, QStringLiteral("Сохранение объектов"));
    progress->setMaximum(static_cast<std::int64_t>(rows.size()));
    if (rows.size() >= 20)
        progress->show();
    // Names given in this save, and the next number to try after each: a name is never given
    // twice, and a file already in the folder is never replaced.
    std::unordered_map<std::string, int> next;
    std::int64_t saved = 0, failed = 0;
    QString firstFailure;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int row = rows[i];
        const std::optional<std::int32_t> key = StringGrid1->rowKey(row);
        if (!key)
            continue;
        const std::int32_t handle = *key;
        const std::string ext = GetExt(StringGrid1->cell(3, row).toStdString());
        std::string name = fileNameOfUrl(StringGrid1->cell(1, row).toStdString());
        if (name.empty())
            name = std::to_string(handle) + ext;
        const std::size_t dot = name.rfind('.');
        const auto numbered = [&](int n) {
            if (n == 1)
                return name;
            const std::string suffix = " (" + std::to_string(n) + ")";
            return dot == std::string::npos || dot == 0 ? name + suffix
                                                        : name.substr(0, dot) + suffix + name.substr(dot);
        };
        int &n = next.try_emplace(name, 1).first->second;
        std::string unique = numbered(n++);
        while (QFileInfo::exists(QString::fromStdString(folder + unique)))
            unique = numbered(n++);
        next.try_emplace(unique, 2);
        try {
            SaveFile(handle, folder + unique, false, false);
            ++saved;
        } catch (const std::exception &e) {
            if (failed++ == 0)
                firstFailure = QString::fromStdString(unique) + QStringLiteral(": ") + widgets::exceptionMessage(e);
        }
        progress->setValue(static_cast<std::int64_t>(i + 1),
                           QStringLiteral("Сохранено: %1 из %2").arg(i + 1).arg(rows.size()));
        if (progress->stopRequested())
            break;
    }
    progress.reset();
    m_prefs.saveFolder = folder;
    QString summary = QStringLiteral("Сохранено объектов: %1 в каталог %2. Не удалось сохранить: %3.")
                          .arg(saved)
                          .arg(QString::fromStdString(folder))
                          .arg(failed);
    if (failed > 0)
        summary += QStringLiteral("\nПервая ошибка: ") + firstFailure;
    widgets::showInformation(summary);
}

}  // namespace ostrelo::viewer
