#include "tfmain.h"

#include "accessibility.h"
#include "automation/automation.h"
#include "buttonpictures.h"
#include "contypes.h"
#include "desktop.h"
#include "dzurl.h"
#include "errorbox.h"
#include "groupbox.h"
#include "listing.h"
#include "listsort.h"
#include "listtools.h"
#include "objectpane.h"
#include "mime/mime.h"
#include "registry/registry.h"
#include "settings.h"
#include "startlogon.h"
#include "stringgrid.h"
#include "tempfolder.h"
#include "text/utf.h"
#include "xml/xmldocument.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QPointer>
#include <QShowEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::viewer {

using text::trimControls;

TFMain *FMain = nullptr;
TFConTypes *FConTypes = nullptr;

namespace {

std::string utf8(const QString &s)
{
    return s.toStdString();
}

QString qs(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

struct Column {
    const char *header;
    int width;
};
constexpr Column kColumns[10] = {
    {"Handle", 100}, {"Путь", 300},  {"Размер", 60},     {"Контент", 100},  {"ContTypeTags", 60},
    {"Host", 150},   {"LocPath", 250}, {"User", 250}, {"CacheTime", 120}, {"LastModif", 120},
};

template <typename W>
W *named(W *w, const char *name)
{
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

QFont designedFont(const QFont &base, int pixelSize, bool bold = false)
{
    QFont f = base;
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    return f;
}

}  // namespace

TFMain::TFMain(QWidget *parent) : QWidget(parent), SaveDialog1(std::make_unique<widgets::SaveDialog>())
{
    setObjectName(QStringLiteral("FMain"));
    // A plain top-level QWidget reads as a pane; screen readers announce a window by its role.
    widgets::setAccessibleRole(this, QAccessible::Window);
    setWindowTitle(QStringLiteral("Cache viewer"));
    resize(747, 471);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    PageControl1 = named(new QTabWidget(this), "PageControl1");
    layout->addWidget(PageControl1);
    TabSheet1 = named(new QWidget, "TabSheet1");
    TabSheet2 = named(new QWidget, "TabSheet2");
    PageControl1->addTab(TabSheet1, QStringLiteral("Кеш"));
    PageControl1->addTab(TabSheet2, QStringLiteral("Настройки"));
    TabSheet1->setAccessibleName(PageControl1->tabText(0));
    TabSheet2->setAccessibleName(PageControl1->tabText(1));

    buildCacheTab();
    buildSettingsTab();
    buildPopupMenu();
    setFocusOrder();
    connectHandlers();
    Tools = new ListTools(*this);
    Pane = new ObjectPane(*this);
    setUpDailyUse();
    PageControl1->setCurrentIndex(0);
    // The edits hold any length the settings hold; a line edit would cut at 32,767 characters.
    for (QLineEdit *edit : findChildren<QLineEdit *>())
        edit->setMaxLength(std::numeric_limits<int>::max());
    // The task bar and the window list name the application, not the window's caption.
    setWindowIconText(widgets::applicationTitle());
}

TFMain::~TFMain() = default;

void TFMain::buildCacheTab()
{
    auto *layout = new QVBoxLayout(TabSheet1);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Panel1 = named(new QFrame(TabSheet1), "Panel1");
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Raised);
    Panel1->setFixedHeight(81);
    layout->addWidget(Panel1);

    Label4 = named(new QLabel(QStringLiteral("Запрос"), Panel1), "Label4");
    Label4->setGeometry(15, 13, 35, 13);
    Request = named(new QLineEdit(QStringLiteral(".*"), Panel1), "Request");
    Request->setGeometry(56, 5, 374, 21);
    Label4->setBuddy(Request);
    UseRegExpr = named(new QCheckBox(QStringLiteral("Искать по полному совпадению"), Panel1), "UseRegExpr");
    UseRegExpr->setGeometry(3, 32, 190, 17);
    UseRegExpr->setToolTip(
        QStringLiteral("Искать по полному совпадению, иначе шаблон поиска в формате регулярных выражений"));
    Privates = named(new QCheckBox(QStringLiteral("Выводить объекты с HTTP атрибутом private"), Panel1), "Privates");
    Privates->setGeometry(3, 55, 254, 17);
    EnumAll = named(new QCheckBox(QStringLiteral("EnumAll"), Panel1), "EnumAll");
    EnumAll->setGeometry(483, 34, 97, 17);
    EnumAll->setChecked(true);
    EnumAll->setVisible(false);
    Detailed = named(new QCheckBox(QStringLiteral("Детальная информация"), Panel1), "Detailed");
    Detailed->setGeometry(284, 32, 146, 17);
    bbRefresh = named(new QPushButton(QStringLiteral("Обновить"), Panel1), "bbRefresh");
    bbRefresh->setGeometry(436, 3, 89, 25);
    bbRefresh->setIcon(widgets::buttonPicture(widgets::Picture::Refresh, QSize(19, 21)));
    bbRefresh->setIconSize(QSize(19, 21));
    Label8 = named(new QLabel(QStringLiteral("Тип контента"), Panel1), "Label8");
    Label8->setGeometry(284, 58, 69, 13);
    FltContType = named(new QLineEdit(Panel1), "FltContType");
    FltContType->setGeometry(359, 50, 154, 21);
    Label8->setBuddy(FltContType);
    BitBtn3 = named(new QPushButton(QStringLiteral("..."), Panel1), "BitBtn3");
    BitBtn3->setGeometry(512, 50, 24, 21);
    BitBtn3->setAccessibleName(QStringLiteral("Выбрать типы контента"));

    StringGrid1 = named(new widgets::StringGrid(TabSheet1), "StringGrid1");
    StringGrid1->setAccessibleName(QStringLiteral("Список объектов кеша"));
    StringGrid1->setColCount(5);
    StringGrid1->setRowCount(2);
    StringGrid1->setFixedRows(1);
    // Column 0 holds each row's handle: the grid keeps it as a number beside the text.
    StringGrid1->setKeyColumn(0);
    const int designedWidths[5] = {87, 326, 100, 100, 100};
    for (int c = 0; c < 5; ++c)
        StringGrid1->setColWidth(c, designedWidths[c]);
    layout->addWidget(StringGrid1, 1);

    Panel2 = named(new QFrame(TabSheet1), "Panel2");
    Panel2->setFrameShape(QFrame::Panel);
    Panel2->setFrameShadow(QFrame::Raised);
    Panel2->setFixedHeight(91);
    layout->addWidget(Panel2);

    const QFont label9 = designedFont(font(), 12);
    Label6 = named(new QLabel(QStringLiteral("Путь"), Panel2), "Label6");
    Label6->setGeometry(24, 16, 26, 14);
    Label6->setFont(label9);
    TEPach = named(new QLineEdit(Panel2), "TEPach");
    TEPach->setGeometry(59, 9, 401, 21);
    TEPach->setReadOnly(true);
    Label6->setBuddy(TEPach);
    Label7 = named(new QLabel(QStringLiteral("Контент"), Panel2), "Label7");
    Label7->setGeometry(6, 42, 47, 14);
    Label7->setFont(label9);
    TEContext = named(new QLineEdit(Panel2), "TEContext");
    TEContext->setGeometry(59, 36, 241, 21);
    TEContext->setReadOnly(true);
    Label7->setBuddy(TEContext);
    Label5 = named(new QLabel(QStringLiteral("User"), Panel2), "Label5");
    Label5->setGeometry(29, 68, 24, 14);
    Label5->setFont(label9);
    TEUser = named(new QLineEdit(Panel2), "TEUser");
    TEUser->setGeometry(59, 63, 241, 21);
    TEUser->setReadOnly(true);
    Label5->setBuddy(TEUser);
    DispName = named(new QLabel(Panel2), "DispName");
    // The label grows with its caption, as an auto-sized label does.
    DispName->setGeometry(306, 66, 4, 16);
    DispName->setFont(designedFont(font(), 13, true));
    // On the button-face background a label would take the button text's colour.
    DispName->setForegroundRole(QPalette::WindowText);
    widgets::setAccessibleValueLabel(DispName, QStringLiteral("Имя клиента"));
    setDispNameColour(QColor(0, 0, 128));

    bbopen = named(new QPushButton(QStringLiteral("Открыть"), Panel2), "bbopen");
    bbopen->setGeometry(483, 6, 75, 25);
    bbopen->setIcon(widgets::buttonPicture(widgets::Picture::Open, QSize(16, 16)));
    bbSave = named(new QPushButton(QStringLiteral("Сохранить"), Panel2), "bbSave");
    bbSave->setGeometry(564, 6, 85, 25);
    bbSave->setIcon(widgets::buttonPicture(widgets::Picture::Save, QSize(16, 16)));
    bbDelete = named(new QPushButton(QStringLiteral("Удалить"), Panel2), "bbDelete");
    bbDelete->setGeometry(655, 6, 75, 25);
    bbDelete->setIcon(widgets::buttonPicture(widgets::Picture::Delete, QSize(16, 16)));
}

void TFMain::buildSettingsTab()
{
    GroupBox1 = named(new widgets::GroupBox(QStringLiteral("Настройки подключения"), TabSheet2), "GroupBox1");
    // Tall enough for the server address below the other settings.
    GroupBox1->setGeometry(3, 3, 382, 154);

    Label2 = named(new QLabel(QStringLiteral("API пароль"), GroupBox1), "Label2");
    Label2->setGeometry(16, 22, 56, 13);
    APIPass = named(new QLineEdit(GroupBox1), "APIPass");
    APIPass->setGeometry(78, 17, 121, 21);
    APIPass->setEchoMode(QLineEdit::Password);
    Label2->setBuddy(APIPass);
    bbConnect = named(new QPushButton(QStringLiteral("Подключиться"), GroupBox1), "bbConnect");
    bbConnect->setGeometry(216, 15, 121, 25);
    bbConnect->setIcon(widgets::buttonPicture(widgets::Picture::Connect, QSize(19, 19)));
    bbConnect->setIconSize(QSize(19, 19));
    Label3 = named(new QLabel(QStringLiteral("Временный каталог для распаковки"), GroupBox1), "Label3");
    Label3->setGeometry(15, 52, 184, 13);
    Label3->setWordWrap(true);
    TempDir = named(new QLineEdit(GroupBox1), "TempDir");
    TempDir->setGeometry(15, 66, 320, 21);
    Label3->setBuddy(TempDir);
    BitBtn4 = named(new QPushButton(QStringLiteral("..."), GroupBox1), "BitBtn4");
    BitBtn4->setGeometry(336, 66, 25, 21);
    BitBtn4->setAccessibleName(QStringLiteral("Выбрать временный каталог"));
    ddClearTemDir = named(new QPushButton(QStringLiteral("Очистить"), GroupBox1), "ddClearTemDir");
    ddClearTemDir->setGeometry(274, 93, 100, 25);
    ddClearTemDir->setIcon(widgets::buttonPicture(widgets::Picture::Clear, QSize(16, 16)));
    Label1 = named(new QLabel(QStringLiteral("Адрес сервера (пустой - локальный)"), GroupBox1), "Label1");
    Label1->setGeometry(15, 121, 127, 26);
    Label1->setWordWrap(true);
    TIAdr = named(new QLineEdit(GroupBox1), "TIAdr");
    TIAdr->setGeometry(148, 121, 196, 21);
    TIAdr->setPlaceholderText(QStringLiteral("user@host:port"));
    Label1->setBuddy(TIAdr);
}

void TFMain::buildPopupMenu()
{
    PopupMenu1 = named(new QMenu(this), "PopupMenu1");
    mOpen = named(PopupMenu1->addAction(QStringLiteral("Открыть")), "mOpen");
    QFont bold = mOpen->font();
    bold.setBold(true);
    mOpen->setFont(bold);
    PopupMenu1->setDefaultAction(mOpen);
    mSave = named(PopupMenu1->addAction(QStringLiteral("Сохранить")), "mSave");
    mSave->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    // Ctrl+S acts only while the grid has the keyboard focus.
    mSave->setShortcutContext(Qt::WidgetShortcut);
    StringGrid1->addAction(mSave);
    N6 = named(PopupMenu1->addSeparator(), "N6");
    mDelete = named(PopupMenu1->addAction(QStringLiteral("Удалить")), "mDelete");
    StringGrid1->setPopupMenu(PopupMenu1);
}

void TFMain::setFocusOrder()
{
    // Cache tab: the grid, then the query bar, then the detail panel.
    QWidget *cache[] = {StringGrid1, Request,  UseRegExpr, Privates, EnumAll, Detailed, bbRefresh,
                        FltContType, BitBtn3,  bbopen,     TEUser,   TEPach,  TEContext, bbSave, bbDelete};
    for (size_t i = 0; i + 1 < std::size(cache); ++i)
        setTabOrder(cache[i], cache[i + 1]);
    QWidget *settings[] = {APIPass, TIAdr, ddClearTemDir, bbConnect, TempDir, BitBtn4};
    for (size_t i = 0; i + 1 < std::size(settings); ++i)
        setTabOrder(settings[i], settings[i + 1]);
}

void TFMain::connectHandlers()
{
    auto click = [this](QPushButton *b, void (TFMain::*handler)(QObject *)) {
        connect(b, &QPushButton::clicked, this, [this, b, handler] { widgets::guarded([&] { (this->*handler)(b); }); });
    };
    auto trigger = [this](QAction *a, void (TFMain::*handler)(QObject *)) {
        connect(a, &QAction::triggered, this, [this, a, handler] { widgets::guarded([&] { (this->*handler)(a); }); });
    };
    click(bbRefresh, &TFMain::bbRefreshClick);
    click(BitBtn3, &TFMain::FltContTypeButtonClick);
    click(bbopen, &TFMain::bbopenClick);
    click(bbSave, &TFMain::bbSaveClick);
    click(bbDelete, &TFMain::bbDeleteClick);
    click(bbConnect, &TFMain::bbConnectClick);
    click(BitBtn4, &TFMain::TempDirButtonClick);
    click(ddClearTemDir, &TFMain::ddClearTemDirClick);
    trigger(mOpen, &TFMain::bbopenClick);
    trigger(mSave, &TFMain::bbSaveClick);
    trigger(mDelete, &TFMain::bbDeleteClick);

    StringGrid1->onSelectCell = [this](int col, int row, bool &canSelect) {
        widgets::guarded([&] { StringGrid1SelectCell(StringGrid1, col, row, canSelect); });
    };
    connect(StringGrid1, &widgets::StringGrid::gridDoubleClicked, this,
            [this] { widgets::guarded([&] { StringGrid1DblClick(StringGrid1); }); });
}

void TFMain::setDispNameColour(const QColor &c)
{
    QPalette p = DispName->palette();
    p.setColor(QPalette::WindowText, c);
    DispName->setPalette(p);
}

// ---------------------------------------------------------------------------------------------
// Show, close, paint

void TFMain::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_shown || event->spontaneous())
        return;
    m_shown = true;
    // The sequence runs while the window becomes visible; an error ends it at its step and is
    // shown once the window is up.
    try {
        if (!m_connectAfterFirstPaint) {
            FormShow(this);
            return;
        }
        try {
            formShowSettings();
        } catch (...) {
            formShowLastSteps();
            throw;
        }
        m_showRestPending = true;
        // Input that comes before the rest has run waits for it.
        qApp->installEventFilter(this);
        // Should the window never be painted (not exposed), the rest runs all the same.
        QTimer::singleShot(1000, this, [this] { startShowConnect(); });
    } catch (const std::exception &e) {
        const QString message = widgets::exceptionMessage(e);
        QTimer::singleShot(0, this, [message] { widgets::showErrorBox(message); });
    }
}

