// Feeds arbitrary server replies through a whole refresh: the parse, the paging and the grid
// loading, in each of the four modes. Nothing may crash, hang or leak, whatever the reply.

#include "automation/automation.h"
#include "contypes.h"
#include "errorbox.h"
#include "stringgrid.h"
#include "text/utf.h"
#include "tfmain.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>

#include <cstdint>
#include <memory>
#include <string>

using namespace ostrelo;

namespace {

// Answers the first two calls of a refresh with the input, then an empty page, so that a reply
// of 999 children or more cannot page forever.
class ReplayAdmin final : public automation::DispatchObject {
public:
    std::u16string reply;
    int calls = 0;
    ReplayAdmin()
    {
        addMethod("APIHTTPCacheView", [this](Args &) -> automation::Variant {
            return automation::Variant(calls++ < 2 ? reply : std::u16string(u"<V/>"));
        });
        addMethod("APIGetAttr", [](Args &) -> automation::Variant { return automation::Variant(u"name"); });
    }
};

struct World {
    std::unique_ptr<QApplication> app;
    std::unique_ptr<viewer::TFMain> main;
    std::unique_ptr<viewer::TFConTypes> contypes;
};

World &world()
{
    static World w = [] {
        static int argc = 1;
        static char name[] = "fuzz_listing";
        static char *argv[] = {name, nullptr};
        qputenv("QT_QPA_PLATFORM", "offscreen");
        World w;
        w.app = std::make_unique<QApplication>(argc, argv);
        automation::coInitialize();
        widgets::setErrorBoxHandler([](const QString &, const QString &) {});
        w.main = std::make_unique<viewer::TFMain>();
        viewer::FMain = w.main.get();
        w.contypes = std::make_unique<viewer::TFConTypes>();
        viewer::FConTypes = w.contypes.get();
        return w;
    }();
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    World &w = world();
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0];
    auto admin = std::make_shared<ReplayAdmin>();
    const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    if (mode & 4) {
        // The reply as UTF-16 code units, odd bytes and lone surrogates included.
        admin->reply.assign(reinterpret_cast<const char16_t *>(body.data()), body.size() / 2);
    } else {
        admin->reply = text::toUtf16(body);
    }
    w.main->session().admin().object().assign(automation::Variant(automation::DispatchPtr(admin)));
    w.main->Detailed->setChecked(mode & 1);
    w.main->FltContType->setText((mode & 2) ? QStringLiteral("TDI") : QString());
    widgets::guarded([&] { w.main->bbRefreshClick(nullptr); });
    w.main->session().admin().object().clear();
    return 0;
}
