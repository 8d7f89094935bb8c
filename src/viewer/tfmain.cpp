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
#include "service.h"
#include "settings.h"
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
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QShowEvent>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::viewer {

using automation::Arg;
using automation::Variant;
using text::trimControls;

Variant AdminObj;
Variant ReplyVar;
std::shared_ptr<platform::XmlDocument> CacheDoc;
std::shared_ptr<platform::XmlNode> CacheRoot;
std::int32_t FoundCount = 0;
std::int64_t SelHandle = 0;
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

// A decimal number of the signed 32-bit range, the whole text and nothing else.
bool toInt32(std::string_view s, std::int32_t &out)
{
    if (s.empty())
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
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
        QTimer::singleShot(1000, this, [this] { runPendingShowSequence(); });
    } catch (const std::exception &e) {
        const QString message = widgets::exceptionMessage(e);
        QTimer::singleShot(0, this, [message] { widgets::showErrorBox(message); });
    }
}

void TFMain::runPendingShowSequence()
{
    if (!m_showRestPending)
        return;
    m_showRestPending = false;
    qApp->removeEventFilter(this);
    try {
        formShowConnect();
    } catch (const std::exception &e) {
        const QString message = widgets::exceptionMessage(e);
        QTimer::singleShot(0, this, [message] { widgets::showErrorBox(message); });
    }
}

