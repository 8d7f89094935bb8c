/*
 * Runs one command line of the administration tool against given streams and returns its exit
 * status. runCli strips the leading --home options, chooses the data folder and hands the
 * remaining arguments to one cmd function. Those functions check their arguments before touching a
 * store and report failure by throwing; runCli alone turns exceptions into messages and statuses.
 * Demo and import work on the folder's CacheStore directly, while list, stats and check go through
 * the store kind that the server configuration names.
 */
#include "admin/tools/cli.h"

#include "admin/base/datahome.h"
#include "admin/object/objectstore.h"
#include "admin/object/password.h"
#include "admin/object/serverconfig.h"
#include "admin/stores/sqlite/store.h"
#include "admin/tools/demo.h"
#include "admin/tools/importer.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace ostrelo::admin {
namespace {

// Printed whole for help; a usage mistake only points to it. The commands and flags are matched by
// hand in the functions below, so a change there needs one here. A closing parenthesis directly
// followed by a double quote would end this raw string early.
constexpr const char *kUsage = R"(Usage: qorvan-admin [--home FOLDER] COMMAND [ARGUMENTS]

Administers the cache store of the Qorvan Gate proxy server.

Commands:
  init [--password-stdin]   create the data folder, an empty store and an API password;
                            the password is generated and printed once, or read from
                            standard input with --password-stdin
  passwd                    set a new API password, read from standard input
  demo N [--seed S]         add N realistic demo objects
  import FILE               add objects and users from JSON Lines ("-": standard input)
  list [--detailed]         list the cached objects
  stats                     summarise the store
  check [--repair]          verify the store; with --repair, make its derived data anew
                            (the listing blocks, records and files no object uses)
  config                    show the server configuration
  config store sqlite       serve the server's own store (the default)
  config store nginx --cache-dir DIR [--levels L] [--purge-url URL] [--index FILE]
                            serve an nginx proxy cache instead: DIR and L as in
                            proxy_cache_path DIR levels=L; with --purge-url, delete asks
                            nginx's cache purge module on this machine instead of
                            unlinking the file; FILE is the index of what was read
                            (by default in the data folder; never inside DIR)
  config store squid --cache-dir DIR [--l1 N] [--l2 N] [--purge-address HOST:PORT]
                            serve a Squid ufs, aufs or diskd cache_dir DIR (L1 and L2 as
                            in its cache_dir line, by default 16 and 256); delete sends
                            PURGE to Squid at HOST:PORT on this machine, and without an
                            address delete is refused
  config store apache --cache-root DIR [--levels N] [--length N]
                            serve Apache's mod_cache_disk CacheRoot DIR (CacheDirLevels
                            and CacheDirLength, by default 2 and 2); delete removes the
                            object's .header and .data files as htcacheclean does
  help, --help              show this text

The data folder is FOLDER, else $QORVAN_GATE_HOME, else $XDG_DATA_HOME/qorvan-gate
(by default ~/.local/share/qorvan-gate).

Import lines are JSON objects, one a line:
  {"url": ..., "content_type": ..., "body_base64": ... | "body_file": ..., "user": ...,
   "private": true|false, "cache_time": ..., "last_modified": ..., "expires": ...}
  {"user": ..., "display_name": ...}
Times are local, "YYYY-MM-DD hh:mm:ss". A body file is named relative to the folder of FILE.

The configuration is the file server.conf in the data folder, "key = value" lines: store,
nginx_cache, nginx_levels, nginx_purge_url, nginx_index; squid_cache, squid_l1, squid_l2,
squid_purge_address; apache_cache_root, apache_dir_levels, apache_dir_length. A changed file
counts from the next call of a connected viewer.

