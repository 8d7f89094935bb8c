#pragma once

#include "contypes.h"
#include "tfmain.h"
#include "xml/xmldocument.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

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

    // Questions are answered, not shown: each is recorded with its caption and buttons, and
    // answered with questionAnswer, or with its default button when that is -1.
    QStringList questions;
    QStringList questionCaptions;
    QList<QStringList> questionButtons;
    QList<int> questionDefaults;
    int questionAnswer = -1;

    // Progress is recorded, not shown: its titles, maxima, values, what the grid's views knew of,
    // and whether it was shown;
    // "Стоп" is pressed once a value reaches stopAt (-1: never).
    struct ProgressLog {
        QString title;
        std::int64_t maximum = 0;
        std::vector<std::int64_t> values;
        QStringList texts;
        // At each update, the rows the grid's views knew of (its model's row count).
        std::vector<int> viewRows;
        bool shown = false;
    };
    std::vector<ProgressLog> progress;
    std::int64_t stopAt = -1;

private:
    std::unique_ptr<viewer::TFConTypes> m_contypes;
    std::unique_ptr<viewer::TFMain> m_main;
};

// The grid's row as texts, columns 0..count-1.
QStringList gridRow(viewer::TFMain &w, int row, int count);

}  // namespace ostrelo::testing