bool TFMain::eventFilter(QObject *watched, QEvent *event)
{
    if (m_showRestPending) {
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
    // A window closed before its connect ran closes without connecting.
    if (m_showRestPending) {
        m_showRestPending = false;
        qApp->removeEventFilter(this);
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
        QTimer::singleShot(0, this, [this] { runPendingShowSequence(); });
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
    AdminObj.clear();
    ReplyVar.clear();
    CacheDoc.reset();
    CacheRoot.reset();
    if (m_comStarted) {
        automation::coUninitialize();
        m_comStarted = false;
    }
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
    automation::coInitialize();
    m_comStarted = true;
    const std::string server = trimControls(utf8(TIAdr->text()));
    Variant created = automation::createOleObject(service::AdminProgId, server);
    // The earlier object goes now: after the new one exists, before the logon.
    AdminObj.assign(std::move(created));
    m_adminServer = QString::fromStdString(server);
    m_adminServerLabel = server.empty() ? QString()
                                        : QString::fromStdString(automation::serverLabel(automation::parseServerAddress(server)));
    setWindowTitle(server.empty() ? QStringLiteral("Cache viewer")
                                  : QStringLiteral("Cache viewer \u2014 ") + m_adminServer);
    automation::callMethod(AdminObj, "APILogon", {Arg::text(pass)});
    PageControl1->setCurrentIndex(0);
}

// ---------------------------------------------------------------------------------------------
// Refresh and the grid

bool TFMain::hasObjectRow() const
{
    const widgets::StringGrid &grid = *StringGrid1;
    std::int32_t handle = 0;
    widgets::CellBuffer buffer;
    for (int r = grid.fixedRows(); r < grid.rowCount(); ++r)
        if (r > 0 && toInt32(grid.cellBytes(0, r, buffer), handle))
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

namespace {

// Parses one reply into the document and makes its element the current root. A reply that is
// not a cache view document stops the refresh with the parser's reason.
void parseReply(const Variant &reply)
{
    // A page is large: parse the reply's own text rather than a copy of it.
    std::u16string converted;
    const std::u16string *text = reply.textIfText();
    if (!text) {
        converted = reply.toText();
        text = &converted;
    }
    // A node of the page before does not outlive the load that replaces it.
    CacheRoot.reset();
    if (!CacheDoc->loadXML(*text))
        throw std::runtime_error("The server's reply is not a valid cache view document: " + CacheDoc->parseError());
    platform::XmlNode root = CacheDoc->documentElement();
    if (root.isNull())
        throw std::runtime_error("The server's reply is not a valid cache view document: it has no document element");
    struct HeldNode {
        std::shared_ptr<platform::XmlDocument> document;
        platform::XmlNode node;
    };
    auto held = std::make_shared<HeldNode>(HeldNode{CacheDoc, root});
    CacheRoot = std::shared_ptr<platform::XmlNode>(held, &held->node);
}

}  // namespace

void TFMain::bbRefreshClick(QObject *)
{
    if (trimControls(utf8(Request->text())).empty())
        Request->setText(QStringLiteral(".*"));

    // A listing is shown in the server's order, every row; the totals follow it however it ends.
    Tools->setListingSource(m_adminServerLabel);
    Tools->listingStarts();
    struct ListingEnd {
        ListTools *tools;
        ~ListingEnd() { tools->listingEnds(); }
    } listingEnd{Tools};

    StringGrid1->setRowCount(1);
    StringGrid1->setRowCount(2);
    SelHandle = 0;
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

    std::int32_t ViewFlags = 0;
    if (!UseRegExpr->isChecked())
        ViewFlags += service::ViewRegExpr;
    if (Privates->isChecked())
        ViewFlags += service::ViewPrivates;
    if (EnumAll->isChecked())
        ViewFlags += service::ViewEnumAll;
    if (Detailed->isChecked())
        ViewFlags += service::ViewDetailed;

    std::int32_t PageStart = listing::kFirstPageStart;
    FoundCount = 0;
    m_pageOverlap = {};
    CacheDoc = std::make_shared<platform::XmlDocument>();

    ReplyVar.assign(automation::callMethod(
        AdminObj, "APIHTTPCacheView",
        {Arg::text(utf8(Request->text())), Arg::i4Ref(ViewFlags), Arg::text(""), Arg::i4(listing::kAnnounceStart),
         Arg::i4(listing::kAnnounceEnd)}));
    parseReply(ReplyVar);
    {
        const platform::XmlNamedNodeMap attrs = CacheRoot->attributes();
        const platform::XmlAttribute total = attrs.isValid() ? attrs.getNamedItem("TotalItems") : platform::XmlAttribute();
        Tools->listingAnnounced(total.isNull() ? 0 : numberKey(total.text()).value_or(0));
    }

    int pagesDone = 0;
    // The commands follow the rows after every page, each row looked at about once.
    listing::HandleRows handleRows(std::max(StringGrid1->fixedRows(), 1));
    auto holdsHandle = [this](int row) {
        std::int32_t handle = 0;
        widgets::CellBuffer buffer;
        return toInt32(StringGrid1->cellBytes(0, row, buffer), handle);
    };
    // Once the grid holds more rows than a window shows (after the first page, unless a filter
    // keeps few), the rows that follow are told to the views when the last page is in: a
    // progress update meanwhile lays out and paints only what the window already showed,
    // however many rows have come in since.
    struct HeldRows {
        widgets::StringGrid *grid = nullptr;
        void release()
        {
            if (grid)
                grid->holdNewRows(false);
            grid = nullptr;
        }
        // Also when a page failed: the error reaches the user whatever the views make of it.
        ~HeldRows()
        {
            try {
                release();
            } catch (...) {
            }
        }
    } heldRows;
    // Each page is asked for as soon as the page before is known to be full, so that the server
    // builds it while the viewer places that one; the start of the call in flight, and what the
    // server leaves in it, is NextStart. A call still in flight when the listing ends early is
    // dropped with its answer.
    std::int32_t NextStart = PageStart;
    auto askPage = [&] {
        return automation::beginMethod(AdminObj, "APIHTTPCacheView",
                                       {Arg::text(utf8(Request->text())), Arg::i4Ref(ViewFlags), Arg::text(""),
                                        Arg::i4Ref(NextStart), Arg::i4(listing::pageEnd(NextStart))});
    };
    automation::PendingCall page = askPage();
    for (;;) {
        ReplyVar.assign(page.take());
        PageStart = NextStart;
        parseReply(ReplyVar);
        const int n = CacheRoot->childNodes().length();
        if (!listing::lastPage(n)) {
            NextStart = listing::nextPageStart(PageStart, n);
            page = askPage();
        }
        const bool filteredPage = listing::filtered(utf8(FltContType->text()));
        if (!filteredPage)
            StringGrid1->setRowCount(listing::unfilteredRowCount(PageStart, n));
        const int firstWritten = filteredPage ? FoundCount + 1 : PageStart + 1;
        LoadToGrid(PageStart);
        m_pageOverlap.firstPage = false;
        PageStart = listing::nextPageStart(PageStart, n);
        EnabledBtn(handleRows.update(firstWritten, StringGrid1->rowCount(), holdsHandle));
        if (listing::lastPage(n))
            break;
        if (!heldRows.grid && StringGrid1->rowCount() - StringGrid1->fixedRows() >= listing::kRowsShownAsListed) {
            heldRows.grid = StringGrid1;
            StringGrid1->holdNewRows(true);
        }
        // A long listing shows its progress, and "Стоп" ends it here, with what it listed.
        if (!Tools->pageListed(++pagesDone, StringGrid1->rowCount() - 1))
            break;
    }
    heldRows.release();
    // A filtered listing keeps only the rows it filled: neither the reset's empty row when
    // nothing matched nor the partly written row of an object it abandoned.
    if (listing::filtered(utf8(FltContType->text())))
        StringGrid1->setRowCount(listing::filteredRowCount(FoundCount));
    EnabledBtn(hasObjectRow());
    bool canSelect = true;
    StringGrid1SelectCell(this, 1, 1, canSelect);
    listingShown();
}

void TFMain::LoadToGrid(std::int32_t PageStart)
{
    listing::loadPage(*StringGrid1, CacheRoot->childNodes(), PageStart, Detailed->isChecked(), utf8(FltContType->text()),
                      FoundCount, m_pageOverlap);
}

// ---------------------------------------------------------------------------------------------
// Selection

void TFMain::StringGrid1SelectCell(QObject *, int, int ARow, bool &)
{
    try {
        std::int32_t handle = 0;
        if (!toInt32(StringGrid1->cellBytes(0, ARow), handle))
            throw std::invalid_argument("not a handle");
        SelHandle = handle;
        if (Detailed->isChecked()) {
            TEUser->setText(StringGrid1->cell(7, ARow));
            try {
                const Variant name = automation::callMethod(
                    AdminObj, "APIGetAttr",
                    {Arg::i4(service::AttrUserDisplayName), Arg::text(utf8(TEUser->text())), Arg::i4(0)});
                DispName->setText(QString::fromStdU16String(name.toText()));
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
        SelHandle = 0;
        TEUser->clear();
        TEPach->clear();
        TEContext->clear();
        DispName->clear();
    }
    DispName->adjustSize();
    widgets::announceValueLabel(DispName);
    Pane->showObject(SelHandle);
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
    Variant stream = automation::createOleObject(service::StreamProgId);
    automation::callMethod(stream, "Open");
    automation::setProperty(stream, "Type", Arg::i4(service::adTypeBinary));
    std::int32_t h = handle;
    automation::callMethod(AdminObj, "APIHTTPCacheRead", {Arg::i4Ref(h), Arg::ref(stream)});
    std::string name = fileName;
    std::vector<Arg> args = {Arg::textRef(name),
                             Arg::i4(replace ? service::adSaveCreateOverWrite : service::adSaveCreateNotExist)};
    if (privateFile)
        args.push_back(Arg::i4(service::SavePrivate));
    automation::callMethod(stream, "SaveToFile", args);
    automation::callMethod(stream, "Close");
}

std::string TFMain::TempFolder() const
{
    return tempFolderPath(utf8(TempDir->text()));
}

std::string TFMain::TempFileName(const std::string &ext) const
{
    return tempFileName(TempFolder(), SelHandle, ext);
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
        SaveFile(static_cast<std::int32_t>(SelHandle), target, true);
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
    SaveDialog1->FileName = QString::number(SelHandle) + qs(ext);
    if (!SaveDialog1->Execute(this))
        return;
    SaveFile(static_cast<std::int32_t>(SelHandle), utf8(SaveDialog1->FileName));
    rememberSaveFolder(utf8(SaveDialog1->FileName));
}

void TFMain::bbDeleteClick(QObject *)
{
    if (const std::vector<int> rows = StringGrid1->selectedRows(); rows.size() > 1) {
        Tools->deleteRows(rows);
        return;
    }
    automation::callMethod(AdminObj, "APIHTTPCacheDelete", {Arg::i8Ref(SelHandle)});

    // The object is gone: its row leaves the grid, the rows below move up, the cursor keeps its
    // row number and the panel shows what is there now.
    widgets::StringGrid &grid = *StringGrid1;
    const std::string handle = std::to_string(SelHandle);
    int row = grid.currentRow();
    if (grid.cellBytes(0, row) != handle) {
        row = -1;
        for (int r = grid.fixedRows(); r < grid.rowCount(); ++r) {
            if (grid.cellBytes(0, r) == handle) {
                row = r;
                break;
            }
        }
    }
    if (row < 0 || !grid.removeRow(row))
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
    SelHandle = 0;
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
