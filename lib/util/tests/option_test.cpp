/*
 * Tests a command-line parser that returns one option per call and can move plain arguments behind
 * the options. Most tests describe a command line as a Case; check builds an Argv from it, calls
 * Option_Init and then Option_Long until OPTION_END, and compares the state after each call and
 * the final order of argv. Other tests look at null input, at reinitialising the state and at
 * Option_LastOpt. The last one runs random command lines and checks only properties that hold for
 * whatever was drawn.
 */
#include "util/option.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A letter of 0 does not end the table, since longOnly is a real option without a letter. The end
// is the row whose last field is null.
constexpr OptionItem_t kTable[] = {
    {'P', OPTION_ARG_REQUIRED, "socketPath", "[path]", "socket path"},
    {'a', OPTION_ARG_NONE, "all", "", "all"},
    {'b', OPTION_ARG_NONE, "bee", "", "b"},
    {'c', OPTION_ARG_NONE, "cee", "", "c"},
    {'v', OPTION_ARG_OPTIONAL, "verbose", "[level]", "verbosity"},
    {'f', OPTION_ARG_NONE, "flag", "", "flag"},
    {0, OPTION_ARG_REQUIRED, "longOnly", "[x]", "no letter"},
    {0, 0, nullptr, nullptr, nullptr},
};

// The row looks complete but has a null last field, which alone makes it the end of the table, so
// neither -a nor --all may be found.
constexpr OptionItem_t kEmptyTable[] = {{'a', OPTION_ARG_NONE, "all", "", nullptr}};

// An argv the parser may reorder, built from words.
struct Argv {
  // Owns the characters that ptrs points into. It must stay unchanged while ptrs is in use,
  // because growing it could move the strings.
  std::vector<std::string> words;
  // The array given to the parser. Only these pointers are reordered; words keeps the original
  // order.
  std::vector<char *> ptrs;

  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (auto &s : words) ptrs.push_back(s.data());
    // Option_Init takes no element count, so this null pointer is what marks the end of argv.
    ptrs.push_back(nullptr);
  }
  // Reads through ptrs, so after parsing it shows the order the parser left behind.
  std::string joined() const {
    std::string s;
    for (char *p : ptrs)
      if (p != nullptr) s += (s.empty() ? "" : " ") + std::string(p);
    return s;
  }
};

// Puts the return value and the state into one line, so that a whole parse can be compared as a
// list of strings. The first field is the option letter, 0 for an option without one, END, or one
// of the error marks ?, - and +.
std::string describe(int r, const OptionState_t &st) {
  // OPTION_END and 0 are handled before the cast to char; a 0 would otherwise put a NUL character
  // into the string.
  std::string s = r == OPTION_END ? "END" : r == 0 ? "0" : std::string(1, static_cast<char>(r));
  s += " opt=" + (st.opt != 0 ? std::string(1, static_cast<char>(st.opt)) : std::string("0"));
  s += " long=" + std::string(st.longName != nullptr ? st.longName : "null");
  s += " arg=" + std::string(st.arg != nullptr ? st.arg : "null");
  // Written as index.subIndex. 1.1 means that one letter of the cluster in argv[1] has been taken
  // and more follow; a subIndex of 0 means that the next call starts at a new element.
  s += " idx=" + std::to_string(st.index) + "." + std::to_string(st.subIndex);
  return s;
}

// One command line with its expected parse. args includes the program name, since parsing starts
// at index 1.
struct Case {
  std::vector<std::string> args;
  int permute;
  std::vector<std::string> steps;  // up to and including END
  std::string finalArgv;
};

void check(const Case &c, const OptionItem_t *table = kTable) {
  Argv av(c.args);
  SCOPED_TRACE(av.joined() + (c.permute ? " (permute)" : ""));
  OptionState_t st;
  // The state has no initial values of its own, so this call has to come before the first
  // Option_Long.
  Option_Init(&st, av.ptrs.data(), c.permute);
  std::vector<std::string> steps;
  // Caps the calls, so a parser that never reported the end would fail the comparison below
  // instead of hanging the test.
  for (int guard = 0; guard < 32; guard++) {
    const int r = Option_Long(&st, table);
    // Described at once, because the next call overwrites the state.
    steps.push_back(describe(r, st));
    if (r == OPTION_END) break;
  }
  EXPECT_EQ(steps, c.steps);
  EXPECT_EQ(av.joined(), c.finalArgv);
}

