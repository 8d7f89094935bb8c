#pragma once

// The listing's replies recorded from the real administration object and handed back to the
// window by a stand-in, so that a refresh can be timed without the server: what both listing
// benches time as the viewer's share.

#include "automation/automation.h"
#include "xml/xmldocument.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace ostrelo::bench {

// One call as the server answered it: the reply and what it left in the by-reference arguments.
struct Answer {
    std::u16string reply;
    std::int32_t flags;
    std::int32_t start;
};

// Replays the answers in order; each reply is handed over without a copy, so one object serves
// one refresh.
class ReplayAdmin final : public automation::DispatchObject {
public:
    explicit ReplayAdmin(std::vector<Answer> answers) : m_answers(std::move(answers))
    {
        addMethod("APIHTTPCacheView", [this](Args &args) -> automation::Variant {
            expectArgs(args, 5);
            if (m_next >= m_answers.size())
                throw automation::AutomationException("replay ran out of answers");
            Answer &a = m_answers[m_next++];
            args[1].deref().assign(a.flags);
            if (args[3].isByRef())
                args[3].deref().assign(a.start);
            return automation::Variant(std::move(a.reply));
        });
    }

private:
    std::vector<Answer> m_answers;
    size_t m_next = 0;
};

// The calls a refresh of every object makes, against the real object.
inline std::vector<Answer> recordAnswers(const automation::Variant &admin, std::int32_t flags)
{
    using automation::Arg;
    std::vector<Answer> answers;
    std::int32_t f = flags;
    automation::Variant r = automation::callMethod(
        admin, "APIHTTPCacheView", {Arg::text(".*"), Arg::i4Ref(f), Arg::text(""), Arg::i4(0), Arg::i4(1)});
    answers.push_back({r.toText(), f, 0});
    std::int32_t start = 0;
    for (;;) {
        const std::int32_t end = start + 999;
        r = automation::callMethod(admin, "APIHTTPCacheView",
                                   {Arg::text(".*"), Arg::i4Ref(f), Arg::text(""), Arg::i4Ref(start), Arg::i4(end)});
        answers.push_back({r.toText(), f, start});
        const std::u16string &text = answers.back().reply;
        platform::XmlDocument d;
        d.loadXML(text);
        const int n = d.documentElement().childNodes().length();
        start += n - 1;
        if (n < 999)
            break;
    }
    return answers;
}

}  // namespace ostrelo::bench
