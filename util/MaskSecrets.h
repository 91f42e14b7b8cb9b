#pragma once

#include <util/OryxExport.h>

#include <string>
#include <string_view>

/// \file
/// Passwords kept out of what a program writes down.

namespace oryx {

/// The text with every password in it shown as `***`; one without any of the signs below comes back as it was.
///
/// For messages that a program logs or prints itself: those of the library's results (which hold the statement and the
/// server's words), those of libpq, and texts with a URI. The built-in trace sinks show every line this way. Masked are
///
/// - the value of `password=` and its relatives in a connection string, as libpq reads it: quoted, escaped, blanks
///   around the "=". A value with blanks that nothing tells from what follows is masked up to the end of its line, and
///   in the connection string that the library itself makes, whose last item it is, up to the end of the text;
/// - what libpq, in English, quotes of a connection string that it cannot use;
/// - the password of a URI (`scheme://user:password@host`, `sip:user:password@host`), also where the URI is not valid,
///   up to the last "@" of the text, within its token for SIP;
/// - in a statement that stores a value in `s_password` or compares it with one, or has `PASSWORD 'value'`: everything
///   from where the statement's first value begins. The library's own change of a password shows all but the password;
/// - of the server's words about such a statement everything, or, where the SQLSTATE tells that they cannot quote a
///   value (a violated constraint, for example), all lines but the first;
/// - the row that the server shows when it refuses one of the table `subscriber`.
///
/// The SQLSTATE stays, and the statement up to its first value. Where the end of a password cannot be known, more is
/// masked, never less. A password that stands in a text without any such sign is not found. Takes time and memory in
/// proportion to the text; may be called by any thread at any time. Throws std::bad_alloc, nothing else.
ORYX_EXPORT std::string maskSecrets(std::string_view text);

} // namespace oryx
