/*
 * Checks the process-list helpers. parse_tasklist_csv turns tasklist CSV output and an optional
 * name filter into an object holding a processes array and a count. The entries helper unpacks
 * that object into name and pid pairs and checks that count matches the array length. Further
 * tests pin down the pid-field grammar that decides which lines survive, the cap at
 * kProcessListLimit entries, and cut_scalar_values, which shortens text by characters rather than
 * by bytes.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

struct Entry {
  std::string name;
  uint64_t pid;
};

// as_object() is dereferenced without a check, so v must be an object that holds key.
const Value& member(const Value& v, const char* key) {
  return v.as_object()->at(key);
}

// Reads entries in array order. As a side check it expects count to equal the number read, so
// every test that goes through here also checks that the two agree.
std::vector<Entry> entries(const Value& list) {
  std::vector<Entry> out;
  const Array& processes = *member(list, "processes").as_array();
  for (const Value& p : processes) {
    out.push_back({*member(p, "name").as_string(), *member(p, "pid").as_uint()});
  }
  EXPECT_EQ(*member(list, "count").as_uint(), out.size());
  return out;
}

TEST(TasklistCsv, ReadsNameAndPidOfEachUsableLine) {
  const std::string output =
      "\"app.exe\",\"4242\",\"Console\",\"1\",\"10,000 K\"\r\n"
      "   \"svchost.exe\",\"+12\",\"Services\",\"0\",\"5,120 K\"\r  \r\n"
      "\r\n"
      "\"single field\"\r\n"
      "no separator at all\n"
      "\"bad\",\"12a\"\n"
      "\"neg\",\"-5\"\n"
      "\"empty\",\"\"\n"
      "\"spaced\",\" 7\"\n"
      "\"sign\",\"+\"\n"
      "\"big\",\"18446744073709551616\"\n"
      "\"max\",\"18446744073709551615\"\n"
      "\"\"\"quoted\"\"\",\"3\"\"\"\n"
      "\"Inner  Spaces.EXE\",\"8\"\n"
      // Stripping every quote at both ends eats an empty first field's, leaving no separator.
      "\"\",\"9\"\n"
      "\"last\",\"10\"";
  // Only six of the sixteen lines survive. Blank lines, lines with no second field and lines whose
  // pid fails parse_pid_field are dropped. Leading spaces and stray carriage returns are
  // tolerated, and doubled inner quotes stay doubled in the name.
  std::vector<Entry> got = entries(parse_tasklist_csv(output, std::nullopt));
  const std::vector<std::pair<std::string, uint64_t>> want = {
      {"app.exe", 4242}, {"svchost.exe", 12},      {"max", 18446744073709551615u},
      {"quoted\"\"", 3}, {"Inner  Spaces.EXE", 8}, {"last", 10},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].first) << i;
    EXPECT_EQ(got[i].pid, want[i].second) << i;
  }
}

TEST(TasklistCsv, EmptyOutputAndErrorTextGiveNoEntries) {
  // Blank output, the no-tasks message and a header line all lack a quoted comma-separated pid, so
  // each yields an empty list with a count of 0.
  for (const char* output : {"", "\r\n", "INFO: No tasks are running.\r\n", "Image Name  PID\n"}) {
    EXPECT_TRUE(entries(parse_tasklist_csv(output, std::nullopt)).empty()) << output;
  }
}

TEST(TasklistCsv, FilterKeepsNamesContainingItWithoutRegardToCase) {
  const std::string output =
      "\"svchost.exe\",\"1\"\n\"System\",\"4\"\n\"\xC3\xA4pp.exe\",\"5\"\n\"notepad.exe\",\"6\"\n";
  struct Case {
    std::optional<std::string_view> filter;
    std::vector<uint64_t> pids;
  };
  // A missing filter and an empty filter both keep every entry. Otherwise the filter is a
  // case-insensitive substring match, so stem keeps only System and SVC keeps only svchost.exe.
  const Case cases[] = {
      {std::nullopt, {1, 4, 5, 6}},
      {"", {1, 4, 5, 6}},
      {"SVC", {1}},
      {"exe", {1, 5, 6}},
      {"\xC3\x84PP", {5}},  // ÄPP keeps äpp.exe: Unicode lower-casing, not ASCII only
      {"nothing", {}},
      {"stem", {4}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> pids;
    for (const Entry& e : entries(parse_tasklist_csv(output, c.filter))) pids.push_back(e.pid);
    EXPECT_EQ(pids, c.pids) << (c.filter ? std::string(*c.filter) : "(none)");
  }
}

TEST(TasklistCsv, KeepsTheFirstTwoHundredEntries) {
  std::string output;
  for (int i = 1; i <= 350; ++i) {
    output += "\"p" + std::to_string(i) + ".exe\",\"" + std::to_string(i) + "\",\"Console\"\r\n";
  }
  // With 350 lines in and an empty filter, only the first kProcessListLimit are kept, in input
  // order, so the last pid kept is 200 rather than 350.
  std::vector<Entry> got = entries(parse_tasklist_csv(output, ""));
  ASSERT_EQ(got.size(), kProcessListLimit);
  EXPECT_EQ(got.front().pid, 1u);
  EXPECT_EQ(got.back().pid, 200u);
  EXPECT_EQ(got.back().name, "p200.exe");
}

TEST(PidField, OptionalPlusAndDigitsOnly) {
  // Only an optional single + followed by at least one ASCII digit is accepted. Leading zeros are
  // allowed and the value must fit uint64, so 18446744073709551616 is refused for overflowing by
  // one. Signs other than a lone leading +, surrounding spaces and non-ASCII bytes are refused as
  // well.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {"4242", 4242},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"12a", std::nullopt},
      {"++1", std::nullopt},
      {"1.0", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},
  };
  for (const auto& [field, pid] : cases) EXPECT_EQ(parse_pid_field(field), pid) << field;
}

TEST(CutScalarValues, CountsCharactersNotBytes) {
  EXPECT_EQ(cut_scalar_values("abc", 5), "abc");
  EXPECT_EQ(cut_scalar_values("abc", 3), "abc");
  EXPECT_EQ(cut_scalar_values("abcd", 3), "abc");
  EXPECT_EQ(cut_scalar_values("", 0), "");
  EXPECT_EQ(cut_scalar_values("x", 0), "");
  // The limit counts whole code points. With a limit of 3, the three multi-byte characters stay
  // intact and only the trailing z is dropped.
  EXPECT_EQ(cut_scalar_values("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3),
            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_scalar_values("a\xEF\xBF\xBD"
                              "b",
                              2),
            "a\xEF\xBF\xBD");
  std::string long_text(1500, 'x');
  // Each ASCII character is one byte, so cutting 1500 characters to kDetailLimit leaves exactly
  // 1000 bytes.
  EXPECT_EQ(cut_scalar_values(long_text, kDetailLimit).size(), 1000u);
}

}  // namespace
}  // namespace kestrix
