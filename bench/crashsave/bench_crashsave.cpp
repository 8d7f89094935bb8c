// Kill -9 in the middle of saves: how often a save killed at a random moment leaves a torn
// target or a leftover file beside it.
//
//   bench_crashsave [--trials N] [--size MB] [--dir FOLDER] [--named]
//
// --named writes through named temporary files, as on a file system without unnamed ones.
//
// Each trial forks a child that fills a stream with SIZE bytes and saves it over the target;
// the parent kills it at a random moment of its save (the window measured by a first, unkilled
// save, stretched by a fifth so that some kills land after the end). The target must then hold
// either its old or its new content whole; every other name in the folder is a leftover. At the
// end the leftovers are made a minute old and one more save runs: what it leaves is what stays
// for good.
#include "automation/automation.h"
#include "files/wholefile.h"
#include "stream/stream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrelo;
using Clock = std::chrono::steady_clock;

namespace {

std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// In the child: fill a stream, tell the parent through the pipe, save, end.
[[noreturn]] void saveInChild(const std::string &target, std::size_t size, char fill, int ready)
{
    automation::coInitialize();
    stream::registerStreamClass();
    automation::Variant s = automation::createOleObject("ADODB.Stream");
    automation::callMethod(s, "Open");
    automation::setProperty(s, "Type", automation::Arg::i4(stream::TypeBinary));
    automation::callMethod(s, "Write", {automation::Arg::value(automation::Variant(automation::Bytes(size, static_cast<std::uint8_t>(fill))))});
    const char go = 1;
    if (::write(ready, &go, 1) != 1)
        ::_exit(2);
    automation::callMethod(s, "SaveToFile", {automation::Arg::text(target), automation::Arg::i4(stream::SaveCreateOverWrite)});
    ::_exit(0);
}

// Runs one save; kills it delayUs after it starts saving, or lets it end when delayUs < 0.
// Returns how long the save ran until the kill or its end.
double runSave(const std::string &target, std::size_t size, char fill, long delayUs)
{
    int p[2];
    if (::pipe(p) != 0)
        std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        saveInChild(target, size, fill, p[1]);
    }
    ::close(p[1]);
    char go = 0;
    if (::read(p[0], &go, 1) != 1)
        std::exit(1);
    ::close(p[0]);
    const auto start = Clock::now();
    if (delayUs >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
    int trials = 200;
    std::size_t sizeMb = 16;
    std::string base = std::filesystem::temp_directory_path().string();
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--named")) {
            ostrelo::platform::setUnnamedFilesAllowed(false);
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (!std::strcmp(argv[i], "--trials"))
            trials = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--size"))
            sizeMb = static_cast<std::size_t>(std::atol(argv[++i]));
        else if (!std::strcmp(argv[i], "--dir"))
            base = argv[++i];
    }
    const std::size_t size = sizeMb << 20;
    std::string pattern = base + "/crashsave-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return 1;
    const std::filesystem::path folder(pattern);
    const std::string target = (folder / "saved object.bin").string();

    runSave(target, size, 'A', -1);
    const double window = runSave(target, size, 'B', -1) * 1.2;
    const std::string a(size, 'A'), b(size, 'B');

    std::mt19937 rng(12345);
    std::uniform_int_distribution<long> delay(0, static_cast<long>(window * 1e6));
    int torn = 0, withLeftovers = 0, leftovers = 0, completed = 0;
    std::uintmax_t leftoverBytes = 0;
    std::set<std::string> seen;
    for (int t = 0; t < trials; ++t) {
        const char fill = (t % 2) ? 'A' : 'B';
        runSave(target, size, fill, delay(rng));
        const std::string now = contents(target);
        if (now != a && now != b)
            ++torn;
        if (now == std::string(size, fill))
            ++completed;
        int here = 0;
        for (const auto &e : std::filesystem::directory_iterator(folder)) {
            if (e.path() == target || !seen.insert(e.path().string()).second)
                continue;
            ++here;
            leftoverBytes += e.is_regular_file() ? e.file_size() : 0;
        }
        leftovers += here;
        withLeftovers += here > 0;
    }
    const timespec aMinuteAgo[2] = {{::time(nullptr) - 61, 0}, {::time(nullptr) - 61, 0}};
    for (const std::string &p : seen)
        ::utimensat(AT_FDCWD, p.c_str(), aMinuteAgo, AT_SYMLINK_NOFOLLOW);
    runSave(target, size, 'A', -1);
    int stay = 0;
    for (const auto &e : std::filesystem::directory_iterator(folder))
        stay += e.path() != target;
    std::filesystem::remove_all(folder);
    std::printf("trials %d, object %zu MiB, save window %.1f ms (kills spread over it)\n", trials, sizeMb,
                window * 1e3);
    std::printf("torn targets %d, saves that landed %d, trials leaving leftovers %d, leftover files %d (%.1f MiB)\n",
                torn, completed, withLeftovers, leftovers, static_cast<double>(leftoverBytes) / (1 << 20));
    std::printf("leftovers still there after they are a minute old and one more save: %d\n", stay);
    return 0;
}
