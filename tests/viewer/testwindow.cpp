#include "testwindow.h"

#include "errorbox.h"
#include "fakeadmin.h"
#include "stringgrid.h"

namespace ostrelo::testing {

TestWindow::TestWindow()
{
    // No test reads or writes the settings of the user who runs it; a test that made its own
    // scratch folders keeps them.
    if (!qEnvironmentVariableIsSet("OSTRELO_TEST_SCRATCH")) {
        static ScratchHome home;
        Q_UNUSED(home);
    }
    widgets::setErrorBoxHandler([this](const QString &caption, const QString &text) {
        errorCaptions << caption;
        errors << text;
    });
    widgets::setInformationBoxHandler([this](const QString &, const QString &text) { infos << text; });
    m_main = std::make_unique<viewer::TFMain>();
    viewer::FMain = m_main.get();
    m_contypes = std::make_unique<viewer::TFConTypes>();
    viewer::FConTypes = m_contypes.get();
}

TestWindow::~TestWindow()
{
    viewer::AdminObj.clear();
    viewer::ReplyVar.clear();
    viewer::CacheDoc.reset();
    viewer::CacheRoot.reset();
    viewer::FoundCount = 0;
    viewer::SelHandle = 0;
    m_main.reset();
    m_contypes.reset();
    viewer::FMain = nullptr;
    viewer::FConTypes = nullptr;
    widgets::setErrorBoxHandler({});
    widgets::setInformationBoxHandler({});
}

QStringList gridRow(viewer::TFMain &w, int row, int count)
{
    QStringList out;
    for (int c = 0; c < count; ++c)
        out << w.StringGrid1->cell(c, row);
    return out;
}

}  // namespace ostrelo::testing
