// Installed front of a program that reads the table files: it runs the real
// program from its place under the install prefix and, when the user has
// named no table folder, points MPEGTABLES at the installed one. The program
// itself only knows MPEGTABLES and ./tables, which keep their meaning: a set
// variable (even an empty one) or a ./tables folder is left to the program.
//
// Built once per program with LAUNCH_PROGRAM (the program's name),
// LAUNCH_TARGET (the real program) and LAUNCH_TABLES (the installed table
// folder); the last two are relative to the launcher's own folder unless they
// are absolute, so that a relocated install still finds its parts.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr const char* program_name = LAUNCH_PROGRAM;
constexpr const char* target_path = LAUNCH_TARGET;
constexpr const char* tables_path = LAUNCH_TABLES;
constexpr const char* table_variable = "MPEGTABLES";

// The folder of the running launcher, links resolved. Without /proc the
// name it was started under is resolved as a shell would have found it.
std::optional<fs::path> own_folder(const char* argv0) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error && self.is_absolute()) return self.parent_path();
  if (argv0 == nullptr || *argv0 == '\0') return std::nullopt;
  const std::string_view started_as = argv0;
  if (started_as.find('/') != std::string_view::npos) {
    const fs::path found = fs::canonical(started_as, error);
    if (!error) return found.parent_path();
    return std::nullopt;
  }
  const char* search = std::getenv("PATH");
  std::string_view folders = search != nullptr ? search : "";
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / started_as;
    if (access(candidate.c_str(), X_OK) == 0) {
      const fs::path found = fs::canonical(candidate, error);
      if (!error) return found.parent_path();
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> installed(const char* path, const std::optional<fs::path>& folder) {
  const fs::path p = path;
  if (p.is_absolute()) return p.lexically_normal();
  if (!folder) return std::nullopt;
  return (*folder / p).lexically_normal();
}

// What the program would take for its table folder when MPEGTABLES is unset.
bool local_tables_folder() {
  struct stat info {};
  return stat("tables", &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int main(int, char** argv) {
  const std::optional<fs::path> folder = own_folder(argv[0]);
  const std::optional<fs::path> target = installed(target_path, folder);
  if (!target) {
    std::fprintf(stderr, "%s: cannot find the folder this command is installed in\n", program_name);
    return 127;
  }
  if (std::getenv(table_variable) == nullptr && !local_tables_folder()) {
    if (const std::optional<fs::path> tables = installed(tables_path, folder))
      setenv(table_variable, tables->c_str(), 1);
  }
  // argv goes on unchanged, so the program names itself as it was started.
  execv(target->c_str(), argv);
  const int failure = errno;
  std::fprintf(stderr, "%s: cannot run %s: %s\n", program_name, target->c_str(), std::strerror(failure));
  return failure == ENOENT ? 127 : 126;
}
