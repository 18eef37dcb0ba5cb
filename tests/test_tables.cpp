// Table files: finding them, reading and refusing allocation tables, the
// choice of table per frame, and the supplied tables themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "decode.h"
#include "support.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

// The current folder for the span of a test.
struct WorkingFolder {
  // Initialised before the constructor body runs, so it holds the folder in force before the
  // switch. In the tests the WorkingFolder is declared after the TempDir and is therefore
  // destroyed first, which moves the process out of the folder before the TempDir goes away.
  std::filesystem::path saved = std::filesystem::current_path();
  explicit WorkingFolder(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
  ~WorkingFolder() { std::filesystem::current_path(saved); }
};

// Opens `name` through OpenTableFile and returns the file's text, or none.
std::optional<std::string> open_and_read(const std::string& name, Outcome& outcome) {
  // Stays without a value unless a file was opened, so callers can tell a missing file (nullopt)
  // from an empty one (an empty string).
  std::optional<std::string> text;
  // Each call replaces the whole outcome. A test that opens two names with the same Outcome checks
  // the messages of the second call only.
  outcome = capture([&] {
    std::FILE* file = OpenTableFile(name);
    // Leaves the lambda only; the function still returns text, which has no value at this point.
    if (file == nullptr) return;
    text.emplace();
    // The character is kept as an int, since EOF lies outside the range of unsigned char values; a
    // char could confuse a byte of 0xff with the end of the file.
    for (int ch = std::getc(file); ch != EOF; ch = std::getc(file)) text->push_back(static_cast<char>(ch));
    std::fclose(file);
  });
  return text;
}

// ---------------------------------------------------------------------------
// OpenTableFile

TEST(OpenTableFile, UnsetVariableUsesLocalTablesFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.path / "tables");
  write_text(dir.file("tables/alloc_2"), "local\n");
  TablesVariable unset(std::nullopt);
  WorkingFolder here(dir.path);
  Outcome run;
  EXPECT_EQ(open_and_read("alloc_2", run), "local\n");
  EXPECT_EQ(run.err, "");
}

TEST(OpenTableFile, UnsetVariableMissingFileHintsLocalFolder) {
  TempDir dir;
  TablesVariable unset(std::nullopt);
  WorkingFolder here(dir.path);
  Outcome run;
  EXPECT_EQ(open_and_read("alloc_2", run), std::nullopt);
  EXPECT_EQ(run.err,
            "OpenTable: could not find tables/alloc_2\n"
            "Check local directory './tables' or setenv MPEGTABLES\n");
  EXPECT_EQ(run.out, "");
  // No status means the call came back: a missing file is reported and gives a null pointer, and
  // ending the program is left to callers such as read_bit_alloc.
  EXPECT_FALSE(run.status.has_value());
}

TEST(OpenTableFile, VariableNamesTheFolder) {
  TempDir dir;
  write_text(dir.file("alloc_2"), "named\n");
  TablesVariable set(dir.path.string());
  Outcome run;
  EXPECT_EQ(open_and_read("alloc_2", run), "named\n");
  EXPECT_EQ(open_and_read("alloc_3", run), std::nullopt);
  EXPECT_EQ(run.err, "OpenTable: could not find " + dir.file("alloc_3") + "\nCheck MPEGTABLES directory '" +
                         dir.path.string() + "'\n");
}

TEST(OpenTableFile, TrailingSlashGivesTwoSlashes) {
  TempDir dir;
  write_text(dir.file("dewindow"), "w\n");
  // The folder and the name are joined with a slash whatever the folder ends in, so the value's
  // own slash stays and the message shows both.
  TablesVariable set(dir.path.string() + "/");
  Outcome run;
  EXPECT_EQ(open_and_read("dewindow", run), "w\n");
  EXPECT_EQ(open_and_read("alloc_0", run), std::nullopt);
  EXPECT_EQ(run.err, "OpenTable: could not find " + dir.path.string() + "//alloc_0\nCheck MPEGTABLES directory '" +
                         dir.path.string() + "/'\n");
}

