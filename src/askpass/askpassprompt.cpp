#include "askpassprompt.h"

namespace ostrelo::askpass {

PromptKind classifyPrompt(std::string_view prompt, std::string_view hint)
{
    if (hint == "none")
        return PromptKind::Notice;
    // ssh's question about a key it does not know ends with "(yes/no/[fingerprint])?".
    const bool yesNo = prompt.find("(yes/no") != std::string_view::npos;
    if (yesNo && (prompt.find("authenticity of host") != std::string_view::npos ||
                  prompt.find("fingerprint") != std::string_view::npos))
        return PromptKind::HostKey;
    if (yesNo || hint == "confirm")
        return PromptKind::Confirm;
    return PromptKind::Secret;
}

std::string replyFor(PromptKind kind, bool accepted, std::string_view typed)
{
    switch (kind) {
    case PromptKind::HostKey:
    case PromptKind::Confirm:
        return accepted ? "yes" : "no";
    case PromptKind::Notice:
        return {};
    case PromptKind::Secret:
        return std::string(typed);
    }
    return {};
}

}  // namespace ostrelo::askpass
