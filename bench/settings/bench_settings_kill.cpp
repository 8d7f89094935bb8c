// Kills a viewer in the middle of storing its settings, again and again, and counts what each
// kill left: a hive that does not parse, a hive whose five values come from different closes,
// and temporary files of the hive left in its folder.
//
//     bench_settings_kill [--trials N] [--max-delay-us U] [--settle-s S]
//
// Each trial starts a fresh process that shows no window (offscreen) and runs the close's store
// over and over, every round with values of a new generation; the trial kills it with SIGKILL
// after a random delay, then reads the hive as the next start would. With --settle-s S, after the
// trials and a pause of S seconds one more process stores the settings once (killed only once it
// has), and the count of temporary files at the end is taken after it.

#include "protect/protect.h"
#include "registry/registry.h"
#include "tfmain.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrelo;

namespace {

const char *const kKey = "\\Software\\Velmora\\Ostrelo\\";

int child(int argc, char **argv, int readyFd)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    viewer::TFMain w;
    for (long gen = 1;; ++gen) {
        const QString g = QString::number(gen);
        w.APIPass->setText(QStringLiteral("pass-") + g);
        w.TempDir->setText(QStringLiteral("/tmp/path-") + g + QLatin1Char('/'));
        w.Request->setText(QStringLiteral("request-") + g);
        w.FltContType->setText(QStringLiteral("flt-") + g);
        w.TIAdr->setText(QStringLiteral("adr-") + g);
        w.StoreSettings();
        if (gen == 1) {
            const char c = 'r';
            if (::write(readyFd, &c, 1) != 1)
                return 1;
            ::close(readyFd);
        }
    }
}

// The generation a value carries after its prefix, or -1.
long generation(const std::string &text, const std::string &prefix)
{
    if (text.rfind(prefix, 0) != 0)
        return -1;
    return std::strtol(text.c_str() + prefix.size(), nullptr, 10);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0)
        return child(argc, argv, std::atoi(argv[2]));

    int trials = 200;
    int maxDelayUs = 20000;
    int settleSeconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--trials") == 0)
            trials = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--max-delay-us") == 0)
            maxDelayUs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--settle-s") == 0)
            settleSeconds = std::atoi(argv[i + 1]);
    }

    QTemporaryDir scratch;
    const std::string home = scratch.path().toStdString();
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    const QString folder = QString::fromStdString(home + "/config/ostrelo");

    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay(0, maxDelayUs);
    int torn = 0, mixed = 0, missing = 0, leftoverTrials = 0, previous = 0, count = 0;
    const int total = trials + (settleSeconds > 0 ? 1 : 0);
    for (int t = 0; t < total; ++t) {
        // With --settle-s, one more close after a pause, let run to its end before the kill.
        const bool settle = t == trials;
        if (settle)
            std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
        int fds[2];
        if (::pipe(fds) != 0)
            return 2;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execl("/proc/self/exe", argv[0], "--child", fd.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char c = 0;
        const bool ready = ::read(fds[0], &c, 1) == 1;
        ::close(fds[0]);
        if (ready && !settle)
            std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (!ready) {
            std::fprintf(stderr, "trial %d: the child did not start\n", t);
            return 2;
        }

        platform::Registry reg;
        if (!reg.openKey(kKey, false)) {
            if (reg.lastError().empty())
                ++missing;
            else
                ++torn;
        } else {
            std::set<long> gens;
            gens.insert(generation(reg.readString("Path"), "/tmp/path-"));
            gens.insert(generation(reg.readString("Request"), "request-"));
            gens.insert(generation(reg.readString("fltContent"), "flt-"));
            gens.insert(generation(reg.readString("TIAdress"), "adr-"));
            long passGen = -1;
            if (reg.getDataType("APIpass") == platform::ValueKind::Binary) {
                if (auto clear = platform::unprotectData(reg.readBinaryData("APIpass"), "Ostrelo APIpass"))
                    passGen = generation(std::string(clear->begin(), clear->end()), "pass-");
            }
            gens.insert(passGen);
            if (gens.size() != 1 || *gens.begin() < 0)
                ++mixed;
        }
        const QStringList left = QDir(folder).entryList({QStringLiteral("*registry.reg*")}, QDir::Files | QDir::Hidden);
        count = 0;
        for (const QString &name : left)
            if (name != QStringLiteral("registry.reg") && name != QStringLiteral("registry.reg.lock"))
                ++count;
        if (count > previous)
            ++leftoverTrials;
        previous = count;
    }
    if (settleSeconds > 0)
        std::printf("after a pause of %d s and one more close: ", settleSeconds);
    std::printf("trials %d: torn hive %d, no key %d, mixed values %d, trials that added a temporary file %d, "
                "temporary files in the folder at the end %d\n",
                trials, torn, missing, mixed, leftoverTrials, count);
    return 0;
}
