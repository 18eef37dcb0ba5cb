// The command line and the console questions, run as a real process.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

const std::string kUsage =
    "usage: musicout                         queries for all arguments, or\n"
    "       musicout [-A][-s sb] inputBS [outPCM]\n"
    "where\n"
    " -A       write an AIFF output PCM sound file\n"
    " -s sb    resynth only up to this sb (debugging only)\n"
    " inputBS  input bit stream of encoded audio\n"
    " outPCM   output PCM sound file (dflt inName+.snd)\n";

struct UsageCase {
  std::vector<std::string> args;
  std::string messages;  // what precedes the usage text on standard error
};

// Joins the arguments with single blanks to label a case in test reports, as in "-s 0 in". A word
// longer than 40 characters is cut there and a shorter one is taken whole.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text.append(w, 0, 40);
  }
  return text;
}

// googletest finds this overload through the parameter's type, so it has to stay in the namespace
// of UsageCase; without it a report would show the object's raw bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << joined(c.args); }

class ArgumentErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ArgumentErrors, PrintMessageThenUsageAndExitOne) {
  TempDir dir;
  const UsageCase& c = GetParam();
  RunOptions options;
  options.cwd = dir.path.string();
  RunResult r = run_musicout(c.args, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, c.messages + kUsage);
  EXPECT_EQ(r.out, "");
  // Nothing is created when the arguments are refused.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// "-A" alone and "-" bring no message, only the usage text. The value of -s is the rest of its
// word or else the whole next word, so "-sA" names the band "A" and "-s" "-A" the band "-A"; with
// no word left it is empty, which leaves two blanks in the message. -4294967295 would become 1, a
// valid band, if it were cut to 32 bits. Unknown letters are reported one by one, while an excess
// argument ends the scan before the later "-x" is reported.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ArgumentErrors,
    ::testing::Values(UsageCase{{"-A"}, ""}, UsageCase{{"-s", "0", "in"}, "musicout: -s band 0 not 1..32\n"},
                      UsageCase{{"-s", "33", "in"}, "musicout: -s band 33 not 1..32\n"},
                      UsageCase{{"-s", "abc", "in"}, "musicout: -s band abc not 1..32\n"},
                      UsageCase{{"in", "-s"}, "musicout: -s band  not 1..32\n"},
                      UsageCase{{"-sA", "in"}, "musicout: -s band A not 1..32\n"},
                      UsageCase{{"-s", "-A", "in"}, "musicout: -s band -A not 1..32\n"},
                      UsageCase{{"-s", "99999999999", "in"}, "musicout: -s band 99999999999 not 1..32\n"},
                      UsageCase{{"-s", "-4294967295", "in"}, "musicout: -s band -4294967295 not 1..32\n"},
                      UsageCase{{"-x", "-A", "in"}, "musicout: unrecognized option x\n"},
                      UsageCase{{"-xy", "in"}, "musicout: unrecognized option x\nmusicout: unrecognized option y\n"},
                      UsageCase{{"in", "out", "extra", "-x"}, "musicout: excess arg extra\n"},
                      UsageCase{{"-", "-A"}, ""}));

// Setup lines for a run whose input cannot be found: the output is created
// first, then the input is looked for.
struct SetupCase {
  std::vector<std::string> args;
  std::string expected_out;
  // Relative to the run's directory. The first run must leave this name absent; before the second
  // run the test writes the file itself.
  std::string created;  // the output file that must exist afterwards
};

void PrintTo(const SetupCase& c, std::ostream* out) { *out << joined(c.args); }

class SetupLines : public ::testing::TestWithParam<SetupCase> {};

// The input is looked at before the output is created: a missing input
// creates nothing, and an existing output file keeps every byte.
TEST_P(SetupLines, NameTheFilesThenStopAtTheMissingInput) {
  TempDir dir;
  const SetupCase& c = GetParam();
  RunOptions options;
  options.cwd = dir.path.string();
  RunResult r = run_musicout(c.args, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, c.expected_out);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path / c.created));

  // The NUL, the 0xFF and the line feed would expose a file rewritten as text or cut at a NUL,
  // besides one that was truncated.
  const std::vector<std::uint8_t> important = {'k', 'e', 'e', 'p', 0, 0xFF, '\n'};
  write_file(dir.file(c.created), important);
  r = run_musicout(c.args, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, c.expected_out);
  EXPECT_EQ(read_file(dir.file(c.created)), important);
}

