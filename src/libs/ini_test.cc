/*
 * Checks IniFile's typed getters against their defaulting rules and ParseBoolWord's word list.
 * Absent, empty and unrecognised values give the fallback. Integers take an optional sign but fall
 * back on words, bare signs and overflow. ParseBoolWord reports through `ok` whether it knew the
 * word. A 5000-character value must come back whole, and a missing file's error must name the open
 * and the path.
 */
#include "libs/ini.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(Ini, DefaultsForAbsentEmptyAndUnrecognisedValues) {
  Result<IniFile> ini = IniFile::Parse(
      "[base]\ndebug = maybe\ndata_file =\n[rpc]\nlisten = 127.0.0.1:9\n"
      "[log]\nclean_task_log = off\n");
  ASSERT_TRUE(ini.ok()) << ini.status().message();
  EXPECT_EQ(ini->GetString("rpc", "listen", ":20001"), "127.0.0.1:9");
  // `data_file =` has nothing after the sign, so the empty value gives the fallback just as an
  // absent key does.
  EXPECT_EQ(ini->GetString("base", "data_file", "data.json"), "data.json");  // empty
  EXPECT_EQ(ini->GetString("rpc", "server_addr", "localhost:20003"), "localhost:20003");
  // "maybe" is no boolean word, so GetBool returns whichever fallback it is given: true here,
  // false on the next line.
  EXPECT_TRUE(ini->GetBool("base", "debug", true));  // "maybe" keeps the default
  EXPECT_FALSE(ini->GetBool("base", "debug", false));
  EXPECT_FALSE(ini->GetBool("log", "clean_task_log", true));
  EXPECT_EQ(ini->GetString("RPC", "listen", "x"), "x");  // names are case-sensitive
}

TEST(Ini, Integers) {
  Result<IniFile> ini = IniFile::Parse(
      "[h]\nplain = 1000\nsigned = -30\nplus = +7\nblank =\nword = ten\nhuge = "
      "99999999999999999999\nsign = -\n");
  ASSERT_TRUE(ini.ok()) << ini.status().message();
  EXPECT_EQ(ini->GetInt("h", "plain", 1), 1000);
  EXPECT_EQ(ini->GetInt("h", "signed", 1), -30);
  EXPECT_EQ(ini->GetInt("h", "plus", 1), 7);
  // "huge" has 20 digits, more than the 19 of INT64_MAX (9223372036854775807), so it falls back
  // just like a bare "-" or a word.
  for (const char* fallback_key : {"blank", "word", "huge", "sign", "absent"}) {
    EXPECT_EQ(ini->GetInt("h", fallback_key, 42), 42) << fallback_key;
  }
}

TEST(Ini, BooleanWords) {
  for (const char* w :
       {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"}) {
    bool ok = false;
    EXPECT_TRUE(ParseBoolWord(w, &ok) && ok) << w;
  }
  for (const char* w :
       {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"}) {
    bool ok = false;
    EXPECT_FALSE(ParseBoolWord(w, &ok));
    EXPECT_TRUE(ok) << w;
  }
  // Only the listed casings count: mixed "tRUE", the single capitals "Y" and "N", and a trailing
  // space are all refused.
  for (const char* w : {"", "tRUE", "Y", "N", "2", "yes ", "enabled"}) {
    bool ok = true;
    ParseBoolWord(w, &ok);
    EXPECT_FALSE(ok) << w;
  }
}

TEST(Ini, LongLinesAndMissingFile) {
  std::string long_value(5000, 'a');
  Result<IniFile> ini = IniFile::Parse("[mail]\nto = " + long_value + "\n");
  ASSERT_TRUE(ini.ok());
  EXPECT_EQ(ini->GetString("mail", "to", ""), long_value);
  Result<IniFile> missing = IniFile::Load("/nonexistent/client.ini");
  // The text after the path is the system's description of ENOENT.
  EXPECT_EQ(missing.status().message(), "open /nonexistent/client.ini: No such file or directory");
}

}  // namespace
}  // namespace halyard
