#include <util/MaskSecrets.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

// Each rule below looks for one kind of secret in the whole text and notes its spans; what several rules note is joined
// in the end. So no rule need know of the others, and none can uncover what another has masked. Every rule reads the
// text a fixed number of times, however many secrets there are: a text may be as long as whoever sent it pleased.

namespace oryx {
namespace {

constexpr auto kNone = std::string_view::npos;
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
constexpr std::string_view kWordCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.$+-";

struct Span {
    std::size_t begin;
    std::size_t end;
};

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

/// A part of a text, which the rules take for the whole of it, and what they found there.
class Text {
public:
    explicit Text(std::string_view text) : m_text(text), m_folded(oryx::folded(text)) {}

    std::string_view text() const { return m_text; }
    std::string_view folded() const { return m_folded; }
    std::size_t size() const { return m_text.size(); }
    /// NUL behind the end, which no rule looks for.
    char at(std::size_t i) const { return i < m_text.size() ? m_text[i] : '\0'; }
    std::size_t skip(std::size_t from, std::string_view characters) const
    {
        return std::min(m_text.find_first_not_of(characters, from), size());
    }
    std::size_t skipName(std::size_t from) const
    {
        while (from < size() && isNameCharacter(m_folded[from])) {
            ++from;
        }
        return from;
    }
    std::size_t lineEnd(std::size_t from) const { return std::min(m_text.find_first_of("\r\n", from), size()); }
    bool startsAt(std::size_t from, std::string_view word) const { return folded().substr(from).starts_with(word); }

    void hide(std::size_t begin, std::size_t end) { m_secrets.push_back({begin, std::max(begin, end)}); }
    void hideRest(std::size_t begin) { hide(begin, size()); }
    /// Whether another text holds one of the secrets found in this one. (Of so many that nobody wrote them by hand, one
    /// may be.)
    bool betraysTo(std::string_view other) const
    {
        return m_secrets.size() > 16 || std::any_of(m_secrets.begin(), m_secrets.end(), [&](const Span& secret) {
                   return secret.end > secret.begin &&
                          other.find(m_text.substr(secret.begin, secret.end - secret.begin)) != kNone;
               });
    }
    /// What was found in a part, at its place in the whole.
    void hideAsIn(const Text& part, std::size_t offset)
    {
        for (const Span& secret : part.m_secrets) {
            hide(offset + secret.begin, offset + secret.end);
        }
    }
    bool anyHidden() const { return !m_secrets.empty(); }

