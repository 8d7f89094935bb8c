// Stands in for ostrelo-askpass where a test cannot answer a dialog: the same reading of ssh's
// question, with the user's answer taken from OSTRELO_TEST_ASKPASS_REPLY ("yes", "no", a
// secret, or "cancel" for a dialog closed without an answer). Every question is appended to
// the file OSTRELO_TEST_ASKPASS_LOG, so that the test sees what the user would have read.

#include "askpassprompt.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    using namespace ostrelo::askpass;
    const std::string prompt = argc > 1 ? argv[1] : "";
    const char *hint = std::getenv("SSH_ASKPASS_PROMPT");
    const PromptKind kind = classifyPrompt(prompt, hint ? hint : "");
    if (const char *log = std::getenv("OSTRELO_TEST_ASKPASS_LOG")) {
        std::ofstream out(log, std::ios::app);
        out << "kind=" << static_cast<int>(kind) << "\n" << prompt << "\n----\n";
    }
    const char *answer = std::getenv("OSTRELO_TEST_ASKPASS_REPLY");
    const std::string a = answer ? answer : "cancel";
    if (a == "cancel")
        return 1;
    const bool accepted = a != "no";
    const std::string reply = replyFor(kind, accepted, a);
    std::printf("%s\n", reply.c_str());
    return 0;
}
