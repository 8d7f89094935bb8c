#pragma once

#include <string>
#include <string_view>

namespace ostrelo::askpass {

// What ssh asks through its askpass helper: its prompt text, and the hint it sets in
// SSH_ASKPASS_PROMPT ("confirm" for a yes or no question, "none" for a notice).
enum class PromptKind {
    HostKey,  // an unknown host key with its fingerprint: "yes" or "no"
    Confirm,  // another yes or no question
    Notice,   // nothing to answer (touch a security key)
    Secret,   // a passphrase or a password
};
PromptKind classifyPrompt(std::string_view prompt, std::string_view hint);

// What the helper prints for the user's answer; accepted is the dialog's yes or OK.
std::string replyFor(PromptKind kind, bool accepted, std::string_view typed);

}  // namespace ostrelo::askpass
