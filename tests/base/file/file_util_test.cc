/*
 * Tests the file helpers against a real scratch folder. Each test gets a fresh folder from mkdtemp
 * and a report sink that records every (level, module, line) emitted by the code under test.
 * TearDown detaches the sink and deletes the folder. Tests then check return values, errno and the
 * text and level of the recorded reports for creating paths, existence and size checks, removal,
 * opening by UTF-8 name, the CFile wrapper and file copying. Reported matches on module "vexofile"
 * and a line suffix, so callers pass only the tail of the expected message.
 */
#include "base/file/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log/base_report.h"

namespace {

// A fresh folder per test, removed afterwards.
class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX and needs a writable NUL-terminated buffer, hence the vector
    // copy.
    std::string pattern = ::testing::TempDir() + "/file_util_test_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
    dir_ = buffer.data();
    // The lambda captures `this`, so TearDown must detach it before the fixture is destroyed.
    SetBaseReportSink([this](int level, const char* module, const char* line) {
      reports_.push_back({level, module, line});
    });
  }
  void TearDown() override {
    SetBaseReportSink(nullptr);
    // Quoted so a temporary folder path with spaces is still removed whole.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // True when a report of `level` and module "vexofile" ends with `text`.
  bool Reported(int level, const std::string& text) const {
    for (const auto& r : reports_) {
      // The size check comes first so the compare offset cannot underflow when a line is shorter
      // than the text.
      if (r.level == level && r.module == "vexofile" && r.line.size() >= text.size() &&
          r.line.compare(r.line.size() - text.size(), text.size(), text) == 0) {
        return true;
      }
    }
    return false;
  }

  struct Report {
    int level;
    std::string module;
    std::string line;
  };
  std::string dir_;
  std::vector<Report> reports_;
};

TEST_F(FileUtilTest, CreatePathMakesMissingParentsAndRefusesAnExistingFolder) {
  ASSERT_EQ(::mkdir(Path("a").c_str(), 0755), 0);
  // The trailing slash is accepted; both missing levels below "a" are created.
  EXPECT_TRUE(CreatePath(Path("a/b/c/").c_str()));
  EXPECT_TRUE(IsDirectory(Path("a/b")));
  EXPECT_TRUE(IsDirectory(Path("a/b/c")));
  EXPECT_FALSE(Reported(2, "is aready existed!"));

  EXPECT_FALSE(CreatePath(Path("a/b/c/").c_str()));
  // A second call on an existing folder fails and reports at level 2 with the full path.
  EXPECT_TRUE(Reported(2, "path [" + Path("a/b/c/") + "] is aready existed!"));

  EXPECT_FALSE(CreatePath(nullptr));
  // A null path is reported at level 1; an empty path fails as well.
  EXPECT_TRUE(Reported(1, "illegal agurment!"));
  EXPECT_FALSE(CreatePath(""));
}

TEST_F(FileUtilTest, CreatePathWithoutSeparatorIsRelativeToTheWorkingFolder) {
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  bool created = CreatePath("single");
  // Restores the working folder before any assertion can end the test, since TearDown deletes the
  // folder it was moved into.
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_TRUE(created);
  EXPECT_TRUE(IsDirectory(Path("single")));
}

TEST_F(FileUtilTest, CreatePathFailsWhenAParentCannotBeMade) {
  // Nothing can be created under /proc.
  EXPECT_FALSE(CreatePath("/proc/vexo_no_such_folder/sub"));
  // The report names the first parent that could not be made, not the full requested path.
  EXPECT_TRUE(Reported(2, "failed to create path [/proc/vexo_no_such_folder]!"));

  // A file in the way: its test fails with "not a folder", which counts as
  // existing, so only the last step fails.
  WriteFile(Path("file"), "x");
  EXPECT_FALSE(CreatePath(Path("file/sub").c_str()));
}

TEST_F(FileUtilTest, PathTests) {
  WriteFile(Path("f"), "12345");
  EXPECT_TRUE(IsPathExist(dir_.c_str()));
  EXPECT_TRUE(IsPathExist(Path("f").c_str()));
  EXPECT_FALSE(IsPathExist(Path("missing").c_str()));
  EXPECT_FALSE(IsPathExist(""));
  EXPECT_FALSE(IsPathExist(nullptr));
  // A failure other than "not found" counts as existing.
  EXPECT_TRUE(IsPathExist(Path("f/below").c_str()));

  EXPECT_EQ(GetFileSize(Path("f").c_str()), 5);
  // A missing file reports size 0, not an error code.
  EXPECT_EQ(GetFileSize(Path("missing").c_str()), 0);
}

TEST_F(FileUtilTest, RemoveFile) {
  WriteFile(Path("f"), "x");
  EXPECT_EQ(RemoveFile(Path("f").c_str()), 0);
  EXPECT_FALSE(IsPathExist(Path("f").c_str()));
  // A second removal of the same file returns -1, and TryRemoveFile reports false.
  EXPECT_EQ(RemoveFile(Path("f").c_str()), -1);
  EXPECT_FALSE(TryRemoveFile(Path("f").c_str()));

  errno = 0;
  // For a null or empty name the return value equals the errno that RemoveFile sets.
  EXPECT_EQ(RemoveFile(nullptr), 22);
  EXPECT_EQ(errno, 22);
  EXPECT_TRUE(Reported(1, "remove illegal argument!"));
  errno = 0;
  EXPECT_EQ(RemoveFile(""), 12);
  EXPECT_EQ(errno, 12);
}

