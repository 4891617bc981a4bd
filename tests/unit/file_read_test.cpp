// The hosted tools' one whole-file reader: every byte of a file, and for
// each step that fails the caller's own wording with the reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "formats/file_read.h"
#include "formats/format_error.h"

namespace {

// The callback handed to the reader; what it returns becomes the exception's text, so step, path
// and reason are compared as one string.
std::string words(bimg::Read_step step, const std::string &path, const std::string &why) {
  const char *s = step == bimg::Read_step::Open ? "open" : step == bimg::Read_step::Check ? "check" : "read";
  return std::string(s) + " " + path + ": " + why;
}

// A read that succeeds gives a marker that equals none of the expected messages, so a missing
// error shows up as a mismatch.
std::string failure(const std::string &path, bool regular_only) {
  try {
    bimg::read_file(path, {words, regular_only});
  } catch (const bimg::Input_error &e) {
    return e.what();
  }
  return "(read without an error)";
}

} // namespace

TEST(FileRead, ReadsEveryByteOfLargeAndEmptyFiles) {
  const std::string path = testing::TempDir() + "file_read_test_bytes";
  std::vector<uint8_t> bytes(200000);   // several of the reader's 64 KiB steps
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
  // 200000 bytes are three full steps and a rest of 3392. The empty pass comes second and relies
  // on ofstream truncating the long file.
  for (size_t size : {bytes.size(), size_t(0)}) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(size));
    EXPECT_EQ(bimg::read_file(path, {words, true}), std::vector<uint8_t>(bytes.begin(), bytes.begin() + size))
        << size;
  }
  ::unlink(path.c_str());
}

TEST(FileRead, EachFailingStepIsWordedByTheCaller) {
  const std::string dir = testing::TempDir();
  struct Case { std::string path; bool regular_only; std::string message; };
  // The same directory fails at two steps: regular_only refuses it in the check, and without that
  // it opens and the read reports the system's reason.
  const Case cases[] = {
      {"/nonexistent/file", true, "open /nonexistent/file: No such file or directory"},
      {dir, true, "check " + dir + ": is a directory"},
      {dir, false, "read " + dir + ": Is a directory"},
  };
  for (const Case &c : cases) EXPECT_EQ(failure(c.path, c.regular_only), c.message) << c.path;
}
