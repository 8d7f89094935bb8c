/*
 * Runs the qorvan-admin command line: runCli takes the leading options, picks the command, settles
 * whether it works on the data folder or through a connection, and calls one handler. Handlers
 * report mistakes by throwing, and runCli alone turns exceptions into messages and exit codes.
 * list and stats have two ways: plain on a folder they go to the store's own writer, otherwise to
 * cmdQuery, which also serves purge and locate over a session. Streams are passed in, so terminal
 * features are used only when they are the real std::cin or std::cerr.
 */
#include "admin/tools/cli.h"

#include "admin/base/datahome.h"
#include "admin/object/objectstore.h"
#include "admin/object/password.h"
#include "admin/object/serverconfig.h"
#include "admin/stores/sqlite/store.h"
#include "admin/tools/demo.h"
#include "admin/tools/fdoutput.h"
#include "admin/tools/importer.h"
#include "admin/tools/listcmds.h"
#include "admin/tools/session.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>

#include <csignal>
#include <cstdlib>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace ostrelo::admin {
namespace {

// A new command needs a line here, an entry in kCommandHelp and a branch in runCli. Of the exit
// statuses named at the end, 2 comes from runCli's handler for UsageError and 1 from the other
// two; the rest are what the command's function returns.
constexpr const char *kUsage = R"(Usage: qorvan-admin [--home FOLDER] COMMAND [ARGUMENTS]
       qorvan-admin --connect [ADDRESS] [--password-file FILE] COMMAND [ARGUMENTS]
       qorvan-admin COMMAND --help
       qorvan-admin --version

Administers the data folder of the Qorvan Gate proxy server: its own cache store, or the
proxy cache it serves instead. Run it as the account that owns the store, or give --connect
to list, purge and count through the server's administration object, as the viewer does.

Commands:
  init [--password-stdin]   create the data folder, an empty store and an API password
  passwd                    set a new API password, read from standard input
  demo N [--seed S]         add N realistic demo objects
  import FILE               add objects and users from JSON Lines ("-": standard input)
  list [SELECTION] [--detailed] [--format tsv|csv|json] [--count]
                            list the cached objects, or count them
  purge SELECTION | --all | --url URL [--all-variants]  [--yes]
                            show what would be deleted; with --yes delete it
  stats [SELECTION] [--top N] [--by host|type]
                            summarise the store, or the selected objects
  locate URL                the cache files that hold the URL
  check [--repair]          verify the store, and make its derived data anew
  config                    show the server configuration
  config store KIND ...     serve the server's own store (sqlite), or an nginx, Squid or
                            Apache cache
  help [COMMAND], --help    show this text, or the command's

SELECTION is [--mask RE | --whole URL] [--private] [--category LETTERS], the query of the
viewer's "Обновить".

--connect [ADDRESS] (or QORVAN_GATE_CONNECT=ADDRESS) runs list, purge, stats and locate
through the administration object Qorvan.QorvanAdmin: without ADDRESS as the class
registration says (the installation's, then the user's), with unix:PATH on the server socket
PATH, with host, user@host, user@host:port, ssh://user@host:port or [v6]:port on that machine's
server, through ssh, as the viewer's server address reaches it. The API password is read from the first line of FILE (or of $QORVAN_GATE_PASSWORD_FILE),
else asked for on the terminal; it is never taken from the command line.

The data folder is FOLDER, else $QORVAN_GATE_HOME, else $XDG_DATA_HOME/qorvan-gate
(by default ~/.local/share/qorvan-gate).

Exit status: 0 done, 1 failed, 2 bad arguments, 3 partly done (a purge that could not delete
every object). The manual page qorvan-admin(1) says how to set nginx and Squid up for the
purges of deleted objects.
)";

// One command and the text printed for its --help.
struct CommandHelp {
    const char *name;
    const char *text;
};

