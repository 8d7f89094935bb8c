#pragma once

#include "admin/tools/session.h"

#include <atomic>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrelo::admin {

// A mistake in a command's arguments: the tool answers it with its usage hint and exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Standard output failed; what() names what was being written.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether a list or stats call takes the options that only the query through the administration
// object answers (a mask, a format, ...); without them the data folder's own table is printed.
bool wantsQuery(const std::vector<std::string> &args);

// Refuses the arguments of a query command that it would refuse, before a session is opened.
void checkQueryArgs(const std::string &command, const std::vector<std::string> &args);

// The commands that work on a query, as the viewer's Refresh asks it: list, purge, stats, locate.
// Each gives its exit status; failures are exceptions (UsageError, OutputError, AdminError).
int runList(CacheSession &session, const std::vector<std::string> &args, std::ostream &out);
int runStats(CacheSession &session, const std::vector<std::string> &args, std::ostream &out);
int runLocate(CacheSession &session, const std::vector<std::string> &args, std::ostream &out);
// progress: whether to show how far the deletes are (standard error is a terminal).
int runPurge(CacheSession &session, const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
             bool progress);

// Set by SIGINT while a purge deletes: it stops after the object it is deleting.
extern std::atomic<bool> g_purgeInterrupted;

// "1 204": thousands set apart by a space, as the summaries write counts.
std::string groupedCount(std::int64_t n);

// A local time of the listing ("YYYY-MM-DD hh:mm:ss") in RFC 3339 with this machine's offset
// ("2027-01-04T15:00:00+01:00"); empty for a text that is no such time.
std::string rfc3339(std::string_view localTime);

}  // namespace ostrelo::admin