    std::string masked();

private:
    std::string_view m_text;
    std::string m_folded;
    std::vector<Span> m_secrets;
};

std::string Text::masked()
{
    std::sort(m_secrets.begin(), m_secrets.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string shown;
    shown.reserve(m_text.size());
    std::size_t done = 0;
    for (std::size_t i = 0; i < m_secrets.size();) {
        Span secret = m_secrets[i];
        for (++i; i < m_secrets.size() && m_secrets[i].begin <= secret.end; ++i) {
            secret.end = std::max(secret.end, m_secrets[i].end);
        }
        shown.append(m_text.substr(done, secret.begin - done)).append("***");
        done = secret.end;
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

/// The next of some characters, for places that are asked for in rising order.
class Next {
public:
    Next(const Text& text, std::string_view characters) : m_text(text), m_characters(characters) {}
    std::size_t from(std::size_t at)
    {
        if (!m_known || m_next < at) {
            m_next = std::min(m_text.text().find_first_of(m_characters, at), m_text.size());
            m_known = true;
        }
        return m_next;
    }

private:
    const Text& m_text;
    std::string_view m_characters;
    std::size_t m_next = 0;
    bool m_known = false;
};

// Connection strings -----------------------------------------------------------------------------------------------

/// The end of a value as libpq's connection strings have it: quoted, or up to white space; a backslash escapes.
std::size_t endOfItem(const Text& text, std::size_t at)
{
    const bool quoted = text.at(at) == '\'';
    at += quoted ? 1U : 0U;
    const std::string_view ends = quoted ? "'" : kWhiteSpace;
    while (at < text.size() && ends.find(text.at(at)) == kNone) {
        at += text.at(at) == '\\' ? 2U : 1U;
    }
    return std::min(quoted ? at + 1 : at, text.size());
}

/// Where the library's own connection string has its user behind it: the password that follows is the last item, and
/// whatever stands there belongs to it.
std::size_t ownUser(const Text& text)
{
    const auto database = text.folded().find("dbname=");
    return database == kNone ? kNone : text.folded().find(" user=", database);
}

/// The value of the next item (`name = value`) of a connection string, if one follows.
std::optional<std::size_t> nextItem(const Text& text, std::size_t at)
{
    const std::size_t name = text.skip(at, kBlanks);
    const std::size_t nameEnd = text.skipName(name);
    const std::size_t equals = text.skip(nameEnd, kBlanks);
    if (name == at || nameEnd == name || text.at(equals) != '=') {
        return std::nullopt;
    }
    return text.skip(equals + 1, kBlanks);
}

bool namesPassword(const Text& text, std::size_t from, std::size_t value)
{
    return text.folded().substr(from, value - from).find("password") != kNone;
}

/// Hides a password and those in the items behind it; the place where the items end.
std::size_t hideItems(Text& text, std::size_t value, std::size_t own)
{
    const std::size_t first = value;
    bool secret = true;
    while (true) {
        const std::size_t end = endOfItem(text, value);
        if (secret && value > own) {
            text.hideRest(value);
            return text.size();
        }
        if (secret) {
            text.hide(value, end);
        }
        const std::size_t following = text.skip(end, kBlanks);
        if (following == text.size() || text.at(following) == '\n' || text.at(following) == '\r') {
            return end;
        }
        const std::optional<std::size_t> next = nextItem(text, end);
        if (!next) {
            // No items follow, so the value may have a blank that nobody quoted.
            const std::size_t lineEnd = text.lineEnd(end);
            text.hide(first, lineEnd);
            return lineEnd;
        }
        secret = namesPassword(text, end, *next);
        value = *next;
    }
}

void hideConnectionPasswords(Text& text)
{
    const std::size_t own = ownUser(text);
    forEach(text, "password", [&](std::size_t at) {
        const std::size_t equals = text.skip(at, kBlanks);
        const bool column = at >= 10 && text.startsAt(at - 10, "s_password"); // has a rule of its own
        if (column || text.at(equals) != '=') {
            return at;
        }
        return hideItems(text, text.skip(equals + 1, kBlanks), own);
    });
}

/// What libpq says of a connection string that it cannot read quotes a piece of it, which may be one of the password.
void hideConnectionComplaints(Text& text)
{
    for (const std::string_view words :
         {R"(missing "=" after ")", R"(invalid connection option ")", R"(invalid integer value ")"}) {
        forEach(text, words, [&](std::size_t at) {
            const std::size_t lineEnd = text.lineEnd(at);
            const auto quote = text.text().substr(at, lineEnd - at).rfind('"');
            text.hide(at, quote == kNone ? lineEnd : at + quote);
            return lineEnd;
        });
    }
}

// URIs -------------------------------------------------------------------------------------------------------------

/// A port, and nothing that goes on as a password might.
bool isPort(const Text& text, std::size_t at)
{
    const std::size_t end = text.skip(at, "0123456789");
    return end > at && end - at <= 5 && (end == text.size() || !isNameCharacter(text.folded()[end]));
}

/// `scheme://user:password@host`. The password ends at the last "@" of the line: one that was not escaped may hold
/// any character, and then the URI is one that nothing could read.
void hideUriPasswords(Text& text)
{
    Next colons(text, ": \t\r\n\"'<>");
    Next lines(text, "\r\n");
    Next tokens(text, kWhiteSpace);
    const auto lastOfAll = text.text().rfind('@');
    std::size_t line = kNone;
    auto last = kNone;
    forEach(text, ":/", [&](std::size_t at) {
        const std::size_t colon = colons.from(at);
        const std::size_t lineEnd = lines.from(at);
        if (text.at(colon) != ':') {
            return at;
        }
        if (line != lineEnd) {
            line = lineEnd;
            last = text.text().substr(0, lineEnd).find_last_of("@\r\n");
        }
        if (last != kNone && last > colon) {
            text.hide(colon + 1, last);
            return last;
        }
        if (!isPort(text, colon + 1) && text.folded().substr(at, colon - at).find_first_of("/?#", 1) == kNone) {
            // A line break belongs to the password, or the text was cut before the "@".
            const bool broken = lastOfAll != kNone && lastOfAll > colon;
            text.hide(colon + 1, broken ? lastOfAll : tokens.from(colon));
        }
        return at;
    });
}

/// `sip:user:password@host` (RFC 3261 section 19.1.1), within its token.
void hideSipPasswords(Text& text)
{
    Next userEnd(text, ":@<>\"' \t\r\n");
    Next passwordEnd(text, "@<>\"' \t\r\n");
    forEach(text, "sip", [&](std::size_t at) {
        const std::size_t colon = at + (text.at(at) == 's' || text.at(at) == 'S' ? 1 : 0);
        if (text.at(colon) != ':') {
            return at;
        }
        const std::size_t second = userEnd.from(colon + 1);
        if (text.at(second) != ':') {
            return colon;
        }
        const std::size_t end = passwordEnd.from(second + 1);
        if (text.at(end) == '@') {
            text.hide(second + 1, end);
        }
        return second;
    });
}

// Statements -------------------------------------------------------------------------------------------------------

/// Whether a value reads the same to everybody: it neither ends its literal nor escapes anything, and the server has
/// no reason to show its bytes.
bool isPlain(std::string_view value)
{
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return c >= ' ' && c <= '~' && c != '\'' && c != '\\'; });
}

/// What was found in one statement.
class Statement {
public:
    explicit Statement(Text& text) : m_text(text), m_closes(text, ")"), m_quotes(quotes(0, text.size())) {}

    void hidePasswords();
    /// Whether a value may have changed the statement, so that what the server says of it may show the value.
    bool broken() const { return m_broken; }

private:
    std::size_t quotes(std::size_t from, std::size_t to) const
    {
        const std::string_view part = m_text.text().substr(from, to - from);
        return static_cast<std::size_t>(std::count(part.begin(), part.end(), '\''));
    }
    std::size_t quotesBehind(std::size_t at);
    std::size_t giveUp(std::size_t from);
    std::size_t hideColumn(std::size_t at);
    std::size_t hideCompared(std::size_t value);
    bool isOwnUpdate(std::size_t open) const;
    std::size_t ownUpdateEnd(std::size_t open) const;
    std::size_t literalEnd(std::size_t open);
    std::size_t hideLiteral(std::size_t open);
    std::size_t hideListed(std::size_t at);
    std::optional<std::size_t> hideRow(std::size_t open, std::size_t column, std::size_t columns);
    std::size_t hideRows(std::size_t open, std::size_t column, std::size_t columns);

    Text& m_text;
    Next m_closes;              // parentheses
    std::size_t m_quotes;       // in all
    std::size_t m_counted = 0;  // up to here ...
    std::size_t m_passed = 0;   // ... there are so many of them
    std::size_t m_scanned = 0;  // up to here ...
    std::size_t m_open = kNone; // ... this is the last parenthesis that opens
    bool m_broken = false;
};

std::size_t Statement::quotesBehind(std::size_t at)
{
    m_passed += quotes(m_counted, at);
    m_counted = at;
    return m_quotes - m_passed;
}

std::size_t Statement::giveUp(std::size_t from)
{
    m_broken = true;
    m_text.hideRest(from);
    return m_text.size();
}

/// Whether a literal is the value of the library's own update, which splices it as it is: whatever it holds, the
/// statement's fixed end follows it.
bool Statement::isOwnUpdate(std::size_t open) const
{
    constexpr std::string_view kBefore = "update subscriber set s_password=";
    return open >= kBefore.size() && m_text.startsAt(open - kBefore.size(), kBefore);
}

std::size_t Statement::ownUpdateEnd(std::size_t open) const
{
    constexpr std::string_view kBehind = "' where sid='";
    std::string_view text = m_text.folded();
    if (!text.ends_with("';")) {
        return kNone;
    }
    text.remove_suffix(2);
    text = text.substr(0, text.find_last_not_of("0123456789-") + 1);
    const bool whole = text.ends_with(kBehind) && text.size() - kBehind.size() > open;
    return whole ? text.size() - kBehind.size() : kNone;
}

/// Where SQL ends a literal, if the text then goes on as a statement may.
std::size_t Statement::literalEnd(std::size_t open)
{
    auto close = m_text.text().find('\'', open + 1);
    while (close != kNone && m_text.at(close + 1) == '\'') {
        close = m_text.text().find('\'', close + 2);
    }
    constexpr std::string_view kFollowing = " ,;)\r\n";
    const bool whole = close != kNone && quotesBehind(close + 1) % 2 == 0 &&
                       (close + 1 == m_text.size() || kFollowing.find(m_text.at(close + 1)) != kNone);
    return whole ? close : kNone;
}

std::size_t Statement::hideLiteral(std::size_t open)
{
    const std::size_t end = isOwnUpdate(open) ? ownUpdateEnd(open) : literalEnd(open);
    if (end == kNone) {
        return giveUp(open + 1);
    }
    m_text.hide(open + 1, end);
    m_broken = m_broken || !isPlain(m_text.text().substr(open + 1, end - open - 1));
    return end + 1;
}

std::size_t Statement::hideCompared(std::size_t value)
{
    value = m_text.skip(value, kWhiteSpace);
    return m_text.at(value) == '\'' ? hideLiteral(value) : giveUp(value);
}

/// Hides one column of a row of literals and plain words; nothing, and no answer, for any other row.
std::optional<std::size_t> Statement::hideRow(std::size_t open, std::size_t column, std::size_t columns)
{
    std::size_t at = open;
    for (std::size_t i = 0; i < columns; ++i) {
        const std::size_t begin = m_text.skip(at + 1, kWhiteSpace);
        const bool quoted = m_text.at(begin) == '\'';
        const auto end = quoted ? m_text.text().find('\'', begin + 1) : m_text.skip(begin, kWordCharacters);
        if (end == kNone || (quoted && !isPlain(m_text.text().substr(begin + 1, end - begin - 1)))) {
            return std::nullopt;
        }
        if (i == column) {
            m_text.hide(begin + (quoted ? 1 : 0), end);
        }
        at = m_text.skip(quoted ? end + 1 : end, kWhiteSpace);
        if (m_text.at(at) != (i + 1 == columns ? ')' : ',')) {
            return std::nullopt;
        }
    }
    return at + 1;
}

/// Hides one column of rows with commas between them. A row is what it seems only where no quote follows the last one:
/// the one that closes a value stands behind all that the value holds.
std::size_t Statement::hideRows(std::size_t open, std::size_t column, std::size_t columns)
{
    std::size_t at = open;
    while (m_text.at(at) == '(') {
        const std::optional<std::size_t> end = hideRow(at, column, columns);
        if (!end) {
            return giveUp(open + 1);
        }
        at = m_text.skip(*end, kWhiteSpace);
        if (m_text.at(at) == ',') {
            at = m_text.skip(at + 1, kWhiteSpace);
        }
    }
    return quotesBehind(at) == 0 ? at : giveUp(open + 1);
}

/// The column in a list of names, whose values follow: in its place.
std::size_t Statement::hideListed(std::size_t at)
{
    const auto open = m_text.text().substr(m_scanned, at - m_scanned).rfind('(');
    m_open = open == kNone ? m_open : m_scanned + open;
    m_scanned = at;
    const std::size_t close = m_closes.from(at);
    if (m_open == kNone || close == m_text.size()) {
        return at;
    }
    const auto commas = [&](std::size_t from, std::size_t to) {
        const std::string_view names = m_text.text().substr(from, to - from);
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), ','));
    };
    const std::size_t behind = m_text.skip(close + 1, kWhiteSpace);
    if (m_text.startsAt(behind, "values")) {
        const std::size_t rows = m_text.skip(behind + 6, kWhiteSpace);
        const std::size_t column = commas(m_open, at);
        return m_text.at(rows) == '(' ? hideRows(rows, column, column + commas(at, close) + 1) : giveUp(rows);
    }
    const bool assigned = m_text.at(behind) == '=' || m_text.startsAt(behind, "select") ||
                          m_text.startsAt(behind, "overriding") || m_text.startsAt(behind, "row");
    return assigned ? giveUp(behind) : close;
}

