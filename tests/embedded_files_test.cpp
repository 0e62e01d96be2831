/*
 * Checks that the connector scripts stored in the program match their sources, are written to disk
 * correctly and are chosen by platform and application. The extraction tests point the
 * temporary-directory variable at a folder of their own, call extract_file or
 * pre_extract_connectors, then compare the returned path, the files on disk and the captured
 * standard output. Extraction remembers earlier results between calls, so several tests delete a
 * written file or move the temporary directory to force a fresh one. The printed messages are
 * compared word for word in many places, so changing their wording or order breaks these tests.
 */
#include "embedded_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <set>

#include "platform/build_platform.hpp"
#include "slide_app.hpp"
#include "support/test_support.hpp"

namespace kesta {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::lines_of;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TemporaryDirectory;
using platform::path_text;

// Looks only at the direct entries of base and keeps those named with the prefix extraction gives
// its directories. Other things a test puts there, such as the "not-a-directory" file, therefore
// don't upset the counts.
std::set<fs::path> extraction_directories(const fs::path& base) {
  std::set<fs::path> found;
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.path().filename().string().starts_with(".tmp")) found.insert(entry.path());
  }
  return found;
}

// Every extraction in this file happens inside its own temporary directory.
class ExtractionTest : public ::testing::Test {
 protected:
  // Must be declared before tmpdir, whose initialiser reads base.path(). Members are destroyed in
  // reverse order, so the override also ends before the directory object does.
  TemporaryDirectory base;
  ScopedEnvironment tmpdir{testing::kTemporaryDirectoryVariable, base.path()};
};

TEST(EmbeddedStore, ListsEveryConnectorFileInNameOrder) {
  std::vector<std::string_view> names = list_files();
  std::vector<std::string_view> expected = {
      "connector-linux-impress.py", "connector-osx-kn6.scpt", "connector-osx-kn6.sh", "connector-osx-ppt2011.scpt",
      "connector-osx-ppt2011.sh",   "connector-win-ppt2010.bat", "connector-win-ppt2010.js",
  };
  // Compares count and order as well as names, so a connector added to the store needs its place
  // in this list. The order is by bytes: "kn6.scpt" precedes "kn6.sh" because 'c' sorts before
  // 'h'.
  EXPECT_EQ(names, expected);
}

TEST(EmbeddedStore, HoldsTheSourceFilesByteForByte) {
  for (std::string_view name : list_files()) {
    std::string on_disk = read_file(fs::path(KESTA_CONNECTORS_DIR) / name);
    // Compared inside EXPECT_TRUE so that a mismatch prints the name, not two whole scripts. A
    // name that lookup_file doesn't find gives an empty optional, which equals no string and so
    // fails too.
    EXPECT_TRUE(lookup_file(name) == on_disk) << name << " differs from the stored bytes";
  }
  // Lookup takes the exact name only: leaving out the extension or changing the case finds
  // nothing.
  EXPECT_EQ(lookup_file("connector-win-ppt2010"), std::nullopt);
  EXPECT_EQ(lookup_file("CONNECTOR-WIN-PPT2010.BAT"), std::nullopt);
}

