#pragma once

#include "cachesession.h"
#include "settings.h"
#include "windowprefs.h"

#include <QWidget>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

class QAction;
class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;

namespace ostrelo::platform {
class XmlDocument;
class XmlNode;
}  // namespace ostrelo::platform

namespace ostrelo::widgets {
class StringGrid;
class SaveDialog;
}  // namespace ostrelo::widgets

namespace ostrelo::viewer {

class TFMain;
class TFConTypes;
class ListTools;
class ObjectPane;
class StartLogon;

// The application's two windows, from their creation until they go.
extern TFMain *FMain;
extern TFConTypes *FConTypes;

// The main window: every control carries its designed name as its objectName, and every
// handler keeps its designed name.
class TFMain final : public QWidget {
    Q_OBJECT

public:
    explicit TFMain(QWidget *parent = nullptr);
    ~TFMain() override;

    // Handlers. Each is also reachable through the control it serves; a test may call them
    // directly. They throw on failure, as the commands catch nothing; the controls run them
    // through the guard that shows the error box.
    void FormShow(QObject *Sender);
    // When set before the window is shown, the show sequence loads the settings as the window
    // appears and runs its connect and the steps after it once the window has painted (or,
    // should input come first, before that input is taken), so the window shows at once. The
    // connect's creation and logon then run on a thread of their own while the window takes
    // input; input that could reach the server waits for them. Unset, the whole sequence runs
    // as the window is shown.
    void setConnectAfterFirstPaint(bool on) { m_connectAfterFirstPaint = on; }
    // Whether the part of the show sequence that waits for the first paint is still to run.
    bool showSequencePending() const { return m_showRestPending; }
    // When set before the window is shown, a show sequence whose connect logged on lists the
    // cache at its end, as a press of "Обновить" would: a window set up by a script (the demo)
    // opens on its listing.
    void setRefreshAfterConnect(bool on) { m_refreshAfterConnect = on; }
    void FormClose(QObject *Sender);
    void FormPaint(QObject *Sender);
    void Panel1Click(QObject *Sender);
    void bbConnectClick(QObject *Sender);
    void bbRefreshClick(QObject *Sender);
    void EnabledBtn(bool state);
    void LoadToGrid(std::int32_t PageStart);
    void FltContTypeButtonClick(QObject *Sender);
    void StringGrid1SelectCell(QObject *Sender, int ACol, int ARow, bool &CanSelect);
    void StringGrid1DblClick(QObject *Sender);
    void bbopenClick(QObject *Sender);
    void bbSaveClick(QObject *Sender);
    void bbDeleteClick(QObject *Sender);
    // No object is shown (nothing listed, or the find hides every row): the commands are off and
    // the panel holds nothing to act on.
    void ShowNoObject();
    // Whether a data row holds an object's handle: the commands have something to act on.
    bool hasObjectRow() const;
    // The Delete key in the grid: the cursor's object after a question naming it, or the rows
    // selected through the question of a delete of several.
    void deleteAfterAsking();
    // The width a listing gives a column: the one the user gave it, else the designed one.
    int columnWidth(int col, int designed) const;
    // privateFile: the file is for this user alone (Open's temporary files).
    // replace false: a file of that name is never replaced (the save fails instead).
    void SaveFile(std::int32_t handle, const std::string &fileName, bool privateFile = false, bool replace = true);
    std::string GetExt(const std::string &contentType);
    void TempDirButtonClick(QObject *Sender);
    std::string SelectDir();
    void ddClearTemDirClick(QObject *Sender);

    // Settings (loaded by the show sequence, stored by the close sequence).
    void LoadSettings();
    void StoreSettings();

    // The file Open writes for the selected object, and the folder Open and Clear address.
    std::string TempFileName(const std::string &ext) const;
    std::string TempFolder() const;

    // How many uses of the automation runtime the connects began (the close sequence ends them).
    bool comStartedByConnect() const { return m_session.comStartedByConnect(); }
    // The work with the server the handlers do: the connection, the listing, the selected object.
    CacheSession &session() { return m_session; }
    // The query the check boxes ask for now.
    QueryOptions queryOptions() const;

    // Controls, by their designed names.
    QTabWidget *PageControl1;
    QWidget *TabSheet1;
    QWidget *TabSheet2;
    QFrame *Panel1;
    QLabel *Label4;
    QLineEdit *Request;
    QCheckBox *UseRegExpr;
    QCheckBox *Privates;
    QCheckBox *EnumAll;
    QCheckBox *Detailed;
    QPushButton *bbRefresh;
    QLabel *Label8;
    QLineEdit *FltContType;
    QPushButton *BitBtn3;
    widgets::StringGrid *StringGrid1;
    QFrame *Panel2;
    QLabel *Label6;
    QLineEdit *TEPach;
    QLabel *Label7;
    QLineEdit *TEContext;
    QLabel *Label5;
    QLineEdit *TEUser;
    QLabel *DispName;
    QPushButton *bbopen;
    QPushButton *bbSave;
    QPushButton *bbDelete;
    QGroupBox *GroupBox1;
    QLabel *Label2;
    QLineEdit *APIPass;
    QPushButton *bbConnect;
    QLabel *Label3;
    QLineEdit *TempDir;
    QPushButton *BitBtn4;
    QPushButton *ddClearTemDir;
    QLabel *Label1;
    QLineEdit *TIAdr;
    QMenu *PopupMenu1;
    QAction *mOpen;
    QAction *mSave;
    QAction *N6;
    QAction *mDelete;
    std::unique_ptr<widgets::SaveDialog> SaveDialog1;

    // Sorting, finding, totals, export and bulk delete: additions of their own, beside the
    // designed controls (owned by the window).
    ListTools *Tools = nullptr;
    // The object pane beside the grid: headers, freshness, content (owned by the window).
    ObjectPane *Pane = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildCacheTab();
    void buildSettingsTab();
    void buildPopupMenu();
    void setFocusOrder();
    void connectHandlers();
    void setDispNameColour(const QColor &c);
    QLineEdit *settingControl(Settings::Value v) const;
    // The show sequence in two parts: loading the settings, then connect and what follows it.
    void formShowSettings();
    void formShowConnect();
    void formShowLastSteps();
    void runPendingShowSequence();
    // The start-up connect on its own thread: started after the first paint, finished (waited
    // for when need be) on the window's thread with the show sequence's last steps.
    void startShowConnect();
    void finishShowConnect();
    void formShowAfterConnect(bool logsOn);
    // Waits for the start-up logon and takes the object it made (also when its logon failed);
    // returns the failure.
    std::exception_ptr takeStartLogon();
    // The window's title names the machine the object lives on, when it is another.
    void showServerInTitle();
    // Daily use beside the design (keys, tool tips, the layout that grows, what is remembered).
    void setUpDailyUse();
    void loadWindowPrefs();
    void collectWindowPrefs();
    void listingShown();
    QString saveFolderFor() const;
    void rememberSaveFolder(const std::string &file);
    void saveSelectedRows(const std::vector<int> &rows);

    CacheSession m_session;
    bool m_shown = false;
    bool m_closed = false;
    Settings m_settings;
    WindowPrefs m_prefs;
    // The sort remembered from the last run, for the first listing.
    bool m_sortToRestore = false;
    bool m_connectAfterFirstPaint = false;
    bool m_refreshAfterConnect = false;
    bool m_showRestPending = false;
    bool m_showRestQueued = false;
    std::unique_ptr<StartLogon> m_startLogon;
};

}  // namespace ostrelo::viewer