std::size_t Statement::hideColumn(std::size_t at)
{
    const std::size_t next = m_text.skip(at, "\" \t\r\n\f\v");
    const std::size_t operand = m_text.skip(next, "=<>!~*");
    if (operand > next) {
        return hideCompared(operand);
    }
    for (const std::string_view word :
         {"like ", "ilike ", "not ", "in ", "in(", "between ", "similar ", "is distinct "}) {
        if (m_text.startsAt(next, word)) {
            return giveUp(next + word.size());
        }
    }
    return m_text.at(next) == ',' || m_text.at(next) == ')' ? hideListed(next) : at;
}

void Statement::hidePasswords()
{
    forEach(m_text, "s_password", [&](std::size_t at) { return hideColumn(at); });
    m_counted = m_passed = 0;
    forEach(m_text, "password", [&](std::size_t at) {
        const std::size_t value = m_text.skip(at, kWhiteSpace);
        return value > at && m_text.at(value) == '\'' ? hideLiteral(value) : at;
    });
    forEach(m_text, "subscriber", [&](std::size_t at) {
        const std::size_t values = m_text.skip(at, kWhiteSpace);
        return m_text.startsAt(values, "values") ? giveUp(values + 6) : at;
    });
}

// The server's words -----------------------------------------------------------------------------------------------