void TFMain::runPendingShowSequence()
{
    if (!m_showRestPending)
        return;
    startShowConnect();
    finishShowConnect();
}

void TFMain::startShowConnect()
{
    if (!m_showRestPending || (m_startLogon && m_startLogon->started()))
        return;
    const std::string pass = utf8(APIPass->text());
    if (trimControls(pass).empty()) {
        // Nothing to hash: the connect only brings the settings tab forward.
        finishShowConnect();
        return;
    }
    // As a connect does on the window's thread, before the object is made.
    m_session.beginComUse();
    m_startLogon = std::make_unique<StartLogon>();
    QPointer<TFMain> self(this);
    m_startLogon->start(pass, trimControls(utf8(TIAdr->text())), [self] {
        QMetaObject::invokeMethod(
            self, [self] { if (self) self->finishShowConnect(); }, Qt::QueuedConnection);
    });
}

void TFMain::finishShowConnect()
{
    if (!m_showRestPending)
        return;
    m_showRestPending = false;
    qApp->removeEventFilter(this);
    try {
        if (!m_startLogon) {
            formShowConnect();
            return;
        }
        try {
            if (const std::exception_ptr error = takeStartLogon())
                std::rethrow_exception(error);
            PageControl1->setCurrentIndex(0);
        } catch (...) {
            formShowLastSteps();
            throw;
        }
        formShowAfterConnect(true);
    } catch (const std::exception &e) {
        const QString message = widgets::exceptionMessage(e);
        QTimer::singleShot(0, this, [message] { widgets::showErrorBox(message); });
    }
}

