// Table files: finding them in the table folder, reading a Layer II bit
// allocation table (ISO/IEC 11172-3, Tables 3-B.2a to 3-B.2d) and choosing
// the table a frame needs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common.h"

namespace {

constexpr const char* table_variable = "MPEGTABLES";
constexpr const char* local_tables = "tables";

// Characters of a table file line, its line end included.
constexpr std::size_t line_limit = 79;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::string table_path(const std::string& name) {
  const char* folder = std::getenv(table_variable);
  return std::string(folder != nullptr ? folder : local_tables) + "/" + name;
}

enum class LineRead { line, end, too_long, error };

// Reads one line, its line end dropped. Byte by byte, so that NUL bytes are
// kept as the junk they are instead of ending the line early.
LineRead read_line(std::FILE* file, std::string& text) {
  text.clear();
  std::size_t length = 0;
  for (;;) {
    const int ch = std::getc(file);
    if (ch == EOF) {
      if (std::ferror(file) != 0) return LineRead::error;
      return length == 0 ? LineRead::end : LineRead::line;
    }
    if (++length > line_limit) return LineRead::too_long;
    if (ch == '\n') return LineRead::line;
    text.push_back(static_cast<char>(ch));
  }
}

bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f'; }

// The first `wanted` decimal integers of a line, each after optional blanks
// and a sign, as "%d" reads them; whatever follows the last of them is not
// looked at (a comment, more numbers), as in a line read by that format.
struct Numbers {
  std::array<std::int32_t, 6> value{};
  int count = 0;
  const char* fault = nullptr;  // why the line does not begin with `wanted` integers
};

Numbers parse_numbers(const std::string& text, int wanted) {
  Numbers numbers;
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (numbers.count < wanted) {
    while (i < size && blank(text[i])) ++i;
    if (i == size) break;
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    std::int64_t value = 0;
    std::size_t digits = 0;
    // Digits beyond any 32-bit value stop adding up, so nothing overflows.
    for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
      if (value < std::int64_t{1} << 40) value = value * 10 + (text[i] - '0');
    // Text stuck to a number that another must follow leaves that one unread.
    const bool last = numbers.count + 1 == wanted;
    if (digits == 0 || (!last && i < size && !blank(text[i]))) {
      numbers.fault = "not a number";
      return numbers;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) {
      numbers.fault = "number out of range";
      return numbers;
    }
    numbers.value[numbers.count++] = static_cast<std::int32_t>(value);
  }
  if (numbers.count < wanted) numbers.fault = wanted == 1 ? "no sub-band limit" : "fewer than six numbers";
  return numbers;
}

// The first fault found in a table file: its line and why.
struct TableFault {
  int line = 0;
  std::string reason;
  bool found = false;

  bool operator()(int at, const std::string& why) {
    if (!found) {
      line = at;
      reason = why;
      found = true;
    }
    return false;
  }
};

// Entries that an allocation code of its row's width can select must describe
// a quantizer that the sample decoding can use.
bool check_entries(const AllocTable& table, const std::array<std::array<int, 16>, 32>& set_line,
                   TableFault& fault) {
  for (int sb = 0; sb < 32; ++sb) {
    const int width = table[sb][0].code_bits;
    if (width < 0 || width > 4)
      return fault(set_line[sb][0], "allocation code width " + std::to_string(width) + " not 0..4");
    for (int code = 1; code < (1 << width); ++code) {
      const AllocEntry& entry = table[sb][code];
      const int line = set_line[sb][code];
      if (line == 0)
        return fault(set_line[sb][0], "allocation code " + std::to_string(code) + " of sub-band " +
                                          std::to_string(sb) + " not set");
      if (entry.levels < 3) return fault(line, "levels " + std::to_string(entry.levels) + " below 3");
      if (entry.code_bits < 0 || entry.code_bits > 16)
        return fault(line, "code bits " + std::to_string(entry.code_bits) + " not 0..16");
      if (entry.quant_class < 0 || entry.quant_class > 16)
        return fault(line, "quantization class " + std::to_string(entry.quant_class) + " not 0..16");
    }
  }
  return true;
}

// Reads an allocation table file into `table`; false at its first fault. The
// lines are checked as they are read, the entries once the file is read.
bool parse_table(std::FILE* file, AllocTable& table, std::int32_t& limit, TableFault& fault) {
  // set_line[sb][code]: the line that last set the entry, 0 for none.
  std::array<std::array<int, 16>, 32> set_line{};
  std::string text;
  int line = 0;
  limit = 0;
  for (;;) {
    const LineRead got = read_line(file, text);
    ++line;
    if (got == LineRead::error) return fault(line, "read error");
    if (got == LineRead::too_long) return fault(line, "line too long");
    if (got == LineRead::end) {
      if (line == 1) return fault(line, "no sub-band limit");
      break;
    }
    if (line == 1) {
      const Numbers first = parse_numbers(text, 1);
      if (first.fault != nullptr) return fault(line, first.fault);
      limit = first.value[0];
      if (limit < 1 || limit > 32) return fault(line, "sub-band limit " + std::to_string(limit) + " not 1..32");
      continue;
    }
    if (std::all_of(text.begin(), text.end(), blank)) continue;
    const Numbers data = parse_numbers(text, 6);
    if (data.fault != nullptr) return fault(line, data.fault);
    const auto [sb, code, levels, code_bits, grouping, quant_class] = data.value;
    if (sb < 0 || sb > 31) return fault(line, "sub-band " + std::to_string(sb) + " not 0..31");
    if (code < 0 || code > 15) return fault(line, "allocation code " + std::to_string(code) + " not 0..15");
    table[sb][code] = AllocEntry{levels, code_bits, grouping, quant_class};
    set_line[sb][code] = line;
  }
  return check_entries(table, set_line, fault);
}

std::string table_name(std::int32_t number) {
  std::string name = "alloc_0";
  if (number >= 1 && number <= 3) name.back() = static_cast<char>('0' + number);
  return name;
}

}  // namespace

