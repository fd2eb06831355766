/*
 * Writes a file through an ostream whose Buffer sends bytes to a descriptor and keeps the errno of
 * the first failed write. The path constructor resolves symbolic links. It then opens a target
 * that exists and is not a regular file in place. Otherwise it creates an exclusive temporary
 * beside the target and gives it the old file's permission bits. commit() flushes, syncs the
 * temporary, closes an owned descriptor and renames the temporary over the target. Any failure is
 * kept in error_, and discard(), also run by the destructor, closes the descriptor and removes a
 * temporary that was not renamed.
 */
#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace zerin_io {

namespace fs = std::filesystem;

// A write buffer over a descriptor that remembers the first failure's errno,
// which std::filebuf does not keep.
class OutputFile::Buffer : public std::streambuf {
 public:
  // Storage is fixed at kSize (64 KiB), and reset() puts the whole of it in the put area, so
  // overflow() runs only when all of it is full.
  Buffer() : storage_(kSize) { reset(); }

  void attach(int descriptor) { descriptor_ = descriptor; }
  std::uint64_t written() const { return written_; }
  int error_number() const { return error_number_; }

 protected:
  // Draining first empties the put area, so the pending character always fits afterwards;
  // returning eof when the drain fails makes the ostream set badbit.
  int_type overflow(int_type c) override {
    if (!drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  // Large blocks bypass the buffer instead of being copied through it.
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    // A 100-byte write is copied into storage by the base xsputn, which calls overflow() when
    // storage fills. A 70000-byte write first drains the bytes already buffered and then goes
    // straight to the descriptor, so output keeps its order.
    if (count < static_cast<std::streamsize>(kSize)) {
      return std::streambuf::xsputn(data, count);
    }
    if (!drain() || !write_all(data, static_cast<std::size_t>(count))) {
      return 0;
    }
    return count;
  }

  // flush() calls sync(), and the -1 makes flush set badbit on the stream.
  int sync() override { return drain() ? 0 : -1; }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 16;

  void reset() { setp(storage_.data(), storage_.data() + storage_.size()); }

  bool drain() {
    const auto pending = static_cast<std::size_t>(pptr() - pbase());
    const bool written = write_all(pbase(), pending);
    // The put area is emptied even when the write failed, so the same bytes are never written a
    // second time.
    reset();
    return written;
  }

  bool write_all(const char* data, std::size_t size) {
    // After one failure every later write is refused, so error_number_ stays the first reason and
    // no bytes land after a gap.
    if (error_number_ != 0) {
      return false;
    }
    while (size > 0) {
      const ssize_t count = ::write(descriptor_, data, size);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      // A write that returns 0 for a non-zero size sets no errno, so EIO stands in as its reason.
      if (count <= 0) {
        error_number_ = count < 0 ? errno : EIO;
        return false;
      }
      const auto done = static_cast<std::size_t>(count);
      data += done;
      size -= done;
      // written_ counts only the bytes the descriptor accepted; commit() returns this count.
      written_ += done;
    }
    return true;
  }

  std::vector<char> storage_;
  int descriptor_ = -1;
  std::uint64_t written_ = 0;
  int error_number_ = 0;
};

namespace {

// Longest part of the target's name kept in the temporary's, so that the
// temporary's name stays within the usual 255-byte limit.
constexpr std::size_t kNameKept = 200;

// Returns the file that `path` names after following symbolic links, or the
// errno of the failure.
std::variant<fs::path, int> resolve_links(fs::path path) {
  constexpr int kMaximumHops = 40;  // as the kernel's own limit
  for (int hops = 0;; ++hops) {
    struct stat info {};
    // When lstat fails, for example with ENOENT, the path is returned as it is. A missing target,
    // or the missing file a dangling link names, is then handled by open_target's stat.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;
    }
    // With 40 hops allowed, the 41st link in a chain gives ELOOP.
    if (hops == kMaximumHops) {
      return ELOOP;
    }
    std::error_code error;
    const fs::path next = fs::read_symlink(path, error);
    if (error) {
      return error.value();
    }
    // A relative link is read against the link's own directory: dir/link.txt pointing at real.txt
    // gives dir/real.txt.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

}  // namespace

OutputFile::OutputFile(const fs::path& path)
    : name_(path.string()), buffer_(std::make_unique<Buffer>()), stream_(nullptr) {
  open_target(path);
  buffer_->attach(descriptor_);
  stream_.rdbuf(buffer_.get());
  // rdbuf() clears the stream state, which undoes the badbit that fail() set during open_target,
  // so it is set again here.
  if (error_) {
    stream_.setstate(std::ios::badbit);
  }
}

// owns_descriptor_ stays false and temporary_ stays empty, so this descriptor is never closed and
// never renamed.
OutputFile::OutputFile(int descriptor, std::string name)
    : name_(std::move(name)),
      descriptor_(descriptor),
      buffer_(std::make_unique<Buffer>()),
      stream_(nullptr) {
  buffer_->attach(descriptor_);
  stream_.rdbuf(buffer_.get());
}

OutputFile::~OutputFile() { discard(); }

std::ostream& OutputFile::stream() { return stream_; }

std::optional<Error> OutputFile::error() const {
  if (error_) {
    return error_;
  }
  if (buffer_->error_number() != 0) {
    return Error{name_ +
                 ": cannot write: " + std::generic_category().message(buffer_->error_number())};
  }
  return std::nullopt;
}

void OutputFile::open_target(const fs::path& path) {
  const auto resolved = resolve_links(path);
  if (const int* failure = std::get_if<int>(&resolved)) {
    fail("cannot open for writing", *failure);
    return;
  }
  const fs::path target = std::get<fs::path>(resolved);
  std::optional<mode_t> kept_mode;
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      fail("cannot open for writing", EISDIR);
      return;
    }
    if (!S_ISREG(info.st_mode)) {
      descriptor_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (descriptor_ < 0) {
        fail("cannot open for writing", errno);
        return;
      }
      owns_descriptor_ = true;
      return;
    }
    // All 07777 bits are kept, so setuid, setgid and sticky bits carry over to the new file.
    kept_mode = info.st_mode & 07777;
  } else if (errno != ENOENT) {
    fail("cannot open for writing", errno);
    return;
  }