// Also serves as the list of known commands: isCommand looks names up here. A command without an
// entry would be taken for the address after a bare --connect.
constexpr CommandHelp kCommandHelp[] = {
    {"init", R"(Usage: qorvan-admin [--home FOLDER] init [--password-stdin]

Creates the data folder (mode 0700), an empty store and the API password. The password is
generated and printed once on standard output, or read from standard input with
--password-stdin (at least 8 characters). A data folder that is set up already is refused.
)"},
    {"passwd", R"(Usage: qorvan-admin [--home FOLDER] passwd

Sets a new API password, read as one line from standard input (from a terminal without echo).
)"},
    {"demo", R"(Usage: qorvan-admin [--home FOLDER] demo N [--seed S]

Adds N realistic demo objects (at most 100000000 at once) to the server's own store, the same
ones for the same seed S (by default 1).
)"},
    {"import", R"(Usage: qorvan-admin [--home FOLDER] import FILE

Adds objects and users to the server's own store from JSON Lines in FILE ("-": standard
input), one JSON object a line:
  {"url": ..., "content_type": ..., "body_base64": ... | "body_file": ..., "user": ...,
   "private": true|false, "cache_time": ..., "last_modified": ..., "expires": ...}
  {"user": ..., "display_name": ...}
Times are local, "YYYY-MM-DD hh:mm:ss". A body file is named relative to the folder of FILE.
)"},
    {"list", R"(Usage: qorvan-admin [--home FOLDER] list [--detailed]
       qorvan-admin [--connect [ADDRESS]] list [--mask RE | --whole URL] [--private]
                    [--category LETTERS] [--detailed] [--format tsv|csv|json] [--count]

Without options, lists the cached objects of the configured store, one a line, fields
separated by tabs, under a header line; with --detailed also the client, the cache and
modification times.

With any other option, or through --connect, lists what the viewer's "Обновить" lists for the
same query, page by page as it asks, as each page arrives:
  --mask RE          objects whose URL the regular expression is found in (default ".*")
  --whole URL        the objects of exactly this URL
  --private          objects marked private too
  --category LETTERS only these content categories (letters of TDSINAMZBEUVL)
  --detailed         also Host, LocPath, User, CacheTime, LastModif
  --format F         tsv (default: tabs, a header line; tab, line break and \ escaped),
                     csv (as the viewer exports: a header line, CR LF), json (JSON Lines:
                     Handle and Size numbers, times in RFC 3339 or null)
  --count            print the number of objects alone
)"},
    {"purge", R"(Usage: qorvan-admin [--home FOLDER] purge [--mask RE | --whole URL] [--private]
                    [--category LETTERS] [--detailed] [--format tsv|csv|json] [--yes]
       qorvan-admin [--home FOLDER] purge --all [--yes]
       qorvan-admin [--home FOLDER] purge --url URL [--all-variants] [--yes]
       qorvan-admin --connect [ADDRESS] [--password-file FILE] purge ...

Deletes the selected objects through the administration object's delete, so that each kind
of store applies its own rules (nginx's purge module, Squid's PURGE). Without --yes nothing is
deleted: the objects that would go are listed as list lists them, and their number and total
size follow on standard error.
  --all             every object, the private ones too
  --url URL         the objects of exactly this URL, private ones too; a URL cached in
                    several copies (Vary) is refused unless --all-variants is given
With --yes every object is tried, one failure does not stop the rest, the progress shows on a
terminal, and a summary ends it: "deleted N, failed M, first failure: ...". An interrupt
(Ctrl+C) stops after the object being deleted and says how far the purge got.
Exit status: 0 all deleted, 3 some not deleted (or interrupted), 1 none could be deleted.
)"},
    {"stats", R"(Usage: qorvan-admin [--home FOLDER] stats
       qorvan-admin [--connect [ADDRESS]] stats [--mask RE | --whole URL] [--private]
                    [--category LETTERS] [--top N] [--by host|type]

Without options, summarises the configured store: objects, sizes, categories, and what could
not be read. With options, or through --connect, summarises the selected objects: their
number and size, the stale and private ones, objects and bytes per host (or per content type
with --by type) for the N hosts or types of the most bytes, and the N largest and N oldest
objects (--top N, by default 10; 0 for every host or type and no objects).
)"},
    {"locate", R"(Usage: qorvan-admin [--home FOLDER] locate URL
       qorvan-admin --connect [ADDRESS] [--password-file FILE] locate URL

Prints the cache file of each copy of exactly this URL, one a line, as the detailed listing
names it (nginx: the file of each Vary copy; Squid: the swap file; Apache: the .header file).
Exits 1 when the URL is not in the cache.
)"},
    {"check", R"(Usage: qorvan-admin [--home FOLDER] check [--repair]

Verifies the store. With --repair it makes its derived data anew (the listing blocks, records
and files no object uses). Exits 1 when it found damage that it did not repair.
)"},
    {"config", R"(Usage: qorvan-admin [--home FOLDER] config
       qorvan-admin [--home FOLDER] config store sqlite
       qorvan-admin [--home FOLDER] config store nginx --cache-dir DIR [--levels L]
                                          [--purge-url URL] [--index FILE]
       qorvan-admin [--home FOLDER] config store squid --cache-dir DIR [--l1 N] [--l2 N]
                                          [--purge-address HOST:PORT]
       qorvan-admin [--home FOLDER] config store apache --cache-root DIR [--levels N]
                                          [--length N]

Without arguments, shows the server configuration (server.conf in the data folder). With
"store", sets which store the server serves:
  sqlite   the server's own store (the default)
  nginx    an nginx proxy cache: DIR and L as in proxy_cache_path DIR levels=L; with
           --purge-url (a loopback address), a delete asks nginx's cache purge module
           instead of unlinking the file; FILE is the index of what was read (by default in
           the data folder; never inside DIR)
  squid    a Squid ufs, aufs or diskd cache_dir DIR (L1 and L2 as in its cache_dir line);
           a delete sends PURGE to Squid at HOST:PORT on this machine, and without an
           address a delete is refused
  apache   Apache's mod_cache_disk CacheRoot DIR (CacheDirLevels and CacheDirLength); a
           delete removes the object's .header and .data files
The folder is checked, and a layout its files do not have is refused. Levels not given are
read from the folders; a folder with nothing in it yet takes 16 and 256 for Squid and
Debian's 2 and 1 for Apache. A changed
configuration counts from the next call of a connected viewer. The manual page
qorvan-admin(1) shows the nginx and Squid settings that purges need.
)"},
    {"help", R"(Usage: qorvan-admin help [COMMAND]

Shows what the tool does, or what COMMAND does.
)"},
};

