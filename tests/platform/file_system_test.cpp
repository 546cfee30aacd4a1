#include "platform/core/file_system.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <iterator>

#include "platform/core/exception.h"
#include "platform/core/page_memory.h"
#include "platform/core/stream.h"
#include "tests/cli/temp_dir.h"

namespace tolvex {
namespace {

std::string ReadAll(const std::string& file) {
  std::ifstream in(PathFromUtf8(file), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Windows takes narrow file names in the ANSI code page: a Chinese folder name must still reach
// the same file through every way the system opens files.
TEST(FileSystem, Utf8NamesReachTheSameFileEveryWay) {
  TTempDir dir;
  ASSERT_TRUE(dir.IsValid());
  const std::string folder = dir.Path() + "/导出 文件夹";
  ASSERT_TRUE(std::filesystem::create_directory(PathFromUtf8(folder)));
  const std::string name = folder + "/关键词.bin";
  {
    TFileStream out(name, TFileStream::fmCreate);
    out.WriteBuffer("a\r\nb\0c", 6);  // binary: no line-end translation
  }
  EXPECT_EQ(ReadAll(name), std::string("a\r\nb\0c", 6));
  EXPECT_EQ(Utf8FromPath(PathFromUtf8(name)), name);
  bool listed = false;
  for (const auto& e : std::filesystem::directory_iterator(PathFromUtf8(folder)))
    listed = listed || Utf8FromPath(e.path().filename()) == "关键词.bin";
  EXPECT_TRUE(listed);
  {
    TFileStream in(name, TFileStream::fmOpenRead);
    EXPECT_EQ(in.GetSize(), 6);
  }  // closed first: Windows removes no open file
  EXPECT_TRUE(RemoveFileUtf8(name));
  EXPECT_TRUE(RemoveFileUtf8(name));  // already gone: no error
  EXPECT_THROW(TFileStream(name, TFileStream::fmOpenRead), EFOpenError);
}

// std::rename does not replace an existing file on Windows; a second export to one name must.
TEST(FileSystem, MoveFileReplacingReplacesAnExistingFile) {
  TTempDir dir;
  const std::string a = dir.Path() + "/新.tmp", b = dir.Path() + "/旧.xls";
  std::ofstream(PathFromUtf8(a), std::ios::binary) << "new";
  std::ofstream(PathFromUtf8(b), std::ios::binary) << "old contents";
  int error = 0;
  ASSERT_TRUE(MoveFileReplacing(a, b, error)) << error;
  EXPECT_EQ(ReadAll(b), "new");
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(a)));
  EXPECT_FALSE(MoveFileReplacing(a, b, error));
  EXPECT_EQ(error, ENOENT);
}

TEST(FileSystem, DescriptorsSeekAndTruncate) {
  TTempDir dir;
  const std::string name = dir.Path() + "/f.bin";
  const int fd = OpenFileDescriptor(name, O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(OpenFileDescriptor(name, O_RDWR | O_CREAT | O_EXCL, 0644), -1);
  EXPECT_EQ(WriteFileDescriptor(fd, "0123456789", 10), 10);
  EXPECT_EQ(SeekFileDescriptor(fd, 0, SEEK_END), 10);
  EXPECT_EQ(TruncateFileDescriptor(fd, 4), 0);
  EXPECT_EQ(SeekFileDescriptor(fd, 0, SEEK_END), 4);
  EXPECT_EQ(SeekFileDescriptor(fd, 1, SEEK_SET), 1);
  char buf[8] = {};
  EXPECT_EQ(ReadFileDescriptor(fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf), "123");
  EXPECT_EQ(CloseFileDescriptor(fd), 0);
}

TEST(PageMemory, PagesComeZeroedAndWritable) {
  const size_t bytes = 3 * 1024 * 1024 + 17;
  auto* p = static_cast<unsigned char*>(AllocateZeroedPages(bytes));
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < bytes; i += 4093) EXPECT_EQ(p[i], 0) << i;
  p[0] = 1;
  p[bytes - 1] = 2;
  EXPECT_EQ(p[bytes - 1], 2);
  FreeZeroedPages(p, bytes);
}

}  // namespace
}  // namespace tolvex