TEST(Option, plain_arguments_travel_behind_the_options_when_permuting) {
  // The option and its argument move together in front of "file". At the end, index 3 points at
  // the first plain argument.
  check({{"prog", "file", "-P", "/x"},
         1,
         {"P opt=P long=socketPath arg=/x idx=3.0", "END opt=0 long=null arg=null idx=3.0"},
         "prog -P /x file"});
  // Each option found is moved to the current index, ahead of the plain arguments passed so far.
  // After "-P p" the index is 4; -bc is then brought there, read letter by letter as 4.1 and 5.0,
  // and a1 to a5 keep their order.
  check({{"prog", "a1", "-a", "a2", "a3", "-P", "p", "a4", "-bc", "a5"},
         1,
         {"a opt=a long=all arg=null idx=2.0", "P opt=P long=socketPath arg=p idx=4.0",
          "b opt=b long=bee arg=null idx=4.1", "c opt=c long=cee arg=null idx=5.0",
          "END opt=0 long=null arg=null idx=5.0"},
         "prog -a -P p -bc a1 a2 a3 a4 a5"});
  check({{"prog", "f1", "-ab", "f2"},
         1,
         {"a opt=a long=all arg=null idx=1.1", "b opt=b long=bee arg=null idx=2.0",
          "END opt=0 long=null arg=null idx=2.0"},
         "prog -ab f1 f2"});
  // -P takes "-a" as its argument, so both move and -a is not reported as an option of its own.
  check({{"prog", "x", "y", "-abc", "z", "-P", "-a", "q"},
         1,
         {"a opt=a long=all arg=null idx=1.1", "b opt=b long=bee arg=null idx=1.2", "c opt=c long=cee arg=null idx=2.0",
          "P opt=P long=socketPath arg=-a idx=4.0", "END opt=0 long=null arg=null idx=4.0"},
         "prog -abc -P -a x y z q"});
  check({{"prog", "x", "y"}, 1, {"END opt=0 long=null arg=null idx=1.0"}, "prog x y"});
  check({{"prog"}, 1, {"END opt=0 long=null arg=null idx=1.0"}, "prog"});
}