// A null result means that there is no such command, and callers rely on that as a test. The text
// is a literal, so the pointer stays valid.
const char *commandHelp(std::string_view command)
{
    for (const CommandHelp &h : kCommandHelp)
        if (command == h.name)
            return h.text;
    return nullptr;
}

// What each command writes to standard output, for the message when that write fails.
const char *outputName(std::string_view command, const std::vector<std::string> &args)
{
    // Without arguments init prints the generated password, with --password-stdin only a report.
    // The words "API password" are compared in runCli's handler for OutputError, so they must stay
    // the same there, here and in cmdInit.
    if (command == "init")
        return args.empty() ? "API password" : "report";
    if (command == "list")
        return "listing";
    if (command == "stats")
        return "statistics";
    if (command == "purge")
        return "purge";
    if (command == "locate")
        return "locations";
    if (command == "config")
        return "configuration";
    // The remaining commands print a short message of what they did.
    return "report";
}

// Reads one line holding a password. From a terminal it is read without echo.
std::string readPassword(std::istream &in, std::ostream &err, const char *prompt)
{
    // Terminal handling needs the real standard input. Any other stream, or a pipe or file on
    // standard input, is read as it is, without prompt or echo changes.
    const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        err << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        // The saved settings are kept apart from the changed copy, so that they can be put back
        // exactly.
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    // The result is only remembered here and judged after the terminal is restored; throwing at
    // once would leave the user's shell without echo.
    const bool got = static_cast<bool>(std::getline(in, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter key was not echoed either, so the line is ended here.
        err << "\n";
    }
    if (!got)
        throw AdminError("No password on standard input");
    // Accepts a line ending in CR LF: getline removes the LF only, and a CR left over would become
    // part of the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::uint64_t parseCount(const std::string &text, const char *what)
{
    std::uint64_t v = 0;
    // from_chars takes no leading space or sign for an unsigned value, and stops at the first
    // other character. So "12x" fails because p is not at the end, "-1" because nothing is read,
    // and a number beyond 64 bits through ec.
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty())
        throw UsageError(std::string(what) + " must be a whole number, not '" + text + "'");
    return v;
}

// used is the number of arguments that the command understands; the first one after them is named
// in the message.
void expectNoMore(const std::vector<std::string> &args, size_t used)
{
    if (args.size() > used)
        throw UsageError("unexpected argument '" + args[used] + "'");
}

// Whether the command's one option, a flag, is among its arguments; anything else is a mistake.
bool flagGiven(const std::vector<std::string> &args, std::string_view flag, const char *command)
{
    bool given = false;
    for (const std::string &a : args) {
        if (a != flag)
            throw UsageError("unknown option '" + a + "' for " + command);
        // Giving the flag twice is the same as giving it once.
        given = true;
    }
    return given;
}

int cmdInit(const std::filesystem::path &home, const std::vector<std::string> &args, std::istream &in,
            std::ostream &out, std::ostream &err)
{
    const bool fromStdin = flagGiven(args, "--password-stdin", "init");
    // Either a store or a password is enough to refuse, so init never replaces one of them.
    if (CacheStore::exists(home) || hasPassword(home))
        throw AdminError("The data folder '" + home.string() + "' is set up already; use 'passwd' for a new password");
    std::string password = fromStdin ? readPassword(in, err, "New API password: ") : generatePassword();
    // Checked before anything is created, so a password that is too short leaves no half-made
    // folder behind.
    if (password.size() < kMinPasswordLength) {
        wipe(password);
        throw AdminError("The API password must have at least " + std::to_string(kMinPasswordLength) + " characters");
    }
    // The folder must exist before its mode can be set and the password stored in it. On any
    // failure the password is wiped from memory before the exception goes on.
    try {
        CacheStore::create(home);
        ::chmod(home.c_str(), 0700);
        storePassword(home, password);
    } catch (...) {
        wipe(password);
        throw;
    }
    if (!fromStdin) {
        // The password goes to standard output alone and the explanation to the error stream, so a
        // script can capture the password by itself.
        out << password << "\n";
        // Flushed here and not left to runCli, because the message below says that the password
        // has been shown. When the write fails, OutputError makes runCli advise a new password
        // instead.
        if (!out.flush()) {
            wipe(password);
            throw OutputError("API password");
        }
        err << "Created the Qorvan Gate data folder '" << home.string()
            << "'. The API password above is shown only this once.\n";
    } else {
        out << "Created the Qorvan Gate data folder '" << home.string() << "'.\n";
    }
    wipe(password);
    return 0;
}

int cmdPasswd(const std::filesystem::path &home, const std::vector<std::string> &args, std::istream &in,
              std::ostream &out, std::ostream &err)
{
    expectNoMore(args, 0);
    // A store or a password alone is enough here, the counterpart of the refusal in init: where
    // init says no, passwd works.
    if (!CacheStore::exists(home) && !hasPassword(home))
        throw AdminError("The data folder '" + home.string() + "' is not set up: run 'qorvan-admin init' first");
    std::string password = readPassword(in, err, "New API password: ");
    try {
        // storePassword may throw, so the password is wiped on both ways out.
        storePassword(home, password);
    } catch (...) {
        wipe(password);
        throw;
    }
    wipe(password);
    out << "The API password has been changed.\n";
    return 0;
}

int cmdDemo(const std::filesystem::path &home, const std::vector<std::string> &args, std::ostream &out)
{
    if (args.empty())
        throw UsageError("demo needs the number of objects");
    const std::uint64_t count = parseCount(args[0], "The number of objects");
    std::uint64_t seed = 1;
    for (size_t i = 1; i < args.size(); ++i) {
        // The seed's value is taken with ++i, so the loop goes on behind it.
        if (args[i] == "--seed" && i + 1 < args.size())
            seed = parseCount(args[++i], "The seed");
        else
            throw UsageError("unknown option '" + args[i] + "' for demo");
    }
    // The options and the limit are checked before the store is opened, so a mistake touches no
    // data.
    if (count > 100'000'000)
        throw UsageError("demo adds at most 100000000 objects at once");
    CacheStore store(home);
    // The steady clock is not moved by changes of the system time, so the duration cannot come out
    // negative.
    const auto started = std::chrono::steady_clock::now();
    const DemoSummary s = generateDemo(store, count, seed);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out << "Added " << s.objects << " demo objects (" << s.contents << " distinct contents, " << s.users
        << " users) in " << std::fixed << std::setprecision(2) << seconds << " s.\n";
    return 0;
}

int cmdImport(const std::filesystem::path &home, const std::vector<std::string> &args, std::istream &in,
              std::ostream &out)
{
    if (args.size() != 1)
        throw UsageError("import needs one file name, or '-' for standard input");
    CacheStore store(home);
    ImportSummary s;
    if (args[0] == "-") {
        // Input from a pipe has no folder of its own, so relative body files are looked up from
        // the current directory.
        s = importJsonLines(store, in, std::filesystem::current_path());
    } else {
        const std::filesystem::path file(args[0]);
        std::ifstream f(file, std::ios::binary);
        if (!f)
            throw AdminError("Cannot read '" + file.string() + "': " + errnoText(errno));
        // For "data/x.jsonl" the base is "data". A bare "x.jsonl" has an empty parent, which is
        // replaced by the current directory.
        std::filesystem::path base = file.parent_path();
        if (base.empty())
            base = std::filesystem::current_path();
        s = importJsonLines(store, f, base);
    }
    out << "Imported " << s.objects << " objects and " << s.users << " users.\n";
    return 0;
}

int cmdList(const std::filesystem::path &home, const std::vector<std::string> &args, std::ostream &out)
{
    const bool detailed = flagGiven(args, "--detailed", "list");
    // The configuration decides which kind of store is opened, and that store writes the listing
    // itself. runCli comes here only without a connection and when wantsQuery finds no query among
    // the arguments.
    openStore(home, loadServerConfig(home))->writeList(detailed, out);
    return 0;
}

int cmdStats(const std::filesystem::path &home, const std::vector<std::string> &args, std::ostream &out)
{
    expectNoMore(args, 0);
    openStore(home, loadServerConfig(home))->writeStats(out);
    return 0;
}

// Where the query commands go: the server given by --connect, else the data folder.
struct Connection {
    // Set by --connect or, for the query commands, by the environment. It tells a bare --connect,
    // which leaves the address empty, from none at all.
    bool wanted = false;
    std::string address;
    // Without a value, connectPassword tries the environment and then the terminal.
    std::optional<std::string> passwordFile;
};

std::string passwordFromFile(const std::string &file)
{
    std::ifstream f(file, std::ios::binary);
    if (!f)
        throw AdminError("Cannot read the password file '" + file + "': " + errnoText(errno));
    std::string line;
    // Only the first line counts. A file that is empty or cannot be read leaves the line empty,
    // which is refused below.
    std::getline(f, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        throw AdminError("The password file '" + file + "' holds no password on its first line");
    return line;
}

std::string connectPassword(const Connection &c, std::istream &in, std::ostream &err)
{
    // The order is the rule: the option wins over the environment, and the environment over
    // typing.
    if (c.passwordFile)
        return passwordFromFile(*c.passwordFile);
    // A variable that is set but empty counts as not set.
    if (const char *file = std::getenv("QORVAN_GATE_PASSWORD_FILE"); file && *file)
        return passwordFromFile(file);
    // Asks only when someone can answer; in a script the call ends with a usage error and does not
    // take the password from piped input.
    if (&in == &std::cin && ::isatty(STDIN_FILENO))
        return readPassword(in, err, "API password: ");
    throw UsageError("--connect needs the API password: --password-file FILE, QORVAN_GATE_PASSWORD_FILE, or a "
                     "terminal to type it at");
}

// Ctrl+C during a purge: the object being deleted is finished, the rest are left alone.
class InterruptGuard final {
public:
    InterruptGuard()
    {
        // Cleared first, so that an interrupt from an earlier purge in the same process does not
        // stop this one.
        g_purgeInterrupted = false;
        struct sigaction sa {};
        // The handler does nothing but set the flag, as little more is allowed inside a signal
        // handler. The purge itself has to look at the flag between objects.
        sa.sa_handler = [](int) { g_purgeInterrupted = true; };
        sigemptyset(&sa.sa_mask);
        // System calls that the signal breaks into are resumed where the system supports it, so
        // that the deletion under way does not fail with EINTR.
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, &m_saved);
    }
    // Puts back the action found at construction, so Ctrl+C works as before once the purge is
    // over.
    ~InterruptGuard() { ::sigaction(SIGINT, &m_saved, nullptr); }
    // A copy would restore the saved action a second time.
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

private:
    // Filled by sigaction in the constructor and used in the destructor.
    struct sigaction m_saved {};
};

int cmdQuery(const std::string &command, const std::filesystem::path &home, const Connection &connection,
             const std::vector<std::string> &args, std::istream &in, std::ostream &out, std::ostream &err)
{
    // A mistake in the arguments is told before anything is opened or asked for.
    checkQueryArgs(command, args);
    // Declared before the session and therefore destroyed after it, so the handler stays in place
    // while the session closes.
    std::optional<InterruptGuard> interrupts;
    // Without --yes nothing is deleted, and Ctrl+C keeps its usual effect of ending the program.
    if (command == "purge" && std::find(args.begin(), args.end(), "--yes") != args.end())
        interrupts.emplace();
    std::unique_ptr<CacheSession> session;
    if (connection.wanted) {
        ConnectAddress address;
        // A malformed address is a mistake in the arguments. As UsageError it gives exit status 2
        // and the hint, where a plain AdminError would give 1.
        try {
            address = parseConnectAddress(connection.address);
        } catch (const AdminError &e) {
            throw UsageError(e.what());
        }
        // The password is passed as a function, so it is asked for when the session calls it and
        // not before the address has been understood.
        session = openServerSession(address, [&] { return connectPassword(connection, in, err); });
    } else {
        session = openFolderSession(home);
    }
    if (command == "list")
        return runList(*session, args, out);
    if (command == "stats")
        return runStats(*session, args, out);
    if (command == "locate")
        return runLocate(*session, args, out);
    // Whatever is not list, stats or locate is treated as a purge, so callers must pass no other
    // command than these four. The last argument is true only when err is the real error stream
    // and a terminal, where progress can be shown.
    return runPurge(*session, args, out, err, &err == &std::cerr && ::isatty(STDERR_FILENO));
}

bool isCommand(std::string_view word)
{
    // This includes "help", which has its own entry in the table.
    return commandHelp(word) != nullptr;
}

int cmdCheck(const std::filesystem::path &home, const std::vector<std::string> &args, std::ostream &out)
{
    const bool repair = flagGiven(args, "--repair", "check");
    const ServerConfig config = loadServerConfig(home);
    // The configured kind of store does the work, and its result is the exit status.
    return storeKindEntry(config.store).admin->check(home, repair, out);
}

int cmdConfig(const std::filesystem::path &home, const std::vector<std::string> &args, std::ostream &out,
              std::ostream &err)
{
    ServerConfig config = loadServerConfig(home);
    if (args.empty()) {
        out << formatServerConfig(config);
        return 0;
    }
    // The kind must be named; only its options may be left out.
    if (args[0] != "store" || args.size() < 2)
        throw UsageError("config takes no arguments, or 'store sqlite', or 'store nginx|squid|apache OPTIONS...'");
    // Tested before the options are handled, so that settings are not written for a folder that
    // was never set up.
    if (!std::filesystem::is_directory(home))
        throw AdminError("The data folder '" + home.string() + "' is not set up: run 'qorvan-admin init' first");
    const StoreKindEntry *kind = storeKindNamed(args[1]);
    if (!kind)
        throw UsageError("the store is " + storeKindNames() + ", not '" + args[1] + "'");
    std::string warning;
    try {
        // The kind gets only what follows its name: "store squid --cache-dir /c" passes
        // "--cache-dir" and "/c". It changes the configuration in memory alone.
        warning = kind->admin->configure(config, std::vector<std::string>(args.begin() + 2, args.end()), home);
    } catch (const StoreOptionError &e) {
        throw UsageError(e.what());
    }
    // Reached only when the kind has accepted its options, so a refused command leaves server.conf
    // as it was.
    saveServerConfig(home, config);
    out << "The server configuration '" << (home / kServerConfigName).string() << "' now says:\n"
        << formatServerConfig(config);
    // The warning comes after the saved configuration has been shown, and does not change the exit
    // status.
    if (!warning.empty())
        err << "qorvan-admin: warning: " << warning << "\n";
    return 0;
}

}  // namespace

