#include <util/MaskSecrets.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <vector>

// Where a value ends, its own quotes and blanks may hide; where it can begin is always known. So a statement that holds
// a password is shown up to its first value, and what the server says of it not at all, but for what cannot quote a
// value. Only where a text has a single form (connection strings, SIP URIs, the library's own change of a password) is
// the end looked for. The rules note spans, which are joined in the end: none needs to know of the others, and none can
// uncover what another has hidden. Each reads the text a fixed number of times: whoever sent it made it as long as he
// pleased.

namespace oryx {
namespace {

constexpr auto kNone = std::string_view::npos;
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// Of a folded text.
bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_';
}

std::string folded(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower;
}

/// A text, the same in lower case for searches, and the spans to be hidden in it.
class Text {
public:
    explicit Text(std::string_view text) : m_text(text), m_folded(oryx::folded(text)) {}

    std::string_view text() const { return m_text; }
    std::string_view folded() const { return m_folded; }
    std::size_t size() const { return m_text.size(); }
    /// In lower case; NUL outside, which no rule looks for.
    char at(std::size_t i) const { return i < size() ? m_folded[i] : '\0'; }
    bool has(std::string_view word, std::size_t at = 0) const { return m_folded.find(word, at) != kNone; }
    bool startsAt(std::size_t at, std::string_view word) const { return folded().substr(at).starts_with(word); }
    std::size_t skip(std::size_t from, std::string_view characters) const
    {
        return std::min(m_text.find_first_not_of(characters, from), size());
    }
    std::size_t next(std::size_t from, std::string_view characters) const
    {
        return std::min(m_text.find_first_of(characters, from), size());
    }
    std::size_t lineEnd(std::size_t from) const { return next(from, "\r\n"); }

    void hide(std::size_t begin, std::size_t end) { m_hidden.push_back({begin, end}); }
    void hideFrom(std::size_t begin)
    {
        if (begin < size()) {
            hide(begin, size());
        }
    }
    std::string masked();

private:
    struct Span {
        std::size_t begin;
        std::size_t end;
    };

