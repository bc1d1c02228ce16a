/*
 * Checks how engine errors print and copy. It covers the display and debug text of each Error
 * variant and how OS error codes map to an IoErrorKind. It also checks that clone() of an Io error
 * keeps kind and text but drops the raw code while a plain C++ copy keeps it, that Result holds
 * either a value or an Error, and how the two DiskPointer forms print and compare.
 */
#include "engine/src/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using vosk::DiskPointer;
using vosk::Error;
using vosk::IoError;
using vosk::IoErrorKind;

// Each case pairs the "{}" text with the "{:?}" text. Debug escapes quotes and newlines inside the
// message, as the ReportableBug case shows, while display puts the message in as it is.
TEST(Error, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    std::string display;
    std::string debug;
  } cases[] = {
      {Error::collection_not_found(vosk::IVec("\x01\x02")), "Collection [1, 2] does not exist",
       "CollectionNotFound([1, 2])"},
      {Error::unsupported("segment_size must be a power of 2"),
       "Unsupported: segment_size must be a power of 2",
       "Unsupported(\"segment_size must be a power of 2\")"},
      {Error::reportable_bug("no \"META\"\n"),
       "Unexpected bug has happened: no \"META\"\n. PLEASE REPORT THIS BUG!",
       "ReportableBug(\"no \\\"META\\\"\\n\")"},
      {Error::io(IoError::from_os(ENOENT)), "IO error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {Error::io(IoError::custom(IoErrorKind::InvalidData, "bad")), "IO error: bad",
       "Io(Custom { kind: InvalidData, error: \"bad\" })"},
      {Error::io(IoError::from_kind(IoErrorKind::UnexpectedEof)),
       "IO error: unexpected end of file", "Io(Kind(UnexpectedEof))"},
      {Error::corruption(), "Read corrupted data at file offset None backtrace ()",
       "Corruption { at: None, bt: () }"},
      {Error::corruption(DiskPointer::new_blob(0, 7)),
       "Read corrupted data at file offset Some(Blob(0, 7)) backtrace ()",
       "Corruption { at: Some(Blob(0, 7)), bt: () }"},
      {Error::corruption(DiskPointer::new_inline(4096)),
       "Read corrupted data at file offset Some(Inline(4096)) backtrace ()",
       "Corruption { at: Some(Inline(4096)), bt: () }"},
  };
  // Both formats are checked for every case, so a change to one format cannot hide behind the
  // other.
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
}

TEST(Error, OsErrorKeepsKindTextAndCode) {
  struct Case {
    int code;
    IoErrorKind kind;
  } cases[] = {{ENOENT, IoErrorKind::NotFound},      {EACCES, IoErrorKind::PermissionDenied},
               {EPERM, IoErrorKind::PermissionDenied}, {ENOSPC, IoErrorKind::StorageFull},
               {EAGAIN, IoErrorKind::WouldBlock},      {EIO, IoErrorKind::Uncategorized}};
  // EACCES and EPERM both map to PermissionDenied, and EIO has no kind of its own here, so it
  // lands in Uncategorized; the raw code is kept in every case.
  for (auto c : cases) {
    auto e = IoError::from_os(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.raw_os_error(), c.code);
  }
  // last_os_error reads errno when it is called, so errno is set just before the call.
  errno = EEXIST;
  EXPECT_EQ(IoError::last_os_error().kind(), IoErrorKind::AlreadyExists);
}

// clone() gives an Io error without its raw code, even though its display text still ends in the
// os error number; only raw_os_error shows the difference.
TEST(Error, CloneOfIoKeepsKindAndTextButNotTheCode) {
  Error original = Error::io(IoError::from_os(ENOSPC));
  Error copy = original.clone();
  ASSERT_TRUE(copy.is_io());
  EXPECT_EQ(copy.io_error().kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(copy.io_error().raw_os_error(), std::nullopt);
  EXPECT_EQ(copy.display(), original.display());
  EXPECT_EQ(copy.io_error().display(), "No space left on device (os error 28)");
  // The plain C++ copy is a full copy.
  Error full = original;
  EXPECT_EQ(full.io_error().raw_os_error(), ENOSPC);
  // Other variants clone unchanged.
  Error c = Error::corruption(DiskPointer::new_inline(9));
  EXPECT_EQ(c.clone(), c);
  EXPECT_EQ(Error::collection_not_found(vosk::IVec("t")).clone().collection_name(),
            vosk::IVec("t"));
}

// The failing branch returns vosk::corruption() straight from a function typed Result<int>, so it
// becomes the error side; it names no disk pointer, so corruption_at is empty.
TEST(Error, ResultCarriesEitherSide) {
  auto f = [](bool ok) -> vosk::Result<int> {
    if (!ok) return vosk::corruption();
    return 5;
  };
  EXPECT_EQ(*f(true), 5);
  auto bad = f(false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_corruption());
  EXPECT_EQ(bad.error().corruption_at(), std::nullopt);
}

// Both forms keep the lid, and only the blob form also has a blob_lsn; with the same lid of 4096
// the two still compare unequal.
TEST(DiskPointer, Forms) {
  auto i = DiskPointer::new_inline(4096);
  auto b = DiskPointer::new_blob(4096, 524308);
  EXPECT_EQ(fmt::format("{}", i), "Inline(4096)");
  EXPECT_EQ(fmt::format("{:?}", b), "Blob(4096, 524308)");
  EXPECT_EQ(i.lid(), 4096u);
  EXPECT_EQ(b.lid(), 4096u);
  EXPECT_EQ(b.blob_lsn(), 524308);
  EXPECT_TRUE(i.is_inline());
  EXPECT_TRUE(b.is_blob());
  EXPECT_NE(i, b);
}

}  // namespace
