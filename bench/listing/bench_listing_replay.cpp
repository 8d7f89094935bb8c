// The viewer's share of a refresh alone: the pages of a real demo store are fetched once from the
// administration object, then a stand-in object hands the same replies to the window's refresh
// again, so the time measured is the parse, the grid loading and the grid's storage, without the
// server. Meant for profiling (perf, callgrind) as much as for figures.
//
//   bench_listing_replay [N [rounds [detailed [filter]]]]   (default: 1000000 3 1 "")
// Also prints a hash of every cell's bytes, so that a change meant to be faster can be checked to
// list exactly what it listed before. The demo store's times follow the clock, so for such a
// check the replies are kept: with LISTING_REPLIES=FILE they are read from FILE when it exists,
// else recorded and written there.
// Needs build/bin/qorvan-admin beside it; makes its scratch store under $TMPDIR.

#include "benchviewer.h"
#include "replayadmin.h"
#include "automation/automation.h"
#include "contypes.h"
#include "gridmodel.h"
#include "stringgrid.h"
#include "tfmain.h"
#include "xml/xmldocument.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ostrelo;
using Clock = std::chrono::steady_clock;
using bench::Answer;

namespace {

// The file: per answer its flags, start and length in units (host order), then the units.
bool save(const std::vector<Answer> &answers, const char *path)
{
    std::FILE *f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = true;
    for (const Answer &a : answers) {
        const std::int64_t head[3] = {a.flags, a.start, static_cast<std::int64_t>(a.reply.size())};
        ok = ok && std::fwrite(head, sizeof head, 1, f) == 1 &&
             std::fwrite(a.reply.data(), 2, a.reply.size(), f) == a.reply.size();
    }
    return std::fclose(f) == 0 && ok;
}

std::vector<Answer> load(const char *path)
{
    std::vector<Answer> answers;
    std::FILE *f = std::fopen(path, "rb");
    if (!f)
        return answers;
    std::int64_t head[3];
    while (std::fread(head, sizeof head, 1, f) == 1) {
        Answer a{std::u16string(static_cast<size_t>(head[2]), u'\0'), static_cast<std::int32_t>(head[0]),
                 static_cast<std::int32_t>(head[1])};
        if (std::fread(a.reply.data(), 2, a.reply.size(), f) != a.reply.size())
            break;
        answers.push_back(std::move(a));
    }
    std::fclose(f);
    return answers;
}

}  // namespace

int main(int argc, char **argv)
{
    bench::BenchApplication app(argc, argv);

    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const bool detailed = argc > 3 ? std::atoi(argv[3]) != 0 : true;
    const QString filter = argc > 4 ? QString::fromUtf8(argv[4]) : QString();

    const char *kept = std::getenv("LISTING_REPLIES");
    std::vector<Answer> answers;
    if (kept)
        answers = load(kept);
    const bool record = answers.empty();

    QTemporaryDir home;
    if (record && !bench::makeDemoStore(home, n))
        return 1;

    viewer::TFMain fmain;
    viewer::FMain = &fmain;
    viewer::TFConTypes contypes;
    viewer::FConTypes = &contypes;
    fmain.show();
    if (record) {
        fmain.APIPass->setText(QString::fromLatin1(bench::kBenchPassword));
        fmain.bbConnectClick(nullptr);
    }
    fmain.Detailed->setChecked(detailed);
    fmain.UseRegExpr->setChecked(false);
    fmain.Privates->setChecked(true);
    fmain.FltContType->setText(filter);
    QCoreApplication::processEvents();

    if (record) {
        answers = bench::recordAnswers(fmain.session().admin().object(), 1 | 2 | 4 | (detailed ? 8 : 0));
        if (kept && !save(answers, kept))
            std::fprintf(stderr, "could not keep the replies in %s\n", kept);
    }
    size_t units = 0;
    for (const Answer &a : answers)
        units += a.reply.size();
    const automation::Variant server = fmain.session().admin().object();

    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        fmain.session().admin().object().assign(automation::Variant(std::make_shared<bench::ReplayAdmin>(answers)));
        const auto t0 = Clock::now();
        fmain.bbRefreshClick(nullptr);
        const auto t1 = Clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        best = std::min(best, s);
        std::printf("round %d: %.3f s, %d rows, grid %.0f B/row\n", round + 1, s, fmain.StringGrid1->rowCount() - 1,
                    double(fmain.StringGrid1->gridModel()->storageBytes()) / (fmain.StringGrid1->rowCount() - 1));
    }
    // FNV-1a over every cell, each followed by a separator so that moved bytes change it too.
    std::uint64_t hash = 14695981039346656037ull;
    const widgets::StringGrid &grid = *fmain.StringGrid1;
    for (int row = 0; row < grid.rowCount(); ++row)
        for (int col = 0; col < grid.colCount(); ++col) {
            for (const char c : grid.cellBytes(col, row))
                hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            hash = (hash ^ 0x100) * 1099511628211ull;
        }
    std::printf("cells hash %016llx, %d rows\n", static_cast<unsigned long long>(hash), grid.rowCount());
    const int listed = std::max(grid.rowCount() - 1, 1);
    std::printf("viewer share of a %s refresh listing %d objects (%zu pages, %.0f MB of UTF-16): best %.3f s, %.3f us/object\n",
                detailed ? "detailed" : "plain", listed, answers.size(), units * 2 / 1e6, best, best * 1e6 / listed);
    fmain.session().admin().object().assign(server);
    fmain.close();
    viewer::FMain = nullptr;
    viewer::FConTypes = nullptr;
    return 0;
}