TEST(OpenTableFile, EmptyVariableMeansRootFolder) {
  // A real file at that path would be opened and the expected failure would not come about, so the
  // test is skipped there.
  if (std::filesystem::exists("/alloc_2")) GTEST_SKIP() << "/alloc_2 exists on this machine";
  TablesVariable set(std::string{});
  Outcome run;
  EXPECT_EQ(open_and_read("alloc_2", run), std::nullopt);
  EXPECT_EQ(run.err, "OpenTable: could not find /alloc_2\nCheck MPEGTABLES directory ''\n");
}

TEST(OpenTableFile, LongPathsAreNotCut) {
  TempDir dir;
  std::filesystem::path deep = dir.path;
  // Six nested names of 40 characters, from a repeated 'a' to a repeated 'f', add 6 * 41 = 246
  // characters to the temporary folder's path, and "/alloc_1" adds 8 more. Each single name stays
  // short, so only the total length is put to the test.
  for (int i = 0; i < 6; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  write_text((deep / "alloc_1").string(), "deep\n");
  TablesVariable set(deep.string());
  Outcome run;
  EXPECT_EQ(open_and_read("alloc_1", run), "deep\n");
}

// ---------------------------------------------------------------------------
// read_bit_alloc

// A valid table: one sub-band with a 2-bit allocation code.
const std::string kSmallTable =
    "1\n"
    "0 0 0 2 0 0\n"
    "0 1 3 5 1 0\n"
    "0 2 5 7 1 1\n"
    "0 3 65535 16 3 16\n";

// What one read_bit_alloc call left behind. The table starts zeroed, so an entry that no line
// names reads as 0, and limit stays -1 when the call ends without returning.
struct Loaded {
  Outcome run;
  AllocTable table{};
  std::int32_t limit = -1;
};

// Writes the text as alloc_0 whatever number is passed, so a number that leads to another name
// finds no file. A second call with the same folder replaces the text. The tables variable is set
// only until the function returns.
Loaded load(const TempDir& dir, const std::string& text, std::int32_t number = 0) {
  write_text(dir.file("alloc_0"), text);
  TablesVariable set(dir.path.string());
  Loaded loaded;
  // The assignment happens inside the lambda, after read_bit_alloc has returned; a refused table
  // leaves limit untouched while the outcome records the status and messages.
  loaded.run = capture([&] { loaded.limit = read_bit_alloc(number, loaded.table); });
  return loaded;
}

TEST(ReadBitAlloc, StoresEveryLineAndReturnsLimit) {
  TempDir dir;
  const Loaded got = load(dir, kSmallTable);
  ASSERT_FALSE(got.run.status.has_value()) << got.run.out;
  EXPECT_EQ(got.run.out, "using bit allocation table alloc_0\n");
  EXPECT_EQ(got.limit, 1);
  // Entry 0 of a row carries the width of the sub-band's allocation code in code_bits. A width of
  // 2 makes codes 1 to 3 selectable, and kSmallTable sets just those.
  EXPECT_EQ(got.table[0][0].code_bits, 2);
  const AllocEntry& e1 = got.table[0][1];
  // A line holds sub-band, code, levels, code bits, grouping and class in that order: "0 1 3 5 1
  // 0" goes to table[0][1] as 3, 5, 1, 0.
  EXPECT_EQ((std::vector<int>{e1.levels, e1.code_bits, e1.grouping, e1.quant_class}), (std::vector<int>{3, 5, 1, 0}));
  const AllocEntry& e3 = got.table[0][3];
  EXPECT_EQ((std::vector<int>{e3.levels, e3.code_bits, e3.grouping, e3.quant_class}),
            (std::vector<int>{65535, 16, 3, 16}));
  // No line names sub-band 1, so its entry keeps the zero it started with.
  EXPECT_EQ(got.table[1][0].code_bits, 0);
}

TEST(ReadBitAlloc, LastLineWithoutLineEndIsStored) {
  TempDir dir;
  // Drops only the final line end, so the last entry runs straight into the end of the file.
  const Loaded got = load(dir, kSmallTable.substr(0, kSmallTable.size() - 1));
  ASSERT_FALSE(got.run.status.has_value()) << got.run.out;
  EXPECT_EQ(got.table[0][3].levels, 65535);
}

TEST(ReadBitAlloc, EmptyAndBlankLinesChangeNothing) {
  TempDir dir;
  // Covers empty lines, a line of blanks and a tab, and a carriage return before the line end. The
  // first line still has to hold the limit; the EmptyFirstLine case below shows an empty one being
  // refused.
  const Loaded got = load(dir, "1\n\n0 0 0 2 0 0\n   \t\n\n0 1 3 5 1 0\n0 2 5 7 1 1\r\n0 3 65535 16 3 16\n\n\n");
  ASSERT_FALSE(got.run.status.has_value()) << got.run.out;
  const Loaded plain = load(dir, kSmallTable);
  // Comparing the whole table also shows an entry stored by mistake in a row or code the text
  // never mentions.
  EXPECT_EQ(std::memcmp(&got.table, &plain.table, sizeof(AllocTable)), 0);
}

// What follows a line's last needed number is not read: more numbers, a
// comment, text stuck to the number.
TEST(ReadBitAlloc, TextAfterTheNeededNumbersIsIgnored) {
  TempDir dir;
  const Loaded plain = load(dir, kSmallTable);
  ASSERT_FALSE(plain.run.status.has_value()) << plain.run.out;
  // The s suffix is needed for the second text: it holds a NUL byte, and a string built from a
  // plain literal would end there and lose what follows.
  for (const std::string& text :
       {"1 2\n0 0 0 2 0 0 0\n0 1 3 5 1 0 x\n0 2 5 7 1 1x\n0 3 65535 16 3 16 # 16 bits\n"s,
        "1x\n0 0 0 2 0 0\t9\n0 1 3 5 1 0\r\n0 2 5 7 1 1 -\n0 3 65535 16 3 16\0 7\n"s}) {
    const Loaded got = load(dir, text);
    ASSERT_FALSE(got.run.status.has_value()) << got.run.out;
    EXPECT_EQ(got.run.out, plain.run.out);
    EXPECT_EQ(std::memcmp(&got.table, &plain.table, sizeof(AllocTable)), 0);
  }
}

// Entries are checked once the whole file is read. Here entry 1 passes through levels 2, which
// would be refused if it stayed, and the width that decides which codes matter comes on the last
// line.
TEST(ReadBitAlloc, LaterLineWinsAndLinesMayComeInAnyOrder) {
  TempDir dir;
  // Entry 1 first holds levels 2 (not usable) and is then set right.
  const Loaded got = load(dir, "1\n0 3 65535 16 3 16\n0 1 2 5 1 0\n0 2 5 7 1 1\n0 1 9 10 1 3\n0 0 0 2 0 0\n");
  ASSERT_FALSE(got.run.status.has_value()) << got.run.out;
  EXPECT_EQ(got.table[0][1].levels, 9);
  EXPECT_EQ(got.table[0][1].quant_class, 3);
}

// A width w makes codes 1 to (1 << w) - 1 selectable. Sub-band 0 has width 1 and so only code 1;
// sub-band 1 has width 0 and no code at all, so its class of 99 passes.
TEST(ReadBitAlloc, EntriesNoCodeCanSelectAreNotChecked) {
  TempDir dir;
  // Width 1 selects code 1 only; codes 2 and 15 and a row without width may hold anything.
  const Loaded got = load(dir, "2\n0 0 0 1 0 0\n0 1 3 5 1 0\n0 2 -5 99 7 -1\n0 15 0 0 0 0\n1 0 0 0 0 0\n1 4 1 1 1 99\n");
  ASSERT_FALSE(got.run.status.has_value()) << got.run.out;
  // The unchecked value is stored as read, not dropped or reset.
  EXPECT_EQ(got.table[0][2].code_bits, 99);
}

TEST(ReadBitAlloc, LineOf79CharactersWithLineEndIsAccepted) {
  TempDir dir;
  std::string line = "0 3 65535 16 3 16";
  // The entry takes 17 characters; 61 blanks bring it to 78 and the line end makes 79. One
  // character more is refused, as the LineOf80Characters case shows.
  line += std::string(78 - line.size(), ' ') + "\n";
  ASSERT_EQ(line.size(), 79u);
  const Loaded got = load(dir, kSmallTable + line);
  EXPECT_FALSE(got.run.status.has_value()) << got.run.out;
  // The last line may use all 79 characters when it has no line end.
  const Loaded last = load(dir, kSmallTable + line.substr(0, 78) + " ");
  EXPECT_FALSE(last.run.status.has_value()) << last.run.out;
}

TEST(ReadBitAlloc, NumbersOutsideOneToThreeReadAlloc0) {
  TempDir dir;
  // Only alloc_0 exists in the folder, so a number turned into a file name of its own, such as
  // alloc_4, would end in a missing file and other output.
  for (const std::int32_t number : {0, -1, 4, 7}) {
    const Loaded got = load(dir, kSmallTable, number);
    EXPECT_EQ(got.run.out, "using bit allocation table alloc_0\n") << number;
  }
}

TEST(ReadBitAlloc, MissingFileEndsWithStatusOne) {
  TempDir dir;
  TablesVariable set(dir.path.string());
  AllocTable table{};
  const Outcome run = capture([&] { read_bit_alloc(2, table); });
  EXPECT_EQ(run.status, 1);
  // This goes to standard output while OpenTable's own lines go to standard error. The "using bit
  // allocation table" line is absent because it is printed only once the file is open.
  EXPECT_EQ(run.out, "Please check bit allocation table alloc_2\n");
  EXPECT_EQ(run.err, "OpenTable: could not find " + dir.file("alloc_2") + "\nCheck MPEGTABLES directory '" +
                         dir.path.string() + "'\n");
}

// A folder (as a FIFO or a device) is not a table file: refused before reading.
TEST(ReadBitAlloc, FolderInsteadOfAFileIsRefused) {
  TempDir dir;
  std::filesystem::create_directory(dir.path / "alloc_1");
  TablesVariable set(dir.path.string());
  AllocTable table{};
  const Outcome run = capture([&] { read_bit_alloc(1, table); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Please check bit allocation table alloc_1\n");
  // The path exists, so the message states the reason and leaves out the hint about MPEGTABLES
  // that a missing file gets.
  EXPECT_EQ(run.err, "OpenTable: " + dir.file("alloc_1") + " is not a regular file\n");
}

struct BadTable {
  // Becomes the last part of the test's name through the generator lambda, so it must be unique in
  // the list and made of characters that GoogleTest accepts in names.
  const char* name;
  std::string text;
  // Counted from 1, the limit line included. For a bad entry it is the line that last set it; for
  // an entry never set it is the line of its row's entry 0.
  int line;
  std::string reason;
};

class MalformedTable : public ::testing::TestWithParam<BadTable> {};

TEST_P(MalformedTable, IsRefusedNamingFileAndLine) {
  const BadTable& c = GetParam();
  TempDir dir;
  const Loaded got = load(dir, c.text);
  EXPECT_EQ(got.run.status, 1);
  // The file is announced before its contents are read, so a refused table prints both lines, and
  // both go to standard output.
  EXPECT_EQ(got.run.out, "using bit allocation table alloc_0\nBit allocation table " + dir.file("alloc_0") +
                             ", line " + std::to_string(c.line) + ": " + c.reason + "\n");
}

const std::string kRow0 = "0 0 0 2 0 0\n0 1 3 5 1 0\n0 2 5 7 1 1\n0 3 65535 16 3 16\n";

INSTANTIATE_TEST_SUITE_P(
    Tables, MalformedTable,
    ::testing::Values(
        BadTable{"EmptyFile", "", 1, "no sub-band limit"},
        BadTable{"EmptyFirstLine", "\n" + kRow0, 1, "no sub-band limit"},
        BadTable{"FirstLineNotANumber", "x\n" + kRow0, 1, "not a number"},
        BadTable{"LimitZero", "0\n" + kRow0, 1, "sub-band limit 0 not 1..32"},
        BadTable{"Limit33", "33\n" + kRow0, 1, "sub-band limit 33 not 1..32"},
        BadTable{"LimitHuge", "99999999999999999999999999\n", 1, "number out of range"},
        BadTable{"FiveNumbers", "1\n" + kRow0 + "0 1 3 5 1\n", 6, "fewer than six numbers"},
        BadTable{"LoneSign", "1\n0 0 0 - 2 0 0\n", 2, "not a number"},
        // Text stuck to a number that another must follow: the next is not read.
        BadTable{"JunkInNumber", "1\n0 0 0 2x 0 0\n", 2, "not a number"},
        BadTable{"CommentLine", "1\n# sub-band 0\n" + kRow0, 2, "not a number"},
        BadTable{"NulByte", "1\n0 0 0 2\0 0 0\n"s, 2, "not a number"},
        BadTable{"BinaryJunk", "1\n\xff\xfe\x01\x80\n", 2, "not a number"},
        BadTable{"NumberAboveInt32", "1\n0 1 2147483648 5 1 0\n", 2, "number out of range"},
        BadTable{"NumberBelowInt32", "1\n0 1 -2147483649 5 1 0\n", 2, "number out of range"},
        BadTable{"SubBand32", "1\n" + kRow0 + "32 0 0 2 0 0\n", 6, "sub-band 32 not 0..31"},
        BadTable{"SubBandNegative", "1\n-1 0 0 2 0 0\n", 2, "sub-band -1 not 0..31"},
        BadTable{"Code16", "1\n0 16 3 5 1 0\n", 2, "allocation code 16 not 0..15"},
        BadTable{"LineOf80Characters", "1\n0 0 0 2 0 0" + std::string(68, ' ') + "\n", 2, "line too long"},
        BadTable{"LastLineOf80Characters", "1\n" + kRow0 + std::string(80, ' '), 6, "line too long"},
        BadTable{"Width5", "1\n0 0 0 5 0 0\n", 2, "allocation code width 5 not 0..4"},
        BadTable{"WidthNegative", "1\n" + kRow0 + "3 0 0 -1 0 0\n", 6, "allocation code width -1 not 0..4"},
        // Unset selectable entries are named at their row's entry 0.
        BadTable{"SelectableEntryMissing", "1\n0 1 3 5 1 0\n0 3 9 10 1 3\n0 0 0 2 0 0\n", 4,
                 "allocation code 2 of sub-band 0 not set"},
        BadTable{"WholeRowMissing", "1\n5 0 0 3 0 0\n", 2, "allocation code 1 of sub-band 5 not set"},
        BadTable{"LevelsBelow3", "1\n0 0 0 2 0 0\n0 1 3 5 1 0\n0 2 2 7 1 1\n0 3 65535 16 3 16\n", 4,
                 "levels 2 below 3"},
        BadTable{"CodeBits17", "1\n0 0 0 2 0 0\n0 1 3 5 1 0\n0 2 5 7 1 1\n0 3 65535 17 3 16\n", 5,
                 "code bits 17 not 0..16"},
        BadTable{"CodeBitsNegative", "1\n0 0 0 2 0 0\n0 1 3 -5 1 0\n0 2 5 7 1 1\n0 3 65535 16 3 16\n", 3,
                 "code bits -5 not 0..16"},
        BadTable{"Class17", "1\n0 0 0 2 0 0\n0 1 3 5 1 17\n0 2 5 7 1 1\n0 3 65535 16 3 16\n", 3,
                 "quantization class 17 not 0..16"},
        BadTable{"ClassNegative", "1\n" + kRow0 + "0 2 5 7 1 -1\n", 6, "quantization class -1 not 0..16"}),
    [](const ::testing::TestParamInfo<BadTable>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Table choice

TEST(AllocTableNumber, EveryRowOfTheRuleAtEveryFrequency) {
  struct Row {
    std::vector<std::int32_t> rates;  // bitrates per channel of the row, its ends included
    // Expected table numbers at 48, 44.1 and 32 kHz. The function takes whole kHz, so 44.1 is
    // passed as 44.
    std::int32_t at48, at44, at32;
  };
  // Neighbouring rows meet without a gap, at 48/49, 55/56, 80/81 and 95/96, so a boundary moved by
  // one in the rule fails here.
  const std::vector<Row> rows = {
      {{0, 1, 32, 48}, 2, 2, 3},        {{49, 52, 55}, 3, 3, 3}, {{56, 64, 80}, 0, 0, 0},
      {{81, 88, 95}, 0, 3, 3},          {{96, 192, 448}, 0, 1, 1},
  };
  for (const Row& row : rows)
    for (const std::int32_t r : row.rates) {
      EXPECT_EQ(alloc_table_number(r, 48), row.at48) << r;
      EXPECT_EQ(alloc_table_number(r, 44), row.at44) << r;
      EXPECT_EQ(alloc_table_number(r, 0), row.at44) << r;  // the reserved frequency index
      EXPECT_EQ(alloc_table_number(r, 32), row.at32) << r;
    }
}

struct ChoiceCase {
  const char* name;
  // The bit rate is given as a header index and shared among the channels before the rule applies.
  // Stereo112At48Uses0 has index 7, 112 kbit/s in Layer II; two channels get 56 each, the lowest
  // rate that selects table 0.
  std::int32_t layer, bitrate_index, sampling_frequency, channels;
  std::int32_t table, limit;
};

class PickTable : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PickTable, LoadsTheTableTheFrameSelects) {
  const ChoiceCase& c = GetParam();
  TablesVariable tables(tables_dir());
  FrameHeader header;
  header.layer = c.layer;
  header.bitrate_index = c.bitrate_index;
  header.sampling_frequency = c.sampling_frequency;
  FrameSetup setup{header, {}};
  setup.channels = c.channels;
  std::int32_t limit = -1;
  const Outcome run = capture([&] { limit = pick_table(setup); });
  ASSERT_FALSE(run.status.has_value()) << run.out << run.err;
  EXPECT_EQ(run.out, "using bit allocation table alloc_" + std::to_string(c.table) + "\n");
  EXPECT_EQ(setup.table_number, c.table);
  EXPECT_EQ(limit, c.limit);
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(setup.alloc, nullptr);
  // Sub-band 0 has a non-zero code width in each supplied table, so a zero here would mean a table
  // that was allocated but not filled.
  EXPECT_NE((*setup.alloc)[0][0].code_bits, 0);
}

// Sampling frequency index: 0 is 44.1 kHz, 1 is 48 kHz, 2 is 32 kHz, 3 reserved.
INSTANTIATE_TEST_SUITE_P(
    Tables, PickTable,
    ::testing::Values(ChoiceCase{"Stereo192At44Uses1", 2, 10, 0, 2, 1, 30},
                      ChoiceCase{"Stereo192At48Uses0", 2, 10, 1, 2, 0, 27},
                      ChoiceCase{"Stereo192At32Uses1", 2, 10, 2, 2, 1, 30},
                      ChoiceCase{"Stereo64At48Uses2", 2, 4, 1, 2, 2, 8},
                      ChoiceCase{"Stereo64At32Uses3", 2, 4, 2, 2, 3, 12},
                      ChoiceCase{"Mono64At44Uses0", 2, 4, 0, 1, 0, 27},
                      ChoiceCase{"Mono80At32Uses0", 2, 5, 2, 1, 0, 27},
                      ChoiceCase{"Mono96At44Uses1", 2, 6, 0, 1, 1, 30},
                      ChoiceCase{"Mono48At44Uses2", 2, 2, 0, 1, 2, 8},
                      ChoiceCase{"Stereo112At48Uses0", 2, 7, 1, 2, 0, 27},
                      ChoiceCase{"ReservedFrequencyActsLike44", 2, 10, 3, 2, 1, 30},
                      ChoiceCase{"FreeFormatAt44Uses2", 2, 0, 0, 2, 2, 8},
                      ChoiceCase{"FreeFormatAt32Uses3", 2, 0, 2, 1, 3, 12},
                      // No column for index 15 and no row for layer 4: taken as free format.
                      ChoiceCase{"BitrateIndex15IsFreeFormat", 2, 15, 0, 2, 2, 8},
                      ChoiceCase{"Layer4IsFreeFormat", 4, 10, 2, 2, 3, 12}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST(PickTable, ReloadsOnlyWhenTheChoiceChanges) {
  TablesVariable tables(tables_dir());
  FrameHeader header;
  header.layer = 2;
  // The loop below changes only header and expects pick_table to follow it, so the test relies on
  // setup referring to this object instead of holding a copy.
  FrameSetup setup{header, {}};
  setup.channels = 2;
  struct Frame {
    std::int32_t bitrate_index, sampling_frequency;
    std::int32_t limit;
  };
  // 192 and 224 kbit/s at 44.1 kHz share table 1; 64 kbit/s needs table 2.
  const std::vector<Frame> frames = {{10, 0, 30}, {11, 0, 30}, {10, 0, 30}, {4, 0, 8},
                                     {4, 0, 8},   {10, 0, 30}, {10, 1, 27}};
  std::string expected;
  for (const Frame& frame : frames) {
    header.bitrate_index = frame.bitrate_index;
    header.sampling_frequency = frame.sampling_frequency;
    // Kept only to be compared by address; after a reload it may point to a table that no longer
    // exists, so it must not be dereferenced.
    const AllocTable* before = setup.alloc.get();
    const int table_before = setup.table_number;
    // The limit is stored back into setup, as a frame that keeps its table has no file read from
    // which to take it again.
    const Outcome run = capture([&] { setup.sub_band_limit = pick_table(setup); });
    EXPECT_EQ(setup.sub_band_limit, frame.limit);
    // An unchanged number must mean no output and the very same table object; a changed one must
    // announce exactly one load.
    if (setup.table_number == table_before) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(setup.alloc.get(), before);
    } else {
      EXPECT_EQ(run.out, "using bit allocation table alloc_" + std::to_string(setup.table_number) + "\n");
    }
    expected += run.out;
  }
  // Seven frames give four loads. Table 1 is read again after table 2, so a table that was
  // replaced is not kept for later use.
  EXPECT_EQ(expected,
            "using bit allocation table alloc_1\nusing bit allocation table alloc_2\n"
            "using bit allocation table alloc_1\nusing bit allocation table alloc_0\n");
}

TEST(PickTable, KeepsTheLimitOfAnotherLayerWhenTheTableStays) {
  TablesVariable tables(tables_dir());
  FrameHeader header;
  header.layer = 2;
  header.bitrate_index = 10;
  FrameSetup setup{header, {}};
  setup.channels = 2;
  // Captured only to keep the loading message out of the test's output; the result is checked
  // through setup.
  capture([&] { hdr_to_frps(setup); });
  ASSERT_EQ(setup.sub_band_limit, 30);
  header.layer = 1;
  hdr_to_frps(setup);
  EXPECT_EQ(setup.sub_band_limit, 32);
  header.layer = 2;
  const Outcome run = capture([&] { hdr_to_frps(setup); });
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(setup.sub_band_limit, 32);
  EXPECT_EQ(setup.table_number, 1);
}

// ---------------------------------------------------------------------------
// The supplied tables

// Table 3-B.4: steps, bits per codeword and grouping of each class.
struct QuantClass {
  // For a grouped class, bits is the size of one codeword for three samples: 3 steps give 27
  // combinations, which fit in 5 bits. Otherwise it is the size for a single sample: 7 steps need
  // 3 bits.
  int steps, bits;
  bool grouped;
};
// Indexed by an entry's quant_class, so the order is part of the data and the 17 elements match
// the permitted range 0..16.
const std::vector<QuantClass> kClasses = {
    {3, 5, true},        {5, 7, true},       {7, 3, false},      {9, 10, true},      {15, 4, false},
    {31, 5, false},      {63, 6, false},     {127, 7, false},    {255, 8, false},    {511, 9, false},
    {1023, 10, false},   {2047, 11, false},  {4095, 12, false},  {8191, 13, false},  {16383, 14, false},
    {32767, 15, false},  {65535, 16, false},
};

struct SuppliedTable {
  std::int32_t number, limit;
  // One digit per sub-band, so its length must equal limit; the test indexes it with each sub-band
  // below the limit.
  std::string widths;  // nbal of each sub-band below the limit (Tables 3-B.2a to 3-B.2d)
  int top_steps_of_sub_band_0;
};

TEST(SuppliedTables, LimitsWidthsAndEverySelectableEntry) {
  TablesVariable tables(tables_dir());
  const std::vector<SuppliedTable> supplied = {
      {0, 27, "444444444443333333333332222", 65535},
      {1, 30, "444444444443333333333332222222", 65535},
      {2, 8, "44333333", 32767},
      {3, 12, "443333333333", 32767},
  };
  for (const SuppliedTable& s : supplied) {
    SCOPED_TRACE("alloc_" + std::to_string(s.number));
    AllocTable table{};
    std::int32_t limit = 0;
    const Outcome run = capture([&] { limit = read_bit_alloc(s.number, table); });
    ASSERT_FALSE(run.status.has_value()) << run.out;
    EXPECT_EQ(limit, s.limit);
    for (int sb = 0; sb < 32; ++sb) {
      const int width = table[sb][0].code_bits;
      // Rows from the limit up to sub-band 31 must have width 0, which makes the loop below demand
      // that they are empty.
      EXPECT_EQ(width, sb < s.limit ? s.widths[sb] - '0' : 0) << "sub-band " << sb;
      int previous_steps = 0;
      for (int code = 1; code < 16; ++code) {
        const AllocEntry& e = table[sb][code];
        // With width 2, codes 1 to 3 are compared with their class and 4 to 15 must be empty. With
        // width 4, 1 << 4 is 16 and no code is skipped.
        if (code >= (1 << width)) {
          // The OR of the four fields is zero only when each of them is zero, so one comparison
          // covers the entry.
          EXPECT_EQ(e.levels | e.code_bits | e.grouping | e.quant_class, 0) << sb << "/" << code;
          continue;
        }
        // These two assertions guard the index into kClasses; a failure ends the whole test,
        // including the tables still to come.
        ASSERT_GE(e.quant_class, 0);
        ASSERT_LE(e.quant_class, 16);
        const QuantClass& q = kClasses[e.quant_class];
        EXPECT_EQ(e.levels, q.steps) << sb << "/" << code;
        EXPECT_EQ(e.code_bits, q.bits) << sb << "/" << code;
        // A grouping of 3 stands for three separate codewords, so it must occur exactly where the
        // class is not grouped.
        EXPECT_EQ(e.grouping == 3, !q.grouped) << sb << "/" << code;
        // Within a row a higher code must mean more steps; starting from 0, this also rules out
        // two codes with the same number of steps.
        EXPECT_GT(e.levels, previous_steps) << sb << "/" << code;
        previous_steps = e.levels;
      }
    }
    // Sub-band 0 has width 4 in all four tables, so code 15 is its highest selectable entry.
    EXPECT_EQ(table[0][15].levels, s.top_steps_of_sub_band_0);
  }
}

TEST(SuppliedTables, WindowIsSymmetricInSixteenthBitSteps) {
  TablesVariable tables(tables_dir());
  SynthesisWindow window{};
  const Outcome run = capture([&] { read_syn_window(window); });
  ASSERT_FALSE(run.status.has_value()) << run.out;
  // Index 0 would pair with 512, past the end of the window, so it is checked alone and the loop
  // starts at 1.
  EXPECT_EQ(window[0], 0.0);
  for (int i = 1; i < 512; ++i) {
    // Coefficients at multiples of 64 mirror with the same sign, the others with the opposite one:
    // D[448] equals D[64], but D[511] equals -D[1].
    const double mirrored = i % 64 == 0 ? window[i] : -window[i];
    EXPECT_EQ(window[512 - i], mirrored) << "D[" << 512 - i << "] against D[" << i << "]";
  }
  for (int i = 0; i < 512; ++i) {
    // Multiples of 2^-16 rounded to nine decimals.
    const double steps = window[i] * 65536.0;
    // Rounding to nine decimals shifts a value by at most 5e-10, which is about 3.3e-5 after
    // multiplying by 65536, so 1e-4 leaves room for that and little more.
    EXPECT_LT(std::fabs(steps - std::round(steps)), 1e-4) << "D[" << i << "]";
  }
  // The largest coefficient of the standard's window, at its centre.
  EXPECT_EQ(window[256], 1.144989014);
}

}  // namespace