TableOpen open_table_file(const std::string& path) {
  // Opened without waiting, so that a FIFO in the table folder cannot block
  // the run, and looked at through the descriptor that will be read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {nullptr, false};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return {nullptr, true};
  }
  const int flags = fcntl(fd, F_GETFL);
  std::FILE* file = flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ? nullptr : fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return {file, false};
}

std::FILE* OpenTableFile(const std::string& name) {
  const std::string path = table_path(name);
  const TableOpen opened = open_table_file(path);
  std::FILE* file = opened.file;
  if (opened.not_regular) {
    console_release();
    std::fprintf(stderr, "OpenTable: %s is not a regular file\n", path.c_str());
  } else if (file == nullptr) {
    console_release();
    std::fprintf(stderr, "OpenTable: could not find %s\n", path.c_str());
    if (const char* folder = std::getenv(table_variable); folder != nullptr)
      std::fprintf(stderr, "Check %s directory '%s'\n", table_variable, folder);
    else
      std::fprintf(stderr, "Check local directory './%s' or setenv %s\n", local_tables, table_variable);
  }
  return file;
}

std::string table_file_path(const std::string& name) { return table_path(name); }

std::string table_file_named_by(const std::string& name) {
  for (const char* table : {"alloc_0", "alloc_1", "alloc_2", "alloc_3", "dewindow"})
    if (const std::string path = table_path(table); same_file(path, name)) return path;
  return "";
}

// Any fault ends the process with the file and line named.
std::int32_t read_bit_alloc(std::int32_t number, AllocTable& table) {
  const std::string name = table_name(number);
  const std::string path = table_path(name);
  const File file(OpenTableFile(name), std::fclose);
  if (!file) {
    std::printf("Please check bit allocation table %s\n", name.c_str());
    end_process(1);
  }
  console_release_for_stdout();
  std::printf("using bit allocation table %s\n", name.c_str());
  TableFault fault;
  std::int32_t limit = 0;
  if (!parse_table(file.get(), table, limit, fault)) {
    std::printf("Bit allocation table %s, line %d: %s\n", path.c_str(), fault.line, fault.reason.c_str());
    end_process(1);
  }
  return limit;
}

bool read_bit_alloc_quietly(std::int32_t number, AllocTable& table, std::int32_t& limit) {
  const File file(open_table_file(table_path(table_name(number))).file, std::fclose);
  if (!file) return false;
  TableFault fault;
  return parse_table(file.get(), table, limit, fault);
}

std::int32_t alloc_table_number(std::int32_t rate_per_channel, std::int32_t khz) {
  const std::int32_t r = rate_per_channel;
  if ((khz == 48 && r >= 56) || (r >= 56 && r <= 80)) return 0;
  if (khz != 48 && r >= 96) return 1;
  if (khz != 32 && r <= 48) return 2;
  return 3;
}

// A layer outside 1..3 or the bitrate index 15 has no entry in `bitrate`;
// such a frame counts as free format (r = 0).
std::int32_t table_number_for(const FrameSetup& setup) {
  const FrameHeader& header = setup.header;
  const bool rate_known =
      header.layer >= 1 && header.layer <= 3 && header.bitrate_index >= 0 && header.bitrate_index <= 14;
  const std::int32_t rate = rate_known ? bitrate[header.layer - 1][header.bitrate_index] : 0;
  const std::int32_t r = rate / std::max<std::int32_t>(setup.channels, 1);
  const bool freq_known = header.sampling_frequency >= 0 && header.sampling_frequency <= 3;
  const auto khz = static_cast<std::int32_t>(freq_known ? s_freq[header.sampling_frequency] : 0.0);
  return alloc_table_number(r, khz);
}

std::int32_t pick_table(FrameSetup& setup) {
  const std::int32_t number = table_number_for(setup);
  if (number == setup.table_number) return setup.sub_band_limit;
  if (setup.table_number >= 0) mem_free(setup.alloc);
  setup.alloc = mem_alloc<AllocTable>("alloc");
  setup.table_number = number;
  return read_bit_alloc(number, *setup.alloc);
}
