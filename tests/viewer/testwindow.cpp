/*
 * Builds the main window and the connection-types window for a test, with hooks in place of the
 * boxes and progress windows they would show. The constructor installs the hooks before it creates
 * the windows, so messages raised during construction are recorded too. The hooks write into the
 * fixture's public lists, which a test reads afterwards. Hooks and window pointers are global, so
 * only one fixture can be in use at a time.
 */
#include "testwindow.h"

#include "errorbox.h"
#include "fakeadmin.h"
#include "listtools.h"
#include "progressdialog.h"
#include "stringgrid.h"

namespace ostrelo::testing {

TestWindow::TestWindow()
{
    // No test reads or writes the settings of the user who runs it; a test that made its own
    // scratch folders keeps them.
    if (!qEnvironmentVariableIsSet("OSTRELO_TEST_SCRATCH")) {
        // Static, so the first fixture creates it and later ones in the same process share it.
        static ScratchHome home;
        Q_UNUSED(home);
    }
    widgets::setErrorBoxHandler([this](const QString &caption, const QString &text) {
        errorCaptions << caption;
        errors << text;
    });
    widgets::setInformationBoxHandler([this](const QString &, const QString &text) { infos << text; });
    widgets::setQuestionHook([this](const QString &caption, const QString &text, const QStringList &buttons, int def) {
        questionCaptions << caption;
        questions << text;
        questionButtons << buttons;
        questionDefaults << def;
        // Any negative answer selects the default: with def 1, -1 returns 1 but 0 returns 0.
        return questionAnswer >= 0 ? questionAnswer : def;
    });
    class Recorder final : public widgets::Progress {
    public:
        Recorder(TestWindow &t, std::size_t i) : m_t(t), m_i(i) {}
        void show() override { log().shown = true; }
        bool isShown() const override { return m_t.progress[m_i].shown; }
        void setMaximum(std::int64_t m) override { log().maximum = m; }
        void setValue(std::int64_t v, const QString &text) override
        {
            log().values.push_back(v);
            log().texts << text;
            log().viewRows.push_back(m_t->StringGrid1->model()->rowCount());
            if (m_t.stopAt >= 0 && v >= m_t.stopAt)
                m_stop = true;
        }
        bool stopRequested() const override { return m_stop; }

    private:
        TestWindow::ProgressLog &log() { return m_t.progress[m_i]; }
        TestWindow &m_t;
        // An index, not a pointer: a later push_back may reallocate the progress vector.
        std::size_t m_i;
        // Stays set once a value reaches stopAt: with stopAt 5, values 3, 5, 4 leave it true from
        // 5 on.
        bool m_stop = false;
    };
    widgets::setProgressHook([this](const QString &title) -> std::unique_ptr<widgets::Progress> {
        progress.push_back({});
        progress.back().title = title;
        return std::make_unique<Recorder>(*this, progress.size() - 1);
    });
    m_main = std::make_unique<viewer::TFMain>();
    viewer::FMain = m_main.get();
    m_contypes = std::make_unique<viewer::TFConTypes>();
    viewer::FConTypes = m_contypes.get();
}

TestWindow::~TestWindow()
{
    m_main.reset();
    m_contypes.reset();
    viewer::FMain = nullptr;
    viewer::FConTypes = nullptr;
    // The hooks capture this, so they must not outlive the fixture.
    widgets::setErrorBoxHandler({});
    widgets::setInformationBoxHandler({});
    widgets::setQuestionHook({});
    widgets::setProgressHook({});
    viewer::ListTools::setListingProgressDelay(500);
    viewer::ListTools::setListingProgressInterval(100);
}

QStringList gridRow(viewer::TFMain &w, int row, int count)
{
    QStringList out;
    for (int c = 0; c < count; ++c)
        out << w.StringGrid1->cell(c, row);
    return out;
}

}  // namespace ostrelo::testing