TEST_F(ExtractionTest, WritesEntryAndCompanionThenReusesTheCache) {
  CaptureStdout();
  Result<fs::path> first = extract_file("connector-win-ppt2010.bat");
  // The capture is ended before ASSERT_OK, which leaves the test on failure. Otherwise standard
  // output would stay captured, and the next CaptureStdout would abort.
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  ASSERT_OK(first);
  fs::path directory = first->parent_path();

  EXPECT_EQ(directory.parent_path(), base.path());
  EXPECT_TRUE(directory.filename().string().starts_with(".tmp"));
  // Four characters of ".tmp" and six that vary make ten.
  EXPECT_EQ(directory.filename().string().size(), 10u);
  EXPECT_EQ(read_file(*first), lookup_file("connector-win-ppt2010.bat"));
  EXPECT_EQ(read_file(directory / "connector-win-ppt2010.js"), lookup_file("connector-win-ppt2010.js"));
  EXPECT_TRUE(testing::is_private_directory(directory));

  // Fixes the order of the steps: the entry file is written before its companion, and the
  // directory is cached only after both are in place.
  std::vector<std::string> expected = {
      "Extracting file: connector-win-ppt2010.bat (filename: connector-win-ppt2010.bat)",
      "Available embedded files: " + quoted_names(list_files()),
      "Found embedded file: connector-win-ppt2010.bat",
      "Created temporary directory at: " + path_text(directory),
      "Wrote file contents to: " + path_text(*first),
      "Looking for related JS file: connector-win-ppt2010.js",
      "Extracted related JS file to: " + path_text(directory / "connector-win-ppt2010.js"),
      "Cached temporary directory for future use",
  };
  EXPECT_EQ(lines, expected);

  CaptureStdout();
  Result<fs::path> second = extract_file("connector-win-ppt2010.bat");
  lines = lines_of(GetCapturedStdout());
  ASSERT_OK(second);
  EXPECT_EQ(*second, *first);
  // A cache hit answers before the stored names are listed, so just these two lines appear and no
  // companion is looked for.
  expected = {
      "Extracting file: connector-win-ppt2010.bat (filename: connector-win-ppt2010.bat)",
      "Using previously extracted file at: " + path_text(*first),
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(ExtractionTest, ShellEntryBringsItsAppleScriptAndOtherNamesNoCompanion) {
  CaptureStdout();
  Result<fs::path> shell = extract_file("connector-osx-kn6.sh");
  Result<fs::path> engine = extract_file("connector-win-ppt2010.js");
  std::string output = GetCapturedStdout();
  ASSERT_OK(shell);
  ASSERT_OK(engine);
  EXPECT_EQ(read_file(shell->parent_path() / "connector-osx-kn6.scpt"), lookup_file("connector-osx-kn6.scpt"));
  EXPECT_NE(output.find("Looking for related AppleScript file: connector-osx-kn6.scpt"), std::string::npos);
  // The directory holds one entry, the script itself. A .js file requested directly thus gets a
  // directory without the .bat that would otherwise bring it along.
  EXPECT_EQ(std::distance(fs::directory_iterator(engine->parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(output.find("Looking for related JS file"), std::string::npos);
}

TEST_F(ExtractionTest, DeletedFileIsExtractedAgainAndTheOldDirectoryRemoved) {
  Result<fs::path> first = extract_file("connector-osx-ppt2011.sh");
  ASSERT_OK(first);
  // Only the entry file goes; its .scpt companion stays behind. The remembered path no longer
  // exists, so the next call must extract again, and it has to remove a directory that isn't
  // empty.
  fs::remove(*first);

  Result<fs::path> second = extract_file("connector-osx-ppt2011.sh");
  ASSERT_OK(second);
  EXPECT_NE(second->parent_path(), first->parent_path());
  EXPECT_FALSE(fs::exists(first->parent_path()));
  EXPECT_EQ(read_file(*second), lookup_file("connector-osx-ppt2011.sh"));
  EXPECT_TRUE(fs::exists(second->parent_path() / "connector-osx-ppt2011.scpt"));
}

TEST_F(ExtractionTest, UnknownNameFailsAndCreatesNothing) {
  CaptureStdout();
  Result<fs::path> missing = extract_file("connector-none.bat");
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "Embedded file not found: connector-none.bat");
  // The list ends after the available names: an unknown name is reported through the returned
  // error, with no further line and before a directory is made.
  std::vector<std::string> expected = {
      "Extracting file: connector-none.bat (filename: connector-none.bat)",
      "Available embedded files: " + quoted_names(list_files()),
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(extraction_directories(base.path()).empty());
}

TEST_F(ExtractionTest, UnusableTemporaryDirectoryFailsWithTheSystemsText) {
  // A regular file standing where a directory is expected makes creation fail whatever the user's
  // permissions, which a read-only directory would not do for root.
  fs::path regular_file = base.path() / "not-a-directory";
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the variable points to it.
  std::ofstream(regular_file) << "x";
  ScopedEnvironment broken{testing::kTemporaryDirectoryVariable, regular_file};

  Result<fs::path> extracted = extract_file("connector-osx-kn6.sh");
  ASSERT_FALSE(extracted.has_value());
  EXPECT_EQ(extracted.error().text, testing::not_a_directory_text());
  EXPECT_TRUE(extraction_directories(base.path()).empty());
}

TEST(ExtractionOutsideAscii, WritesAndReportsUnderAnyUserName) {
  for (std::u8string user : {u8"Zoë", u8"山田 太郎"}) {
    TemporaryDirectory home;
    // A path built from a u8string is read as UTF-8 on every platform, whatever the system's
    // narrow encoding.
    fs::path base = home.path() / fs::path(user) / "Temp";
    fs::create_directories(base);
    // Captured output goes to a file of the test framework's own in the
    // temporary directory, so the capture starts before TMP changes.
    CaptureStdout();
    // The lambda limits the override to the extraction itself; it has ended by the time the
    // capture is read back.
    Result<fs::path> extracted = [&] {
      ScopedEnvironment temporary{testing::kTemporaryDirectoryVariable, base};
      return extract_file("connector-win-ppt2010.bat");
    }();
    std::vector<std::string> lines = lines_of(GetCapturedStdout());
    ASSERT_OK(extracted);
    fs::path directory = extracted->parent_path();
    // For the second user this also shows that the path remembered from the first round isn't
    // handed out again, since that one lies under another base.
    EXPECT_EQ(directory.parent_path(), base);
    EXPECT_EQ(read_file(*extracted), lookup_file("connector-win-ppt2010.bat"));
    EXPECT_EQ(read_file(directory / "connector-win-ppt2010.js"), lookup_file("connector-win-ppt2010.js"));
    EXPECT_NE(std::ranges::find(lines, "Created temporary directory at: " + path_text(directory)), lines.end());
  }
}

TEST_F(ExtractionTest, ConcurrentExtractionsOfOneNameNeverRemoveAReturnedPath) {
  // Miss the cache on purpose, so every thread has to extract.
  Result<fs::path> seed = extract_file("connector-win-ppt2010.bat");
  ASSERT_OK(seed);
  fs::remove(*seed);

  std::vector<std::future<Result<fs::path>>> extractions;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async gives each call its own thread; the default policy could defer them all
    // and run them one by one in get(). If an assertion leaves the test early, the futures'
    // destructors still wait for their threads, so the fixture's directory outlives them.
    extractions.push_back(std::async(std::launch::async, [] { return extract_file("connector-win-ppt2010.bat"); }));
  }
  for (auto& extraction : extractions) {
    Result<fs::path> path = extraction.get();
    ASSERT_OK(path);
    EXPECT_TRUE(fs::exists(*path)) << *path;
  }
  // Counted after all eight calls have returned. Whatever directories the threads made, and the
  // seed's old one, must have come down to the single one in use.
  EXPECT_EQ(extraction_directories(base.path()).size(), 1u);
}

TEST_F(ExtractionTest, PreExtractionReportsEachEntryFileInOrder) {
  CaptureStdout();
  pre_extract_connectors();
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  // Must stop the test on failure, because front(), back() and lines[1] are read next.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Pre-extracting all connector files...");
  EXPECT_EQ(lines[1], "Available embedded files: " + quoted_names(list_files()));
  EXPECT_EQ(lines.back(), "Finished pre-extracting connector files");

  std::vector<std::string> outcomes;
  for (const std::string& line : lines) {
    // Keeps one result line per entry file and drops the messages each extraction prints along the
    // way.
    if (line.starts_with("Successfully extracted ") || line.starts_with("Error extracting ")) outcomes.push_back(line);
  }
  // The three stored entry scripts, then those of this build's own platform
  // that are not among them.
  std::vector<std::string> entries = {"connector-osx-kn6.sh", "connector-osx-ppt2011.sh", "connector-win-ppt2010.bat"};
  if (build_platform() == Platform::Linux) entries.push_back("connector-linux-impress.py");
  ASSERT_EQ(outcomes.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Only the start of the line is compared, up to the base directory, because the directory name
    // below it varies from run to run.
    EXPECT_TRUE(outcomes[i].starts_with("Successfully extracted " + entries[i] + " to " + path_text(base.path())))
        << outcomes[i];
  }
  // Entry files with a companion share its directory; the Python connector has none.
  EXPECT_EQ(extraction_directories(base.path()).size(), entries.size());
}

TEST_F(ExtractionTest, PreExtractionGoesOnWhenNothingCanBeWritten) {
  fs::path regular_file = base.path() / "not-a-directory";
  std::ofstream(regular_file) << "x";
  // The capture's own file lies in the temporary directory: start it first.
  CaptureStdout();
  {
    ScopedEnvironment broken{testing::kTemporaryDirectoryVariable, regular_file};
    pre_extract_connectors();
  }
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  std::vector<std::string> errors;
  for (const std::string& line : lines) {
    if (line.starts_with("Error extracting ")) errors.push_back(line);
  }
  // One error per entry file shows that the first failure doesn't end the loop: three scripts
  // everywhere, and the Python connector as a fourth on Linux. It also guards errors[0] below.
  ASSERT_EQ(errors.size(), build_platform() == Platform::Linux ? 4u : 3u);
  EXPECT_EQ(errors[0], "Error extracting connector-osx-kn6.sh: " + testing::not_a_directory_text());
  EXPECT_EQ(lines.back(), "Finished pre-extracting connector files");
}

struct SelectionCase {
  Platform platform;
  std::string_view application;
  // Empty where the platform has no connector for the application.
  std::optional<std::string_view> file;
};

// Besides the pairs of each platform, the last two rows show that the application name is matched
// with its case and that an empty name selects nothing.
TEST(ConnectorSelection, EachPlatformHasItsOwnRows) {
  const SelectionCase cases[] = {
      {Platform::Windows, "powerpoint", "connector-win-ppt2010.bat"},
      {Platform::Windows, "keynote", std::nullopt},
      {Platform::Windows, "impress", std::nullopt},
      {Platform::MacOS, "keynote", "connector-osx-kn6.sh"},
      {Platform::MacOS, "powerpoint", "connector-osx-ppt2011.sh"},
      {Platform::MacOS, "impress", std::nullopt},
      {Platform::Linux, "impress", "connector-linux-impress.py"},
      {Platform::Linux, "powerpoint", std::nullopt},
      {Platform::Linux, "keynote", std::nullopt},
      {Platform::Windows, "PowerPoint", std::nullopt},
      {Platform::Windows, "", std::nullopt},
  };
  for (const SelectionCase& c : cases) {
    EXPECT_EQ(connector_file_for(c.platform, c.application), c.file)
        << platform_name(c.platform) << " " << c.application;
  }
}

TEST(ConnectorSelection, ReportsTheChoiceAndNothingOnRefusal) {
  // This build's default application, as the window starts with it.
  const SelectionCase defaults[] = {
      {Platform::Windows, "powerpoint", "connector-win-ppt2010.bat"},
      {Platform::MacOS, "powerpoint", "connector-osx-ppt2011.sh"},
      {Platform::Linux, "impress", "connector-linux-impress.py"},
  };
  // The search must hit, as its result is dereferenced at once: another value from
  // build_platform() needs a row in the table above.
  const SelectionCase& own = *std::ranges::find(defaults, build_platform(), &SelectionCase::platform);
  ASSERT_EQ(default_application(), own.application);
  std::string application(own.application);
  std::string file(*own.file);

  CaptureStdout();
  Result<std::string> chosen = select_connector_file(application);
  // Changes the first letter only, for example "impress" to "Impress", which is enough to be
  // refused.
  std::string capitalised = application;
  capitalised[0] = static_cast<char>(std::toupper(capitalised[0]));
  Result<std::string> refused = select_connector_file(capitalised);
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  ASSERT_OK(chosen);
  EXPECT_EQ(*chosen, file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Unsupported platform/application combination");
  // Both calls ran under one capture, so a single expected line proves that the refused one
  // printed nothing.
  EXPECT_EQ(lines, std::vector<std::string>{"Using connector file: " + file + " for platform: " +
                                            std::string(platform_name(build_platform())) +
                                            " and application: " + application});
}

}  // namespace
}  // namespace kesta