/// Behind the severity, where the server's own words begin.
std::size_t wordsOf(const Text& said)
{
    const auto colon = said.text().find(":  ");
    return colon == kNone ? 0 : colon + 3;
}

/// Where an excerpt of the statement begins in a line, by libpq's "LINE 1: " in whatever language.
std::size_t excerptOf(const Text& said, std::size_t line)
{
    const auto blank = said.text().find_first_of(" \r\n", line);
    if (blank == kNone || said.at(blank) != ' ' || blank == line) {
        return kNone;
    }
    const std::size_t number = said.skip(blank + 1, "0123456789");
    const std::size_t colon = said.skip(number, " ");
    return number > blank + 1 && said.text().substr(colon).starts_with(": ") ? colon + 2 : kNone;
}

/// Calls `found` with the begin of each line.
template <typename Found>
void forEachLine(const Text& text, Found found)
{
    for (std::size_t line = 0; line < text.size(); line = text.skip(text.lineEnd(line), "\r\n")) {
        found(line);
    }
}

/// An excerpt that may show a piece of a password, where the statement itself is not at hand to tell: cut at its front,
/// from a later line, or about a password.
bool isDoubtful(const Text& said, std::size_t line, std::size_t excerpt)
{
    const std::string_view shown = said.folded().substr(excerpt, said.lineEnd(excerpt) - excerpt);
    return shown.starts_with("...") || shown.find("password") != kNone ||
           said.folded().substr(line, excerpt - line).find(" 1") == kNone;
}