    std::string_view m_text;
    std::string m_folded;
    std::vector<Span> m_hidden;
};

std::string Text::masked()
{
    std::sort(m_hidden.begin(), m_hidden.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string shown;
    std::size_t done = 0;
    for (std::size_t i = 0; i < m_hidden.size();) {
        shown.append(m_text.substr(done, m_hidden[i].begin - done)).append("***");
        for (done = m_hidden[i].end; i < m_hidden.size() && m_hidden[i].begin <= done; ++i) {
            done = std::max(done, m_hidden[i].end);
        }
    }
    return shown.append(m_text.substr(done));
}

/// Calls `found` with the place behind each occurrence of a word in lower case; it answers where to go on.
template <typename Found>
void forEach(const Text& text, std::string_view word, Found found)
{
    for (auto at = text.folded().find(word); at != kNone;) {
        at = text.folded().find(word, found(at + word.size()));
    }
}

// Connection strings -----------------------------------------------------------------------------------------------

/// The end of a value as libpq reads it: quoted, or up to white space; a backslash escapes.
std::size_t endOfItem(const Text& text, std::size_t at)
{
    const bool quoted = text.at(at) == '\'';
    const std::string_view ends = quoted ? "'" : kWhiteSpace;
    at += quoted ? 1U : 0U;
    while (at < text.size() && ends.find(text.at(at)) == kNone) {
        at += text.at(at) == '\\' ? 2U : 1U;
    }
    return std::min(quoted ? at + 1 : at, text.size());
}

/// Whether an item (`name = value`) or the line's end follows a value; else it had a blank that nobody quoted.
bool endsThere(const Text& text, std::size_t end)
{
    const std::size_t name = text.skip(end, kBlanks);
    std::size_t equals = name;
    while (isNameCharacter(text.at(equals))) {
        ++equals;
    }
    const bool line = name == text.size() || text.at(name) == '\r' || text.at(name) == '\n';
    return line || (name > end && equals > name && text.at(text.skip(equals, kBlanks)) == '=');
}

/// In the string that the library makes the password is the last item: whatever stands there belongs to it. A database
/// with a colon or an "@" was to be a URI, and nobody could read it.
void hideInOwnString(Text& text)
{
    const auto database = text.folded().find("dbname=");
    const auto user = database == kNone ? kNone : text.folded().find(" user=", database);
    if (user == kNone) {
        return;
    }
    const std::size_t name = database + 7;
    const std::size_t colon = text.next(name, ":@");
    if (colon < user) {
        text.hideFrom(text.at(colon) == ':' ? colon + 1 : name);
    }
    if (const auto password = text.folded().find(" password=", user); password != kNone) {
        text.hide(text.skip(password + 10, kBlanks), text.size());
    }
}

void hideConnectionPasswords(Text& text)
{
    hideInOwnString(text);
    forEach(text, "password", [&](std::size_t at) {
        const std::size_t equals = text.skip(at, kBlanks);
        const bool column = at >= 10 && text.startsAt(at - 10, "s_password"); // statements have a rule of their own
        if (column || text.at(equals) != '=') {
            return at;
        }
        const std::size_t value = text.skip(equals + 1, kBlanks);
        std::size_t end = endOfItem(text, value);
        end = endsThere(text, end) ? end : text.lineEnd(end);
        text.hide(value, end);
        return end;
    });
}

/// What libpq says of a connection string that it cannot use quotes an item, which may be a piece of the password.
void hideConnectionComplaints(Text& text)
{
    for (const std::string_view words :
         {R"(missing "=" after ")", R"(invalid connection option ")", R"(invalid integer value ")",
          R"(invalid port number: ")", R"( value: ")", R"(definition of service ")"}) {
        if (const auto at = text.folded().find(words); at != kNone) {
            text.hideFrom(at + words.size());
        }
    }
}

// URIs -------------------------------------------------------------------------------------------------------------

/// The next of some characters, or the quote that closes the literal in which the URI stands: one within a URI has more
/// of it behind.
std::size_t nextInLiteral(const Text& text, std::size_t at, std::string_view characters)
{
    constexpr std::string_view kBehindLiterals = " \t\r\n,;:)>";
    const auto closes = [&](std::size_t i) {
        return (text.at(i) == '\'' || text.at(i) == '"') &&
               (i + 1 == text.size() || kBehindLiterals.find(text.at(i + 1)) != kNone);
    };
    while (at < text.size() && characters.find(text.at(at)) == kNone && !closes(at)) {
        ++at;
    }
    return at;
}

bool isPort(const Text& text, std::size_t at)
{
    const std::size_t end = text.skip(at, "0123456789");
    return end > at && end - at <= 5 && text.next(end, " \t\r\n/,?#'\"<>)") == end;
}

/// `scheme://user:password@host`. A password that nobody escaped may hold any character, so it ends at the text's last
/// "@"; one without is cut off, as the server does with long names.
void hideUriPasswords(Text& text)
{
    const auto last = text.text().rfind('@');
    for (const std::string_view scheme : {":/", "postgres:", "postgresql:"}) {
        forEach(text, scheme, [&](std::size_t at) {
            const std::size_t user = text.skip(at, "/");
            const std::size_t colon = nextInLiteral(text, user, ":\r\n<>");
            if (text.at(colon) != ':') {
                return at;
            }
            if (last != kNone && last > colon) {
                text.hide(colon + 1, last);
                return last;
            }
            const bool authority = text.next(user, "/?#[ \t:") == colon;
            if (!authority || isPort(text, colon + 1)) {
                return at;
            }
            text.hideFrom(colon + 1);
            return text.size();
        });
    }
}

/// `sip:user:password@host` (RFC 3261 section 19.1.1).
void hideSipPasswords(Text& text)
{
    for (const std::string_view scheme : {"sip:", "sips:"}) {
        forEach(text, scheme, [&](std::size_t at) {
            const std::size_t colon = nextInLiteral(text, at, ":@<> \t\r\n");
            if (text.at(colon) != ':') {
                return at;
            }
            const std::size_t end = nextInLiteral(text, colon + 1, "@<> \t\r\n");
            if (text.at(end) == '@') {
                text.hide(colon + 1, end);
            }
            return end;
        });
    }
}

/// What may stand in any text.
std::string maskedAnywhere(Text& text)
{
    hideConnectionPasswords(text);
    hideUriPasswords(text);
    hideSipPasswords(text);
    return text.masked();
}

// Statements -------------------------------------------------------------------------------------------------------

/// Where a statement begins in a text that tells of it: at its first verb. The text's end if there is none.
std::size_t statementIn(const Text& text)
{
    std::size_t begin = text.size();
    for (const std::string_view verb : {"insert", "update", "select", "delete", "merge", "with", "alter", "create",
                                        "call", "do", "values", "execute ", "prepare", "declare", "explain", "copy"}) {
        for (auto at = text.folded().find(verb); at < begin; at = text.folded().find(verb, at + 1)) {
            const bool inName = isNameCharacter(text.at(at - 1)) || isNameCharacter(text.at(at + verb.size()));
            begin = inName ? begin : at;
        }
    }
    return begin;
}

/// A query that names the password among the columns that it asks for, and nowhere else.
bool onlyReads(const Text& text, std::size_t begin)
{
    const auto from = text.folded().find(" from ", begin);
    return text.startsAt(begin, "select ") && from != kNone && !text.has("password", from) &&
           text.skip(begin, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_., \t\r\n") > from;
}

/// A row for the table of subscribers, its columns not named.
bool insertsUnnamed(const Text& text)
{
    bool unnamed = false;
    forEach(text, "into", [&](std::size_t at) {
        std::size_t table = text.skip(at, " \t\r\n\"");
        table = text.startsAt(table, "public") ? text.skip(table + 6, " \t\r\n\".") : table;
        unnamed = unnamed || (text.startsAt(table, "subscriber") && text.at(text.skip(table + 10, " \t\r\n\"")) != '(');
        return at;
    });
    return unnamed;
}

/// Where the first value of a statement stands: a literal, a number, what follows a comparison or an assignment.
std::size_t firstValue(const Text& text, std::size_t begin)
{
    constexpr std::string_view kOpens = "'\"$=<>";
    for (; begin < text.size(); ++begin) {
        if (kOpens.find(text.at(begin)) != kNone) {
            return begin + 1;
        }
        if (isDigit(text.at(begin)) && (begin == 0 || !isNameCharacter(text.at(begin - 1)))) {
            return begin;
        }
    }
    return begin;
}

/// The library's own change of a password, which splices it as it is: whatever it holds, the fixed end follows.
bool hideInOwnUpdate(Text& text, std::size_t begin)
{
    constexpr std::string_view kBefore = "update subscriber set s_password='";
    constexpr std::string_view kBehind = "' where sid='";
    const std::size_t value = begin + kBefore.size();
    const auto end = text.folded().rfind(kBehind);
    if (!text.startsAt(begin, kBefore) || end == kNone || end < value) {
        return false;
    }
    const std::size_t behind = text.skip(end + kBehind.size(), "0123456789-");
    if (!text.startsAt(behind, "';") || text.skip(behind + 2, "')\n") < text.size()) {
        return false;
    }
    text.hide(value, end);
    return true;
}

void hideValues(Text& statement, std::size_t begin)
{
    if (!hideInOwnUpdate(statement, begin)) {
        statement.hideFrom(firstValue(statement, begin));
    }
}

// The server's words -----------------------------------------------------------------------------------------------

/// Behind the severity, where the server's own words begin.
std::size_t wordsOf(const Text& text)
{
    const auto severity = text.text().find(":  ");
    return severity == kNone ? 0 : severity + 3;
}

/// Whether the server shows a piece of a statement (above a caret, by libpq's "LINE 1: " in whatever language) that
/// does not tell what the statement is.
bool showsPiece(const Text& text)
{
    return text.has("    ^") && (text.has(": ...") || !text.has(" 1: "));
}

/// A text that is no message of a failed statement; what it says of one is judged by itself.
std::string maskedAlone(std::string_view alone)
{
    Text text(alone);
    const std::size_t verb = statementIn(text);
    // A verb behind a quote may belong to a value, unless that quote opens the statement.
    const std::size_t begin = verb < text.size() && verb <= text.next(0, "'\"") + 1 ? verb : 0;
    const bool role = text.has("password") && (text.has("alter ") || text.has("create ")); // is given one
    const bool secret = role || insertsUnnamed(text) || (text.has("s_password") && !onlyReads(text, begin));
    const bool said = wordsOf(text) != 0 && wordsOf(text) <= verb;
    if (secret && !said) {
        hideValues(text, begin);
    }
    if ((secret && said) || showsPiece(text)) {
        text.hideFrom(wordsOf(text));
    }
    if (const auto row = text.folded().find("failing row contains ("); row != kNone) {
        text.hideFrom(row + 22);
    }
    hideConnectionComplaints(text);
    return maskedAnywhere(text);
}

// What stands between the server's words and the statement in a failed result's message.
constexpr std::string_view kState = ", sqlState=";
constexpr std::size_t kStateLength = 5;
constexpr std::string_view kCommand = ", sqlcommand=";
constexpr std::size_t kMiddle = kState.size() + kStateLength + kCommand.size();

/// Where that stands: in front, or where the words end their line, or behind the quote that opens the message in a
/// trace. npos if it does not.
std::size_t middleOf(std::string_view text, std::size_t from)
{
    for (auto at = text.find(kState, from); at != kNone; at = text.find(kState, at + 1)) {
        if ((at == 0 || text[at - 1] == '\n' || text[at - 1] == '\'') && text.size() - at >= kMiddle &&
            text.substr(at + kState.size() + kStateLength).starts_with(kCommand)) {
            return at;
        }
    }
    return kNone;
}

/// Whether the first line of the server's words can name objects only, no values: constraints violated, privileges
/// missing, time-outs, connections lost; and what libpq says without a server.
bool namesObjectsOnly(std::string_view state)
{
    constexpr std::array kStates{"00", "08", "23", "25", "40", "42501", "53", "57"};
    return std::any_of(kStates.begin(), kStates.end(), [&](const char* known) { return state.starts_with(known); });
}

/// Whether the server adds the row that it refused, whatever its language.
bool showsRow(std::string_view state)
{
    return state == "23502" || state == "23514" || state == "44000";
}

/// Whether these are the server's words, or libpq's, and no statement or URI with a value that imitates the middle.
bool areWords(std::string_view text)
{
    const Text words(text);
    const std::size_t other = std::min(statementIn(words), words.next(0, "=/\""));
    return other == words.size() || (wordsOf(words) != 0 && wordsOf(words) <= other);
}

/// The message of a failed statement.
std::string maskedMessage(std::string_view message, std::size_t middle)
{
    Text said(message.substr(0, middle));
    Text sent(message.substr(middle + kMiddle));
    const std::string_view state = message.substr(middle + kState.size(), kStateLength);
    const bool imitated = middleOf(message, middle + 1) != kNone;
    const bool password = sent.has("password") || said.has("password");
    const bool secret = imitated || insertsUnnamed(sent) || (password && !onlyReads(sent, 0));
    if (imitated) {
        sent.hideFrom(0);
    } else if (secret) {
        hideValues(sent, 0);
    }
    if (imitated || (secret && !namesObjectsOnly(state))) {
        said.hideFrom(wordsOf(said));
    } else if (secret || (showsRow(state) && (said.has("subscriber") || sent.has("subscriber")))) {
        said.hideFrom(said.lineEnd(0) + 1);
    }
    return maskedAnywhere(said).append(message.substr(middle, kMiddle)).append(maskedAnywhere(sent));
}

} // namespace

std::string maskSecrets(std::string_view text)
{
    const std::size_t middle = middleOf(text, 0);
    const bool message = middle != kNone && areWords(text.substr(0, middle));
    return message ? maskedMessage(text, middle) : maskedAlone(text);
}

} // namespace oryx