// The value of -s may share its word or follow it, options may stand between or after the file
// names, and letters combine: "-As10" is -A with band 10. Without a second name, .snd is added to
// the whole input name, so in.mp2 gives in.mp2.snd; the console question proposes its default by
// another rule.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, SetupLines,
    ::testing::Values(
        SetupCase{{"in"}, "Input file = 'in'  output file = 'in.snd'\nCould not find \"in\".\n", "in.snd"},
        SetupCase{{"-s", "10", "in", "out"}, "Input file = 'in'  output file = 'out'\nCould not find \"in\".\n", "out"},
        SetupCase{{"-s10", "in", "out"}, "Input file = 'in'  output file = 'out'\nCould not find \"in\".\n", "out"},
        SetupCase{{"in", "-As10", "out"},
                  "Input file = 'in'  output file = 'out'\nOutput file written in AIFF format\nCould not find \"in\".\n",
                  "out"},
        SetupCase{{"-As", "10", "in", "out"},
                  "Input file = 'in'  output file = 'out'\nOutput file written in AIFF format\nCould not find \"in\".\n",
                  "out"},
        SetupCase{{"in.mp2", "-s", "32"}, "Input file = 'in.mp2'  output file = 'in.mp2.snd'\nCould not find \"in.mp2\".\n",
                  "in.mp2.snd"},
        SetupCase{{"in", "STDOUT"}, "Input file = 'in'  output file = 'STDOUT'\nCould not find \"in\".\n", "STDOUT"}));

TEST(CommandLine, ReportsBinaryAndTextInputs) {
  TempDir dir;
  write_file(dir.file("bin.mp2"), {0x00, 0x01, 0x02});
  write_text(dir.file("hex.txt"), "FFFD\r\n00\n");
  RunOptions options;
  options.cwd = dir.path.string();
  RunResult bin = run_musicout({"bin.mp2", "bin.pcm"}, options);
  EXPECT_NE(bin.out.find("Input file = 'bin.mp2'  output file = 'bin.pcm'\n"
                         "the bit stream file bin.mp2 is a BINARY file\n"),
            std::string::npos)
      << bin.out;
  RunResult hex = run_musicout({"hex.txt", "hex.pcm"}, options);
  EXPECT_NE(hex.out.find("Input file = 'hex.txt'  output file = 'hex.pcm'\n"
                         "the bit stream file hex.txt is an ASCII file\n"),
            std::string::npos)
      << hex.out;
}

