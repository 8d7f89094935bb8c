// How long a delete waits for the store's write lock while an import runs in another process:
// imports N objects (distinct small bodies, one content file each) with the qorvan-admin tool,
// and meanwhile deletes one object every 20 ms from this process, timing each delete. Prints
// the import's time and the deletes' waits (median, 90th percentile, longest).
//
//   bench_delete_during_import QORVAN_ADMIN [N]     (default N: 20000)
// The scratch store goes under $TMPDIR (default /tmp) and is removed afterwards.

#include "admin/object/password.h"
#include "admin/stores/sqlite/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Sets two writers against one scratch store. It first fills the store with objects to delete and
// writes the import's input as JSON lines, then starts the tool as a child and removes objects
// through its own connection until the child ends or the objects run out. The setup connection is
// closed and the input file complete before the child starts. The child's end also stops the
// clock, and the collected waits are sorted for the summary.
extern char **environ;

using namespace ostrelo;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_delete_during_import QORVAN_ADMIN [N]\n");
        return 2;
    }
    const std::string tool = argv[1];
    const size_t n = argc > 2 ? std::stoul(argv[2]) : 20000;
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrelo-bench-import-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return 1;
    const std::filesystem::path scratch(pattern), home = scratch / "gate";
    admin::CacheStore::create(home);
    admin::storePassword(home, "bench password", admin::HashCost::Minimal);
    // At one delete per 20 ms pause these last at least 40 s; an import that takes longer runs its
    // remainder without competing deletes.
    const size_t victims = 2000;
    {
        admin::CacheStore store(home);
        admin::StoreWriter w(store);
        const admin::ContentRef c = w.addContent("victim", 6);
        for (size_t i = 0; i < victims; ++i) {
            const std::string url = "http://example.com/victim/" + std::to_string(i);
            admin::NewObject o;
            o.url = url;
            o.contentType = "text/plain";
            o.content = c;
            w.addObject(o);
        }
        w.commit();
    }
    const auto file = scratch / "objects.jsonl";
    {
        // The inner block closes the stream, so the last buffered lines are on disk before the
        // tool reads the file.
        std::ofstream f(file);
        auto base64 = [](const std::string &bytes) {
            static const char *kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string out;
            for (size_t i = 0; i < bytes.size(); i += 3) {
                // Three bytes become four digits of six bits; a short last group is padded with
                // "=". "body 0" has six bytes and gives "Ym9keSAw", while the seventh byte of
                // "body 10" stands alone and gives "MA==".
                unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
                if (i + 1 < bytes.size())
                    v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
                if (i + 2 < bytes.size())
                    v |= static_cast<unsigned char>(bytes[i + 2]);
                out += kDigits[(v >> 18) & 63];
                out += kDigits[(v >> 12) & 63];
                out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
                out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
            }
            return out;
        };
        for (size_t i = 0; i < n; ++i)
            f << R"({"url": "http://example.com/)" << i << R"(", "content_type": "text/plain", "body_base64": ")"
              << base64("body " + std::to_string(i)) << "\"}\n";
    }
    std::vector<std::string> args = {tool, "--home", home.string(), "import", file.string()};
    std::vector<char *> argv2;
    for (auto &a : args)
        argv2.push_back(a.data());
    // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // null ends the list.
    argv2.push_back(nullptr);
    admin::CacheStore store(home);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv2.data(), environ) != 0)
        return 1;
    std::vector<double> waits;
    size_t failed = 0;
    int status = 0;
    std::int32_t next = 1;
    // WNOHANG gives 0 while the import runs. Once it has ended, this call reaps it and fills in
    // status.
    while (::waitpid(pid, &status, WNOHANG) == 0 && next <= static_cast<std::int32_t>(victims)) {
        const auto d0 = Clock::now();
        try {
            // The handle advances before the call can throw, so a failed delete is not retried,
            // but its wait is still recorded below.
            store.remove(next++);
        } catch (const admin::AdminError &) {
            ++failed;  // "busy" after the store's 10 s wait
        }
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - d0).count());
        ::usleep(20000);
    }
    // Waits for the import if the victims ran out first. If the loop reaped it already, this call
    // fails and leaves status as it was.
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    const double importSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(waits.begin(), waits.end());
    // Takes the element at q times the count, rounded down and held to the last one: of 10 sorted
    // waits, 0.5 gives index 5 and 0.9 gives index 9.
    auto at = [&](double q) { return waits.empty() ? 0.0 : waits[std::min(waits.size() - 1, static_cast<size_t>(q * waits.size()))]; };
    std::printf("import of %zu objects: %.2f s (exit %d); %zu deletes meanwhile: median %.1f ms, 90%% %.1f ms, "
                "longest %.1f ms; %zu failed\n",
                n, importSeconds, WIFEXITED(status) ? WEXITSTATUS(status) : -1, waits.size(), at(0.5), at(0.9),
                waits.empty() ? 0.0 : waits.back(), failed);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return 0;
}