namespace {

// Whether input taken while the start-up logon runs could reach the server (a command, a key of
// the grid, a shortcut) and so must wait for it. Typing into a field, a click into one or on a
// tab, and scrolling go ahead.
bool inputMayReachServer(QObject *watched, QEvent *event)
{
    // The window's own delivery comes first; the widget's that follows is the one judged.
    if (!watched->isWidgetType())
        return false;
    const bool field = qobject_cast<QLineEdit *>(watched) != nullptr;
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride: {
        const auto *key = static_cast<const QKeyEvent *>(event);
        if (!field || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
            return true;
        const int k = key->key();
        return k == Qt::Key_Return || k == Qt::Key_Enter || (k >= Qt::Key_F1 && k <= Qt::Key_F35);
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        return !field && !qobject_cast<QTabBar *>(watched);
    case QEvent::Wheel:
        return false;
    case QEvent::Shortcut:
    case QEvent::TouchBegin:
    case QEvent::ContextMenu:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool TFMain::eventFilter(QObject *watched, QEvent *event)
{
    if (m_showRestPending && m_startLogon && m_startLogon->started()) {
        if (inputMayReachServer(watched, event))
            finishShowConnect();
    } else if (m_showRestPending) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::ContextMenu:
            runPendingShowSequence();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TFMain::closeEvent(QCloseEvent *event)
{
    // A window closed before its connect ran closes without connecting; one closed while the
    // logon runs takes the object made, which the close sequence then releases.
    if (m_showRestPending) {
        m_showRestPending = false;
        qApp->removeEventFilter(this);
        if (m_startLogon)
            takeStartLogon();
    }
    if (!m_closed) {
        m_closed = true;
        FormClose(this);
    }
    event->accept();
}

void TFMain::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    FormPaint(this);
    // Right after the first frame is out, before the event loop takes anything else in.
    if (m_showRestPending && !m_showRestQueued) {
        m_showRestQueued = true;
        QTimer::singleShot(0, this, [this] { startShowConnect(); });
    }
}

void TFMain::FormPaint(QObject *) {}

void TFMain::Panel1Click(QObject *) {}

void TFMain::FormShow(QObject *)
{
    // The last two steps run however the steps before them ended: with no object listed the
    // commands have nothing to act on, and the content types dialog needs its list all the same.
    try {
        formShowSettings();
    } catch (...) {
        formShowLastSteps();
        throw;
    }
    formShowConnect();
}

void TFMain::formShowSettings()
{
    Request->setText(QStringLiteral(".*"));
    // What the window remembers beside the designed values never stops the show sequence.
    const auto prefs = qScopeGuard([this] {
        try {
            loadWindowPrefs();
        } catch (const std::exception &) {
        }
    });
    LoadSettings();
    if (trimControls(utf8(Request->text())).empty())
        Request->setText(QStringLiteral(".*"));
}

void TFMain::formShowConnect()
{
    // Without a password the connect only brings the settings tab forward: nothing to list.
    const bool logsOn = !trimControls(utf8(APIPass->text())).empty();
    try {
        bbConnectClick(bbConnect);
    } catch (...) {
        formShowLastSteps();
        throw;
    }
    formShowAfterConnect(logsOn);
}

void TFMain::formShowAfterConnect(bool logsOn)
{
    formShowLastSteps();
    // After the last steps, which disable the commands that the listing enables again.
    if (m_refreshAfterConnect && logsOn)
        bbRefreshClick(bbRefresh);
}

void TFMain::formShowLastSteps()
{
    EnabledBtn(false);
    FConTypes->FillCategories();
}

void TFMain::FormClose(QObject *)
{
    // A user is never trapped in a window that cannot close: a failure to store the settings is
    // reported, and the close goes on.
    try {
        StoreSettings();
    } catch (const std::exception &e) {
        widgets::showErrorBox(QStringLiteral("Настройки не сохранены: ") + widgets::exceptionMessage(e));
    }
    m_session.close();
}

// ---------------------------------------------------------------------------------------------
// Settings

QLineEdit *TFMain::settingControl(Settings::Value v) const
{
    QLineEdit *const controls[Settings::Count] = {APIPass, TempDir, Request, FltContType, TIAdr};
    return controls[v];
}

void TFMain::LoadSettings()
{
    // Loading starts from what the controls hold: a value that it does not read leaves its
    // control as it was. However it ends, the controls show what it read.
    for (Settings::Value v : Settings::Values)
        m_settings.setText(v, utf8(settingControl(v)->text()));
    const auto show = qScopeGuard([this] {
        for (Settings::Value v : Settings::Values)
            settingControl(v)->setText(qs(m_settings.text(v)));
    });
    platform::Registry reg;
    m_settings.load(reg);
}

void TFMain::StoreSettings()
{
    for (Settings::Value v : Settings::Values)
        m_settings.setText(v, utf8(settingControl(v)->text()));
    collectWindowPrefs();
    platform::Registry reg;
    // What the window remembers besides goes into the same replacement of the hive.
    m_settings.store(reg, [this](platform::Registry &r) { m_prefs.write(r); });
}

// ---------------------------------------------------------------------------------------------
// Connect

void TFMain::bbConnectClick(QObject *)
{
    const std::string pass = utf8(APIPass->text());
    if (trimControls(pass).empty()) {
        PageControl1->setCurrentIndex(1);
        return;
    }
    m_session.beginComUse();
    const std::string server = trimControls(utf8(TIAdr->text()));
    // The earlier object goes once the new one exists, before the logon.
    m_session.createAdmin(server);
    showServerInTitle();
    m_session.logon(pass);
    PageControl1->setCurrentIndex(0);
}

std::exception_ptr TFMain::takeStartLogon()
{
    StartLogon::Result done = m_startLogon->take();
    m_startLogon.reset();
    if (!done.object.isEmpty()) {
        m_session.adoptAdmin(std::move(done.object), done.server);
        showServerInTitle();
    }
    return done.error;
}

void TFMain::showServerInTitle()
{
    setWindowTitle(m_session.server().empty() ? QStringLiteral("Cache viewer")
                                              : QStringLiteral("Cache viewer \u2014 ") + qs(m_session.server()));
}

// ---------------------------------------------------------------------------------------------
// Refresh and the grid

bool TFMain::hasObjectRow() const
{
    const widgets::StringGrid &grid = *StringGrid1;
    for (int r = grid.fixedRows(); r < grid.rowCount(); ++r)
        if (r > 0 && grid.rowKey(r))
            return true;
    return false;
}

void TFMain::EnabledBtn(bool state)
{
    bbopen->setEnabled(state);
    bbSave->setEnabled(state);
    bbDelete->setEnabled(state);
    mOpen->setEnabled(state);
    mSave->setEnabled(state);
    mDelete->setEnabled(state);
}

void TFMain::bbRefreshClick(QObject *)
{
    if (trimControls(utf8(Request->text())).empty())
        Request->setText(QStringLiteral(".*"));

    // A listing is shown in the server's order, every row; the totals follow it however it ends.
    Tools->setListingSource(qs(m_session.serverLabel()));
    Tools->listingStarts();
    struct ListingEnd {
        ListTools *tools;
        ~ListingEnd() { tools->listingEnds(); }
    } listingEnd{Tools};

    StringGrid1->setRowCount(1);
    StringGrid1->setRowCount(2);
    m_session.clearSelection();
    TEUser->clear();
    TEPach->clear();
    TEContext->clear();
    StringGrid1->setFixedRows(1);

    const int cols = Detailed->isChecked() ? 10 : 5;
    StringGrid1->setColCount(cols);
    for (int c = 0; c < cols; ++c)
        StringGrid1->setCellBytes(c, 0, kColumns[c].header);
    for (int c = 0; c < cols; ++c)
        StringGrid1->setColWidth(c, columnWidth(c, kColumns[c].width));

    ListingHost host;
    host.mask = [this] { return utf8(Request->text()); };
    host.filter = [this] { return utf8(FltContType->text()); };
    host.detailed = [this] { return Detailed->isChecked(); };
    host.announced = [this](std::string_view total) { Tools->listingAnnounced(numberKey(total).value_or(0)); };
    host.commandsAvailable = [this](bool state) { EnabledBtn(state); };
    host.pageListed = [this](int pagesDone, int rowsListed) { return Tools->pageListed(pagesDone, rowsListed); };
    m_session.list(*StringGrid1, queryOptions(), host);
    EnabledBtn(hasObjectRow());
    bool canSelect = true;
    StringGrid1SelectCell(this, 1, 1, canSelect);
    listingShown();
}

QueryOptions TFMain::queryOptions() const
{
    return {UseRegExpr->isChecked(), Privates->isChecked(), EnumAll->isChecked(), Detailed->isChecked()};
}

void TFMain::LoadToGrid(std::int32_t PageStart)
{
    m_session.loadToGrid(*StringGrid1, PageStart, Detailed->isChecked(), utf8(FltContType->text()));
}

// ---------------------------------------------------------------------------------------------
// Selection

void TFMain::StringGrid1SelectCell(QObject *, int, int ARow, bool &)
{
    try {
        if (!m_session.selectRow(StringGrid1->rowKey(ARow)))
            throw std::invalid_argument("not a handle");
        if (Detailed->isChecked()) {
            TEUser->setText(StringGrid1->cell(7, ARow));
            try {
                DispName->setText(QString::fromStdU16String(m_session.admin().displayName(utf8(TEUser->text()))));
                setDispNameColour(QColor(0, 0, 128));
            } catch (const std::exception &) {
                setDispNameColour(QColor(255, 0, 0));
                DispName->setText(QStringLiteral("Клиент не найден"));
            }
        } else {
            TEUser->clear();
            DispName->clear();
        }
        TEPach->setText(StringGrid1->cell(1, ARow));
        TEContext->setText(StringGrid1->cell(3, ARow));
    } catch (const std::exception &) {
        m_session.clearSelection();
        TEUser->clear();
        TEPach->clear();
        TEContext->clear();
        DispName->clear();
    }
    DispName->adjustSize();
    widgets::announceValueLabel(DispName);
    Pane->showObject(m_session.SelHandle);
}

// ---------------------------------------------------------------------------------------------
// Open, Save as, Delete

void TFMain::StringGrid1DblClick(QObject *)
{
    if (bbopen->isEnabled())
        bbopenClick(StringGrid1);
}

std::string TFMain::GetExt(const std::string &contentType)
{
    const std::string type = contentType.substr(0, contentType.find(';'));
    const std::string ext = platform::extensionForContentType(type);
    if (trimControls(ext).empty())
        return ".tmp";
    return ext;
}

void TFMain::SaveFile(std::int32_t handle, const std::string &fileName, bool privateFile, bool replace)
{
    m_session.admin().readToFile(handle, fileName, privateFile, replace);
}

std::string TFMain::TempFolder() const
{
    return tempFolderPath(utf8(TempDir->text()));
}

std::string TFMain::TempFileName(const std::string &ext) const
{
    return tempFileName(TempFolder(), m_session.SelHandle, ext);
}

void TFMain::bbopenClick(QObject *)
{
    const std::string contentType = utf8(TEContext->text());
    const std::string ext = GetExt(contentType);
    // The folder is checked, and kept open, before anything is written into it.
    const std::string folderText = utf8(TempDir->text());
    FolderHandle folder = openTempFolderForWrite(folderText);
    const std::string file = TempFileName(ext);
    const std::string name = file.substr(file.rfind('/') + 1);
    const std::string target = pathThroughFolder(folder, name, file);
    try {
        SaveFile(static_cast<std::int32_t>(m_session.SelHandle), target, true);
    } catch (const automation::OleError &e) {
        // The file is written through the checked folder's descriptor; the user knows the
        // folder by its path, so the message names that.
        const std::string message = namingThePath(e.what(), target, file);
        if (message == e.what())
            throw;
        throw automation::OleError(e.code(), message);
    }
    if (!folder.isValid())
        folder = openTempFolderForWrite(folderText);
    if (!folder.isValid())
        throw std::runtime_error("The temporary folder " + TempFolder() + " does not exist");
    if (platform::isProgram(contentType, file, readFileHead(folder, name, platform::kProgramSignatureBytes))) {
        widgets::showInformation(QStringLiteral("Объект сохранён в файл %1.\nФайл не открыт, потому что это программа: "
                                                "запускать содержимое кеша небезопасно.")
                                     .arg(qs(file)));
        return;
    }
    widgets::openWithDesktop(qs(file), [file = qs(file), type = qs(contentType)](const widgets::OpenFailure &f) {
        if (f.noProgram)
            widgets::showInformation(QStringLiteral("Объект сохранён в файл %1.\nФайл не открыт: для файлов этого типа "
                                                    "(%2) не назначена программа.")
                                         .arg(file, type.isEmpty() ? QStringLiteral("без типа") : type));
        else if (f.exitCode < 0)
            widgets::showInformation(QStringLiteral("Объект сохранён в файл %1.\nПрограмма, которой рабочий стол открыл "
                                                    "файл, завершилась аварийно.")
                                         .arg(file));
        else
            widgets::showInformation(QStringLiteral("Объект сохранён в файл %1.\nПрограмма, которой рабочий стол открыл "
                                                    "файл, сообщила об ошибке (код выхода %2).")
                                         .arg(file)
                                         .arg(f.exitCode));
    });
}

void TFMain::bbSaveClick(QObject *)
{
    if (const std::vector<int> rows = StringGrid1->selectedRows(); rows.size() > 1) {
        saveSelectedRows(rows);
        return;
    }
    const std::string ext = GetExt(utf8(TEContext->text()));
    SaveDialog1->DefaultExt = qs(ext);
    SaveDialog1->InitialDir = saveFolderFor();
    SaveDialog1->Filter = TEContext->text() + QStringLiteral(" (*") + qs(ext) + QStringLiteral(")|*") + qs(ext);
    SaveDialog1->FileName = QString::number(m_session.SelHandle) + qs(ext);
    if (!SaveDialog1->Execute(this))
        return;
    SaveFile(static_cast<std::int32_t>(m_session.SelHandle), utf8(SaveDialog1->FileName));
    rememberSaveFolder(utf8(SaveDialog1->FileName));
}

void TFMain::bbDeleteClick(QObject *)
{
    if (const std::vector<int> rows = StringGrid1->selectedRows(); rows.size() > 1) {
        Tools->deleteRows(rows);
        return;
    }
    // The object is gone: its row leaves the grid, the rows below move up, the cursor keeps its
    // row number and the panel shows what is there now.
    widgets::StringGrid &grid = *StringGrid1;
    if (!m_session.deleteSelected(grid, grid.currentRow()))
        return;
    if (!hasObjectRow()) {
        // The last object: the header stays, over no row.
        ShowNoObject();
        return;
    }
    bool canSelect = true;
    StringGrid1SelectCell(this, grid.currentCol(), grid.currentRow(), canSelect);
}

void TFMain::ShowNoObject()
{
    EnabledBtn(false);
    m_session.clearSelection();
    TEUser->clear();
    TEPach->clear();
    TEContext->clear();
    DispName->clear();
    Pane->showObject(0);
}

// ---------------------------------------------------------------------------------------------
// Content types and the temporary folder

void TFMain::FltContTypeButtonClick(QObject *)
{
    if (FConTypes->ShowModal() != mrOk)
        return;
    FltContType->clear();
    for (int i = 0; i < CategoryCount; ++i)
        if (FConTypes->Checked(i))
            FltContType->setText(FltContType->text() + QString::fromLatin1(CategoryTags[i]));
}

std::string TFMain::SelectDir()
{
    const std::string path = utf8(widgets::browseForFolder(this));
    if (path.empty())
        return {};
    if (path.back() == '/')
        return path;
    return path + "/";
}

void TFMain::TempDirButtonClick(QObject *)
{
    try {
        const std::string dir = SelectDir();
        if (!trimControls(dir).empty())
            TempDir->setText(qs(dir));
    } catch (const std::exception &) {
        // Picking a folder never reports anything; the edit keeps its text.
    }
}

void TFMain::ddClearTemDirClick(QObject *)
{
    // No folder, nothing to clear; a folder that is not safe is reported as Open reports it.
    const FolderHandle folder = openTempFolderForClear(utf8(TempDir->text()));
    if (folder.isValid())
        clearTempFiles(folder);
}

}  // namespace ostrelo::viewer
