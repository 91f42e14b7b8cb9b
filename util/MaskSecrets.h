#pragma once

#include <util/OryxExport.h>

#include <string>
#include <string_view>

/// \file
/// Passwords kept out of what a program writes down.

namespace oryx {

/// The text with every password in it shown as `***`; a text without one comes back as it was.
///
/// For messages that a program logs or prints itself: those of the library's results (which hold the statement and the
/// server's words), those of libpq, and texts with a URI. The built-in trace sinks show every line this way. Masked are
///
/// - the value of `password=` and its relatives in a connection string, as libpq reads it: quoted, escaped, blanks
///   around the "=". A value with blanks that nothing tells from what follows is masked up to the end of its line, and
///   in the connection string that the library itself makes, whose last item it is, up to the end of the text;
/// - the password of a URI (`scheme://user:password@host`, `sip:user:password@host`), also where the URI is not valid;
/// - the value that a statement stores in `s_password` or compares it with, and what `PASSWORD` is followed by;
/// - of the server's words what shows a statement's values: the row that failed, the excerpt of a statement about a
///   password, and all of them where a value with a quote has changed the statement.
///
/// Where the end of a password cannot be known, more is masked, never less. A password that stands in a text without
/// any such sign is not found. Takes time and memory in proportion to the text; may be called by any thread at any
/// time. Throws std::bad_alloc, nothing else.
ORYX_EXPORT std::string maskSecrets(std::string_view text);

} // namespace oryx