TEST(Option, parsing_stops_at_the_first_plain_argument_without_permutation) {
  // The index stays on "file", so a caller finds the plain arguments from there on, including the
  // unread -P.
  check({{"prog", "file", "-P", "/x"}, 0, {"END opt=0 long=null arg=null idx=1.0"}, "prog file -P /x"});
  check({{"prog", "-a", "file", "-b"},
         0,
         {"a opt=a long=all arg=null idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog -a file -b"});
}

TEST(Option, clusters_return_one_letter_per_call) {
  // The index stays at 1 while letters remain, and subIndex counts those already taken: 1.1, 1.2,
  // then 2.0 once the cluster is used up.
  check({{"prog", "-abc"},
         0,
         {"a opt=a long=all arg=null idx=1.1", "b opt=b long=bee arg=null idx=1.2", "c opt=c long=cee arg=null idx=2.0",
          "END opt=0 long=null arg=null idx=2.0"},
         "prog -abc"});
  // A letter that takes an argument consumes the rest of the cluster.
  check({{"prog", "-aPvalue"},
         0,
         {"a opt=a long=all arg=null idx=1.1", "P opt=P long=socketPath arg=value idx=2.0",
          "END opt=0 long=null arg=null idx=2.0"},
         "prog -aPvalue"});
  // P is the last letter of its cluster, so the argument is the next element and the index jumps
  // from 1.1 to 3.0.
  check({{"prog", "-aP", "value"},
         0,
         {"a opt=a long=all arg=null idx=1.1", "P opt=P long=socketPath arg=value idx=3.0",
          "END opt=0 long=null arg=null idx=3.0"},
         "prog -aP value"});
  check({{"prog", "-avx"},
         0,
         {"a opt=a long=all arg=null idx=1.1", "v opt=v long=verbose arg=x idx=2.0",
          "END opt=0 long=null arg=null idx=2.0"},
         "prog -avx"});
}

TEST(Option, unknown_letter_skips_the_rest_of_its_cluster) {
  // Only x is reported. The y behind it is not looked at, and parsing goes on with the next
  // element.
  check({{"prog", "-xy", "-a"},
         0,
         {"? opt=x long=null arg=null idx=2.0", "a opt=a long=all arg=null idx=3.0",
          "END opt=0 long=null arg=null idx=3.0"},
         "prog -xy -a"});
  // Inside a cluster a digit is an unknown letter. Only an element that starts with a dash and a
  // digit is a plain argument.
  check({{"prog", "-a5"},
         0,
         {"a opt=a long=all arg=null idx=1.1", "? opt=5 long=null arg=null idx=2.0",
          "END opt=0 long=null arg=null idx=2.0"},
         "prog -a5"});
  check({{"prog", "-h"}, 0, {"? opt=h long=null arg=null idx=2.0", "END opt=0 long=null arg=null idx=2.0"}, "prog -h"});
}

TEST(Option, long_options_match_whole_names_only) {
  check({{"prog", "--socketPath=/x"},
         0,
         {"P opt=P long=socketPath arg=/x idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog --socketPath=/x"});
  check({{"prog", "--socketPath", "/x"},
         0,
         {"P opt=P long=socketPath arg=/x idx=3.0", "END opt=0 long=null arg=null idx=3.0"},
         "prog --socketPath /x"});
  // The name ends at the first =, so the argument may itself contain one.
  check({{"prog", "--socketPath=a=b"},
         0,
         {"P opt=P long=socketPath arg=a=b idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog --socketPath=a=b"});
  // An = with nothing behind it gives an empty argument, which differs from a missing one: the
  // pointer is not null and no error is returned.
  check({{"prog", "--socketPath="},
         0,
         {"P opt=P long=socketPath arg= idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog --socketPath="});
  check({{"prog", "--socketPat"},
         0,
         {"? opt=0 long=socketPat arg=null idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog --socketPat"});
  // For an unknown long option, longName holds everything behind the two dashes, including an =
  // and its value, and opt is 0.
  check({{"prog", "--socketPathX=1"},
         0,
         {"? opt=0 long=socketPathX=1 arg=null idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog --socketPathX=1"});
  check({{"prog", "--help", "--dLog=TX|RX"},
         0,
         {"? opt=0 long=help arg=null idx=2.0", "? opt=0 long=dLog=TX|RX arg=null idx=3.0",
          "END opt=0 long=null arg=null idx=3.0"},
         "prog --help --dLog=TX|RX"});
  check({{"prog", "--longOnly", "v"},
         0,
         {"0 opt=0 long=longOnly arg=v idx=3.0", "END opt=0 long=null arg=null idx=3.0"},
         "prog --longOnly v"});
  check(
      {{"prog", "--=x"}, 0, {"? opt=0 long==x arg=null idx=2.0", "END opt=0 long=null arg=null idx=2.0"}, "prog --=x"});
}

TEST(Option, argument_errors) {
  // A - result means that a required argument is missing. opt and longName still name the option,
  // so a caller can report it.
  check({{"prog", "-P"},
         0,
         {"- opt=P long=socketPath arg=null idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog -P"});
  check({{"prog", "--socketPath"},
         0,
         {"- opt=P long=socketPath arg=null idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog --socketPath"});
  // A + result means that an option without an argument was given one. The unwanted text is in
  // arg, and parsing can go on afterwards.
  check(
      {{"prog", "--flag=1", "-a"},
       0,
       {"+ opt=f long=flag arg=1 idx=2.0", "a opt=a long=all arg=null idx=3.0", "END opt=0 long=null arg=null idx=3.0"},
       "prog --flag=1 -a"});
  // The faulty option is still moved in front of w before the error is returned.
  check({{"prog", "w", "-P"},
         1,
         {"- opt=P long=socketPath arg=null idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog -P w"});
}

TEST(Option, required_argument_takes_the_next_element_whatever_it_looks_like) {
  check({{"prog", "-P", "-a"},
         0,
         {"P opt=P long=socketPath arg=-a idx=3.0", "END opt=0 long=null arg=null idx=3.0"},
         "prog -P -a"});
  check({{"prog", "--socketPath", "--flag"},
         0,
         {"P opt=P long=socketPath arg=--flag idx=3.0", "END opt=0 long=null arg=null idx=3.0"},
         "prog --socketPath --flag"});
}

TEST(Option, optional_argument_is_taken_only_when_attached) {
  // The separate 3 remains a plain argument. Only "-v3" or "--verbose=3" would attach it.
  check({{"prog", "-v", "3"},
         1,
         {"v opt=v long=verbose arg=null idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog -v 3"});
  check(
      {{"prog", "-v3"}, 0, {"v opt=v long=verbose arg=3 idx=2.0", "END opt=0 long=null arg=null idx=2.0"}, "prog -v3"});
  check({{"prog", "--verbose=2", "--verbose", "1"},
         0,
         {"v opt=v long=verbose arg=2 idx=2.0", "v opt=v long=verbose arg=null idx=3.0",
          "END opt=0 long=null arg=null idx=3.0"},
         "prog --verbose=2 --verbose 1"});
}

TEST(Option, dash_digit_and_lone_dashes_are_plain_arguments) {
  // With permutation on, "--" does not end the options: the -a behind it is still found and moved
  // to the front.
  check({{"prog", "-5", "-", "--", "-a"},
         1,
         {"a opt=a long=all arg=null idx=2.0", "END opt=0 long=null arg=null idx=2.0"},
         "prog -a -5 - --"});
  // Without permutation "--" stops parsing like any other plain argument, and the index stays on
  // it instead of stepping past.
  check({{"prog", "--", "-a"}, 0, {"END opt=0 long=null arg=null idx=1.0"}, "prog -- -a"});
}

TEST(Option, table_without_rows_answers_every_option_with_unknown) {
  check({{"prog", "-a", "--all"},
         0,
         {"? opt=a long=null arg=null idx=2.0", "? opt=0 long=all arg=null idx=3.0",
          "END opt=0 long=null arg=null idx=3.0"},
         "prog -a --all"},
        kEmptyTable);
}

TEST(Option, null_state_or_table_ends_parsing) {
  Argv av({"prog", "-a"});
  OptionState_t st;
  Option_Init(&st, av.ptrs.data(), 0);
  EXPECT_EQ(Option_Long(nullptr, kTable), OPTION_END);
  EXPECT_EQ(Option_Long(&st, nullptr), OPTION_END);
  // The failed calls must not move the state, so that the next call with a proper table still
  // finds -a.
  EXPECT_EQ(st.index, 1);
  EXPECT_EQ(Option_Long(&st, kTable), 'a');
}

TEST(Option, init_resets_the_state) {
  Argv av({"prog", "-P", "x"});
  OptionState_t st;
  Option_Init(&st, av.ptrs.data(), 1);
  ASSERT_EQ(Option_Long(&st, kTable), 'P');
  // After the first parse the index, the letter, the name and the argument are all set and permute
  // is 1, so each check below would catch a field that was not reset.
  Option_Init(&st, av.ptrs.data(), 0);
  EXPECT_EQ(st.argv, av.ptrs.data());
  EXPECT_EQ(st.permute, 0);
  EXPECT_EQ(st.index, 1);
  EXPECT_EQ(st.subIndex, 0);
  EXPECT_EQ(st.opt, 0);
  EXPECT_EQ(st.longName, nullptr);
  EXPECT_EQ(st.arg, nullptr);
}

std::string lastOpt(std::vector<std::string> args, int permute = 1) {
  Argv av(std::move(args));
  OptionState_t st;
  Option_Init(&st, av.ptrs.data(), permute);
  const int r = Option_LastOpt(&st, kTable);
  // longName and arg may point into av, so they are copied into the string before av goes out of
  // scope.
  return describe(r, st);
}

TEST(Option, last_option_reports_the_final_one_or_the_first_error) {
  EXPECT_EQ(lastOpt({"prog", "-a", "file", "-P", "/x"}), "P opt=P long=socketPath arg=/x idx=4.0");
  // Without any option the result is 0 rather than OPTION_END, and the index stands on the first
  // plain argument.
  EXPECT_EQ(lastOpt({"prog", "file"}), "0 opt=0 long=null arg=null idx=1.0");
  EXPECT_EQ(lastOpt({"prog"}), "0 opt=0 long=null arg=null idx=1.0");
  // The first error ends the search: -b is not reached and the index stops right behind -z.
  EXPECT_EQ(lastOpt({"prog", "-a", "-z", "-b"}), "? opt=z long=null arg=null idx=3.0");
  EXPECT_EQ(lastOpt({"prog", "--flag=1", "-a"}), "+ opt=f long=flag arg=1 idx=2.0");
  EXPECT_EQ(lastOpt({"prog", "-a", "-P"}), "- opt=P long=socketPath arg=null idx=3.0");
  EXPECT_EQ(lastOpt({"prog", "-ab"}), "b opt=b long=bee arg=null idx=2.0");
  EXPECT_EQ(Option_LastOpt(nullptr, kTable), 0);
}

bool plainWord(const std::string &w) {
  // Repeats the parser's rule: plain are words shorter than two characters, words without a
  // leading dash, "--" itself, and a dash with a digit. The length is tested first because the
  // later parts read w[1].
  return w.size() < 2 || w[0] != '-' || (w[1] == '-' && w.size() == 2) || (w[1] >= '0' && w[1] <= '9');
}

// Random command lines from a vocabulary of every element shape: parsing
// always ends, argv keeps the same elements, and with permutation on what
// stands behind index are plain arguments only.
TEST(Option, random_command_lines_end_with_plain_arguments_last) {
  const std::vector<std::string> vocab = {
      "-",  "--",  "-a",  "-abc",   "-P",          "--socketPath", "--socketPath=x", "-5",         "w", "--flag=1",
      "-v", "-vx", "-xq", "--help", "--verbose=2", "-aP",          "file",           "--longOnly",
  };
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int round = 0; round < 2000; round++) {
    std::vector<std::string> words = {"prog"};
    // Gives 0 to 8 words after the program name.
    const uint32_t count = next() % 9;
    for (uint32_t i = 0; i < count; i++) words.push_back(vocab[next() % vocab.size()]);
    Argv av(words);
    const int permute = static_cast<int>(round & 1);
    OptionState_t st;
    Option_Init(&st, av.ptrs.data(), permute);
    // Eight words with at most three letters each, as in -abc, make at most 24 options, so 64
    // calls leave ample room and still catch an endless parse.
    int calls = 0;
    while (Option_Long(&st, kTable) != OPTION_END) ASSERT_LT(++calls, 64) << av.joined();

    std::vector<std::string> after;
    // Leaves out the null pointer at the end, which cannot become a string.
    for (size_t i = 0; i + 1 < av.ptrs.size(); i++) after.emplace_back(av.ptrs[i]);
    // Sorted copies compare equal only if no element was lost or doubled, whatever the order.
    std::vector<std::string> sortedBefore = words, sortedAfter = after;
    std::sort(sortedBefore.begin(), sortedBefore.end());
    std::sort(sortedAfter.begin(), sortedAfter.end());
    ASSERT_EQ(sortedBefore, sortedAfter) << av.joined();
    ASSERT_GE(st.index, 1);
    // Equality is allowed: when every element was an option or an argument of one, the index
    // stands on the final null pointer.
    ASSERT_LE(static_cast<size_t>(st.index), after.size());
    if (permute)
      for (size_t i = static_cast<size_t>(st.index); i < after.size(); i++)
        ASSERT_TRUE(plainWord(after[i])) << av.joined() << " index " << st.index;
    else
      ASSERT_EQ(after, words);
  }
}

}  // namespace