TEST_F(FileUtilTest, OpenFileUtf8Arguments) {
  errno = 0;
  EXPECT_EQ(OpenFileUtf8(nullptr, "rb"), nullptr);
  EXPECT_EQ(errno, 22);
  EXPECT_TRUE(Reported(1, "fopen illegal argument!"));
  errno = 0;
  EXPECT_EQ(OpenFileUtf8("", "rb"), nullptr);
  EXPECT_EQ(errno, 12);
  errno = 0;
  // An empty mode fails the same way as an empty name.
  EXPECT_EQ(OpenFileUtf8(Path("x").c_str(), ""), nullptr);
  EXPECT_EQ(errno, 12);

  // Names outside ASCII are taken as they are.
  std::string name = Path("caf\xC3\xA9.txt");
  std::FILE* f = OpenFileUtf8(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(IsPathExist(name.c_str()));
}

TEST_F(FileUtilTest, CFileOpensOneFileAtATime) {
  WriteFile(Path("ten"), "0123456789");
  WriteFile(Path("other"), "x");
  vexo::io::CFile file;
  // On a closed CFile each operation returns -1 or false and reports at level 1.
  EXPECT_EQ(file.GetSize(), -1);
  EXPECT_EQ(file.Read(nullptr, 1), -1);
  EXPECT_EQ(file.Write("x", 1), -1);
  EXPECT_FALSE(file.Flush());
  EXPECT_TRUE(Reported(1, "illegal operating!"));

  ASSERT_TRUE(file.Open(Path("ten").c_str(), "rb"));
  // A second Open while a file is open fails and leaves the first file in place.
  EXPECT_FALSE(file.Open(Path("other").c_str(), "rb"));
  EXPECT_TRUE(Reported(2, "CFile object is under used!"));
  EXPECT_EQ(file.GetSize(), 10);  // still the first file

  char buffer[100];
  // Read returns the count actually read, 10 of the 100 requested.
  EXPECT_EQ(file.Read(buffer, 100), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  file.Close();
  EXPECT_FALSE(file.IsOpen());

  EXPECT_FALSE(file.Open(Path("missing").c_str(), "rb"));
  EXPECT_TRUE(Reported(4, "failed to open file[" + Path("missing") + "]!"));

  // "wb+" creates the file; GetSize after Flush sees the three written bytes.
  ASSERT_TRUE(file.Open(Path("written").c_str(), "wb+"));
  EXPECT_EQ(file.Write("abc", 3), 3);
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(file.GetSize(), 3);
  file.Close();
  EXPECT_EQ(ReadFile(Path("written")), "abc");
}

TEST_F(FileUtilTest, CopyFileData) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{512000}, size_t{1200000}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The i / 512000 term shifts the pattern by one from offset 512000 on, so a copy that repeated
    // or misplaced a chunk would not compare equal.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 512000);
    WriteFile(Path("src"), bytes);
    // The old content is longer than the 0- and 1-byte sources, so a copy that failed to truncate
    // would show.
    WriteFile(Path("dst"), "old content");
    EXPECT_TRUE(CopyFileData(Path("src").c_str(), Path("dst").c_str()));
    EXPECT_EQ(ReadFile(Path("dst")), bytes);
  }
}

TEST_F(FileUtilTest, CopyFileDataFromAMissingSourceLeavesTheDestination) {
  WriteFile(Path("dst"), "keep");
  EXPECT_FALSE(CopyFileData(Path("missing").c_str(), Path("dst").c_str()));
  EXPECT_EQ(ReadFile(Path("dst")), "keep");
  EXPECT_FALSE(CopyFileData(nullptr, Path("dst").c_str()));
  EXPECT_TRUE(Reported(1, "illegal agurment!"));
  WriteFile(Path("src"), "x");
  // The copy fails when the destination folder does not exist.
  EXPECT_FALSE(CopyFileData(Path("src").c_str(), Path("no/such/folder").c_str()));
}

// A copy onto the source itself, by its own name or through a hard link,
// fails and leaves the file whole instead of truncating it first.
TEST_F(FileUtilTest, CopyFileDataOntoItselfKeepsTheFile) {
  WriteFile(Path("src"), "precious");
  // The hard link shares the source's storage, so truncating through it would destroy the source.
  ASSERT_EQ(::link(Path("src").c_str(), Path("link").c_str()), 0);
  for (const char* destination : {"src", "link"}) {
    SCOPED_TRACE(destination);
    EXPECT_FALSE(CopyFileData(Path("src").c_str(), Path(destination).c_str()));
    EXPECT_EQ(ReadFile(Path("src")), "precious");
  }
}

// A pipe has no size to copy up to; the copy fails instead of looping.
TEST_F(FileUtilTest, CopyFileDataFromAPipeFails) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // The reader may close before the writer writes.
  std::signal(SIGPIPE, SIG_IGN);
  // Opening the FIFO for writing blocks until the copy opens it for reading; the thread is joined
  // after the copy returns.
  std::thread writer([this] {
    std::ofstream out(Path("fifo"), std::ios::binary);
    out << "ten bytes!";
  });
  EXPECT_FALSE(CopyFileData(Path("fifo").c_str(), Path("dst").c_str()));
  writer.join();
}

}  // namespace