Without a purge URL a delete unlinks the file behind nginx's back, and nginx logs
"[crit] unlink() ... failed" when it later drops the entry. A purge URL must name a loopback
address; a delete then sends GET <URL><path and query of the key> (for a copy of a Vary
response, with the request headers that select that copy), which nginx's cache purge module
(Debian: libnginx-mod-http-cache-purge) turns back into the cache key:
  load_module modules/ngx_http_cache_purge_module.so;   # main context, unless Debian's
                                                        # modules-enabled loads it already
  http {
    map $request_uri $purge_uri { ~^/purge(?<u>/.*)$ $u; default ""; }
    server {   # the caching server
      location /purge/ { allow 127.0.0.1; deny all;
                         proxy_cache_purge ZONE "http://UPSTREAM$purge_uri"; }
  ...
ZONE is the keys_zone name of proxy_cache_path; "http://UPSTREAM$purge_uri" must give the
proxy_cache_key the entries were made with: with the default key ($scheme$proxy_host
$request_uri) UPSTREAM is the proxy_pass host and port; for another key write that key with
$purge_uri for $request_uri and the other variables as the cached requests had them.
Squid answers PURGE only when squid.conf allows the method, from this machine alone:
  acl PURGE method PURGE
  http_access allow PURGE localhost
(before any "http_access deny" line that would match first).
)";

// Marks a mistake in the command line, which runCli answers with a pointer to --help and status 2.
// Its handler must stay ahead of the one for std::exception, which would otherwise catch it and
// return 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one line holding a password. From a terminal it is read without echo.
std::string readPassword(std::istream &in, std::ostream &err, const char *prompt)
{
    // Both conditions matter: a caller may pass another stream while the process still has a
    // terminal, and then the terminal's settings must be left alone.
    const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        err << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    // The outcome is kept rather than acted on at once, because the terminal must get its echo
    // back before the throw below.
    const bool got = static_cast<bool>(std::getline(in, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter that ended the input was not echoed, so the cursor is still on the prompt's
        // line.
        err << "\n";
    }
    if (!got)
        throw AdminError("No password on standard input");
    // Input with CRLF line ends leaves the carriage return on the line; without this it would
    // become part of the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Accepts decimal digits and nothing else: from_chars takes no leading space or sign for an
// unsigned type, and stopping early counts as an error. "007" gives 7; "-5", "12x", an empty text
// and a number beyond 64 bits are refused.
std::uint64_t parseCount(const std::string &text, const char *what)
{
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty())
        throw UsageError(std::string(what) + " must be a whole number, not '" + text + "'");
    return v;
}

// used is how many arguments the command has consumed, so args[used] is the first surplus one;
// with 0, any argument is a mistake.
void expectNoMore(const std::vector<std::string> &args, size_t used)
{
    if (args.size() > used)
        throw UsageError("unexpected argument '" + args[used] + "'");
}

// Whether the command's one option, a flag, is among its arguments; anything else is a mistake.
bool flagGiven(const std::vector<std::string> &args, std::string_view flag, const char *command)
{
    bool given = false;
    // Giving the flag twice is the same as giving it once.
    for (const std::string &a : args) {
        if (a != flag)
            throw UsageError("unknown option '" + a + "' for " + command);
        given = true;
    }
    return given;
}

// Everything that can be refused is checked before the folder is created: the arguments, an
// earlier setup, then the password's length. From there on each way out wipes the local copy of
// the password.
int cmdInit(const std::filesystem::path &home, const std::vector<std::string> &args, std::istream &in,
            std::ostream &out, std::ostream &err)
{
    const bool fromStdin = flagGiven(args, "--password-stdin", "init");
    // Either a store or a password is enough to refuse, so init replaces neither of them.
    if (CacheStore::exists(home) || hasPassword(home))
        throw AdminError("The data folder '" + home.string() + "' is set up already; use 'passwd' for a new password");
    std::string password = fromStdin ? readPassword(in, err, "New API password: ") : generatePassword();
    if (password.size() < kMinPasswordLength) {
        wipe(password);
        throw AdminError("The API password must have at least " + std::to_string(kMinPasswordLength) + " characters");
    }
    // The order counts: the folder is made first, then closed to group and others, and only then
    // is the password stored for it.
    try {
        CacheStore::create(home);
        ::chmod(home.c_str(), 0700);
        storePassword(home, password);
    } catch (...) {
        wipe(password);
        throw;
    }
    if (!fromStdin) {
        // A generated password goes to the output stream alone on its line and the explanation to
        // the error stream, so redirecting standard output captures just the password.
        out << password << "\n";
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
    // Refuses only when both are absent. A folder that has a store but no password yet is
    // accepted, so passwd can supply the missing one.
    if (!CacheStore::exists(home) && !hasPassword(home))
        throw AdminError("The data folder '" + home.string() + "' is not set up: run 'qorvan-admin init' first");
    std::string password = readPassword(in, err, "New API password: ");
    try {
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
    // Starts after the object count. A --seed with no value after it falls to the error branch,
    // and of several seeds the last counts.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--seed" && i + 1 < args.size())
            seed = parseCount(args[++i], "The seed");
        else
            throw UsageError("unknown option '" + args[i] + "' for demo");
    }
    // Checked before the store is opened; exactly 100000000 is still allowed.
    if (count > 100'000'000)
        throw UsageError("demo adds at most 100000000 objects at once");
    CacheStore store(home);
    // The steady clock keeps the reported duration right even if the system time is set during the
    // run.
    const auto started = std::chrono::steady_clock::now();
    const DemoSummary s = generateDemo(store, count, seed);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out << "Added " << s.objects << " demo objects (" << s.contents << " distinct contents, " << s.users
        << " users) in " << std::fixed << std::setprecision(2) << seconds << " s.\n";
    return 0;
}

// The base folder passed along is where relative body_file names start: the file's own folder, or
// the current one when the lines come from standard input.
int cmdImport(const std::filesystem::path &home, const std::vector<std::string> &args, std::istream &in,
              std::ostream &out)
{
    if (args.size() != 1)
        throw UsageError("import needs one file name, or '-' for standard input");
    CacheStore store(home);
    ImportSummary s;
    if (args[0] == "-") {
        s = importJsonLines(store, in, std::filesystem::current_path());
    } else {
        const std::filesystem::path file(args[0]);
        std::ifstream f(file, std::ios::binary);
        if (!f)
            throw AdminError("Cannot read '" + file.string() + "': " + errnoText(errno));
        // "in/data.jsonl" gives "in", but a bare "data.jsonl" has an empty parent, which is
        // replaced by the current folder.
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
    // The opened store is a temporary that lives until the end of this statement, so it is
    // released before the command returns.
    openStore(home, loadServerConfig(home))->writeList(detailed, out);
    return 0;
}

int cmdStats(const std::filesystem::path &home, const std::vector<std::string> &args, std::ostream &out)
{
    expectNoMore(args, 0);
    openStore(home, loadServerConfig(home))->writeStats(out);
    return 0;
}

// Asks the store kind's admin object instead of opening the store through openStore as list and
// stats do. Its return value becomes the exit status of the program.
int cmdCheck(const std::filesystem::path &home, const std::vector<std::string> &args, std::ostream &out)
{
    const bool repair = flagGiven(args, "--repair", "check");
    const ServerConfig config = loadServerConfig(home);
    return storeKindEntry(config.store).admin->check(home, repair, out);
}

// Without arguments it shows the configuration; with "store KIND OPTIONS..." it changes the loaded
// copy, saves it and shows the result.
int cmdConfig(const std::filesystem::path &home, const std::vector<std::string> &args, std::ostream &out,
              std::ostream &err)
{
    ServerConfig config = loadServerConfig(home);
    if (args.empty()) {
        out << formatServerConfig(config);
        return 0;
    }
    if (args[0] != "store" || args.size() < 2)
        throw UsageError("config takes no arguments, or 'store sqlite', or 'store nginx|squid|apache OPTIONS...'");
    // Only a change needs the folder, since the file is saved there; showing the configuration has
    // already returned above.
    if (!std::filesystem::is_directory(home))
        throw AdminError("The data folder '" + home.string() + "' is not set up: run 'qorvan-admin init' first");
    const StoreKindEntry *kind = storeKindNamed(args[1]);
    if (!kind)
        throw UsageError("the store is " + storeKindNames() + ", not '" + args[1] + "'");
    std::string warning;
    try {
        // configure edits config in place and gets only what follows the kind's name: for "store
        // nginx --cache-dir DIR" that is "--cache-dir" and "DIR". The size check above makes
        // begin() + 2 valid.
        warning = kind->admin->configure(config, std::vector<std::string>(args.begin() + 2, args.end()), home);
    } catch (const StoreOptionError &e) {
        // Rethrown as a usage mistake, so a bad store option ends with status 2 and the pointer to
        // --help like any other bad option.
        throw UsageError(e.what());
    }
    // Reached only when configure did not throw, so refused options leave the saved configuration
    // as it was.
    saveServerConfig(home, config);
    out << "The server configuration '" << (home / kServerConfigName).string() << "' now says:\n"
        << formatServerConfig(config);
    // A warning does not undo the change: the configuration is already saved, and the status stays
    // 0.
    if (!warning.empty())
        err << "qorvan-admin: warning: " << warning << "\n";
    return 0;
}

}  // namespace

// Works on a copy of the arguments and consumes it from the front. Returns 0 or the command's own
// status on success, 2 for a usage mistake and 1 for any other standard exception.
int runCli(const std::vector<std::string> &argsIn, std::istream &in, std::ostream &out, std::ostream &err)
{
    std::vector<std::string> args = argsIn;
    try {
        std::optional<std::filesystem::path> home;
        // --home counts only ahead of the command; later it reaches the command as an ordinary
        // argument. When repeated the last one wins: "--home a --home b list" lists b.
        while (!args.empty() && args.front() == "--home") {
            if (args.size() < 2)
                throw UsageError("--home needs a folder");
            home = args[1];
            args.erase(args.begin(), args.begin() + 2);
        }
        if (args.empty())
            throw UsageError("no command given");
        const std::string command = args.front();
        args.erase(args.begin());
        // Answered before the data folder is worked out, so help does not depend on dataHome.
        if (command == "help" || command == "--help" || command == "-h") {
            out << kUsage;
            return 0;
        }
        const std::filesystem::path folder = home ? *home : dataHome();
        if (command == "init")
            return cmdInit(folder, args, in, out, err);
        if (command == "passwd")
            return cmdPasswd(folder, args, in, out, err);
        if (command == "demo")
            return cmdDemo(folder, args, out);
        if (command == "import")
            return cmdImport(folder, args, in, out);
        if (command == "list")
            return cmdList(folder, args, out);
        if (command == "stats")
            return cmdStats(folder, args, out);
        if (command == "check")
            return cmdCheck(folder, args, out);
        if (command == "config")
            return cmdConfig(folder, args, out, err);
        throw UsageError("unknown command '" + command + "'");
    } catch (const UsageError &e) {
        err << "qorvan-admin: " << e.what() << "\nTry 'qorvan-admin --help'.\n";
        return 2;
    } catch (const std::exception &e) {
        // Takes errors from the store, the file system and the configuration alike; the command
        // line itself was acceptable, so --help is not suggested.
        err << "qorvan-admin: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace ostrelo::admin
