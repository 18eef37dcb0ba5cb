// The installed tree: `cmake --install` of this build into a fresh prefix,
// the installed commands run from other folders, and the manual pages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string kTune = std::string(SOURCE_DIR) + "/samples/tune.mp2";
const std::vector<std::string> kTableFiles = {"alloc_0", "alloc_1", "alloc_2", "alloc_3", "dewindow"};
const std::vector<std::string> kManualPages = {"musicout.1", "mpeginspect.1", "mpegref.1", "pcmcmp.1", "mkstream.1"};

// Installs this build into `prefix`.
RunResult install_into(const fs::path& prefix) {
  RunOptions options;
  options.env["DESTDIR"] = std::nullopt;
  return run(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", prefix.string()}, options);
}

// Options of a run from `cwd` with MPEGTABLES unset, as for a user who has
// only installed the programs.
RunOptions plain_user(const fs::path& cwd) {
  RunOptions options;
  options.cwd = cwd.string();
  options.env["MPEGTABLES"] = std::nullopt;
  return options;
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult r = install_into(prefix());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  fs::path prefix() const { return root.path / "prefix"; }
  std::string command(const std::string& name) const { return (prefix() / "bin" / name).string(); }

  TempDir root;       // holds the prefix
  TempDir elsewhere;  // a folder with no tables in it
};

TEST_F(Installed, PutsCommandsTablesAndManualPagesUnderThePrefix) {
  for (const std::string name : {"musicout", "mpeginspect", "mpegref", "pcmcmp"})
    EXPECT_EQ(access(command(name).c_str(), X_OK), 0) << name;
  for (const std::string name : {"musicout", "mpeginspect", "mpegref"})
    EXPECT_EQ(access((prefix() / "libexec/musicout" / name).c_str(), X_OK), 0) << name;
  for (const std::string& name : kTableFiles)
    EXPECT_EQ(read_file((prefix() / "share/musicout/tables" / name).string()), read_file(tables_dir() + "/" + name))
        << name;
  for (const std::string& page : kManualPages)
    EXPECT_EQ(read_file((prefix() / "share/man/man1" / page).string()),
              read_file(std::string(SOURCE_DIR) + "/doc/" + page))
        << page;
}

// Run from a folder without tables and with MPEGTABLES unset, the installed
// decoder prints and writes exactly what the build's decoder does with the
// source tables.
TEST_F(Installed, DecoderRunFromAnotherFolderMatchesTheBuildTreeDecoder) {
  TempDir reference;
  RunOptions with_tables;
  with_tables.cwd = reference.path.string();
  with_tables.env["MPEGTABLES"] = tables_dir();
  const RunResult expected = run(musicout_bin(), {kTune, "out.pcm"}, with_tables, std::string("musicout"));
  ASSERT_EQ(expected.status, 0) << expected.out << expected.err;

  const RunResult r = run(command("musicout"), {kTune, "out.pcm"}, plain_user(elsewhere.path), std::string("musicout"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("using bit allocation table alloc_0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.err, expected.err);
  const auto pcm = read_file(elsewhere.file("out.pcm"));
  EXPECT_EQ(pcm.size(), 230u * 1152 * 2 * 2);
  EXPECT_TRUE(pcm == read_file(reference.file("out.pcm")));
}

TEST_F(Installed, InspectorRunFromAnotherFolderFindsTheInstalledTables) {
  RunOptions with_tables;
  with_tables.env["MPEGTABLES"] = tables_dir();
  const RunResult expected = run(MPEGINSPECT_BIN, {"-s", kTune}, with_tables, std::string("mpeginspect"));
  ASSERT_EQ(expected.status, 0) << expected.out << expected.err;

  const RunResult r = run(command("mpeginspect"), {"-s", kTune}, plain_user(elsewhere.path), std::string("mpeginspect"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("using bit allocation table alloc_0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("layer II frames: 230\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out, expected.out);
}

// The installed mpegref finds the installed tables from anywhere and writes
// what the build's one writes; the installed pcmcmp runs it for --decode-with.
TEST_F(Installed, ReferenceAndKitRunFromAnotherFolder) {
  RunOptions with_tables;
  with_tables.env["MPEGTABLES"] = tables_dir();
  TempDir reference;
  ASSERT_EQ(run(MPEGREF_BIN, {kTune, reference.file("ref.f32")}, with_tables).status, 0);
  const RunResult r = run(command("mpegref"), {kTune, "ref.f32"}, plain_user(elsewhere.path));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(read_file(elsewhere.file("ref.f32")) == read_file(reference.file("ref.f32")));

  // No mpegref on PATH: pcmcmp must take the one beside it.
  RunOptions options = plain_user(elsewhere.path);
  options.env["PATH"] = "/usr/bin:/bin";
  const RunResult kit = run(command("pcmcmp"),
                            {"--format-a", "f32le", "--decode-with", command("mpegref") + " {in} {out} >/dev/null", kTune},
                            options);
  EXPECT_EQ(kit.status, 0) << kit.out << kit.err;
  EXPECT_NE(kit.out.find(kTune + ": max "), std::string::npos) << kit.out;
  EXPECT_NE(kit.out.find("summary: 1 streams, 1 pass, 0 fail (required: full accuracy)\n"), std::string::npos)
      << kit.out;

  // The installed builder writes the compliance set with the installed tables.
  const RunResult set = run(command("mkstream"), {"--compliance-set", "kit"}, plain_user(elsewhere.path));
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_TRUE(std::filesystem::exists(elsewhere.file("kit/MANIFEST"))) << set.out << set.err;
}

// Found through PATH, the command names itself "musicout" in its usage text.
TEST_F(Installed, CommandFoundThroughPathNamesItselfAsTyped) {
  RunOptions options = plain_user(elsewhere.path);
  options.env["PATH"] = (prefix() / "bin").string() + ":/usr/bin:/bin";
  const RunResult r = run("/bin/sh", {"-c", "musicout -A"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("usage: musicout                         queries for all arguments, or\n"
                        "       musicout [-A][-s sb] inputBS [outPCM]\n",
                        0),
            0u)
      << r.err;
}

// A table folder named by the user wins over the installed one: a broken
// alloc_0 there is what the run reports.
struct TablesCase {
  const char* name;
  bool in_variable;  // the broken folder is named by MPEGTABLES, else it is ./tables
};

void PrintTo(const TablesCase& c, std::ostream* os) { *os << c.name; }

class UserTables : public Installed, public ::testing::WithParamInterface<TablesCase> {};

TEST_P(UserTables, WinOverTheInstalledTables) {
  const fs::path folder = GetParam().in_variable ? elsewhere.path / "mine" : elsewhere.path / "tables";
  fs::create_directory(folder);
  write_text((folder / "alloc_0").string(), "33\n");
  RunOptions options = plain_user(elsewhere.path);
  if (GetParam().in_variable) options.env["MPEGTABLES"] = folder.string();
  const std::string shown = GetParam().in_variable ? folder.string() : "tables";

  const RunResult r = run(command("musicout"), {kTune, "out.pcm"}, options, std::string("musicout"));
  EXPECT_EQ(r.status, 1);
  const std::string refusal = "Bit allocation table " + shown + "/alloc_0, line 1: sub-band limit 33 not 1..32\n";
  EXPECT_EQ(r.out.size() >= refusal.size() ? r.out.substr(r.out.size() - refusal.size()) : r.out, refusal)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(Folders, UserTables,
                         ::testing::Values(TablesCase{"NamedByMpegtables", true},
                                           TablesCase{"LocalTablesFolder", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Set but empty is still set: the decoder looks for /alloc_0.
TEST_F(Installed, EmptyMpegtablesIsLeftToTheDecoder) {
  if (fs::exists("/alloc_0")) GTEST_SKIP() << "/alloc_0 exists on this machine";
  RunOptions options = plain_user(elsewhere.path);
  options.env["MPEGTABLES"] = "";
  const RunResult r = run(command("musicout"), {kTune, "out.pcm"}, options, std::string("musicout"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("OpenTable: could not find /alloc_0\nCheck MPEGTABLES directory ''\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Please check bit allocation table alloc_0\n"), std::string::npos) << r.out;
}

// The launchers find their parts relative to themselves.
TEST_F(Installed, MovedInstallStillWorks) {
  const fs::path moved = root.path / "moved";
  fs::rename(prefix(), moved);
  const RunResult r =
      run((moved / "bin/musicout").string(), {kTune, "out.pcm"}, plain_user(elsewhere.path), std::string("musicout"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("using bit allocation table alloc_0\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(elsewhere.file("out.pcm")).size(), 230u * 1152 * 2 * 2);
}

TEST_F(Installed, MissingRealProgramIsReported) {
  const fs::path real = fs::canonical(prefix()) / "libexec/musicout/musicout";
  fs::remove(real);
  const RunResult r = run(command("musicout"), {kTune}, plain_user(elsewhere.path), std::string("musicout"));
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "musicout: cannot run " + real.string() + ": No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

// Every manual page renders without a warning, on the default device and on
// the terminal device that man(1) uses.
class ManualPage : public ::testing::TestWithParam<std::string> {};

TEST_P(ManualPage, RendersWithoutWarnings) {
  const std::string groff = find_program("groff");
  if (groff.empty()) {
    if (running_in_ci()) FAIL() << "groff is required in CI";
    GTEST_SKIP() << "groff is not installed (apt-get install groff-base)";
  }
  const std::string page = std::string(SOURCE_DIR) + "/doc/" + GetParam();
  for (const std::vector<std::string>& device : {std::vector<std::string>{}, std::vector<std::string>{"-Tutf8"}}) {
    std::vector<std::string> args = {"-ww", "-z", "-man"};
    args.insert(args.end(), device.begin(), device.end());
    args.push_back(page);
    const RunResult r = run(groff, args);
    EXPECT_EQ(r.status, 0) << GetParam();
    EXPECT_EQ(r.err, "") << GetParam() << (device.empty() ? "" : " with " + device[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, ManualPage, ::testing::ValuesIn(kManualPages), [](const auto& info) {
  std::string name = info.param;
  return name.substr(0, name.find('.'));
});

}  // namespace
