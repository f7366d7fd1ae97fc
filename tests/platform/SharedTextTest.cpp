/*
 * Checks TSharedText from several threads and instances: a reader that read before a Set sees the
 * new text at its next read, instances never return each other's text even when more instances are
 * read than a thread keeps copies of, and reads during a run of Sets always give a whole text.
 */
#include "platform/SharedText.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace lanvex {
namespace {

TEST(SharedTextTest, AThreadThatKeptACopySeesTheNextSetAtItsNextRead) {
  TSharedText LText(u"one");
  std::promise<void> LSet;
  std::promise<String> LFirst;
  // The promises order the steps: the reader reads "one", the main thread sets "two", then the
  // reader reads again.
  std::thread LReader([&] {
    LFirst.set_value(LText.Get());
    LSet.get_future().wait();
    EXPECT_EQ(LText.Get(), u"two");
  });
  EXPECT_EQ(LFirst.get_future().get(), u"one");
  LText.Set(u"two");
  LSet.set_value();
  LReader.join();
  EXPECT_EQ(LText.Get(), u"two");
}

TEST(SharedTextTest, InstancesNeverShareACopy) {
  // More instances than a thread keeps copies of, read in turn, and an instance made where a
  // freed one was: each read gives its own text.
  std::vector<std::unique_ptr<TSharedText>> LTexts;
  for (int i = 0; i < 20; ++i) LTexts.push_back(std::make_unique<TSharedText>(IntToStr(i)));
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(LTexts[static_cast<std::size_t>(i)]->Get(), IntToStr(i));
  }
  for (int i = 0; i < 20; ++i) {
    auto& LSlot = LTexts[static_cast<std::size_t>(i)];
    // The old instance is freed before the new one is made, so the new one can occupy the same
    // memory.
    LSlot.reset();
    LSlot = std::make_unique<TSharedText>(u"new " + IntToStr(i));
    EXPECT_EQ(LSlot->Get(), u"new " + IntToStr(i));
  }
}

TEST(SharedTextTest, ReadsWhileAnotherThreadSetsGiveWholeTexts) {
  TSharedText LText(u"value 0");
  std::atomic<bool> LDone{false};
  std::vector<std::thread> LReaders;
  for (int t = 0; t < 2; ++t) {
    LReaders.emplace_back([&] {
      int LReads = 0;
      // Readers continue until the writer is done and at least 1000 reads are made, stopping at
      // 200000 so they cannot spin forever.
      while (!LDone.load() || LReads < 1000) {
        const String LSeen = LText.Get();
        // Every read must start with "value "; a text mixed from two Sets would fail this.
        ASSERT_EQ(LSeen.rfind(u"value ", 0), 0u) << StringToUtf8(LSeen);
        ++LReads;
        if (LReads > 200000) break;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) LText.Set(u"value " + IntToStr(i));
  LDone.store(true);
  for (auto& LReader : LReaders) LReader.join();
  EXPECT_EQ(LText.Get(), u"value 2000");
}

}  // namespace
}  // namespace lanvex
