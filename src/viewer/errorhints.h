#pragma once

#include <QString>

namespace ostrelo::viewer {

// A line in Russian that says what to do about a server error a user can act on (the server not
// running or its socket missing, the server busy with all the connections it takes, the user
// outside the access group, a lost connection, also one the server closed when idle); empty
// for any other message. The box shows it under the message, which stays as it is.
QString errorHint(const QString &message);

}  // namespace ostrelo::viewer
