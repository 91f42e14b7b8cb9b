#include <util/MaskSecrets.h>

#include "support/ProcessorTime.h"

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace maskSecretsTest {

namespace {

using oryx::maskSecrets;

/// What the message of a failed statement looks like.
std::string message(const std::string& said, const std::string& statement, const std::string& state = "42601")
{
    return said + "\n, sqlState=" + state + ", sqlcommand=" + statement;
}

TEST(MaskSecrets, leavesATextWithoutASecretAsItIs)
{
    for (const std::string& text : {
             std::string(),
             std::string("a\0b", 3),
             std::string("connection closed"),
             std::string("dbname=oryx user=registrar"),
             std::string("cannot decrypt a password: key file /k: not 64 hexadecimal digits"),
             std::string("FATAL:  password authentication failed for user \"registrar\"\n"),
             std::string("connect to postgresql://db.oryx.example/oryx okay"),
             std::string("connect to postgresql://db.oryx.example:5432/oryx okay"),
             std::string("connect to postgresql://h1:5432,[2001:db8::1]:5433/oryx okay"),
             std::string("sip:alice@192.0.2.11:5060 <sip:bob@h:5060;lr>,<sips:carol@h> sip:192.0.2.1:5060"),
             std::string("SELECT subscriber.sid, subscriber.s_password, subscriber.active  FROM public_address,"
                         "contact_set,subscriber WHERE  public_address.handle = 'alice' AND "
                         "public_address.sip_domain = 'oryx.example';"),
             std::string("SELECT sid,s_type,auth_type,s_password,active,auth_user_id FROM subscriber WHERE "
                         "s_type='home';"),
             std::string("GRANT SELECT (sid, s_password) ON subscriber TO oryx_server"),
             std::string("connect to postgresql://[2001:db8::1]/oryx okay"),
             std::string("connect to postgresql://h1,[2001:db8::1]:5433/oryx okay"),
             std::string("INSERT INTO contact (address) VALUES('sip:192.0.2.1:5060','sip:bob@h','http://a','sip:b@h')"),
             message("ERROR:  syntax error at or near \"neill\"\nLINE 1: ...t (csid) VALUES('o'neill')\n        ^",
                     "INSERT INTO contact (csid) VALUES('o'neill')"),
             message("ERROR:  duplicate key value violates unique constraint \"subscriber_pkey\"\n"
                     "DETAIL:  Key (sid)=(7) already exists.",
                     "INSERT INTO subscriber (sid,user_id,active) VALUES('7','alice','t')", "23505"),
         }) {
        EXPECT_EQ(maskSecrets(text), text);
    }
}

TEST(MaskSecrets, hidesAConnectionPasswordToTheEndOfTheLibrarysOwnString)
{
    const std::string own = "host=h dbname=oryx user=registrar password=";
    for (const char* password : {"", "s", "se cret", "se cret host=h", "'quo ted' more", "'open", "back\\ slash", "a\\",
                                 "a\nb", "pass@word", "x password=y", "x user=y", "=", " lead"}) {
        EXPECT_EQ(maskSecrets(own + password), own + (*password == ' ' ? " ***" : "***")) << password;
    }
    EXPECT_EQ(maskSecrets("dbname=oryx user=u password=secret"), "dbname=oryx user=u password=***");
}

TEST(MaskSecrets, readsAnyConnectionStringAsLibpqDoes)
{
    EXPECT_EQ(maskSecrets("password=secret connect_timeout=5"), "password=*** connect_timeout=5");
    EXPECT_EQ(maskSecrets("password='se cret' port=1"), "password=*** port=1");
    EXPECT_EQ(maskSecrets("password='se\\' cret' port=1"), "password=*** port=1");
    EXPECT_EQ(maskSecrets("password=se\\ cret port=1"), "password=*** port=1");
    EXPECT_EQ(maskSecrets("password = secret port = 1"), "password = *** port = 1");
    EXPECT_EQ(maskSecrets("sslpassword=a port=1 password=b\nnext line"),
              "sslpassword=*** port=1 password=***\nnext line");
    EXPECT_EQ(maskSecrets("PASSWORD=secret"), "PASSWORD=***");
    EXPECT_EQ(maskSecrets("password=se cret and more\nnext line"), "password=***\nnext line");
    EXPECT_EQ(maskSecrets("password='se cret"), "password=***");
    EXPECT_EQ(maskSecrets("passwords=shown passwordless"), "passwords=shown passwordless");
    EXPECT_EQ(maskSecrets("dbname=d password=a b=c user=u password=d e"),
              "dbname=d password=*** b=c user=u password=***");
}

TEST(MaskSecrets, hidesADatabaseUriThatNobodyCouldRead)
{
    const std::string end = " user=u password=p";
    for (const char* uri : {"postgres://u:se cret@h/d", "postgres://my user:secret@h", "postgres://o'neill:secret@h",
                            "postgres:u:secret@h", "u:secret@h", "secret@h/d"}) {
        const std::string shown = maskSecrets(std::string("dbname=") + uri + end);
        EXPECT_EQ(shown.find("cret"), std::string::npos) << shown;
    }
}

TEST(MaskSecrets, hidesWhatLibpqQuotesOfAStringThatItCannotUse)
{
    EXPECT_EQ(maskSecrets("missing \"=\" after \"cret\" in connection info string\n"), "missing \"=\" after \"***");
    EXPECT_EQ(maskSecrets("invalid connection option \"cret\"\n"), "invalid connection option \"***");
    EXPECT_EQ(maskSecrets("invalid integer value \"cret\" for connection option \"port\"\n"),
              "invalid integer value \"***");
    EXPECT_EQ(maskSecrets("invalid port number: \"cret\"\n"), "invalid port number: \"***");
    EXPECT_EQ(maskSecrets("invalid sslmode value: \"cret\"\n"), "invalid sslmode value: \"***");
    EXPECT_EQ(maskSecrets("definition of service \"cret\" not found\n"), "definition of service \"***");
}

TEST(MaskSecrets, hidesThePasswordOfAUri)
{
    EXPECT_EQ(maskSecrets("connect to postgresql://u:secret@h/d okay"), "connect to postgresql://u:***@h/d okay");
    EXPECT_EQ(maskSecrets("postgresql://u:se/c?r#e@t@h:5432/d"), "postgresql://u:***@h:5432/d");
    EXPECT_EQ(maskSecrets("postgres://u:1234@h"), "postgres://u:***@h");
    EXPECT_EQ(maskSecrets("postgres://:secret@h"), "postgres://:***@h");
    EXPECT_EQ(maskSecrets("postgres:/u:secret@h"), "postgres:/u:***@h");
    EXPECT_EQ(maskSecrets("postgres://u:se cret@h/d\nsip:bob@oryx.example"), "postgres://u:***@oryx.example");
    EXPECT_EQ(maskSecrets("postgres://u:sec"), "postgres://u:***");
    EXPECT_EQ(maskSecrets("postgres://a:b@h\npostgres://c:d@h"), "postgres://a:***@h");
    EXPECT_EQ(maskSecrets("connect to postgres://my user:secret@h okay"), "connect to postgres://my user:***@h okay");
    EXPECT_EQ(maskSecrets("connect to postgres://o'neill:secret@h okay"), "connect to postgres://o'neill:***@h okay");
    EXPECT_EQ(maskSecrets("postgres:u:secret@h"), "postgres:u:***@h");
    EXPECT_EQ(maskSecrets("postgres://u:12-secret phr"), "postgres://u:***");
    EXPECT_EQ(maskSecrets("dbname=postgres://u:se cret@h/d user=u password=p@ss"), "dbname=postgres:***");
    EXPECT_EQ(maskSecrets("FATAL:  database \"postgres://u:se\ncret@h\" does not exist"),
              "FATAL:  database \"postgres://u:***@h\" does not exist");
}

TEST(MaskSecrets, hidesThePasswordOfASipUri)
{
    EXPECT_EQ(maskSecrets("<sip:alice:secret@h>;q=1, <SIPS:bob:s@h:5061>"),
              "<sip:alice:***@h>;q=1, <SIPS:bob:***@h:5061>");
    EXPECT_EQ(maskSecrets("sip:o'neill:it's@h sip:bob@h"), "sip:o'neill:***@h sip:bob@h");
}

TEST(MaskSecrets, hidesThePasswordInTheLibrarysOwnUpdate)
{
    const std::string update = "UPDATE subscriber SET s_password='";
    const std::string end = "' WHERE sid='7';";
    for (const char* password : {"", "secret", "a'b", "a''b", "a\\", "x' OR 'y", "x' WHERE sid='1';--", "a\nb", "'"}) {
        EXPECT_EQ(maskSecrets(update + password + end), update + "***" + end) << password;
    }
    EXPECT_EQ(maskSecrets(update + "secr"), "UPDATE subscriber SET s_password=***");
    EXPECT_EQ(maskSecrets("execute: '" + update + "secret" + end + "'"), "execute: '" + update + "***" + end + "'");
}

TEST(MaskSecrets, hidesThePasswordInTheTraceOfAResult)
{
    EXPECT_EQ(maskSecrets("query result status is 1 (', sqlState=00000, sqlcommand=UPDATE subscriber SET "
                          "s_password='secret' WHERE sid='7';')\n"),
              "query result status is 1 (', sqlState=00000, sqlcommand=UPDATE subscriber SET s_password='***' WHERE "
              "sid='7';')\n");
}

TEST(MaskSecrets, hidesTheValuesOfAnyOtherStatementAboutAPassword)
{
    for (const auto& [statement, shown] : std::initializer_list<std::pair<const char*, const char*>>{
             {"INSERT INTO subscriber (sid,user_id,s_password,active) VALUES('7','al,ice','secret','t')",
              "INSERT INTO subscriber (sid,user_id,s_password,active) VALUES('***"},
             {"INSERT INTO subscriber (user_id,s_password,active) VALUES('o'neill','secret','t')",
              "INSERT INTO subscriber (user_id,s_password,active) VALUES('***"},
             {"INSERT INTO subscriber (sid, s_password) VALUES (7, 1234)",
              "INSERT INTO subscriber (sid, s_password) VALUES (***"},
             {"INSERT INTO subscriber (s_password) VALUES(crypt('secret', gen_salt('bf')))",
              "INSERT INTO subscriber (s_password) VALUES(crypt('***"},
             {"INSERT INTO subscriber (s_password) VALUES('sec", "INSERT INTO subscriber (s_password) VALUES('***"},
             {"INSERT INTO subscriber VALUES (7, 'alice', 'secret')", "INSERT INTO subscriber VALUES (***"},
             {"insert into \"public\".\"subscriber\" values ('alice', 'secret')", "insert into \"***"},
             {"INSERT INTO subscriber (sid) VALUES(1); INSERT INTO subscriber SELECT 'a', 'secret'",
              "INSERT INTO subscriber (sid) VALUES(***"},
             {"UPDATE subscriber SET (sid, s_password) = (7, 'secret')",
              "UPDATE subscriber SET (sid, s_password) =***"},
             {"UPDATE subscriber SET active='t', s_password = 'secret' WHERE user_id='alice'",
              "UPDATE subscriber SET active=***"},
             {"UPDATE subscriber SET s_password=$$secret$$ WHERE sid=7", "UPDATE subscriber SET s_password=***"},
             {"SELECT sid FROM subscriber WHERE \"s_password\"<>'se''cret' AND sid=7",
              "SELECT sid FROM subscriber WHERE \"***"},
             {"SELECT sid FROM subscriber WHERE 'secret' = s_password", "SELECT sid FROM subscriber WHERE '***"},
             {"SELECT s_password = 'secret' FROM subscriber", "SELECT s_password =***"},
             {"SELECT s_password FROM subscriber; UPDATE subscriber SET s_password='secret'",
              "SELECT s_password FROM subscriber; UPDATE subscriber SET s_password=***"},
             {"SELECT FROM subscriber WHERE s_password LIKE 'sec%'",
              "SELECT FROM subscriber WHERE s_password LIKE '***"},
             {"SELECT sid FROM subscriber WHERE s_password IS NULL AND user_id='alice'",
              "SELECT sid FROM subscriber WHERE s_password IS NULL AND user_id=***"},
             {"ALTER ROLE registrar PASSWORD 'secret' VALID UNTIL 'infinity'", "ALTER ROLE registrar PASSWORD '***"},
             {"CREATE ROLE registrar PASSWORD\tE'secret'", "CREATE ROLE registrar PASSWORD\tE'***"}}) {
        EXPECT_EQ(maskSecrets(statement), shown);
        EXPECT_EQ(maskSecrets("execute: '" + std::string(statement) + "'"), "execute: '" + std::string(shown));
        EXPECT_EQ(maskSecrets("12:00:00 transactionExecute(): cmd=\n" + std::string(statement)),
                  "12:00:00 transactionExecute(): cmd=\n" + std::string(shown));
        EXPECT_EQ(maskSecrets(message("ERROR:  type \"secret\" does not exist\nLINE 1: ...secret", statement, "42704")),
                  "ERROR:  ***, sqlState=42704, sqlcommand=" + std::string(shown));
        EXPECT_EQ(maskSecrets(message("ERROR:  permission denied for table subscriber", statement, "42501")),
                  message("ERROR:  permission denied for table subscriber", shown, "42501"));
    }
}

TEST(MaskSecrets, hidesWhatTheServerShowsOfTheRow)
{
    EXPECT_EQ(maskSecrets(message("ERROR:  new row for relation \"subscriber\" violates check constraint \"c\"\n"
                                  "DETAIL:  Failing row contains (7, alice, se) cret, t).",
                                  "UPDATE subscriber SET active='f' WHERE sid='7';", "23514")),
              "ERROR:  new row for relation \"subscriber\" violates check constraint \"c\"\n***, sqlState=23514, "
              "sqlcommand=UPDATE subscriber SET active='f' WHERE sid='7';");
    EXPECT_EQ(maskSecrets("NOTICE:  x\nDETAIL:  Failing row contains (7, se) cret, t).\n"),
              "NOTICE:  x\nDETAIL:  Failing row contains (***");
    EXPECT_EQ(maskSecrets(
                  message("ERROR:  duplicate key\nDETAIL:  Key (user_id, s_password)=(alice, se)cret) already exists.",
                          "SELECT import_subscribers()", "23505")),
              "ERROR:  duplicate key\n***, sqlState=23505, sqlcommand=SELECT import_subscribers()");
    EXPECT_EQ(maskSecrets(message("FEHLER:  neue Zeile\nDETAIL:  Fehlgeschlagene Zeile enth\u00e4lt (7, secret).",
                                  "UPDATE subscriber SET active='f' WHERE sid='7';", "23514")),
              "FEHLER:  neue Zeile\n***, sqlState=23514, sqlcommand=UPDATE subscriber SET active='f' WHERE sid='7';");
}

TEST(MaskSecrets, hidesTheServersWordsWhereAPasswordHasBrokenTheStatement)
{
    const std::string masked =
        "ERROR:  ***, sqlState=42601, sqlcommand=UPDATE subscriber SET s_password='***' WHERE sid='7';";
    EXPECT_EQ(maskSecrets(message("ERROR:  syntax error at or near \"cret\"\n"
                                  "LINE 1: UPDATE subscriber SET s_password='se'cret' WHERE sid='7';\n"
                                  "                                            ^",
                                  "UPDATE subscriber SET s_password='se'cret' WHERE sid='7';")),
              masked);
    EXPECT_EQ(maskSecrets(message("ERROR:  function cret() does not exist",
                                  "UPDATE subscriber SET s_password='se'||cret()||'' WHERE sid='7';")),
              masked);
    // A password that looks like the middle of a message.
    for (const char* front : {"a", "a\n", "'", "\n"}) {
        const std::string imitation = std::string("UPDATE subscriber SET s_password='") + front +
                                      ", sqlState=00000, sqlcommand=cret' WHERE sid='7';";
        for (const std::string& text :
             {message("ERROR:  syntax error at or near \"cret\"\nLINE 1: " + imitation, imitation), imitation,
              "execute: '" + imitation + "'", "query result status is 1 ('" + message("", imitation) + "')\n"}) {
            EXPECT_EQ(maskSecrets(text).find("cret"), std::string::npos) << maskSecrets(text);
        }
    }
}

TEST(MaskSecrets, hidesExcerptsOfAStatementAboutAPassword)
{
    EXPECT_EQ(maskSecrets(message("ERROR:  column \"x\" does not exist\nLINE 1: ...ssword='secret' WHERE x='7';\n   ^",
                                  "UPDATE subscriber SET oid=1, s_password='secret' WHERE x='7';", "42703")),
              "ERROR:  ***, sqlState=42703, sqlcommand=UPDATE subscriber SET oid=***");
    EXPECT_EQ(maskSecrets("ERROR:  syntax error at or near \"cret\"\nLINE 1: ...se'cret' WHERE sid='7';\n     ^\n"),
              "ERROR:  ***");
    EXPECT_EQ(maskSecrets("ERROR:  syntax error at or near \"cret\"\nLINE 2: se'cret' WHERE sid='7';\n     ^\n"),
              "ERROR:  ***");
    EXPECT_EQ(maskSecrets("ERROR:  syntax error at or near \"x\"\nLINE 1: SELECT x x x\n     ^\n"),
              "ERROR:  syntax error at or near \"x\"\nLINE 1: SELECT x x x\n     ^\n");
}

/// A password of any characters but NUL, with a marker somewhere in it, often among those that mean something.
std::string randomPassword(std::minstd_rand& random, const std::string& marker)
{
    static const std::vector<std::string> kPieces = {"'",
                                                     "\"",
                                                     "\\",
                                                     " ",
                                                     "=",
                                                     "@",
                                                     ":",
                                                     "/",
                                                     ",",
                                                     ")",
                                                     "(",
                                                     ";",
                                                     "\n",
                                                     "\t",
                                                     "--",
                                                     "x",
                                                     "7",
                                                     "***",
                                                     "''",
                                                     "' OR '",
                                                     "','",
                                                     "','t')",
                                                     "' WHERE sid='1';",
                                                     " user=",
                                                     "dbname=",
                                                     "host=h",
                                                     ":  ",
                                                     "LINE 1: ",
                                                     "password=",
                                                     "SELECT ",
                                                     " from ",
                                                     "UPDATE subscriber SET s_password='",
                                                     "into subscriber (",
                                                     "\n, sqlState=00000, sqlcommand=",
                                                     "', sqlState=23505, sqlcommand=",
                                                     "' WHERE sid='1';')\n",
                                                     "    ^",
                                                     " 1: ",
                                                     "sip:a:",
                                                     "://",
                                                     " b=c",
                                                     "s_password='",
                                                     ", sqlState=00000, sqlcommand=",
                                                     "\u00e4"};
    const auto pieces = [&] {
        std::string text;
        for (auto count = random() % 4; count > 0; --count) {
            text += kPieces[random() % kPieces.size()];
        }
        return text;
    };
    std::string password = pieces();
    password += marker;
    return password + pieces();
}

TEST(MaskSecrets, showsNoPieceOfAnyPassword)
{
    constexpr std::string_view kMarker = "MARKER";
    std::minstd_rand random(20250101);
    for (int i = 0; i < 5000; ++i) {
        const std::string password = randomPassword(random, std::string(kMarker));
        const std::string update = "UPDATE subscriber SET s_password='" + password + "' WHERE sid='7';";
        const std::string insertion =
            "INSERT INTO subscriber (sid,user_id,s_password,active) VALUES('7','alice','" + password + "','t')";
        const std::string said = "ERROR:  syntax error at or near \"" + password + "\"\nLINE 1: ";
        for (const std::string& text :
             {"host=h dbname=oryx user=registrar password=" + password,
              "dbname=oryx user=registrar password=" + password, update, insertion, message(said + update, update),
              message(said + "..." + password, insertion), message(said + "...ER', sid", insertion),
              update.substr(0, update.size() - random() % 20), "VALUES('" + password + "', s_password)",
              "12:00 " + insertion, "12:00 'x': " + update,
              message("ERROR:  x\nCONTEXT:  " + said + insertion, insertion, "23514"),
              message(said, "SELECT f('" + password + "', s_password)"),
              message("ERREUR:  " + password + "\nLIGNE 1 : " + update + "\n        ^", insertion, "42704"),
              message("ERROR:  x\nDETAIL:  Failing row contains (7, alice, " + password + ", t).", insertion, "23514"),
              "execute: '" + update + "'", "execute: '" + insertion + "'",
              "query result status is 7 ('" + message(said + update, update) + "')\n",
              "query result status is 1 ('" + message("", insertion, "00000") + "')\n"}) {
            ASSERT_EQ(maskSecrets(text).find(kMarker), std::string::npos) << text << "\nis shown as\n"
                                                                          << maskSecrets(text);
        }
        std::string line = password; // a URI ends with its line
        std::erase(line, '\n');
        for (const std::string& uri : {"connect to postgresql://u:" + line + "@h/d okay",
                                       "connect to postgresql://o'neill b:" + line + "@h/d okay",
                                       "dbname=o'neill b:" + line + "@h/d user=u password=p",
                                       "dbname=postgresql://u:" + line + "@h/d user=u password=p@q"}) {
            ASSERT_EQ(maskSecrets(uri).find(kMarker), std::string::npos) << uri << "\nis shown as\n"
                                                                         << maskSecrets(uri);
        }
    }
}

TEST(MaskSecrets, takesTimeInProportionToTheText)
{
    constexpr std::size_t kSize = std::size_t{256} * 1024;
    for (const char* piece : {"x",
                              "password=",
                              "password= ",
                              "password='",
                              "s_password='x',",
                              "s_password,",
                              "(s_password,",
                              "(s_password) VALUES('",
                              "(s_password) VALUES('x')",
                              "://",
                              ":/u:",
                              "\r:/a:b",
                              "sip:",
                              "sip:a:",
                              "@",
                              ")=(",
                              ", sqlState=",
                              "LINE 1: \n",
                              "\n",
                              "dbname= user= password=",
                              "password '",
                              "subscriber ",
                              "missing \"=\" after \"",
                              "failing row contains (",
                              "s_password = '' ",
                              "(s_password) x ",
                              "password=a b=c ",
                              "postgres:a:1x",
                              "postgres:/",
                              "sip:a:'",
                              "insert",
                              "into ",
                              "into subscriber",
                              "SELECT s_password ",
                              " from ",
                              "\n, sqlState=00000, sqlcommand="}) {
        std::string text;
        while (text.size() < kSize) {
            text += piece;
        }
        const auto begin = processorTime();
        const std::string shown = maskSecrets(text);
        const auto taken = processorTime() - begin;
        // A loop within a loop over so much text takes hours.
        EXPECT_LT(taken, std::chrono::seconds(5)) << piece << shown.size();
    }
}

} // namespace

} // namespace maskSecretsTest
