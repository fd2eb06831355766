/*
 * Tests OutputFile against real files in a scratch directory made for each test. The cases cover a
 * new file, a replaced file and a symbolic link's target. They also cover failures from a lowered
 * file size limit, a writer that never commits, a missing directory and a directory as target. Two
 * device nodes and a borrowed descriptor complete the set. Each case checks the contents, the
 * permissions or the error message, and, where files are made, that only the expected names
 * remain. Helpers read and write whole files, read a mode and the umask, and FileSizeLimit lowers
 * RLIMIT_FSIZE for one scope.
 */
#include "io/output_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace zerin_io {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

mode_t current_umask() {
  // The umask can only be read by setting it, so the old mask is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Lowers the file size limit for the life of the object, so that writes past
// it fail with EFBIG as on a full disk; SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of the signal's
    // default action ending the process.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  FileSizeLimit(FileSizeLimit&&) = delete;
  FileSizeLimit& operator=(FileSizeLimit&&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// A scratch directory per test, removed afterwards.
class OutputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The test name and pid in the directory name keep concurrent runs apart.
    dir_ = fs::temp_directory_path() /
           (std::string("zerin-output-") + info->name() + "-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  const fs::path& dir() const { return dir_; }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

 private:
  fs::path dir_;
};

TEST_F(OutputFileTest, PutsTheWrittenFileInPlace) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> prepare;  // given the target
    mode_t mode;                                   // expected afterwards
  };
  // With a umask of 022 this gives 0644.
  const mode_t fresh = 0666 & ~current_umask();
  const std::vector<Case> cases = {
      {"a new file gets 0666 less the umask", [](const fs::path&) {}, fresh},
      {"a replaced file keeps its permissions",
       [](const fs::path& target) {
         // The old contents are longer than the new ones, so a leftover tail of old bytes would
         // show in the read.
         write_file(target, "old contents, longer than the new");
         fs::permissions(target, static_cast<fs::perms>(0640));
       },
       0640},
  };
  for (const Case& c : cases) {
    const fs::path target = dir() / "out.txt";
    // Each case starts from no file, whatever the case before it left behind.
    fs::remove(target);
    c.prepare(target);
    OutputFile file(target);
    file.stream() << "new\n";
    const Result<std::uint64_t> written = file.commit();
    ASSERT_TRUE(written) << c.why << ": " << written.error().message;
    // "new\n" is 4 bytes.
    EXPECT_EQ(written.value(), 4U) << c.why;
    EXPECT_EQ(read_file(target), "new\n") << c.why;
    EXPECT_EQ(mode_of(target), c.mode) << c.why;
    EXPECT_THAT(entries(), ElementsAre("out.txt")) << c.why << ": no temporary left";
  }
}

TEST_F(OutputFileTest, ASymbolicLinkStaysAndItsFileIsReplaced) {
  const fs::path real = dir() / "real.txt";
  const fs::path link = dir() / "link.txt";
  write_file(real, "old");
  fs::create_symlink("real.txt", link);
  OutputFile file(link);
  file.stream() << "new";
  ASSERT_TRUE(file.commit());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_THAT(entries(), UnorderedElementsAreArray({"real.txt", "link.txt"}));
}

TEST_F(OutputFileTest, AFailureLeavesTheOldFileWholeAndNoTemporary) {
  struct Case {
    const char* why;
    std::string name;  // of the target in the scratch directory
    std::function<std::optional<Error>(OutputFile&)> write;
    std::string reason;  // expected in the error
  };
  // 8192 bytes is less than the Buffer's 64 KiB, so nothing reaches the descriptor until commit()
  // flushes. That flush happens while the 1024-byte limit is still set.
  const std::string big(8192, 'x');
  const std::vector<Case> cases = {
      {"a write past the file size limit, as on a full disk", "old.txt",
       [&big](OutputFile& file) {
         const FileSizeLimit limit(1024);
         file.stream() << big;
         const Result<std::uint64_t> written = file.commit();
         return written ? std::nullopt : std::optional(written.error());
       },
       "File too large"},
      {"a writer that gives up without committing", "old.txt",
       [](OutputFile& file) {
         // The destructor runs without commit(), so no error is expected and the temporary must be
         // removed.
         file.stream() << "partial";
         return std::optional<Error>();
       },
       ""},
      {"a missing directory", "missing/new.txt",
       [](OutputFile& file) { return std::optional(file.commit().error()); },
       "No such file or directory"},
      {"a directory", ".", [](OutputFile& file) { return file.error(); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    const fs::path old_file = dir() / "old.txt";
    write_file(old_file, "old contents");
    const fs::path target = dir() / c.name;
    std::optional<Error> failure;
    {
      OutputFile file(target);
      failure = c.write(file);
    }
    if (c.reason.empty()) {
      EXPECT_FALSE(failure) << c.why;
    } else {
      ASSERT_TRUE(failure) << c.why;
      EXPECT_THAT(failure->message, HasSubstr(target.string())) << c.why;
      EXPECT_THAT(failure->message, HasSubstr(c.reason)) << c.why;
    }
    EXPECT_EQ(read_file(old_file), "old contents") << c.why;
    EXPECT_THAT(entries(), ElementsAre("old.txt")) << c.why << ": no temporary left";
  }
}

TEST_F(OutputFileTest, DevicesAreWrittenInPlaceAndNeverReplaced) {
  struct Case {
    const char* path = nullptr;
    std::optional<std::string> reason;  // absent: the write succeeds
  };
  // /dev/null takes any write, while every write to /dev/full fails with ENOSPC.
  for (const Case& c : {Case{"/dev/null", std::nullopt}, Case{"/dev/full", "No space left"}}) {
    {
      OutputFile file(c.path);
      file.stream() << "data";
      const Result<std::uint64_t> written = file.commit();
      if (c.reason) {
        ASSERT_FALSE(written) << c.path;
        EXPECT_THAT(written.error().message, HasSubstr(*c.reason)) << c.path;
        EXPECT_THAT(written.error().message, HasSubstr(c.path));
      } else {
        EXPECT_TRUE(written) << c.path << ": " << written.error().message;
      }
    }
    // The node must still be a character device, showing it was written in place and not renamed
    // over.
    EXPECT_TRUE(fs::is_character_file(c.path)) << c.path << " must stay a device";
  }
}

TEST_F(OutputFileTest, ADescriptorIsCheckedAndLeftOpen) {
  const int descriptor = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  {
    OutputFile file(descriptor, "standard output");
    file.stream() << "data";
    const Result<std::uint64_t> written = file.commit();
    ASSERT_FALSE(written);
    // The message is the given name, then "cannot write" from error(), then the system's reason.
    EXPECT_EQ(written.error().message, "standard output: cannot write: No space left on device");
  }
  // F_GETFD fails on a closed descriptor, so success shows OutputFile left the borrowed descriptor
  // open.
  EXPECT_NE(::fcntl(descriptor, F_GETFD), -1) << "the descriptor must stay open";
  ::close(descriptor);
}

}  // namespace
}  // namespace zerin_io
