#pragma once

// The viewer's window as the listing benches drive it: shown, logged on with the bench's
// password, asking for every object (private ones too, with or without the detail columns by
// mask rather than regular expression), painted once before the first refresh.

#include "benchviewer.h"
#include "../common/benchkit.h"
#include "contypes.h"
#include "tfmain.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>

namespace ostrelo::bench {

class ListingWindow final {
public:
    // server: the address of another machine, empty for this one.
    explicit ListingWindow(bool detailed, const QString &server = {})
    {
        viewer::FMain = &m_main;
        viewer::FConTypes = &m_contypes;
        m_main.show();
        m_main.TIAdr->setText(server);
        m_main.APIPass->setText(QString::fromLatin1(kBenchPassword));
        m_main.bbConnectClick(nullptr);
        m_main.Detailed->setChecked(detailed);
        m_main.UseRegExpr->setChecked(false);
        m_main.Privates->setChecked(true);
        QCoreApplication::processEvents();
        m_main.repaint();
    }
    ~ListingWindow()
    {
        m_main.close();
        viewer::FMain = nullptr;
        viewer::FConTypes = nullptr;
    }
    ListingWindow(const ListingWindow &) = delete;
    ListingWindow &operator=(const ListingWindow &) = delete;

    // One refresh, from the handler's entry (the click) to the end of the repaint that shows
    // the listing; seconds.
    double refresh()
    {
        const auto t0 = Clock::now();
        m_main.bbRefreshClick(nullptr);
        m_main.repaint();
        return seconds(t0, Clock::now());
    }
    viewer::TFMain &main() { return m_main; }

private:
    viewer::TFMain m_main;
    viewer::TFConTypes m_contypes;
};

}  // namespace ostrelo::bench
