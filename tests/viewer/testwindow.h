#pragma once

#include "contypes.h"
#include "tfmain.h"
#include "xml/xmldocument.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace ostrelo::testing {

// The two windows as start-up makes them, with every box answered: error and information boxes
// are collected instead of shown. The shared state is reset when the fixture goes.
class TestWindow final {
public:
    TestWindow();
    ~TestWindow();
    TestWindow(const TestWindow &) = delete;
    TestWindow &operator=(const TestWindow &) = delete;

    viewer::TFMain &w() { return *m_main; }
    viewer::TFMain *operator->() { return m_main.get(); }
    viewer::TFConTypes &contypes() { return *m_contypes; }

    QStringList errors;
    QStringList errorCaptions;
    QStringList infos;

private:
    std::unique_ptr<viewer::TFConTypes> m_contypes;
    std::unique_ptr<viewer::TFMain> m_main;
};

// The grid's row as texts, columns 0..count-1.
QStringList gridRow(viewer::TFMain &w, int row, int count);

}  // namespace ostrelo::testing