/// What the server says of a failed statement, if the text holds it: the row, the values of a key, excerpts.
void hideValues(Text& said)
{
    const auto last = said.text().rfind(')');
    const auto hideGroup = [&](std::size_t at) {
        said.hide(at, last == kNone || last < at ? said.size() : last);
        return said.size();
    };
    forEach(said, "failing row contains (", hideGroup);
    forEach(said, ")=(", [&](std::size_t at) {
        const auto open = said.folded().rfind('(', at - 3);
        const bool secret = open != kNone && said.folded().substr(open, at - open).find("password") != kNone;
        return secret ? hideGroup(at) : at;
    });
}

/// Without the statement beside it, an excerpt alone tells what it is about.
void hideDoubtfulExcerpts(Text& said)
{
    bool doubtful = false;
    forEachLine(said, [&](std::size_t line) {
        const std::size_t excerpt = excerptOf(said, line);
        doubtful = doubtful || (excerpt != kNone && isDoubtful(said, line, excerpt));
    });
    if (doubtful) {
        said.hideRest(wordsOf(said));
    }
}

/// Beside a statement about a password, excerpts of it are hidden; beside one that writes the table, also what the
/// server adds in another language than English, but for a key's values, which have the same form in all of them.
void hideLines(Text& said, bool secret, bool writesSubscriber)
{
    forEachLine(said, [&](std::size_t line) {
        const std::size_t lineEnd = said.lineEnd(line);
        const std::size_t excerpt = excerptOf(said, line);
        if (excerpt != kNone) {
            if (secret) {
                said.hide(excerpt, lineEnd);
            }
        } else if (writesSubscriber && line > 0 && said.skip(line, " ^") < lineEnd &&
                   said.text().substr(line, lineEnd - line).find(")=(") == kNone) {
            said.hide(line, lineEnd);
        }
    });
}