int runCli(const std::vector<std::string> &argsIn, std::istream &in, std::ostream &out, std::ostream &err)
{
    std::vector<std::string> args = argsIn;
    // Names what is being written, for the message when the last flush fails. It stays "help"
    // until a real command is chosen.
    const char *output = "help";
    std::string hint = "qorvan-admin --help";
    try {
        // Left without a value unless --home is given, so that the conflict with --connect can be
        // told from the default folder.
        std::optional<std::filesystem::path> home;
        Connection connection;
        // The environment's choice counts only where the command line makes none.
        const char *connectVariable = std::getenv("QORVAN_GATE_CONNECT");
        // Takes the tool's own options from the front and stops at the first other word, which
        // becomes the command. Options after the command are left to the command.
        while (!args.empty()) {
            const std::string &a = args.front();
            // The number of words to remove at the end of the turn: 2 when the option took a
            // value. The reference a must not be used after that erase.
            size_t used = 1;
            if (a == "--home") {
                if (args.size() < 2)
                    throw UsageError("--home needs a folder");
                home = args[1];
                used = 2;
            } else if (a == "--connect") {
                connection.wanted = true;
                // The last --connect counts: a bare one forgets an address given before it.
                connection.address.clear();
                // The address is optional: a command's name after it is the command.
                if (args.size() > 1 && !isCommand(args[1]) && !args[1].starts_with("-")) {
                    // In "--connect host list" the word host is no command and becomes the
                    // address; in "--connect list" the address stays empty. A machine that is
                    // named like a command can be given as --connect=list.
                    connection.address = args[1];
                    used = 2;
                }
            } else if (a.starts_with("--connect=")) {
                connection.wanted = true;
                // The prefix "--connect=" has 10 characters. No check against command names is
                // made here, since the address is joined to the option.
                connection.address = a.substr(10);
            } else if (a == "--password-file") {
                if (args.size() < 2)
                    throw UsageError("--password-file needs a file");
                connection.passwordFile = args[1];
                used = 2;
            } else {
                break;
            }
            args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(used));
        }
        if (args.empty())
            throw UsageError("no command given");
        // Copied out before the erase, so that args holds only the command's own arguments from
        // here on.
        const std::string command = args.front();
        args.erase(args.begin());
        if (commandHelp(command) && command != "help")
            hint = "qorvan-admin " + command + " --help";
        // Stays null unless help is wanted. Help is answered before the checks on folder and
        // connection, so it works without either.
        const char *text = nullptr;
        if (command == "help" || command == "--help" || command == "-h") {
            text = kUsage;
            if (command == "help" && !args.empty()) {
                text = commandHelp(args.front());
                if (!text)
                    throw UsageError("there is no command '" + args.front() + "'");
            }
        } else if (std::find_if(args.begin(), args.end(), [](const std::string &a) {
                       return a == "--help" || a == "-h";
                   }) != args.end()) {
            // For an unknown command this gives null, so it goes on to the checks and the dispatch
            // below instead of printing nothing.
            text = commandHelp(command);
        }
        int rc = 0;
        if (text) {
            out << text;
        } else {
            output = outputName(command, args);
            // The variable applies only to the four commands that can work through a connection,
            // so init or check still work while it is set. An explicit --home also overrules it.
            // This must come before the query test and the checks below, which look at
            // connection.wanted.
            if (!connection.wanted && !home && connectVariable &&
                (command == "purge" || command == "locate" || command == "list" || command == "stats")) {
                connection.wanted = true;
                connection.address = connectVariable;
            }
            // purge and locate always need a session. list and stats need one only with a
            // connection or query options; plain, they go to cmdList and cmdStats.
            const bool query = command == "purge" || command == "locate" ||
                               ((command == "list" || command == "stats") && (connection.wanted || wantsQuery(args)));
            // An unknown command is let through here, so that it gets its own message at the end
            // of the dispatch.
            if (connection.wanted && !query && isCommand(command))
                throw UsageError(command + " works on the data folder itself, not through --connect");
            // A connection taken from the environment satisfies this too, because it has been
            // applied above.
            if (connection.passwordFile && !connection.wanted)
                throw UsageError("--password-file goes with --connect");
            if (connection.wanted && home)
                throw UsageError("give --home FOLDER or --connect, not both");
            // Through a connection the folder stays empty, as cmdQuery does not use it then;
            // dataHome is asked only when neither option decides.
            const std::filesystem::path folder = home ? *home : (connection.wanted ? std::filesystem::path() : dataHome());
            if (query)
                rc = cmdQuery(command, folder, connection, args, in, out, err);
            else if (command == "init")
                rc = cmdInit(folder, args, in, out, err);
            else if (command == "passwd")
                rc = cmdPasswd(folder, args, in, out, err);
            else if (command == "demo")
                rc = cmdDemo(folder, args, out);
            else if (command == "import")
                rc = cmdImport(folder, args, in, out);
            else if (command == "list")
                rc = cmdList(folder, args, out);
            else if (command == "stats")
                rc = cmdStats(folder, args, out);
            else if (command == "check")
                rc = cmdCheck(folder, args, out);
            else if (command == "config")
                rc = cmdConfig(folder, args, out, err);
            else
                throw UsageError("unknown command '" + command + "'");
        }
        // Buffered output may fail only now, for example on a full disk, so success is reported
        // after the flush. It covers help texts as well.
        if (!out.flush())
            throw OutputError(output);
        return rc;
    } catch (const UsageError &e) {
        // The hint names the command's own help once the command is known, and the general help
        // before that.
        err << "qorvan-admin: " << e.what() << "\nTry '" << hint << "'.\n";
        return 2;
    } catch (const OutputError &e) {
        // The exception carries only the name of the output; the reason is fetched from the
        // stream.
        err << "qorvan-admin: Cannot write the " << e.what() << ": " << errnoText(outputError(out)) << "\n";
        // The password was generated and stored, but its only copy for the user was lost with the
        // output. The folder itself is usable, so a new password is enough.
        if (std::string_view(e.what()) == "API password")
            err << "qorvan-admin: The data folder is set up, but nobody has seen its password: set one with "
                   "'qorvan-admin passwd'.\n";
        // std::exception comes last: handlers are tried in order, and it would also take any
        // exception type derived from it.
        return 1;
    } catch (const std::exception &e) {
        // What was written before the failure must reach the reader too.
        out.flush();
        err << "qorvan-admin: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace ostrelo::admin