// 3000 characters are more than the usual Linux file systems allow in a name, so the lookup fails,
// and both lines must still repeat the name in full.
TEST(CommandLine, LongNamesAreKeptWhole) {
  TempDir dir;
  const std::string name(3000, 'n');
  RunOptions options;
  options.cwd = dir.path.string();
  RunResult r = run_musicout({name, "stdout"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Input file = '" + name + "'  output file = 'stdout'\nCould not find \"" + name + "\".\n");
}

// The input exists, so the run gets as far as the output and fails on the absent directory. The
// output is compared whole: the line about the kind of input must not have been printed yet.
TEST(CommandLine, OutputThatCannotBeCreated) {
  TempDir dir;
  write_file(dir.file("in"), {0xFF, 0xFD});
  RunOptions options;
  options.cwd = dir.path.string();
  RunResult r = run_musicout({"in", "missing/out"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Input file = 'in'  output file = 'missing/out'\nCould not create \"missing/out\".\n");
}

// An AIFF header stands before the samples but holds their count, so the writer has to seek.
// Messages and samples would share this stream; comparing all the captured text also shows that no
// header or sample bytes were sent.
TEST(CommandLine, AiffToStandardOutputCannotSeek) {
  TempDir dir;
  write_file(dir.file("in"), {0xFF, 0xFD});
  RunOptions options;
  options.cwd = dir.path.string();
  options.stdout_path = dir.file("captured");
  RunResult r = run_musicout({"-A", "in", "stdout"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_text(dir.file("captured")),
            "Input file = 'in'  output file = 'stdout'\nOutput file written in AIFF format\n"
            "the bit stream file in is a BINARY file\n"
            "Could not seek to PCM sound data in \"stdout\".\n");
}

// The names reach one file directly, by another path and by a hard link, so comparing them as
// strings would catch only the first. The bytes are read back after each run because an output
// opened with truncation before the check would already have emptied the input.
TEST(CommandLine, RefusesToOverwriteTheInput) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes = {0xFF, 0xFD, 0x12, 0x34};
  write_file(dir.file("a.mp2"), bytes);
  std::filesystem::create_hard_link(dir.path / "a.mp2", dir.path / "link.mp2");
  RunOptions options;
  options.cwd = dir.path.string();
  for (const std::string out : {"a.mp2", "./a.mp2", "link.mp2"}) {
    RunResult r = run_musicout({"a.mp2", out}, options);
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.out, "Input file = 'a.mp2'  output file = '" + out + "'\nOutput file \"" + out +
                         "\" is the input file; it is left as it is.\n");
    EXPECT_EQ(read_file(dir.file("a.mp2")), bytes);
  }
}

// The console questions, answered through a pipe.
struct QuestionCase {
  std::string answers;
  std::string expected_out;
  int status;
};

void PrintTo(const QuestionCase& c, std::ostream* out) {
  for (const char ch : c.answers.substr(0, 40)) {
    if (ch == '\0')
      *out << "\\0";
    else
      *out << ch;
  }
}

class Questions : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(Questions, AskAndEcho) {
  TempDir dir;
  const QuestionCase& c = GetParam();
  RunOptions options;
  options.cwd = dir.path.string();
  options.stdin_text = c.answers;
  RunResult r = run_musicout({}, options);
  EXPECT_EQ(r.status, c.status);
  // Only the beginning is compared. substr stops at the end of a shorter output, so a run that
  // prints too little fails here instead of throwing.
  EXPECT_EQ(r.out.substr(0, c.expected_out.size()), c.expected_out);
}

// No terminal echoes answers that come through a pipe, so the program's next text follows the
// question on the same line. The expected outputs therefore have no line feed after a question.
const std::string kAsk = "Enter encoded file name <required>: ";
const std::string kAiffQ = "Do you wish to write an AIFF compatible sound file ? (y/<n>) : ";
const std::string kExitQ = "Do you wish to exit (last chance before decoding) ? (y/<n>) : ";

// Builds a session that accepts the default output name with an empty line, declines AIFF with "n"
// and leaves at the last question with "yes", hence status 0.
QuestionCase exit_case(const std::string& name, const std::string& default_name) {
  return QuestionCase{name + "\n\nn\nyes\n",
                      kAsk + ">>> Encoded file name is: " + name + " \n" + "Enter MPEG decoded output file name <" +
                          default_name + ">: >>> MPEG decoded file name is: " + default_name + " \n" + kAiffQ +
                          ">>> A non-headered PCM sound file will be written\n" + kExitQ,
                      0};
}

// The proposed name keeps at most nine characters, stops at a dot that is not the first character,
// and adds .snd: abcdefghijk gives abcdefghi.snd, .abc gives .abc.snd, and ../x.mp2 stops at its
// second dot and gives ..snd. An empty answer repeats the required question but means no at the
// exit question, so that run goes on to the missing input and status 1. The s suffix on the
// literals with \0 keeps the bytes after the NUL.
INSTANTIATE_TEST_SUITE_P(
    Console, Questions,
    ::testing::Values(exit_case("song.mp2", "song.snd"), exit_case("abcdefghijk", "abcdefghi.snd"),
                      exit_case(".abc", ".abc.snd"), exit_case("../x.mp2", "..snd"),
                      QuestionCase{"\n\nin\nout\nY\n\n",
                                   kAsk + "Encoded file name is required. \n" + kAsk + "Encoded file name is required. \n" +
                                       kAsk + ">>> Encoded file name is: in \n" +
                                       "Enter MPEG decoded output file name <in.snd>: >>> MPEG decoded file name is: out \n" +
                                       kAiffQ + ">>> An AIFF compatible sound file will be written\n" + kExitQ +
                                       "Input file = 'in'  output file = 'out'\nOutput file written in AIFF format\n"
                                       "Could not find \"in\".\n",
                                   1},
                      // An answer ends at a NUL byte, as a name does: shown, tested and used alike.
                      QuestionCase{"x\0.mp2\n\nn\nyes\n"s, exit_case("x", "x.snd").expected_out, 0},
                      QuestionCase{"\0abc\nin\n\nn\nyes\n"s,
                                   kAsk + "Encoded file name is required. \n" + exit_case("in", "in.snd").expected_out,
                                   0},
                      // A leading blank is not a yes.
                      QuestionCase{"in\nout\n y\n n\n",
                                   kAsk + ">>> Encoded file name is: in \n" +
                                       "Enter MPEG decoded output file name <in.snd>: >>> MPEG decoded file name is: out \n" +
                                       kAiffQ + ">>> A non-headered PCM sound file will be written\n" + kExitQ +
                                       "Input file = 'in'  output file = 'out'\nCould not find \"in\".\n",
                                   1}));

TEST(Console, EndOfInputWhileAskingEndsTheRun) {
  // The input ends at the first question, at the output name and at the exit question. This must
  // not count as an empty answer, which would repeat the first question for ever and take the
  // default at the others.
  for (const std::string answers : {"", "in\n", "in\nout\nn\n"}) {
    TempDir dir;
    RunOptions options;
    options.cwd = dir.path.string();
    options.stdin_text = answers;
    RunResult r = run_musicout({}, options);
    EXPECT_EQ(r.status, 1) << answers;
    EXPECT_EQ(r.err, "musicout: standard input ended before an answer was given\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  }
}

// "stdout" followed by a NUL and more is standard output, as "stdout" is:
// the same bytes on standard output, and no file made.
TEST(Console, OutputNameEndsAtANul) {
  std::string outputs[2];
  for (int nul = 0; nul < 2; ++nul) {
    TempDir dir;
    write_file(dir.file("in.mp2"), read_file(std::string(SOURCE_DIR) + "/samples/tune.mp2"));
    RunOptions options;
    options.cwd = dir.path.string();
    // The s suffix keeps the full length of the literal; without it the text would end at the NUL
    // and the last answers would be lost.
    options.stdin_text = nul ? "in.mp2\nstdout\0.snd\nn\nn\n"s : "in.mp2\nstdout\nn\nn\n";
    RunResult r = run_musicout({}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("stdout")));
    EXPECT_GT(r.out.size(), 100000u);
    outputs[nul] = r.out;
  }
  // Compared inside EXPECT_TRUE so that a failure does not print two outputs of more than 100000
  // bytes.
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

// A long answer must be consumed up to its line feed, or the remainder would answer the next
// question. The first letter decides: the run of n declines AIFF, and y followed by 4000 times x
// leaves with status 0.
TEST(Console, LongAnswersAreKeptWhole) {
  TempDir dir;
  const std::string name(5000, 'q');
  RunOptions options;
  options.cwd = dir.path.string();
  options.stdin_text = name + "\n\n" + std::string(4000, 'n') + "\n" + "y" + std::string(4000, 'x') + "\n";
  RunResult r = run_musicout({}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(">>> Encoded file name is: " + name + " \n"), std::string::npos);
  EXPECT_NE(r.out.find("<qqqqqqqqq.snd>"), std::string::npos);
}

}  // namespace

namespace {

// MUSICOUT_THREADS: a whole number from 1 to 64; empty is the automatic
// choice; anything else ends the run before anything is opened or created.
TEST(ThreadCount, BadValuesAreRefusedWithOneLine) {
  TempDir dir;
  write_file(dir.file("in.mp2"), {0x00});
  // 0 and 65 lie just outside the range. strtol would accept the leading blank and the plus sign
  // and stop quietly at trailing characters, and the twenty digits do not fit 64 bits.
  for (const std::string value : {"0", "65", "abc", "1.5", "-2", " 4", "4 ", "+3", "99999999999999999999"}) {
    RunOptions options;
    options.env["MUSICOUT_THREADS"] = value;
    const RunResult r = run_musicout({dir.file("in.mp2"), dir.file("out.pcm")}, options);
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.out, "") << value;
    EXPECT_EQ(r.err, "MUSICOUT_THREADS must be a whole number from 1 to 64, not \"" + value + "\"\n") << value;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.pcm"))) << value;
  }
  // These accepted values come second because their runs may create out.pcm, whose absence the
  // first loop checks. 1 and 64 are the ends of the range.
  for (const std::string value : {"", "1", "64", "8"}) {
    RunOptions options;
    options.env["MUSICOUT_THREADS"] = value;
    const RunResult r = run_musicout({dir.file("in.mp2"), dir.file("out.pcm")}, options);
    EXPECT_EQ(r.status, 0) << "'" << value << "' " << r.err;
  }
}

// The refusal stays one line of printable text whatever the value holds: a
// line break or a terminal's escape sequence in the variable reaches the
// terminal as text, and a long value is cut short.
TEST(ThreadCount, RefusalShowsAnyValueOnOneLine) {
  TempDir dir;
  write_file(dir.file("in.mp2"), {0x00});
  const std::string long_value(5000, '7');
  // shown is the text expected between the quotes. The line feed, the escape character and the two
  // bytes of the UTF-8 letter each become \x and two hex digits; a quote or a backslash gets a
  // backslash before it. The 5000 digits are cut to 64 and three dots, while exactly 64 characters
  // stay whole.
  const struct {
    std::string value, shown;
  } cases[] = {
      {"4\n", "4\\x0a"},
      {"\x1b[31m2", "\\x1b[31m2"},
      {"say \"8\" \\ 9", "say \\\"8\\\" \\\\ 9"},
      {"\xc3\xa9", "\\xc3\\xa9"},
      {long_value, std::string(64, '7') + "..."},
      {std::string(64, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.env["MUSICOUT_THREADS"] = c.value;
    const RunResult r = run_musicout({dir.file("in.mp2"), dir.file("out.pcm")}, options);
    EXPECT_EQ(r.status, 1) << c.shown;
    EXPECT_EQ(r.err, "MUSICOUT_THREADS must be a whole number from 1 to 64, not \"" + c.shown + "\"\n");
  }
}

}  // namespace