void hideAnywhere(Text& text)
{
    hideConnectionPasswords(text);
    hideConnectionComplaints(text);
    hideUriPasswords(text);
    hideSipPasswords(text);
}

/// A text that is no message of a failed statement; what it says of one is judged by itself.
std::string maskedAlone(std::string_view text)
{
    Text whole(text);
    Statement(whole).hidePasswords();
    hideAnywhere(whole);
    hideValues(whole);
    hideDoubtfulExcerpts(whole);
    return whole.masked();
}

// What stands between the server's words and the statement in a failed result's message.
constexpr std::string_view kState = ", sqlState=";
constexpr std::size_t kStateLength = 5;
constexpr std::string_view kCommand = ", sqlcommand=";

/// Where that stands; npos if it does not.
std::size_t separator(std::string_view text, std::size_t from)
{
    auto at = text.find(kState, from);
    while (at != kNone &&
           !text.substr(std::min(at + kState.size() + kStateLength, text.size())).starts_with(kCommand)) {
        at = text.find(kState, at + 1);
    }
    return at;
}

/// Whether what should be the server's words begins as a statement does.
bool beginsWithStatement(std::string_view text)
{
    Text line(text.substr(0, text.find_first_of("\r\n")));
    Statement(line).hidePasswords();
    return line.anyHidden();
}

/// The message of a failed statement: the server's words, and from `middle` on the statement.
std::string maskedMessage(std::string_view message, std::size_t middle)
{
    const std::size_t begin = middle + kState.size() + kStateLength + kCommand.size();
    Text sent(message.substr(begin));
    Statement statement(sent);
    statement.hidePasswords();
    const bool secret = sent.anyHidden();
    const bool unclear = separator(message, begin) != kNone; // a value imitates what stands in the middle
    if (unclear) {
        sent.hideRest(0);
    }
    Text said(message.substr(0, middle));
    hideValues(said);
    const bool writes =
        sent.folded().find("into subscriber") != kNone || sent.folded().find("update subscriber") != kNone;
    hideLines(said, secret, writes);
    if (unclear || statement.broken() || sent.betraysTo(said.masked())) {
        said.hideRest(wordsOf(said));
    }
    Text whole(message);
    hideAnywhere(whole);
    whole.hideAsIn(said, 0);
    whole.hideAsIn(sent, begin);
    return whole.masked();
}

/// What stands around a statement or a message in the library's own traces.
struct Surroundings {
    std::string_view front;
    std::string_view opening;
    std::string_view closing;
};
constexpr std::array kFrames{Surroundings{"execute: ", "'", "'"}, Surroundings{"query result status is ", "('", "')\n"},
                             Surroundings{"query result status is ", "('", "')"}};

} // namespace

std::string maskSecrets(std::string_view text)
{
    for (const Surroundings& frame : kFrames) {
        const auto opening = text.starts_with(frame.front) ? text.find(frame.opening) : kNone;
        const std::size_t begin = opening + frame.opening.size();
        if (opening != kNone && text.ends_with(frame.closing) && text.size() >= begin + frame.closing.size()) {
            const std::string_view framed = text.substr(begin, text.size() - begin - frame.closing.size());
            return std::string(text.substr(0, begin)).append(maskSecrets(framed)).append(frame.closing);
        }
    }
    const std::size_t middle = separator(text, 0);
    const bool message = middle != kNone && !beginsWithStatement(text.substr(0, middle));
    return message ? maskedMessage(text, middle) : maskedAlone(text);
}

} // namespace oryx