  // O_EXCL never reuses a name: another writer's temporary, or a file of that
  // name, makes the next attempt take the next number.
  static std::atomic<std::uint64_t> serial{0};
  // The name is cut to kNameKept (200) bytes. A target named out.txt gives a temporary such as
  // .out.txt.<pid>.<serial>.tmp.
  const std::string base = target.filename().string().substr(0, kNameKept);
  const fs::path directory = target.parent_path();
  constexpr int kAttempts = 100;
  // The loop ends at the first name that opens, or after 100 names that already exist.
  for (int attempt = 0; attempt < kAttempts && descriptor_ < 0; ++attempt) {
    const fs::path candidate = directory / ("." + base + "." + std::to_string(::getpid()) + "." +
                                            std::to_string(serial++) + ".tmp");
    // 0666 lets the umask decide a new file's permissions, as for any file.
    descriptor_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor_ >= 0) {
      temporary_ = candidate;
    } else if (errno != EEXIST) {
      fail("cannot open for writing", errno);
      return;
    }
  }
  if (descriptor_ < 0) {
    fail("cannot open for writing", EEXIST);
    return;
  }
  owns_descriptor_ = true;
  target_ = target;
  // fchmod runs after open because the creation mode passed to open is reduced by the umask.
  if (kept_mode && ::fchmod(descriptor_, *kept_mode) != 0) {
    fail("cannot keep the file's permissions", errno);
  }
}

// Only the first message is kept, but badbit is set on every call.
void OutputFile::fail(const std::string& what, int error_number) {
  if (!error_) {
    error_ = Error{name_ + ": " + what + ": " + std::generic_category().message(error_number)};
  }
  stream_.setstate(std::ios::badbit);
}

// Clearing descriptor_ and temporary_ makes a second call do nothing, which is why the destructor
// can run after commit().
void OutputFile::discard() {
  if (owns_descriptor_ && descriptor_ >= 0) {
    ::close(descriptor_);
  }
  descriptor_ = -1;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

Result<std::uint64_t> OutputFile::commit() {
  if (committed_) {
    return error_.value_or(Error{name_ + ": written already"});
  }
  committed_ = true;
  if (!error_) {
    stream_.flush();
    if (const auto failure = error()) {
      error_ = failure;
    } else if (stream_.fail()) {
      error_ = Error{name_ + ": writing failed"};
    }
  }
  // The data must be on disk before the rename makes it the file, or a crash
  // could leave an empty file where the old one was.
  if (!error_ && !temporary_.empty() && ::fsync(descriptor_) != 0) {
    fail("cannot write", errno);
  }
  if (owns_descriptor_ && descriptor_ >= 0) {
    const int descriptor = descriptor_;
    // descriptor_ is cleared before close, so discard() never closes it again, even when close
    // fails.
    descriptor_ = -1;
    if (::close(descriptor) != 0) {
      fail("cannot write", errno);
    }
  }
  if (!error_ && !temporary_.empty()) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      fail("cannot replace the file", errno);
    } else {
      temporary_.clear();
    }
  }
  if (error_) {
    discard();
    return *error_;
  }
  // Counts only the bytes the descriptor took, not the bytes handed to the stream.
  return buffer_->written();
}

}  // namespace zerin_io
